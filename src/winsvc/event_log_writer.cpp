/*
 * Turns log text into events on a borrowed event source.
 */
#include "winsvc/event_log_writer.h"

#include <string>

namespace halvorn::winsvc {

std::pair<size_t, MaybeError> eventLogWriter::Write(std::string_view p) {
  std::string_view text = p;
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  // "ok\r\n" is reported as "ok" but answers 4, the full input length, so the caller sees no short
  // write.
  if (auto err = WriteMessage(platform::kMsgPlain, text)) return {0, err};
  return {p.size(), std::nullopt};
}

MaybeError eventLogWriter::WriteMessage(const platform::EventMessage& m, std::string_view text) {
  return el_->Report(platform::Event{m, {{"", std::string(text)}}, {}});
}

}  // namespace halvorn::winsvc
