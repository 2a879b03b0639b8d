#!/bin/sh
# Runs a link with SOURCE_DATE_EPOCH set, which GNU ld takes as the PE timestamp, and with each
# "@SOURCE_DATE_EPOCH@" in the arguments replaced by it (for lld, which wants it as an option):
# as given, else the time of SOURCE-DIR's last commit (asked at every link, so that a new commit
# needs no configure), else the current time.
#   cmake/source_date_epoch.sh SOURCE-DIR COMMAND...
src=$1
shift
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null) || SOURCE_DATE_EPOCH=
  [ -n "$SOURCE_DATE_EPOCH" ] || SOURCE_DATE_EPOCH=$(date +%s)
fi
export SOURCE_DATE_EPOCH
n=$#
while [ "$n" -gt 0 ]; do
  a=$1
  shift
  case $a in *@SOURCE_DATE_EPOCH@*) a=$(printf '%s\n' "$a" | sed "s/@SOURCE_DATE_EPOCH@/$SOURCE_DATE_EPOCH/g") ;; esac
  set -- "$@" "$a"
  n=$((n - 1))
done
exec "$@"
