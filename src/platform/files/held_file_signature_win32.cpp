// Installer packages on Windows: the held handle (after PinForTool, the helper's private copy) is
// the one thing both the signature check and msiexec see. WinVerifyTrust reads the file through
// it, and msiexec gets the copy's path.
#include <windows.h>
// clang-format off
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS  // dwUrlRetrievalTimeout
#include <wincrypt.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/certificate.h"
#include "common/sha256.h"
#include "platform/files/held_file.h"
#include "platform/files/held_file_win32.h"
#include "platform/files/nt_file_win32.h"
#include "platform/win32/win_error_win32.h"

namespace halvorn::platform {
namespace {

using Verdict = SignatureCheck::Verdict;

Result<std::wstring> FinalPath(HANDLE h, const std::string& op) {
  std::wstring buf(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return win32::LastError(op);
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.assign(n + 1, L'\0');
  }
  return win32::WinError(op, ERROR_INSUFFICIENT_BUFFER);
}

Verdict FromTrustCode(LONG rc) {
  switch (static_cast<HRESULT>(rc)) {
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
      return Verdict::kNotSigned;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
    case CERT_E_UNTRUSTEDTESTROOT:
      return Verdict::kUntrustedRoot;
    default:
      return Verdict::kBadSignature;
  }
}

// An unreachable revocation source does not refuse a package; a revoked certificate does.
bool RevocationUnknown(LONG rc) {
  // CERT_E_REVOCATION_FAILURE is what a cache-only check answers when it could not reach a
  // revocation source: unknown, not revoked (CERT_E_REVOKED / CRYPT_E_REVOKED still refuse).
  return static_cast<HRESULT>(rc) == CRYPT_E_REVOCATION_OFFLINE ||
         static_cast<HRESULT>(rc) == CRYPT_E_NO_REVOCATION_CHECK ||
         static_cast<HRESULT>(rc) == CERT_E_REVOCATION_FAILURE;
}

std::string Hex(LONG rc) {
  char buf[16];
  wsprintfA(buf, "0x%08lx", static_cast<unsigned long>(rc));
  return buf;
}

std::string_view Der(PCCERT_CONTEXT c) {
  return {reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded};
}

// The signer's common name and the Authenticode chain policy's verdict on its chain, read from
// the state WinVerifyTrust left open.
SignatureCheck InspectSigner(HANDLE state) {
  SignatureCheck check;
  CRYPT_PROVIDER_DATA* prov = ::WTHelperProvDataFromStateData(state);
  CRYPT_PROVIDER_SGNR* signer =
      prov ? ::WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0) : nullptr;
  CRYPT_PROVIDER_CERT* cert = signer ? ::WTHelperGetProvCertFromChain(signer, 0) : nullptr;
  if (signer == nullptr || signer->pChainContext == nullptr || cert == nullptr) {
    check.verdict = Verdict::kBadSignature;
    check.detail = "no signer chain";
    return check;
  }
  // Checked here too: WinVerifyTrust does not always apply it (Wine skips it for SHA-256 leaves).
  CERT_CHAIN_POLICY_PARA para{};
  para.cbSize = sizeof para;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_AUTHENTICODE, signer->pChainContext,
                                          &para, &status)) {
    check.verdict = Verdict::kBadSignature;
    check.detail = "chain policy: " + win32::LastError("").Text();
    return check;
  }
  const LONG policy = static_cast<LONG>(status.dwError);
  if (policy != 0 && !RevocationUnknown(policy)) {
    check.verdict = FromTrustCode(policy);
    check.detail = "chain policy " + Hex(policy);
    return check;
  }
  // A chain that does not reach a trusted root: Wine's policy passes one that stops at an
  // intermediate whose issuer it cannot find.
  const DWORD chain_status = signer->pChainContext->TrustStatus.dwErrorStatus;
  if ((chain_status & (CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT)) != 0) {
    check.verdict = Verdict::kUntrustedRoot;
    check.detail = "chain status " + Hex(static_cast<LONG>(chain_status));
    return check;
  }
  wchar_t name[512] = {};
  ::CertGetNameStringW(cert->pCert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME),
                       name, 512);
  check.verdict = Verdict::kTrusted;
  check.signer = win32::Narrow(name);
  // The chain as verified, signer first: policy pins certificates of it, and a root imported
  // through the helper must be recognised by its bytes, whatever it is called.
  const CERT_CHAIN_CONTEXT* chain = signer->pChainContext;
  if (chain->cChain > 0) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    for (DWORD i = 0; i < simple->cElement; ++i) {
      check.chain.push_back(Sha256Hex(Der(simple->rgpElement[i]->pCertContext)));
    }
  }
  auto leaf = ParseCertificate(Der(cert->pCert));
  check.code_signing = leaf.ok() && leaf.value().code_signing;
  return check;
}

