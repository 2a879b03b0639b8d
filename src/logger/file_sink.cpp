/*
 * Connects the structured log to a rotating file, opening the file first and installing the sink
 * only once that worked.
 */
#include "logger/file_sink.h"

#include <memory>

#include "platform/console.h"
#include "platform/files/log_file.h"
#include "platform/files/paths.h"

namespace halvorn::logger {

LogFileOptions DefaultLogFile() {
  LogFileOptions o;
  o.folder = platform::kLogFolder;
  return o;
}

MaybeError InitWithFile(bool debug, const LogFileOptions& options) {
  auto file = platform::RotatingLogFile::Open(options.folder, options.name, options.max_bytes,
                                              options.files);
  if (!file.ok()) return Error::Wrap("open log file", file.error());
  // The handler's lock serialises the writes, as RotatingLogFile needs.
  std::shared_ptr<platform::RotatingLogFile> log = std::move(file.value());
  InitWithSink(debug, [log](std::string_view line) {
    if (log->Write(line)) platform::WriteStderr(line);
  });
  return std::nullopt;
}

}  // namespace halvorn::logger
