#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace halvorn::platform {

// A file a caller named, opened once and held, so that what happens to it later happens to the
// file that was opened and not to whatever the path names by then (a caller may swap a parent
// folder for a link while a tool runs).
class HeldFile {
 public:
  // Opens the file `path` (a Windows drive path; on POSIX mapped into the machine prefix). A link
  // (Windows: a reparse point) at the name is not followed and counts as not found (IsNotFound);
  // anything but a regular file is refused. While held, others may read the file but not write
  // it (Windows: sharing read and delete only; POSIX cannot lock others out, see Remove).
  static Result<HeldFile> Open(const std::string& path);

  HeldFile(HeldFile&&) noexcept;
  HeldFile& operator=(HeldFile&&) noexcept;
  ~HeldFile();

  // Deletes the held file through its handle, never by resolving the path again; a read-only
  // file is deleted too. Windows: the held handle is reopened for DELETE and the file removed by
  // FileDispositionInfoEx (POSIX semantics, ignore read-only). POSIX: unlinked relative to the
  // parent folder opened together with the file, and only while that name still leads to the
  // held file.
  MaybeError Remove();

  struct Handle;  // the platform's open file

 private:
  HeldFile(std::string path, std::unique_ptr<Handle> h);
  std::string path_;
  std::unique_ptr<Handle> h_;
};

}  // namespace halvorn::platform
