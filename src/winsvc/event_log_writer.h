#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "platform/service/event_log.h"

namespace halvorn::winsvc {

// The service mode's target of the plain log and of the service messages: each line becomes one
// event with the line as its insertion string.
class eventLogWriter {
 public:
  // `el` is owned by RunAsService and outlives the writer's use.
  explicit eventLogWriter(platform::EventSource* el) : el_(el) {}

  // Reports `p` without its trailing CR/LF characters as a plain-log event (message 1); answers
  // the bytes taken (all of them, or none when the report failed) and the error.
  std::pair<size_t, MaybeError> Write(std::string_view p);

  // Reports `text` as an event of message `m`.
  MaybeError WriteMessage(const platform::EventMessage& m, std::string_view text);

 private:
  platform::EventSource* el_;
};

}  // namespace halvorn::winsvc
