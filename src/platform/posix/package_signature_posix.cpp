// The stand-in for WinVerifyTrust: osslsigncode checks the package's digest and its signer chain
// against the machine's trusted roots, $HALVORN_PREFIX/trust/roots.pem.
#include <sys/stat.h>

#include <cctype>
#include <string>
#include <string_view>

#include "platform/held_file.h"
#include "platform/paths.h"
#include "platform/posix/held_file_posix.h"
#include "platform/process.h"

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
  if (Has(out, "certificate revoked")) {
    check.verdict = Verdict::kBadSignature;
    check.detail = "certificate revoked";
    return check;
  }
  check.verdict = UntrustedRoot(out) ? Verdict::kUntrustedRoot : Verdict::kBadSignature;
  return check;
}

}  // namespace halvorn::platform
