#include "handler/package.h"

#include "common/strings.h"
#include "handler/imported_roots.h"
#include "handler/installer_log.h"
#include "handler/replies.h"
#include "handler/runners.h"
#include "platform/files/files.h"
#include "platform/files/held_file.h"
#include "platform/text_case.h"

namespace halvorn::handler {
namespace {

using Verdict = platform::SignatureCheck::Verdict;

// Why policy refuses the package; nullopt when it may be installed. An error when the record of
// imported roots cannot be read.
Result<std::optional<std::string>> refusal(const InstallerPolicy& policy, const std::string& path,
                                           const platform::SignatureCheck& check) {
  using Why = std::optional<std::string>;
  const auto with = [](std::string text, const std::string& detail) {
    return detail.empty() ? text : text + " (" + detail + ")";
  };
  switch (check.verdict) {
    case Verdict::kNotSigned:
      return Why(path + " is not signed");
    case Verdict::kBadSignature:
      return Why(with(path + ": signature does not verify", check.detail));
    case Verdict::kUntrustedRoot:
      return Why(with(path + ": untrusted root", check.detail));
    case Verdict::kTrusted:
      break;
  }
  if (check.chain.empty()) return Why(path + ": signature does not verify (no chain)");
  // Authenticode: a certificate issued for something else does not sign code.
  if (!check.code_signing) return Why(path + ": signer certificate is not for code signing");
  // The organisation's explicit trust in a certificate of the chain.
  for (const auto& pinned : policy.thumbprints) {
    for (const auto& cert : check.chain) {
      if (cert == pinned) return Why();
    }
  }
  // Any caller may import a root through this service: such a root vouches for nothing here.
  // Every certificate of the chain is looked up, root first, not just the top one: a certificate
  // imported as a root stays in the machine's root store whatever place a chain gives it.
  for (auto cert = check.chain.rbegin(); cert != check.chain.rend(); ++cert) {
    auto imported = wasImportedRoot(*cert);
    if (!imported.ok()) return imported.error();
    if (imported.value()) {
      return Why(path + ": root " + *cert + " was imported through this service");
    }
  }
  if (policy.publishers.empty() && policy.thumbprints.empty()) return Why();
  const std::string signer = platform::LowerText(TrimSpace(check.signer));
  for (const auto& allowed : policy.publishers) {
    if (signer == platform::LowerText(TrimSpace(allowed))) return Why();
  }
  return Why(path + ": publisher " + Quote(check.signer) + " not allowed");
}

}  // namespace

grpc::Status installPackage(CallContext& ctx, const std::string& msi_file, std::string_view method,
                            std::string_view prefix,
                            const std::function<std::vector<std::string>(const std::string&)>& args,
                            std::span<const std::string> secrets) {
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
    auto why = refusal(policy, msi_file, check.value());
    if (!why.ok()) return internal(failed + why.error().Text());
    if (why.value()) return notTrusted(*why.value());
  }
  auto log = newInstallerLog(method);
  if (!log.ok()) return internal(failed + log.error().Text());
  auto argv = args(pinned.value());
  argv.insert(argv.end(), {"/norestart", "/l*v", log.value()});
  auto err = runInstaller(ctx, "msiexec.exe", argv, secrets);
  if (auto masking = maskInstallerLog(log.value(), secrets)) warnInstallerLog(*masking);
  if (err) return internal(failed + err->Text());
  return grpc::Status::OK;
}

}  // namespace halvorn::handler
