#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "platform/service/event_log.h"

namespace halvorn::winsvc {

// The plain log's target in service mode: each line becomes one information event.
class eventLogWriter {
 public:
  // `el` is owned by RunAsService and outlives the writer's use.
  explicit eventLogWriter(platform::EventSource* el) : el_(el) {}

  // Reports `p` without its trailing CR/LF characters; answers the bytes taken (all of them, or
  // none when the report failed) and the error.
  std::pair<size_t, MaybeError> Write(std::string_view p);

 private:
  platform::EventSource* el_;
};

}  // namespace halvorn::winsvc
