#ifndef LUMORA_IAT_HOOK_H
#define LUMORA_IAT_HOOK_H

#include <windows.h>

/* Points the import of dll!function in a loaded module at replacement. Answers the address it
   pointed at before, or NULL when the module does not import that function by name. */
void* iat_hook(HMODULE module, const char* dll, const char* function, void* replacement);

#endif
