// Installer packages on Windows: the held handle (after PinForTool, the helper's private copy) is
// the one thing both the signature check and msiexec see. WinVerifyTrust reads the file through
// it, and msiexec gets the copy's path.
#include <windows.h>
// clang-format off
#include <wincrypt.h>
#include <softpub.h>
#include <wintrust.h>
// clang-format on

#include <string>

#include "platform/held_file.h"
#include "platform/win32/held_file_win32.h"
#include "platform/win32/nt_file_win32.h"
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
  wchar_t name[512] = {};
  ::CertGetNameStringW(cert->pCert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME),
                       name, 512);
  check.verdict = Verdict::kTrusted;
  check.signer = win32::Narrow(name);
  return check;
}

}  // namespace

Result<SignatureCheck> HeldFile::VerifySignature(const Context&) const {
  const std::string op = "verify " + path_;
  if (!h_ || !h_->h.valid()) return win32::WinError(op, ERROR_INVALID_HANDLE);
  auto final_path = FinalPath(h_->h.get(), op);
  if (!final_path.ok()) return final_path.error();

  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = final_path.value().c_str();
  file.hFile = h_->h.get();  // read through the held handle, not the name
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  // Only what is cached locally: no network fetch on the call path.
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG rc = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  SignatureCheck check;
  if (rc == 0 || RevocationUnknown(rc)) {
    check = InspectSigner(data.hWVTStateData);
  } else {
    check.verdict = FromTrustCode(rc);
    if (check.verdict != Verdict::kNotSigned) check.detail = Hex(rc);
  }
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return check;
}

}  // namespace halvorn::platform
