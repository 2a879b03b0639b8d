#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "handler/caller_files.h"
#include "handler/imported_roots.h"
#include "handler/replies.h"
#include "handler/runners.h"
#include "handler/windows_handler.h"
#include "handler/winpath.h"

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
  // Opened with the caller's rights, both before anything runs; PowerShell reads private copies
  // (see ToolFile). Not found covers a missing file too.
  ToolFile root_file, inter_file;
  for (const auto& [path, field, file] :
       {std::tuple(&req.root_cert_file(), "root_cert_file", &root_file),
        std::tuple(&req.intermediate_cert_file(), "intermediate_cert_file", &inter_file)}) {
    if (auto st = readyForTool(ctx, *path, field, "certificate file not found at " + *path,
                               "import certificates", false, file);
        !st.ok()) {
      return st;
    }
  }
  // Recorded before the import runs, from the very bytes PowerShell gets: a root brought in
  // through this service must never vouch for a package the helper installs, and a root that
  // cannot be recorded is not imported. A stand-in for no regular file imports nothing.
  if (root_file.held) {
    const auto bytes = root_file.copy->file.ReadAll(kMaxRootFile);
    const MaybeError recorded =
        bytes.ok() ? recordImportedRoots(bytes.value()) : MaybeError(bytes.error());
    if (recorded) return internal("import root certificate: " + recorded->Text());
  }
  const auto root = runPowerShell(ctx, kImportRootCommand, {{kCertFileVar, root_file.path()}});
  if (root.error) {
    return internal(toolMessage("import root certificate", *root.error,
                                root_file.shown(root.output, req.root_cert_file())));
  }
  const auto inter =
      runPowerShell(ctx, kImportIntermediateCommand, {{kCertFileVar, inter_file.path()}});
  if (inter.error) {
    return internal(toolMessage("import intermediate certificate", *inter.error,
                                inter_file.shown(inter.output, req.intermediate_cert_file())));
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
  // Held from before the import until its deletion, opened with the caller's rights: deleting
  // by the path again would let a folder swapped for a link meanwhile turn the deletion onto any
  // file. PowerShell reads a private copy (see ToolFile), overwritten before it goes: it holds
  // the private key.
  ToolFile pfx;
  if (auto st = readyForTool(ctx, req.pfx_file(), "pfx_file", "pfx not found at " + req.pfx_file(),
                             "import pfx", true, &pfx);
      !st.ok()) {
    return st;
  }
  const auto import = runPowerShell(ctx, kImportPfxCommand,
                                    {{kPfxFileVar, pfx.path()}, {kPfxPasswordVar, req.password()}});
  if (import.error) {
    // PowerShell's error record could quote the password back.
    return internal(toolMessage("import pfx", *import.error,
                                redact(pfx.shown(import.output, req.pfx_file()), req.password())));
  }
  // The key material is in the store now; the caller's file is only a leftover. It goes only if
  // the caller may delete it (a failure to delete is disregarded); a file that could not be held
  // (a folder, say) is left alone.
  if (pfx.held) (void)pfx.held->Remove();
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
