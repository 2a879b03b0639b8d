#pragma once

#include <string>
#include <vector>

namespace halvorn::platform {

// Hardens this process; the first step of main, before any library is loaded or thread started.
// Windows:
//  - DLLs loaded at run time come from System32 only, never from the program's folder or the
//    current directory (SetDefaultDllDirectories, SetDllDirectoryW("")): a DLL planted there
//    would run with the process's rights;
//  - the heap ends the process when it finds itself corrupted instead of going on;
//  - `helper` (the privileged service) also: no legacy extension points (AppInit DLLs, global
//    hooks, shims), no images from remote shares or of low integrity, System32 images before
//    others of the same name, and an invalid handle use ends the process (a stale handle must
//    not reach an object someone else opened since).
// Answers the steps the system refused, each as "<step>: <reason>", for a warning: an older
// system or Wine lacking one is no reason not to start.
// POSIX: nothing to do (libraries come from the system's paths; the stand-in answers none).
std::vector<std::string> HardenProcess(bool helper);

}  // namespace halvorn::platform
