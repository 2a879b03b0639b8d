#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/files/trusted_folder.h"

namespace halvorn::platform {

// A log file of the helper's own, `name` directly inside a folder opened with
// TrustedFolder::OpenPrivate (SYSTEM and administrators only; POSIX: the helper's user, 0700), and
// every file operation relative to that folder, never following a link at the file's name.
// Rotated by size: a write that would take the file past `max_bytes` first moves name.(n-2) to
// name.(n-1), …, name to name.1 (the oldest, name.(n-1), goes), so that at most `files` files of
// about `max_bytes` each exist. A single record longer than `max_bytes` still goes whole into a
// file of its own. Not safe for concurrent use: the caller serialises writes.
class RotatingLogFile {
 public:
  static Result<std::unique_ptr<RotatingLogFile>> Open(const std::string& folder,
                                                       const std::string& name, uint64_t max_bytes,
                                                       int files);
  ~RotatingLogFile();  // closes the file
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Appends `record` in one write.
  MaybeError Write(std::string_view record);

  struct File;  // the platform's open file

 private:
  RotatingLogFile(TrustedFolder folder, std::string name, uint64_t max_bytes, int files);
  MaybeError Rotate();
  // The platform's steps: open (or create) the file `name_` for appending and learn its size;
  // close it; append; rename the entry `from` over `to` (a missing `from` is no error).
  MaybeError OpenCurrent();
  void CloseCurrent();
  MaybeError Append(std::string_view record);
  MaybeError MoveEntry(const std::string& from, const std::string& to);

  TrustedFolder folder_;
  std::string name_;
  uint64_t max_bytes_;
  int files_;
  uint64_t size_ = 0;
  std::unique_ptr<File> file_;
};

}  // namespace halvorn::platform
