#pragma once

#include <windows.h>

#include "platform/win32/unique_resource_win32.h"

namespace halvorn::platform::win32 {

struct KeyTraits {
  using Type = HKEY;
  static HKEY None() { return nullptr; }
  static bool Held(HKEY k) { return k != nullptr; }
  static void Close(HKEY k) { ::RegCloseKey(k); }
};
// Owns an open registry key (null means "none"); `out()` is where RegOpenKeyEx or
// RegCreateKeyEx stores it.
using UniqueKey = UniqueResource<KeyTraits>;

}  // namespace halvorn::platform::win32