// MSI packages' subject interface package, {000C10F1-0000-0000-C000-000000000046}: named, so that
// WinVerifyTrust does not guess the kind of file from its content.
constexpr GUID kMsiSubject = {0x000C10F1, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// How long a check waits for intermediates and revocation data from the network, all together:
// short enough that the whole check stays within 15 s, so a call cannot hang on a slow server.
constexpr std::chrono::milliseconds kNetworkBudget{12000};

// One WinVerifyTrust verification through the held handle, its state closed when this ends.
class TrustCall {
 public:
  TrustCall(HANDLE file, const std::wstring& path) {
    file_.cbStruct = sizeof file_;
    file_.pcwszFilePath = path.c_str();
    file_.hFile = file;  // read through the held handle, not the name
    file_.pgKnownSubject = &subject_;
    data_.cbStruct = sizeof data_;
    data_.dwUIChoice = WTD_UI_NONE;
    data_.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data_.dwUnionChoice = WTD_CHOICE_FILE;
    data_.pFile = &file_;
    data_.dwStateAction = WTD_STATEACTION_VERIFY;
    // Only what the system has cached: the network is reached, within a bound, by Prefetch.
    data_.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    rc_ = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
  }
  ~TrustCall() {
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action_, &data_);
  }
  TrustCall(const TrustCall&) = delete;
  TrustCall& operator=(const TrustCall&) = delete;

  LONG rc() const { return rc_; }
  HANDLE state() const { return data_.hWVTStateData; }

 private:
  GUID subject_ = kMsiSubject;
  GUID action_ = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_FILE_INFO file_{};
  WINTRUST_DATA data_{};
  LONG rc_ = 0;
};

// What a background chain build needs, owned by whoever finishes last.
struct Fetch {
  PCCERT_CONTEXT cert = nullptr;
  HCERTSTORE extra = nullptr;  // the certificates the signature carries
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  ~Fetch() {
    if (cert != nullptr) ::CertFreeCertificateContext(cert);
    if (extra != nullptr) ::CertCloseStore(extra, 0);
  }
};

// Builds the signer's chain once with network retrieval allowed, so that missing intermediates
// and revocation data land in the system's URL cache, where the cache-only check finds them.
// The build runs on a thread of its own and is waited for at most kNetworkBudget (less if the
// call ends): CryptoAPI's own timeouts bound each retrieval but not their sum.
void Prefetch(HANDLE state, const Context& ctx) {
  CRYPT_PROVIDER_DATA* prov = ::WTHelperProvDataFromStateData(state);
  CRYPT_PROVIDER_SGNR* signer =
      prov ? ::WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0) : nullptr;
  CRYPT_PROVIDER_CERT* cert = signer ? ::WTHelperGetProvCertFromChain(signer, 0) : nullptr;
  if (cert == nullptr) return;
  auto fetch = std::make_shared<Fetch>();
  fetch->cert = ::CertDuplicateCertificateContext(cert->pCert);
  fetch->extra = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
  if (fetch->extra != nullptr) {
    for (DWORD i = 0; i < prov->chStores; ++i) {
      ::CertAddStoreToCollection(fetch->extra, prov->pahStores[i], 0, 0);
    }
  }
  std::thread([fetch] {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.dwUrlRetrievalTimeout = static_cast<DWORD>(kNetworkBudget.count());
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (::CertGetCertificateChain(nullptr, fetch->cert, nullptr, fetch->extra, &para,
                                  CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                                      CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT,
                                  nullptr, &chain)) {
      ::CertFreeCertificateChain(chain);
    }
    const std::lock_guard<std::mutex> hold(fetch->mu);
    fetch->done = true;
    fetch->cv.notify_all();
  }).detach();
  const auto until = std::chrono::steady_clock::now() + kNetworkBudget;
  std::unique_lock<std::mutex> hold(fetch->mu);
  while (!fetch->done && !ctx.Done() && std::chrono::steady_clock::now() < until) {
    fetch->cv.wait_for(hold, std::chrono::milliseconds(100));
  }
}

}  // namespace

Result<SignatureCheck> HeldFile::VerifySignature(const Context& ctx) const {
  const std::string op = "verify " + path_;
  if (!h_ || !h_->h.valid()) return win32::WinError(op, ERROR_INVALID_HANDLE);
  auto final_path = FinalPath(h_->h.get(), op);
  if (!final_path.ok()) return final_path.error();

  std::unique_ptr<TrustCall> call = std::make_unique<TrustCall>(h_->h.get(), final_path.value());
  // A chain that lacks an intermediate or revocation data the cache does not hold: fetch them,
  // within the budget, and check again.
  if (RevocationUnknown(call->rc()) || FromTrustCode(call->rc()) == Verdict::kUntrustedRoot) {
    Prefetch(call->state(), ctx);
    call.reset();
    call = std::make_unique<TrustCall>(h_->h.get(), final_path.value());
  }
  const LONG rc = call->rc();
  SignatureCheck check;
  if (rc == 0 || RevocationUnknown(rc)) {
    check = InspectSigner(call->state());
  } else {
    check.verdict = FromTrustCode(rc);
    if (check.verdict != Verdict::kNotSigned) check.detail = Hex(rc);
  }
  return check;
}

}  // namespace halvorn::platform
