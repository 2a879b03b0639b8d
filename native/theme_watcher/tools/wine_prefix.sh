#!/bin/sh
# Prepares the throw-away Wine prefix ($WINEPREFIX) the tests run in and returns once it is ready.
# A first start takes a while, so the prefix is kept for later runs in the same build folder.
# usage: wine_prefix.sh WINE WINESERVER
set -eu
wine=$1 wineserver=$2
if [ ! -f "$WINEPREFIX/.theme-watcher-ready" ]; then
  rm -rf "$WINEPREFIX"
  "$wine" wineboot --init
  "$wineserver" --wait
  touch "$WINEPREFIX/.theme-watcher-ready"
fi
"$wine" cmd /c exit 0
