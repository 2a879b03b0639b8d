#!/bin/sh
# Checks a built lumora_windows_theme.dll: its machine type, that it exports exactly the JNI entry
# points and that it imports nothing but the registry, event, thread, heap and module-reference
# functions it is allowed.
# usage: check_dll.sh LLVM_READOBJ DLL MACHINE   (MACHINE as in IMAGE_FILE_MACHINE_<MACHINE>)
set -eu
readobj=$1 dll=$2 machine=$3
status=0

fail() {
  echo "check_dll: $dll: $1"
  status=1
}

compare() { # what, expected (sorted lines), actual (sorted lines)
  if [ "$2" != "$3" ]; then
    fail "unexpected $1"
    echo "  expected:" && printf '%s\n' "$2" | sed 's/^/    /'
    echo "  found:" && printf '%s\n' "$3" | sed 's/^/    /'
  fi
}

headers=$("$readobj" --file-headers "$dll") || { fail "not readable"; exit 1; }
found_machine=$(printf '%s\n' "$headers" | sed -n 's/^ *Machine: IMAGE_FILE_MACHINE_\([A-Z0-9]*\).*/\1/p')
[ "$found_machine" = "$machine" ] || fail "machine type is '$found_machine', not '$machine'"
printf '%s\n' "$headers" | grep -q 'IMAGE_FILE_DLL ' || fail "not a DLL image"

# Export slots without an address are padding; a used slot without a name is an ordinal-only export.
exports=$("$readobj" --coff-exports "$dll" | awk '
  /^Export \{/ { name = ""; rva = "" }
  /^  Name:/ { name = $2 }
  /^  RVA:/ { rva = $2 }
  /^\}/ && rva != "" && rva != "0x0" { print (name == "" ? "(unnamed)" : name) }' | LC_ALL=C sort)
compare exports "$(LC_ALL=C sort <<'LIST'
JNI_OnLoad
JNI_OnUnload
Java_lumora_darkmodedetector_windows_NativeWindowsBridge_nativeIsDark
Java_lumora_darkmodedetector_windows_NativeWindowsBridge_nativeStartObserving
Java_lumora_darkmodedetector_windows_NativeWindowsBridge_nativeStopObserving
LIST
)" "$exports"

# Delay-loaded imports count too.
imports=$("$readobj" --coff-imports "$dll" | awk '
  /^(Import|DelayImport) \{/ { dll = "" }
  /^  Name:/ { dll = toupper($2) }
  /^  Symbol:/ { print dll ":" $2 }' | LC_ALL=C sort)
compare imports "$(LC_ALL=C sort <<'LIST'
ADVAPI32.DLL:RegCloseKey
ADVAPI32.DLL:RegGetValueA
ADVAPI32.DLL:RegNotifyChangeKeyValue
ADVAPI32.DLL:RegOpenKeyExA
KERNEL32.DLL:CloseHandle
KERNEL32.DLL:CreateEventA
KERNEL32.DLL:CreateThread
KERNEL32.DLL:FreeLibrary
KERNEL32.DLL:FreeLibraryAndExitThread
KERNEL32.DLL:GetCurrentThreadId
KERNEL32.DLL:GetModuleHandleExW
KERNEL32.DLL:GetProcessHeap
KERNEL32.DLL:HeapAlloc
KERNEL32.DLL:HeapFree
KERNEL32.DLL:ResumeThread
KERNEL32.DLL:SetEvent
KERNEL32.DLL:WaitForMultipleObjects
KERNEL32.DLL:WaitForSingleObject
LIST
)" "$imports"

[ $status -eq 0 ] && echo "check_dll: $dll: $machine, exports and imports as expected"
exit $status
