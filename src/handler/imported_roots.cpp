#include "handler/imported_roots.h"

#include <grpcpp/support/status.h>

#include "common/certificate.h"
#include "common/sha256.h"
#include "platform/files/files.h"
#include "platform/files/machine_roots.h"
#include "platform/files/trusted_folder.h"

namespace halvorn::handler {
namespace {

constexpr char kFolder[] = "C:\\ProgramData\\halvorn-pm\\imported-roots";

}  // namespace

MaybeError recordImportedRoots(std::string_view file_bytes) {
  auto certs = CertificatesInFile(file_bytes);
  if (!certs.ok()) return certs.error();
  auto folder = platform::TrustedFolder::Open(kFolder, true);
  if (!folder.ok()) return folder.error();
  for (const auto& der : certs.value()) {
    // A root the machine trusted before (group policy, the image) stays the organisation's:
    // importing it again must not let any caller strike it from installer trust.
    auto trusted = platform::MachineTrustsRoot(der);
    if (!trusted.ok()) return trusted.error();
    if (trusted.value()) continue;
    const std::string thumbprint = Sha256Hex(der);
    if (auto err = folder.value().Replace(thumbprint, thumbprint + "\n")) return err;
  }
  return std::nullopt;
}

Result<bool> wasImportedRoot(const std::string& thumbprint) {
  auto folder = platform::TrustedFolder::Open(kFolder, false);
  if (!folder.ok()) {
    if (platform::IsNotFound(folder.error())) return false;  // nothing imported yet
    return folder.error();
  }
  auto entry = folder.value().ReadFile(thumbprint, 128);
  if (entry.ok()) return true;
  if (platform::IsNotFound(entry.error())) return false;
  return entry.error();
}

}  // namespace halvorn::handler
