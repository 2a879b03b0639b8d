#include <optional>
#include <string>
#include <vector>

#include "handler/imported_roots.h"
#include "handler/replies.h"
#include "handler/runners.h"
#include "handler/windows_handler.h"
#include "handler/winpath.h"
#include "platform/files.h"
#include "platform/held_file.h"

namespace halvorn::handler {
namespace {

// Request values are read from the environment only: PowerShell never parses them as code, so
// quotes, `$`, `;` or back-ticks in a path or password stay literal.
const std::string kCertFileVar = psVar("CERT_FILE");
const std::string kPfxFileVar = psVar("PFX_FILE");
const std::string kPfxPasswordVar = psVar("PFX_PASSWORD");
const std::string kSerialVar = psVar("SERIAL");

// Far more than any root certificate file needs.
constexpr size_t kMaxRootFile = 1 << 20;

std::string importCertificateCommand(const char* store) {
  return "Import-Certificate -FilePath $env:" + kCertFileVar + " -CertStoreLocation '" + store +
         "'";
}

const std::string kImportRootCommand = importCertificateCommand("Cert:\\LocalMachine\\Root");
const std::string kImportIntermediateCommand = importCertificateCommand("Cert:\\LocalMachine\\CA");

// ConvertTo-SecureString refuses an empty string, so a file without a password gets an empty
// secure string instead of failing.
const std::string kImportPfxCommand =
    "Import-PfxCertificate -FilePath $env:" + kPfxFileVar +
    " -Password $(if ($env:" + kPfxPasswordVar +
    ") { ConvertTo-SecureString -String $env:" + kPfxPasswordVar +
    " -AsPlainText -Force } else { New-Object System.Security.SecureString }) "
    "-CertStoreLocation 'Cert:\\LocalMachine\\My'";

// Without 'Stop' a store that cannot be opened would still end in a successful Close() and
// PowerShell would exit 0: the removal would be reported done when nothing was removed.
const std::string kRemoveCommand =
    "$ErrorActionPreference = 'Stop'; $store = New-Object "
    "System.Security.Cryptography.X509Certificates.X509Store('My', "
    "'LocalMachine'); $store.Open('ReadWrite'); $store.Certificates | Where-Object { "
    "$_.SerialNumber -eq $env:" +
    kSerialVar + " } | ForEach-Object { $store.Remove($_) }; $store.Close()";

}  // namespace

grpc::Status WindowsHandler::ImportRootCertificates(CallContext& ctx,
                                                    const pb::ImportRootCertificatesRequest& req,
                                                    pb::ImportRootCertificatesResponse* resp) {
  if (req.root_cert_file().empty() || req.intermediate_cert_file().empty()) {
    return invalidArgument("root_cert_file and intermediate_cert_file are required");
  }
  if (!isAbsoluteLocalPath(req.root_cert_file())) return notLocalPath("root_cert_file");
  if (!isAbsoluteLocalPath(req.intermediate_cert_file())) {
    return notLocalPath("intermediate_cert_file");
  }
  // Held from here on, opened with the caller's rights: a caller may not have the helper read a
  // certificate file the caller could not read. Not found covers a missing file too; any other
  // failure (a folder, say) is left for the cmdlet to report.
  std::vector<platform::HeldFile> held;
  std::optional<Result<std::string>> root_bytes;
  for (const auto* path : {&req.root_cert_file(), &req.intermediate_cert_file()}) {
    auto file = platform::HeldFile::OpenAsCaller(*path, ctx.peer());
    if (file.ok()) {
      if (!root_bytes) root_bytes = file.value().ReadAll(kMaxRootFile);
      held.push_back(std::move(file.value()));
    } else if (platform::IsNotFound(file.error())) {
      return notFound("certificate file not found at " + *path);
    }
    if (!root_bytes) root_bytes = file.error();
  }
  // Recorded before the import runs: a root brought in through this service must never vouch for
  // a package the helper installs, and a root that cannot be recorded is not imported.
  const MaybeError recorded =
      root_bytes->ok() ? recordImportedRoots(root_bytes->value()) : MaybeError(root_bytes->error());
  if (recorded) return internal("import root certificate: " + recorded->Text());
  const auto root = runPowerShell(ctx, kImportRootCommand, {{kCertFileVar, req.root_cert_file()}});
  if (root.error) return internal(toolMessage("import root certificate", *root.error, root.output));
  const auto inter = runPowerShell(ctx, kImportIntermediateCommand,
                                   {{kCertFileVar, req.intermediate_cert_file()}});
  if (inter.error) {
    return internal(toolMessage("import intermediate certificate", *inter.error, inter.output));
  }
  *resp->mutable_status() = okStatus();
  return grpc::Status::OK;
}

grpc::Status WindowsHandler::ImportMachineCertificate(
    CallContext& ctx, const pb::ImportMachineCertificateRequest& req,
    pb::ImportMachineCertificateResponse* resp) {
  if (req.pfx_file().empty()) {
    return invalidArgument("pfx_file is required");
  }
  if (!isAbsoluteLocalPath(req.pfx_file())) return notLocalPath("pfx_file");
  // Held from before the import until its deletion: deleting by the path again would let a
  // folder swapped for a link meanwhile turn the deletion onto any file. A link at the name is
  // no file to us.
  auto held = platform::HeldFile::OpenAsCaller(req.pfx_file(), ctx.peer());
  if (!held.ok() && platform::IsNotFound(held.error())) {
    return notFound("pfx not found at " + req.pfx_file());
  }
  const auto import = runPowerShell(
      ctx, kImportPfxCommand, {{kPfxFileVar, req.pfx_file()}, {kPfxPasswordVar, req.password()}});
  if (import.error) {
    // PowerShell's error record could quote the password back.
    return internal(
        toolMessage("import pfx", *import.error, redact(import.output, req.password())));
  }
  // The key material is in the store now; a copy left behind is only a leftover.
  // A file that could not be held (a folder, say) is left alone.
  if (held.ok()) (void)held.value().Remove();
  *resp->mutable_status() = okStatus();
  return grpc::Status::OK;
}

grpc::Status WindowsHandler::RemoveMachineCertificate(
    CallContext& ctx, const pb::RemoveMachineCertificateRequest& req,
    pb::RemoveMachineCertificateResponse* resp) {
  if (req.serial().empty()) {
    return invalidArgument("serial is required");
  }
  const auto removal = runPowerShell(ctx, kRemoveCommand, {{kSerialVar, req.serial()}});
  if (removal.error) {
    return internal(toolMessage("remove machine certificate", *removal.error, removal.output));
  }
  *resp->mutable_status() = okStatus();
  return grpc::Status::OK;
}

}  // namespace halvorn::handler
