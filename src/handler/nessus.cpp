#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "common/strings.h"
#include "handler/package.h"
#include "handler/patterns.h"
#include "handler/replies.h"
#include "handler/runners.h"
#include "handler/secret_values.h"
#include "handler/windows_handler.h"
#include "handler/winpath.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/files/trusted_folder.h"

namespace halvorn::handler {
namespace {

constexpr char kNessusCli[] = "C:\\Program Files\\Tenable\\Nessus Agent\\nessuscli.exe";
constexpr char kDefaultProgramData[] = "C:\\ProgramData";
constexpr char kUuidFolder[] = "Tenable\\Nessus Agent\\nessus";
constexpr char kUuidName[] = "uuid";
// An identifier file is a few dozen bytes; more is not read, and an error quotes only a little.
constexpr size_t kUuidReadLimit = 64 * 1024;
constexpr size_t kQuotedPrefix = 64;

std::string uuidFolderPath() {
  const char* env = std::getenv("PROGRAMDATA");
  const std::string root = env != nullptr && *env != '\0' ? env : kDefaultProgramData;
  return joinWindowsPath(root, kUuidFolder);
}

// `text` quoted, cut to a short prefix (never inside a UTF-8 sequence) marked by "...".
std::string quotePrefix(std::string_view text) {
  if (text.size() <= kQuotedPrefix) return Quote(text);
  size_t cut = kQuotedPrefix;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return Quote(text.substr(0, cut)) + "...";
}

// A run of digits too large for the field saturates; real versions never come near it.
int32_t versionNumber(const std::string& digits) {
  int32_t v = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int32_t>::max();
  return v;
}

}  // namespace

grpc::Status WindowsHandler::GetNessusAgentUuid(CallContext&, const pb::GetNessusAgentUuidRequest&,
                                                pb::GetNessusAgentUuidResponse* resp) {
  const auto dir = uuidFolderPath();
  const auto path = dir + "\\" + kUuidName;
  // A user may create the Tenable folder before the agent does: read it only through folders the
  // machine's administrators own, never through a link, and never more than a small file holds.
  auto folder = platform::TrustedFolder::Open(dir, false);
  auto content = folder.ok() ? folder.value().ReadFile(kUuidName, kUuidReadLimit)
                             : Result<std::string>(folder.error());
  if (!content.ok()) {
    if (platform::IsNotFound(content.error())) {
      return notFound("nessus agent uuid file not found at " + path);
    }
    return internal("read nessus agent uuid: " + content.error().Text());
  }
  const auto& text = content.value();
  re2::StringPiece match;
  if (!nessusUuidRe.Match(text, 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    return internal("could not parse nessus agent uuid from " + path + ": " +
                    quotePrefix(TrimSpace(text)));
  }
  *resp->mutable_status() = okStatus();
  resp->set_uuid(std::string(match.data(), match.size()));
  return grpc::Status::OK;
}

grpc::Status WindowsHandler::GetNessusAgentVersion(CallContext& ctx,
                                                   const pb::GetNessusAgentVersionRequest&,
                                                   pb::GetNessusAgentVersionResponse* resp) {
  if (platform::StatFile(kNessusCli) == platform::FileState::kNotFound) {
    return notFound(std::string("nessuscli not found at ") + kNessusCli);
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
    return invalidArgument("msi_file is required");
  }
  if (!isAbsoluteLocalPath(req.msi_file())) return notLocalPath("msi_file");
  const auto args = [&](const std::string& package) -> std::vector<std::string> {
    return {"/i",
            package,
            "NESSUS_GROUPS=" + req.groups(),
            "NESSUS_SERVER=" + req.server(),
            "NESSUS_KEY=" + req.key(),
            "NESSUS_OFFLINE_INSTALL=yes",
            "/qn"};
  };
  if (auto st = installPackage(ctx, req.msi_file(), "InstallNessusAgent", "nessus install failed",
                               args, secretValues(req));
      !st.ok()) {
    return st;
  }
  *resp->mutable_status() = okStatus();
  return grpc::Status::OK;
}

}  // namespace halvorn::handler
