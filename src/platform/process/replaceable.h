#pragma once

#include <string>

#include "common/error.h"

namespace halvorn::platform {

// Whether someone other than the machine's administrators could change the program file `path`
// (an absolute native path) or what runs in its place. A service runs its file as Local System
// (root) at every start: whoever can change it runs code with those rights.
// Answers true when any of these lets anyone but SYSTEM, Administrators, TrustedInstaller or the
// account making the check (POSIX: root or the effective user):
//  - the file: owning it, writing it, deleting it, or changing its access list or owner;
//  - its folder: owning it, adding files or folders to it (a DLL planted beside the program is
//    loaded in its place), deleting or renaming what is inside, or changing its access list;
//  - every folder above: owning it, deleting or renaming it or what is inside, or changing its
//    access list. Adding new entries there is harmless and allowed (Windows: every user may create
//    folders in C:\; POSIX: /tmp, whose sticky bit keeps others from renaming what they do not
//    own).
// Windows reads the access lists (allow entries that apply to the object itself; deny entries
// are not weighed); POSIX the owner and mode bits (group writes count unless the group is root).
// A link on the way (Windows: a name-surrogate reparse point) counts as changeable: what it
// points to is not what was checked.
Result<bool> OrdinaryUsersCanChange(const std::string& path);

}  // namespace halvorn::platform
