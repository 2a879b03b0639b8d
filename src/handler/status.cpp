/*
 * Builds the reply pieces handlers share: the OK status, tool failure text and masking of secrets.
 */
#include "handler/replies.h"

namespace halvorn::handler {

core::status::Status okStatus() {
  core::status::Status s;
  s.set_type(core::status::STATUS_CODE_OK);
  return s;
}

std::string toolMessage(std::string_view prefix, const Error& err, std::string_view output) {
  std::string msg(prefix);
  msg += ": ";
  msg += err.Text();
  msg += " \u2014 ";
  msg += output;
  return msg;
}

std::string redact(std::string_view text, std::string_view secret) {
  std::string out(text);
  // An empty pattern matches everywhere, so the loop below would never end.
  if (secret.empty()) return out;
  constexpr std::string_view kMask = "********";
  // Resumes after the mask, so a secret of "*" cannot match its own replacement.
  for (size_t at = out.find(secret); at != std::string::npos;
       at = out.find(secret, at + kMask.size())) {
    out.replace(at, secret.size(), kMask);
  }
  return out;
}

}  // namespace halvorn::handler
