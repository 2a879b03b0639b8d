#pragma once

#include <windows.h>

#include "platform/win32/unique_resource_win32.h"

namespace halvorn::platform::win32 {

struct HandleTraits {
  using Type = HANDLE;
  static HANDLE None() { return nullptr; }
  static bool Held(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE h) { ::CloseHandle(h); }
};
// Owns a kernel HANDLE (INVALID_HANDLE_VALUE and null both mean "none").
using UniqueHandle = UniqueResource<HandleTraits>;

}  // namespace halvorn::platform::win32
