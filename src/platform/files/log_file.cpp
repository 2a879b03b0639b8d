/*
 * Opens a log file in a private folder, appends records and shifts numbered files along when the
 * size limit is reached. Opening, closing, writing and renaming are left to the per-platform
 * methods.
 */
#include "platform/files/log_file.h"

namespace halvorn::platform {

Result<std::unique_ptr<RotatingLogFile>> RotatingLogFile::Open(const std::string& folder,
                                                               const std::string& name,
                                                               uint64_t max_bytes, int files) {
  auto f = TrustedFolder::OpenPrivate(folder);
  if (!f.ok()) return f.error();
  // With one file the loop in Rotate would move nothing and the log would grow on, so two is the
  // least.
  std::unique_ptr<RotatingLogFile> log(
      new RotatingLogFile(std::move(f.value()), name, max_bytes, files < 2 ? 2 : files));
  if (auto err = log->OpenCurrent()) return *err;
  return log;
}

MaybeError RotatingLogFile::Write(std::string_view record) {
  // With max_bytes_ 100 and size_ 90, a record of 10 still fits, while one of 11 rotates first.
  if (size_ > 0 && size_ + record.size() > max_bytes_) {
    if (auto err = Rotate()) return err;
  }
  return Append(record);
}

MaybeError RotatingLogFile::Rotate() {
  CloseCurrent();
  // Oldest first, so no move overwrites a file still to be moved: with files_ 3, name.1 goes to
  // name.2, then name to name.1.
  for (int i = files_ - 1; i >= 1; --i) {
    const std::string from = i == 1 ? name_ : name_ + "." + std::to_string(i - 1);
    if (auto err = MoveEntry(from, name_ + "." + std::to_string(i))) return err;
  }
  return OpenCurrent();
}

}  // namespace halvorn::platform
