#!/usr/bin/env bash
# The bill of materials of the Windows build: every archive and toolchain object that the links
# of halvorn-pm.exe and halvorn-pmctl.exe took (read here from their linker maps) is listed, made
# from a package the program is recorded to link, with the pinned version and source hash; and
# scripts/sbom refuses a link that takes an archive nothing accounts for.
#   tests/supply/sbom_test.sh SOURCE-DIR WINDOWS-BUILD-DIR
set -euo pipefail
src=${1:?usage: sbom_test.sh SOURCE-DIR WINDOWS-BUILD-DIR}
win=$(cd "${2:?usage: sbom_test.sh SOURCE-DIR WINDOWS-BUILD-DIR}" && pwd)
sbom=$win/halvorn-pm.spdx.json
[ -f "$sbom" ] || { echo "no $sbom (scripts/build-windows writes it)"; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"

# The archives each link took members from, and the objects it loaded, outside the build folder.
for program in halvorn-pm halvorn-pmctl; do
  sed -n -e 's/^\([^ (]*\.a\)(.*)$/\1/p' -e 's/^LOAD \([^ ]*\.o\(bj\)\{0,1\}\)$/\1/p' \
    "$win/$program.map" | sort -u | while read -r f; do
    case $f in /*) ;; *) f=$win/$f ;; esac
    f=$(realpath -m "$f")
    case $f in "$win"/*) ;; *) printf '%s\t%s\n' "$program" "$f" ;; esac
  done
done >"$t/linked"
[ -s "$t/linked" ] || { echo "FAIL: no linked library found in the maps"; exit 1; }

python3 - "$sbom" "$t/linked" "$src/deps/pins" <<'PY' || failures=$((failures + 1))
import json, sys
doc = json.load(open(sys.argv[1]))
pins = {w[2]: w for w in (l.split() for l in open(sys.argv[3])) if w and w[0] == "source"}
dsc = {w[1]: w[2] for w in (l.split() for l in open(sys.argv[3]))
       if w and w[0] == "file" and w[3].endswith(".dsc")}
assert doc["spdxVersion"] == "SPDX-2.3", doc["spdxVersion"]
packages = {p["SPDXID"]: p for p in doc["packages"]}
files = {f["fileName"]: f["SPDXID"] for f in doc["files"]}
rel = {(r["spdxElementId"], r["relationshipType"], r["relatedSpdxElement"])
       for r in doc["relationships"]}
program_id = {packages[d]["name"][:-4]: d for d in doc["documentDescribes"]}
bad = []
for line in open(sys.argv[2]):
    program, path = line.rstrip("\n").split("\t")
    sid = files.get(path)
    made_from = [p for (f, kind, p) in rel if f == sid and kind == "GENERATED_FROM"]
    if sid is None or not made_from:
        bad.append(f"{program}: {path} not listed")
    elif (program_id[program], "STATIC_LINK", made_from[0]) not in rel:
        bad.append(f"{program}: {path} listed, but its package {made_from[0]} not as linked")
for name, words in pins.items():
    linked = [p for p in packages.values() if p["name"] == name]
    if words[1] != "grpc++":
        continue  # GoogleTest is built, not linked
    if not linked:
        bad.append(f"pinned {name} not listed")
        continue
    p = linked[0]
    if p["versionInfo"] != words[3] or p["licenseConcluded"] != words[4]:
        bad.append(f"{name}: {p['versionInfo']} {p['licenseConcluded']}, pinned {words[3]} {words[4]}")
    if p.get("checksums") != [{"algorithm": "SHA256", "checksumValue": dsc[name]}]:
        bad.append(f"{name}: source hash {p.get('checksums')}, pinned {dsc[name]}")
if not any(p["name"].startswith("gcc-mingw-w64") for p in packages.values()):
    bad.append("no toolchain version listed")
for b in bad:
    print("FAIL:", b)
sys.exit(1 if bad else 0)
PY
echo "checked $(wc -l <"$t/linked") linked files against $sbom"

# Archives nothing accounts for: one in a dependency prefix without a libs line, one in no prefix
# and no Debian package.
mkdir -p "$t/prefix/lib" "$t/stray" "$t/build"
printf 'x' >"$t/prefix/lib/libunpinned.a"
printf 'x' >"$t/stray/libstray.a"
printf '%s\n' "$t/prefix" >"$t/build/.win-deps-prefix"
for c in "$t/prefix/lib/libunpinned.a:no libs line of deps/pins names libunpinned.a" \
  "$t/stray/libstray.a:neither a dependency prefix nor a Debian package holds it"; do
  lib=${c%%:*}
  want=${c#*:}
  for program in halvorn-pm halvorn-pmctl; do
    printf 'Archive member included to satisfy reference by file (symbol)\n\n%s(x.o)\n' "$lib" \
      >"$t/build/$program.map"
  done
  if "$src/scripts/sbom" "$t/build" --version 1.0.0 --output "$t/out.json" >"$t/out" 2>&1; then
    echo "FAIL: $lib accepted"
    failures=$((failures + 1))
  elif ! grep -qF "$lib: linked into halvorn-pm.exe, but $want" "$t/out"; then
    echo "FAIL: $lib refused without naming it: $(cat "$t/out")"
    failures=$((failures + 1))
  fi
done

[ "$failures" -eq 0 ] || exit 1
echo "sbom: all checks passed"
