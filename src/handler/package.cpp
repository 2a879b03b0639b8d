#include "handler/package.h"

#include "common/strings.h"
#include "handler/replies.h"
#include "handler/runners.h"
#include "platform/files.h"
#include "platform/held_file.h"
#include "platform/text_case.h"

namespace halvorn::handler {
namespace {

using Verdict = platform::SignatureCheck::Verdict;

// Why policy refuses the package; nullopt when it may be installed.
std::optional<std::string> refusal(const InstallerPolicy& policy, const std::string& path,
                                   const platform::SignatureCheck& check) {
  const auto with = [](std::string text, const std::string& detail) {
    return detail.empty() ? text : text + " (" + detail + ")";
  };
  switch (check.verdict) {
    case Verdict::kNotSigned:
      return path + " is not signed";
    case Verdict::kBadSignature:
      return with(path + ": signature does not verify", check.detail);
    case Verdict::kUntrustedRoot:
      return with(path + ": untrusted root", check.detail);
    case Verdict::kTrusted:
      break;
  }
  if (policy.publishers.empty()) return std::nullopt;
  const std::string signer = platform::LowerText(TrimSpace(check.signer));
  for (const auto& allowed : policy.publishers) {
    if (signer == platform::LowerText(TrimSpace(allowed))) return std::nullopt;
  }
  return path + ": publisher " + Quote(check.signer) + " not allowed";
}

}  // namespace

grpc::Status installPackage(CallContext& ctx, const std::string& msi_file, std::string_view prefix,
                            const std::function<std::vector<std::string>(const std::string&)>& args,
                            std::string_view secret) {
  const std::string failed = std::string(prefix) + ": ";
  const auto notTrusted = [&](const std::string& why) {
    return permissionDenied(failed + "package not trusted: " + why);
  };
  // Held from here until msiexec has ended: a link at the name counts as missing.
  // With the caller's rights: a caller may not have the helper install what the caller could not
  // read.
  if (ctx.caller() == nullptr) return permissionDenied("connection not accepted");
  auto held = platform::HeldFile::OpenAsCaller(msi_file, *ctx.caller());
  if (!held.ok()) {
    if (platform::IsNotFound(held.error())) return notFound("msi not found at " + msi_file);
    return internal(failed + held.error().Text());
  }
  const InstallerPolicy& policy = ctx.installer_policy();
  if (policy.unreadable) {
    return notTrusted("installer policy cannot be read: " + *policy.unreadable);
  }
  auto pinned = held.value().PinForTool();
  if (!pinned.ok() && platform::IsTooLarge(pinned.error()))
    return notTrusted(msi_file + ": too large");
  if (!pinned.ok()) return internal(failed + pinned.error().Text());
  if (!policy.allow_unsigned) {
    auto check = held.value().VerifySignature(ctx);
    if (!check.ok()) return internal(failed + check.error().Text());
    if (auto why = refusal(policy, msi_file, check.value())) return notTrusted(*why);
  }
  if (auto err = runInstaller(ctx, "msiexec.exe", args(pinned.value()), secret)) {
    return internal(failed + err->Text());
  }
  return grpc::Status::OK;
}

}  // namespace halvorn::handler
