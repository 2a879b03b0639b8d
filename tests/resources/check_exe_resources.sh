#!/bin/sh
# Reads the resources of $HALVORN_WIN_BUILD/halvorn-pm.exe back with windres: the version
# information carries the project's one version and the product's names, and the manifest asks
# for asInvoker, long paths and Windows 10 or later.
#   check_exe_resources.sh WINDRES VERSION
set -eu
windres=$1 version=$2
exe=${HALVORN_WIN_BUILD:?}/halvorn-pm.exe
rc=$("$windres" -i "$exe" -O rc)
major=${version%%.*} rest=${version#*.}
minor=${rest%%.*} patch=${rest#*.}
status=0
for want in \
  "FILEVERSION $major, $minor, $patch, 0" \
  "PRODUCTVERSION $major, $minor, $patch, 0" \
  "VALUE \"CompanyName\", \"Halvorn\"" \
  "VALUE \"ProductName\", \"Halvorn\"" \
  "VALUE \"FileDescription\", \"Halvorn privileged helper\"" \
  "VALUE \"FileVersion\", \"$version\"" \
  "VALUE \"ProductVersion\", \"$version\"" \
  'requestedExecutionLevel level=""asInvoker""' \
  '<longPathAware' \
  '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a'; do
  if ! printf '%s\n' "$rc" | grep -qF -- "$want"; then
    echo "halvorn-pm.exe resources lack: $want" >&2
    status=1
  fi
done
[ $status -eq 0 ] || printf '%s\n' "$rc" >&2
exit $status
