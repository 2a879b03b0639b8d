#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace halvorn::platform {

// A folder the helper reads or writes on its own account (as Local System / root), below
// C:\ProgramData, where every local user may create folders before the helper or a vendor does.
// It is opened one component at a time from the drive root, so that nothing a user planted can
// steer the helper:
//  - no component below the drive root may be a link (Windows: any reparse point, junctions
//    included; POSIX: a symbolic link): a link would send the helper's writes or reads elsewhere;
//  - every component below the drive root must be owned by SYSTEM, Administrators,
//    TrustedInstaller or the helper's own account (POSIX: root or the helper's own user): a user
//    who owns a folder can swap what is inside it at any time;
//  - each component is opened relative to the handle of the one above it (Windows:
//    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, NtCreateFile relative to the
//    parent's handle; POSIX: openat with O_NOFOLLOW | O_DIRECTORY), and every file operation below
//    is made relative to the open handle, so no swap after the check can redirect it.
// A refused component fails with "untrusted folder <its path>: <why>". Paths are Windows drive
// paths ("C:\ProgramData\…"); on POSIX they are mapped into the machine prefix and messages keep
// the Windows form.
class TrustedFolder {
 public:
  // Opens `path`. A missing component is an error for which IsNotFound() holds, unless `create`:
  // then it is created. The last component gets the helper's own protected rights (Windows:
  // SYSTEM and Administrators full control, Users read and execute, nothing inherited), never
  // what the parent would hand down. A folder created on the way to it (C:\ProgramData\Cisco)
  // keeps what its parent hands down, so that a vendor's later folders below it get that too,
  // less every right of ordinary users to create files or folders in it (Windows; the list is
  // then protected). POSIX: every created folder is 0755 owned by the helper's user.
  static Result<TrustedFolder> Open(const std::string& path, bool create);

  // Opens `path` as Open(path, true) does, then makes its last component the helper's alone,
  // whoever made it (Windows: SYSTEM and Administrators full control, nothing for anyone else,
  // nothing inherited; POSIX: mode 0700): for copies of callers' files, which no other user may
  // read.
  static Result<TrustedFolder> OpenPrivate(const std::string& path);

  TrustedFolder(TrustedFolder&&) noexcept;
  TrustedFolder& operator=(TrustedFolder&&) noexcept;
  ~TrustedFolder();

  // The folder as it was given, for messages.
  const std::string& path() const { return path_; }

  // Replaces the file `name` directly inside the folder with `content`, byte for byte: written
  // to an exclusively created temporary file without following links, flushed, and renamed over
  // `name`, all relative to the folder's handle. Whatever stands at `name` is replaced as an entry
  // and never followed or opened for writing. An existing read-only file is replaced too; a
  // sharing violation (a scanner or the VPN agent holding the file) is retried briefly. The
  // result is an ordinary file with the rights new files get in the folder. `name` must be a
  // plain name (IsPlainName in platform/names.h), on every platform alike.
  MaybeError Replace(const std::string& name, std::string_view content) const;

  // At most `limit` bytes of the regular file `name` directly inside the folder. A link (Windows:
  // a reparse point) at the name is not followed and counts as not found (IsNotFound), and so
  // does a file owned by anyone the folders themselves may not be owned by: where users may
  // create files (vendor folders often let them), a file one planted is not the machine's.
  // Anything but a regular file is an error; a longer file is an error naming the limit, and no
  // more than the limit is ever read. `name` must be a plain name, as for Replace.
  Result<std::string> ReadFile(const std::string& name, size_t limit) const;

  struct Handle;  // the platform's open folder
  // For the platform's own code, which works relative to the folder.
  const Handle& handle() const { return *h_; }

 private:
  TrustedFolder(std::string path, std::unique_ptr<Handle> h);
  // The platform's steps of Open's walk (trusted_folder.cpp): the error for a path that is no
  // drive path; the folder `path` as its drive root, the machine's own and not checked; one
  // component further down, opened relative to the folder and checked as described above.
  static Error NotADrivePath(const std::string& path);
  static Result<TrustedFolder> OpenDrive(const std::string& path, bool create);
  // Opens (`create`: makes) the component `name` below this folder and moves there; `last` when
  // it is the folder asked for, not one on the way.
  MaybeError Enter(const std::string& name, const std::string& shown, bool create, bool last);

  std::string path_;
  std::unique_ptr<Handle> h_;
};

}  // namespace halvorn::platform
