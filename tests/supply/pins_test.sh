#!/usr/bin/env bash
# scripts/build-windows-deps against its pins, offline (every pinned file is in
# HALVORN_DEPS_SOURCES), with a copy of the script and a tiny source package made here: files that
# match their pins reach the first build step; a corrupted pin or a corrupted file stops the build
# before any build step, naming the file and both hashes.
#   tests/supply/pins_test.sh SOURCE-DIR
set -euo pipefail
src=${1:?usage: pins_test.sh SOURCE-DIR}
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"

mkdir -p "$t/root/scripts" "$t/root/cmake" "$t/root/deps" "$t/pkg/zlib-1.0/debian/source"
cp "$src/scripts/build-windows-deps" "$t/root/scripts/"
cp "$src/cmake/mingw-w64.cmake" "$t/root/cmake/"
d=$t/pkg/zlib-1.0/debian
echo '3.0 (native)' >"$d/source/format"
printf 'Source: zlib\nMaintainer: Test <test@example.org>\nStandards-Version: 4.6.2\n\nPackage: zlib-test\nArchitecture: all\nDescription: test\n test\n' >"$d/control"
printf 'zlib (1.0) unstable; urgency=low\n\n  * Test.\n\n -- Test <test@example.org>  Thu, 01 Jan 2026 00:00:00 +0000\n' >"$d/changelog"
(cd "$t/pkg" && dpkg-source -b zlib-1.0 >/dev/null)
sha() { sha256sum "$1" | cut -d' ' -f1; }
dsc_sha=$(sha "$t/pkg/zlib_1.0.dsc")
tar_sha=$(sha "$t/pkg/zlib_1.0.tar.xz")
bad_sha=$(printf 'not the tarball' | sha256sum | cut -d' ' -f1)

# run CASE PINNED-TARBALL-SHA TARBALL-SOURCE: the build in a cache of its own; output in $t/CASE.*
run() {
  local name=$1
  mkdir -p "$t/$name.sources"
  cp "$t/pkg/zlib_1.0.dsc" "$t/$name.sources/"
  cp "$3" "$t/$name.sources/zlib_1.0.tar.xz"
  printf 'source grpc++ zlib 1.0 Zlib https://zlib.net/\nlibs zlib libz.a\nfile zlib %s zlib_1.0.dsc\nfile zlib %s zlib_1.0.tar.xz\n' \
    "$dsc_sha" "$2" >"$t/root/deps/pins"
  local status=0
  HALVORN_CACHE=$t/$name.cache HALVORN_DEPS_SOURCES=$t/$name.sources \
    "$t/root/scripts/build-windows-deps" >"$t/$name.out" 2>"$t/$name.err" || status=$?
  cat "$t/$name.cache"/win-deps-*.log >"$t/$name.log" 2>/dev/null || true
  return "$status"
}

# Matching files: checked, unpacked, and the first build step runs (and fails on this package).
status=0
run match "$tar_sha" "$t/pkg/zlib_1.0.tar.xz" || status=$?
check "match: the build fails in its first build step (status $status)" [ "$status" -ne 0 ]
check "match: the first build step was reached" grep -q 'building zlib failed' "$t/match.err"
check "match: the tarball checked" grep -q "zlib_1.0.tar.xz: SHA-256 $tar_sha as pinned" "$t/match.log"

# A corrupted pin and a corrupted file: the same refusal, before anything is unpacked or built.
printf 'not the tarball' >"$t/other.tar.xz"
for c in "pin $bad_sha $t/pkg/zlib_1.0.tar.xz $tar_sha $bad_sha" \
  "file $tar_sha $t/other.tar.xz $bad_sha $tar_sha"; do
  read -r name pinned file got want <<<"$c"
  status=0
  run "$name" "$pinned" "$file" || status=$?
  check "$name: status 1, not $status" [ "$status" -eq 1 ]
  check "$name: the file and both hashes named" \
    grep -qx "build-windows-deps: zlib_1.0.tar.xz: SHA-256 is $got, but $t/root/deps/pins pins $want (file $t/$name.sources/zlib_1.0.tar.xz)" "$t/$name.err"
  check "$name: no build step ran" bash -c "! grep -q '^==== building' '$t/$name.log'"
  check "$name: nothing unpacked" bash -c "! ls -d '$t/$name.cache'/*.work/src/* 2>/dev/null"
  check "$name: no prefix completed" bash -c "! ls '$t/$name.cache'/*/.complete 2>/dev/null"
done

if [ "$failures" -ne 0 ]; then
  for f in "$t"/*.err; do
    echo "--- $f"
    cat "$f"
  done
  exit 1
fi
echo "pins: all checks passed"
