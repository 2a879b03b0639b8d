// The stand-in for WinVerifyTrust: osslsigncode checks the package's digest and its signer chain
// against the machine's trusted roots, $HALVORN_PREFIX/trust/roots.pem.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/certificate.h"
#include "platform/files/held_file.h"
#include "platform/files/held_file_posix.h"
#include "platform/files/paths.h"
#include "platform/process/process.h"

namespace halvorn::platform {
namespace {

using Verdict = SignatureCheck::Verdict;

bool Has(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

// The CN of the first "Subject: /A=x/CN=y/…" line, the signer's, which osslsigncode prints first.
std::string SignerName(std::string_view out) {
  const size_t line = out.find("Subject: ");
  if (line == std::string_view::npos) return "";
  std::string_view subject = out.substr(line + 9);
  subject = subject.substr(0, subject.find('\n'));
  const size_t cn = subject.rfind("/CN=");
  if (cn == std::string_view::npos) return "";
  std::string_view value = subject.substr(cn + 4);
  // The value runs to the next "/attribute=" or to the end.
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '/') continue;
    size_t j = i + 1;
    while (j < value.size() &&
           (std::isalnum(static_cast<unsigned char>(value[j])) != 0 || value[j] == '.')) {
      ++j;
    }
    if (j > i + 1 && j < value.size() && value[j] == '=') return std::string(value.substr(0, i));
  }
  return std::string(value);
}

// The chain failed; these are osslsigncode's (OpenSSL's) words for "no trusted root on top".
bool UntrustedRoot(std::string_view out) {
  return Has(out, "self-signed certificate in certificate chain") ||
         Has(out, "self signed certificate in certificate chain") ||
         Has(out, "unable to get local issuer certificate") ||
         Has(out, "unable to get issuer certificate") || Has(out, "no certificate found") ||
         Has(out, "Certificate not found in local repository");
}

// The serial numbers of the primary signature's verified chain, signer first. osslsigncode lists
// the chain root first, one "Serial : <hex>" line per certificate.
std::vector<std::string> ChainSerials(std::string_view out) {
  const size_t at = out.find("Signing certificate chain verified using:");
  if (at == std::string_view::npos) return {};
  std::string_view block = out.substr(at, out.find("Signature verification", at) - at);
  std::vector<std::string> serials;
  for (size_t s = block.find("Serial : "); s != std::string_view::npos;
       s = block.find("Serial : ", s + 1)) {
    std::string_view v = block.substr(s + 9);
    v = v.substr(0, v.find('\n'));
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back())) != 0)
      v.remove_suffix(1);
    serials.emplace_back(v);
  }
  std::reverse(serials.begin(), serials.end());
  return serials;
}

// Adds the certificates of `ders` to `pool`, once each.
void AddAll(std::vector<CertificateInfo>& pool, const std::vector<std::string>& ders) {
  for (const auto& der : ders) {
    auto cert = ParseCertificate(der);
    if (!cert.ok()) continue;
    const bool known = std::any_of(pool.begin(), pool.end(), [&](const CertificateInfo& c) {
      return c.thumbprint == cert.value().thumbprint;
    });
    if (!known) pool.push_back(std::move(cert.value()));
  }
}

// Every way to name the chain `serials` with certificates: signature's or trusted ones below,
// a trusted one on top, each issued under the name of the one above it.
void Paths(const std::vector<std::string>& serials, const std::vector<CertificateInfo>& any,
           const std::vector<CertificateInfo>& roots, std::vector<const CertificateInfo*>& path,
           std::vector<std::vector<const CertificateInfo*>>& found) {
  if (found.size() > 1) return;  // two ways already: ambiguous, no need for more
  if (path.size() == serials.size()) {
    found.push_back(path);
    return;
  }
  const bool top = path.size() + 1 == serials.size();
  for (const auto& c : top ? roots : any) {
    if (c.serial != serials[path.size()]) continue;
    if (!path.empty() && path.back()->issuer != c.subject) continue;
    path.push_back(&c);
    Paths(serials, any, roots, path, found);
    path.pop_back();
  }
}

