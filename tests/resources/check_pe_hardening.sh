#!/bin/sh
# Reads the PE headers of shipped Windows binaries back: each must let Windows place it at a
# random address with 64-bit entropy (DYNAMIC_BASE, HIGH_ENTROPY_VA, and relocations kept to do
# it with) and refuse to run its data (NX_COMPAT), and import only DLLs of the system itself: a
# DLL of any other name (a compiler's run-time, say) is looked for beside the program first,
# where it could be planted.
#   check_pe_hardening.sh LLVM_READOBJ [FILE...]
# checks $HALVORN_WIN_BUILD/halvorn-pm.exe and halvorn-pmctl.exe, then each FILE (the theme DLLs).
set -eu
readobj=$1
shift
set -- "${HALVORN_WIN_BUILD:?}/halvorn-pm.exe" "$HALVORN_WIN_BUILD/halvorn-pmctl.exe" "$@"
status=0
fail() {
  echo "check_pe_hardening: $1"
  status=1
}

# Windows' own DLLs that the programs may import (upper case).
system_dlls=" ADVAPI32.DLL BCRYPT.DLL CRYPT32.DLL DBGHELP.DLL IPHLPAPI.DLL KERNEL32.DLL MSVCRT.DLL "
system_dlls="$system_dlls NTDLL.DLL OLE32.DLL OLEAUT32.DLL SHELL32.DLL USER32.DLL USERENV.DLL "
system_dlls="$system_dlls WINTRUST.DLL WS2_32.DLL "

for file in "$@"; do
  headers=$("$readobj" --file-headers "$file") || { fail "$file: not readable"; continue; }
  for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
    printf '%s\n' "$headers" | grep -q "IMAGE_DLL_CHARACTERISTICS_$flag " ||
      fail "$file: no $flag"
  done
  printf '%s\n' "$headers" | grep -q 'IMAGE_FILE_RELOCS_STRIPPED ' &&
    fail "$file: relocations stripped (no address randomisation)"
  # Delay-loaded imports count too.
  for dll in $("$readobj" --coff-imports "$file" | sed -n 's/^  Name: //p' |
    tr '[:lower:]' '[:upper:]' | sort -u); do
    case $system_dlls in
      *" $dll "*) ;;
      *) fail "$file: imports $dll, which is not a system DLL" ;;
    esac
  done
done
[ "$status" -eq 0 ] && echo "check_pe_hardening: $# binaries hardened"
exit $status
