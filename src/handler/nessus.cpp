#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/strings.h"
#include "handler/patterns.h"
#include "handler/runners.h"
#include "handler/windows_handler.h"
#include "handler/winpath.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace halvorn::handler {
namespace {

constexpr char kNessusCli[] = "C:\\Program Files\\Tenable\\Nessus Agent\\nessuscli.exe";
constexpr char kDefaultProgramData[] = "C:\\ProgramData";
constexpr char kUuidFile[] = "Tenable\\Nessus Agent\\nessus\\uuid";

std::string uuidFilePath() {
  const char* env = std::getenv("PROGRAMDATA");
  const std::string root = env != nullptr && *env != '\0' ? env : kDefaultProgramData;
  return joinWindowsPath(root, kUuidFile);
}

// A run of digits too large for the field saturates; real versions never come near it.
int32_t versionNumber(const std::string& digits) {
  int32_t v = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int32_t>::max();
  return v;
}

grpc::Status internal(std::string message) {
  return grpc::Status(grpc::StatusCode::INTERNAL, std::move(message));
}

}  // namespace

grpc::Status WindowsHandler::GetNessusAgentUuid(CallContext&, const pb::GetNessusAgentUuidRequest&,
                                                pb::GetNessusAgentUuidResponse* resp) {
  const auto path = uuidFilePath();
  auto content = platform::ReadWholeFile(path);
  if (!content.ok()) {
    if (platform::IsNotFound(content.error())) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND,
                          "nessus agent uuid file not found at " + path);
    }
    return internal("read nessus agent uuid: " + content.error().Text());
  }
  const auto& text = content.value();
  re2::StringPiece match;
  if (!nessusUuidRe.Match(text, 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    return internal("could not parse nessus agent uuid from " + path + ": " +
                    Quote(TrimSpace(text)));
  }
  *resp->mutable_status() = okStatus();
  resp->set_uuid(std::string(match.data(), match.size()));
  return grpc::Status::OK;
}

grpc::Status WindowsHandler::GetNessusAgentVersion(CallContext& ctx,
                                                   const pb::GetNessusAgentVersionRequest&,
                                                   pb::GetNessusAgentVersionResponse* resp) {
  if (platform::StatFile(kNessusCli) == platform::FileState::kNotFound) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        std::string("nessuscli not found at ") + kNessusCli);
  }
  // Only the output decides: the tool may print its version and still exit non-zero.
  const auto run = runCmd(ctx, platform::NativePath(kNessusCli), {"-v"});
  std::string major, minor, patch;
  if (!re2::RE2::PartialMatch(run.output, nessusVersionRe, &major, &minor, &patch)) {
    return internal("could not parse nessus version from: " + run.output);
  }
  *resp->mutable_status() = okStatus();
  auto* version = resp->mutable_version();
  version->set_major(versionNumber(major));
  version->set_minor(versionNumber(minor));
  version->set_patch(versionNumber(patch));
  return grpc::Status::OK;
}

grpc::Status WindowsHandler::InstallNessusAgent(CallContext& ctx,
                                                const pb::InstallNessusAgentRequest& req,
                                                pb::InstallNessusAgentResponse* resp) {
  if (req.msi_file().empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "msi_file is required");
  }
  if (fileMissing(req.msi_file())) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "msi not found at " + req.msi_file());
  }
  const std::vector<std::string> args = {"/i",
                                         req.msi_file(),
                                         "NESSUS_GROUPS=" + req.groups(),
                                         "NESSUS_SERVER=" + req.server(),
                                         "NESSUS_KEY=" + req.key(),
                                         "NESSUS_OFFLINE_INSTALL=yes",
                                         "/qn"};
  if (auto err = runInstaller(ctx, "msiexec.exe", args, req.key())) {
    return internal("nessus install failed: " + err->Text());
  }
  *resp->mutable_status() = okStatus();
  return grpc::Status::OK;
}

}  // namespace halvorn::handler
