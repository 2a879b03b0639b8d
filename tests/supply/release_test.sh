#!/usr/bin/env bash
# scripts/release on a stand-in Windows build (small programs linked here, with their maps) and the
# Linux build's theme DLLs: dist/ holds the four binaries, the package, the bill of materials and
# SHA256SUMS; with a throw-away key every binary, the package and the programs inside it verify
# against the test root; without one nothing is signed, it says so once, and two runs give the
# same files.
#   tests/supply/release_test.sh SOURCE-DIR LINUX-BUILD-DIR
set -euo pipefail
src=${1:?usage: release_test.sh SOURCE-DIR LINUX-BUILD-DIR}
linux=${2:?usage: release_test.sh SOURCE-DIR LINUX-BUILD-DIR}
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"

win=$t/build-win
mkdir -p "$win" "$t/prefix"
printf 'int main(void) { return 0; }\n' >"$t/main.c"
x86_64-w64-mingw32-gcc -c -o "$win/main.obj" "$t/main.c"
for p in halvorn-pm halvorn-pmctl; do
  x86_64-w64-mingw32-gcc -o "$win/$p.exe" "$win/main.obj" -Wl,-Map="$win/$p.map"
done
printf 'CMAKE_PROJECT_VERSION:STATIC=1.2.3\n' >"$win/CMakeCache.txt"
printf '%s\n' "$t/prefix" >"$win/.win-deps-prefix"
binaries=(halvorn-pm.exe halvorn-pmctl.exe arm64/lumora_windows_theme.dll
  x86_64/lumora_windows_theme.dll)
all=("${binaries[@]}" halvorn-pm.msi halvorn-pm.spdx.json)

# Signed.
"$src/tests/supply/make_signing_key.sh" "$t/key"
HALVORN_SIGN_PKCS12=$t/key/key.p12 HALVORN_SIGN_PASSWORD_FILE=$t/key/password \
  "$src/scripts/release" "$win" "$linux" "$t/signed" >"$t/signed.out" 2>&1 ||
  { cat "$t/signed.out"; exit 1; }
for f in "${all[@]}" SHA256SUMS; do check "signed: $f in dist" [ -f "$t/signed/$f" ]; done
check "signed: nothing else in dist" [ "$(find "$t/signed" -type f | wc -l)" -eq $((${#all[@]} + 1)) ]
check "signed: SHA256SUMS holds" bash -c "cd '$t/signed' && sha256sum --quiet -c SHA256SUMS"
mkdir -p "$t/extracted"
(cd "$t/extracted" && msiextract "$t/signed/halvorn-pm.msi" >/dev/null)
for f in "${binaries[@]}" halvorn-pm.msi $(cd "$t/extracted" && find . -name '*.exe'); do
  path=$t/signed/$f
  [ -f "$path" ] || path=$t/extracted/$f
  check "signed: $f verifies against the test root" \
    osslsigncode verify -CAfile "$t/key/root.pem" -in "$path" >/dev/null 2>&1
done
check "signed: the package holds the signed programs" \
  cmp -s "$(find "$t/extracted" -name halvorn-pm.exe | head -n 1)" "$t/signed/halvorn-pm.exe"
check "signed: the bill of materials is SPDX 2.3" \
  python3 -c "import json, sys; sys.exit(json.load(open('$t/signed/halvorn-pm.spdx.json'))['spdxVersion'] != 'SPDX-2.3')"

# Unsigned, twice: said once each time, no signature anywhere, the same files both times.
for run in 1 2; do
  env -u HALVORN_SIGN_PKCS12 "$src/scripts/release" "$win" "$linux" "$t/unsigned$run" \
    >"$t/unsigned$run.out" 2>&1 || { cat "$t/unsigned$run.out"; exit 1; }
done
check "unsigned: said once" [ "$(grep -c "no signing key" "$t/unsigned1.out")" -eq 1 ]
for f in "${binaries[@]}" halvorn-pm.msi; do
  check "unsigned: $f has no signature" \
    bash -c "! osslsigncode verify -CAfile '$t/key/root.pem' -in '$t/unsigned1/$f' >/dev/null 2>&1"
done
check "unsigned: the same files from two runs" cmp -s "$t/unsigned1/SHA256SUMS" "$t/unsigned2/SHA256SUMS"

[ "$failures" -eq 0 ] || { cat "$t/signed.out"; exit 1; }
echo "release: all checks passed"
