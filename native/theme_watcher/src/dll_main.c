#include <windows.h>

/* Linked without a C run-time, so this is the image's entry point itself. Nothing needs setting
   up or tearing down for any reason it is called with. */
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
