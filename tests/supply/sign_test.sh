#!/usr/bin/env bash
# scripts/sign with a throw-away key made here: programs, both theme DLLs and a package built from
# the signed programs verify against the test root (and not against another root); the password
# is on no command line and in no output; without a key the files stay as they are and it says so
# once.
#   tests/supply/sign_test.sh SOURCE-DIR LINUX-BUILD-DIR
set -euo pipefail
src=${1:?usage: sign_test.sh SOURCE-DIR LINUX-BUILD-DIR}
build=${2:?usage: sign_test.sh SOURCE-DIR LINUX-BUILD-DIR}
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"
absent() { ! grep -qF -- "$1" "$2"; } # absent TEXT FILE

"$src/tests/supply/make_signing_key.sh" "$t/key"
password=$(head -n 1 "$t/key/password")
export HALVORN_SIGN_PKCS12=$t/key/key.p12 HALVORN_SIGN_PASSWORD_FILE=$t/key/password

# The programs stand in as small ones built here; the theme DLLs are the build's own.
mkdir -p "$t/in"
printf 'int main(void) { return 0; }\n' >"$t/main.c"
x86_64-w64-mingw32-gcc -o "$t/in/halvorn-pm.exe" "$t/main.c"
x86_64-w64-mingw32-gcc -DCLIENT -o "$t/in/halvorn-pmctl.exe" "$t/main.c"
for arch in arm64 x86_64; do
  cp "$build/native/theme_watcher/$arch/lumora_windows_theme.dll" "$t/in/theme-$arch.dll"
done
files=("$t"/in/*)

# Signed: every file and the package built from the signed programs (with the programs inside it)
# verify against the test root, none against the other root.
cp -r "$t/in" "$t/signed"
signed=("$t"/signed/*)
"$src/scripts/sign" "${signed[@]}" >"$t/sign.out" 2>&1 || { cat "$t/sign.out"; exit 1; }
"$src/scripts/build-msi" "$t/signed" --version 1.2.3 --output "$t/signed/halvorn-pm.msi" >/dev/null
"$src/scripts/sign" "$t/signed/halvorn-pm.msi" >>"$t/sign.out" 2>&1 || { cat "$t/sign.out"; exit 1; }
mkdir -p "$t/extracted"
(cd "$t/extracted" && msiextract "$t/signed/halvorn-pm.msi" >/dev/null)
packaged=$(find "$t/extracted" -name halvorn-pm.exe | head -n 1)
for f in "${signed[@]}" "$t/signed/halvorn-pm.msi" "$packaged"; do
  check "$f verifies against the test root" \
    osslsigncode verify -CAfile "$t/key/root.pem" -in "$f" >"$t/verify.out" 2>&1
  check "$f does not verify against another root" \
    bash -c "! osslsigncode verify -CAfile '$t/key/other-root.pem' -in '$f' >/dev/null 2>&1"
done
check "no password in the output" absent "$password" "$t/sign.out"

# What osslsigncode is given: a recording stand-in first on PATH.
mkdir -p "$t/fake"
cat >"$t/fake/osslsigncode" <<'FAKE'
#!/bin/sh
printf '%s\n' "$@" >>"$FAKE_LOG"
while [ $# -gt 0 ]; do [ "$1" = -in ] && in=$2; [ "$1" = -out ] && out=$2; shift; done
cp "$in" "$out"
FAKE
chmod +x "$t/fake/osslsigncode"
cp "$t/in/halvorn-pm.exe" "$t/recorded.exe"
FAKE_LOG=$t/argv PATH=$t/fake:$PATH HALVORN_SIGN_TIMESTAMP_URL=http://tsa.invalid/rfc3161 \
  "$src/scripts/sign" "$t/recorded.exe" >"$t/recorded.out" 2>&1
check "the password file by name (-readpass)" grep -qx -- "-readpass" "$t/argv"
check "the key by name (-pkcs12)" grep -qxF -- "$t/key/key.p12" "$t/argv"
check "SHA-256" grep -qx sha256 "$t/argv"
check "the RFC 3161 timestamp server (-ts)" grep -qxF -- "http://tsa.invalid/rfc3161" "$t/argv"
check "no password on the command line" absent "$password" "$t/argv"
check "no -pass on the command line" bash -c "! grep -qx -- -pass '$t/argv'"

# A wrong password: signing fails, the file stays, the password shows nowhere.
printf 'not-the-password\n' >"$t/wrong"
cp "$t/in/halvorn-pm.exe" "$t/wrong.exe"
status=0
HALVORN_SIGN_PASSWORD_FILE=$t/wrong "$src/scripts/sign" "$t/wrong.exe" >"$t/wrong.out" 2>&1 ||
  status=$?
check "a wrong password fails" [ "$status" -ne 0 ]
check "a failed signing leaves the file" cmp -s "$t/wrong.exe" "$t/in/halvorn-pm.exe"
check "no password in a failure's output" absent "not-the-password" "$t/wrong.out"

# No key: nothing changes, one line says so.
cp -r "$t/in" "$t/unsigned"
env -u HALVORN_SIGN_PKCS12 "$src/scripts/sign" "$t"/unsigned/* >"$t/unsigned.out" 2>&1
check "unsigned: said once" [ "$(grep -c "no signing key" "$t/unsigned.out")" -eq 1 ]
check "unsigned: nothing else said" [ "$(wc -l <"$t/unsigned.out")" -eq 1 ]
for f in "${files[@]}"; do
  check "unsigned: $(basename "$f") unchanged" cmp -s "$f" "$t/unsigned/$(basename "$f")"
done

if [ "$failures" -ne 0 ]; then
  cat "$t/sign.out" "$t/verify.out"
  exit 1
fi
echo "sign: all checks passed"
