#!/bin/sh
# Reads the version resource of a built lumora_windows_theme.dll back from llvm-readobj's dump:
# the fixed part carries the project's one version and says DLL, the strings carry the same
# version and the product's names.
# usage: check_version_info.sh LLVM_READOBJ DLL VERSION   (VERSION as major.minor.patch)
set -eu
readobj=$1 dll=$2 version=$3

# The raw bytes of the VERSIONINFO resource, as one run of hex digits.
hex=$("$readobj" --coff-resources "$dll" | awk '
  /Type: VERSIONINFO/ { in_version = 1 }
  in_version && /Data \($/ { in_data = 1; next }
  in_data && /^ *\)$/ { exit }
  in_data { sub(/^ *[0-9A-F]+: /, ""); sub(/ *\|.*$/, ""); gsub(/ /, ""); printf "%s", $0 }')
if [ -z "$hex" ]; then
  echo "check_version_info: $dll: no VERSIONINFO resource"
  exit 1
fi

# One "name=value" line per finding: the fixed part's numbers, then each string value after its
# name (strings are UTF-16LE; a value follows its name with only padding between).
names="CompanyName FileDescription FileVersion InternalName OriginalFilename ProductName
ProductVersion"
found=$(printf '%s\n' "$hex" | awk -v names="$names" '
  function u16(i) { return b[i] + 256 * b[i + 1] }
  BEGIN { split(names, list); for (k in list) is_name[list[k]] = 1 }
  {
    for (i = 0; i < length($0) / 2; ++i) {
      b[i] = (index("0123456789ABCDEF", substr($0, 2 * i + 1, 1)) - 1) * 16 + \
             index("0123456789ABCDEF", substr($0, 2 * i + 2, 1)) - 1
    }
    n = i
    for (p = 0; p + 40 <= n; p += 4) {
      if (b[p] == 189 && b[p + 1] == 4 && b[p + 2] == 239 && b[p + 3] == 254) {
        printf "FILEVERSION=%d.%d.%d.%d\n", u16(p + 10), u16(p + 8), u16(p + 14), u16(p + 12)
        printf "PRODUCTVERSION=%d.%d.%d.%d\n", u16(p + 18), u16(p + 16), u16(p + 22), u16(p + 20)
        printf "FILETYPE=%d\n", u16(p + 36)
        break
      }
    }
    runs = 0
    text = ""
    for (i = 0; i + 1 < n; i += 2) {
      c = u16(i)
      if (c >= 32 && c <= 126) { text = text sprintf("%c", c); continue }
      if (text != "") run[++runs] = text
      text = ""
    }
    for (r = 1; r < runs; ++r) {
      if (run[r] in is_name) print run[r] "=" run[r + 1]
    }
  }')

status=0
for want in \
  "FILEVERSION=$version.0" \
  "PRODUCTVERSION=$version.0" \
  "FILETYPE=2" \
  "CompanyName=Halvorn" \
  "ProductName=Halvorn" \
  "FileVersion=$version" \
  "ProductVersion=$version" \
  "OriginalFilename=lumora_windows_theme.dll"; do
  if ! printf '%s\n' "$found" | grep -qxF -- "$want"; then
    echo "check_version_info: $dll: lacks $want"
    status=1
  fi
done
printf '%s\n' "$found" | grep -q '^FileDescription=.' ||
  { echo "check_version_info: $dll: lacks a FileDescription"; status=1; }
if [ $status -ne 0 ]; then
  echo "  found:" && printf '%s\n' "$found" | sed 's/^/    /'
  exit 1
fi
echo "check_version_info: $dll: version $version, Halvorn"