// The certificates of the signature of the private copy `native`, extracted beside it (a folder
// only the helper writes) and removed again.
Result<std::vector<std::string>> SignatureCertificates(const Context& ctx,
                                                       const std::string& native,
                                                       const std::string& shown) {
  const std::string sig = native + ".p7";
  ::unlink(sig.c_str());
  const auto run = RunProcess(
      ctx, {"osslsigncode", {"extract-signature", "-in", native, "-out", sig}, {}, false});
  std::ifstream in(sig, std::ios::binary);
  std::ostringstream der;
  der << in.rdbuf();
  ::unlink(sig.c_str());
  if (!run.started) return Error::Wrap("verify " + shown, *run.start_error);
  if (run.exit_code != 0) return Error("verify " + shown + ": signature cannot be extracted");
  auto certs = Pkcs7Certificates(der.str());
  if (!certs.ok()) return Error::Wrap("verify " + shown, certs.error());
  return certs;
}

// Names the certificates of the chain osslsigncode verified: thumbprints and the signer's usage.
MaybeError NameChain(const Context& ctx, const std::string& native, const std::string& roots_file,
                     const std::string& shown, std::string_view out, SignatureCheck& check) {
  const auto serials = ChainSerials(out);
  if (serials.empty()) return Error("verify " + shown + ": no verified chain reported");
  auto sig_certs = SignatureCertificates(ctx, native, shown);
  if (!sig_certs.ok()) return sig_certs.error();
  std::vector<CertificateInfo> roots, any;
  std::ifstream in(roots_file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (auto trusted = CertificatesInFile(text.str()); trusted.ok()) AddAll(roots, trusted.value());
  AddAll(any, sig_certs.value());
  for (const auto& r : roots) AddAll(any, {r.der});
  std::vector<const CertificateInfo*> path;
  std::vector<std::vector<const CertificateInfo*>> found;
  Paths(serials, any, roots, path, found);
  if (found.size() != 1) {
    // Two certificates alike in name and serial but for their keys: which one verified is unknown.
    check.verdict = Verdict::kBadSignature;
    check.detail = found.empty() ? "certificate chain not found" : "ambiguous certificate chain";
    return std::nullopt;
  }
  for (const auto* c : found[0]) check.chain.push_back(c->thumbprint);
  check.code_signing = found[0].front()->code_signing;
  return std::nullopt;
}

}  // namespace

Result<SignatureCheck> HeldFile::VerifySignature(const Context& ctx) const {
  if (!h_->private_copy) return Error("verify " + path_ + ": not pinned");
  std::string roots = MachinePrefix() + "/trust/roots.pem";
  struct stat st {};
  // No roots file: nothing is trusted, and osslsigncode still tells unsigned from signed.
  if (::stat(roots.c_str(), &st) != 0) roots = "/dev/null";
  // -ignore-cdp: revocation lists are never fetched on the call path.
  const auto run = RunProcess(
      ctx, {"osslsigncode",
            {"verify", "-in", h_->native, "-CAfile", roots, "-TSA-CAfile", roots, "-ignore-cdp"},
            {},
            false});
  if (!run.started) return Error::Wrap("verify " + path_, *run.start_error);
  const std::string_view out = run.output;
  SignatureCheck check;
  if (run.exit_code == 0 && Has(out, "Signature verification: ok")) {
    check.verdict = Verdict::kTrusted;
    check.signer = SignerName(out);
    if (auto err = NameChain(ctx, h_->native, roots, path_, out, check)) return *err;
    return check;
  }
  if (Has(out, "has no signature") || Has(out, "Unable to extract existing signature") ||
      Has(out, "unsupported input file type")) {
    check.verdict = Verdict::kNotSigned;
    return check;
  }
  if (Has(out, "MISMATCH")) {
    check.verdict = Verdict::kBadSignature;
    check.detail = "digest mismatch";
    return check;
  }
  if (Has(out, "Unsupported Signer's certificate purpose")) {
    check.verdict = Verdict::kBadSignature;
    check.detail = "signer certificate is not for code signing";
    return check;
  }
  if (Has(out, "certificate revoked")) {
    check.verdict = Verdict::kBadSignature;
    check.detail = "certificate revoked";
    return check;
  }
  check.verdict = UntrustedRoot(out) ? Verdict::kUntrustedRoot : Verdict::kBadSignature;
  return check;
}

}  // namespace halvorn::platform
