#include "winsvc/event_log_writer.h"

namespace halvorn::winsvc {

namespace {
constexpr uint32_t kEventId = 1;
}  // namespace

std::pair<size_t, MaybeError> eventLogWriter::Write(std::string_view p) {
  std::string_view text = p;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (auto err = el_->Report(platform::kEventInformation, 0, kEventId, text)) return {0, err};
  return {p.size(), std::nullopt};
}

}  // namespace halvorn::winsvc
