/*
 * Redirects one named import of a loaded module by overwriting its slot in the import address
 * table. iat_hook finds the slot by walking the import descriptors, and swap_slot exchanges the
 * pointer, making the memory writable just for that moment.
 */
#include "iat_hook.h"

#include <string.h>

static void* swap_slot(ULONG_PTR* slot, void* replacement) {
  DWORD old_protect;
  if (!VirtualProtect(slot, sizeof(*slot), PAGE_READWRITE, &old_protect)) return NULL;
  void* previous = (void*)*slot;
  *slot = (ULONG_PTR)replacement;
  VirtualProtect(slot, sizeof(*slot), old_protect, &old_protect);
  return previous;
}

void* iat_hook(HMODULE module, const char* dll, const char* function, void* replacement) {
  BYTE* base = (BYTE*)module;
  IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
  IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return NULL;
  for (IMAGE_IMPORT_DESCRIPTOR* imp = (IMAGE_IMPORT_DESCRIPTOR*)(base + dir.VirtualAddress);
       imp->Name != 0; ++imp) {
    if (lstrcmpiA((const char*)(base + imp->Name), dll) != 0) continue;
    /* The two tables run in parallel: binding replaces the entries of FirstThunk with addresses,
       so names are read from OriginalFirstThunk and the entry at the same index is patched. */
    IMAGE_THUNK_DATA* names = (IMAGE_THUNK_DATA*)(base + imp->OriginalFirstThunk);
    IMAGE_THUNK_DATA* slots = (IMAGE_THUNK_DATA*)(base + imp->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      /* An ordinal import holds a number here, not the offset of a name. */
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      IMAGE_IMPORT_BY_NAME* by_name = (IMAGE_IMPORT_BY_NAME*)(base + names->u1.AddressOfData);
      if (strcmp((const char*)by_name->Name, function) == 0) {
        return swap_slot((ULONG_PTR*)&slots->u1.Function, replacement);
      }
    }
  }
  return NULL;
}
