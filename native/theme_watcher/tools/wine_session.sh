#!/bin/sh
# Runs the Wine session the tests share, in the throw-away prefix $WINEPREFIX.
#   wine_session.sh start WINE WINESERVER HOLD_EXE: makes the prefix (once per build folder; a first
#     start takes a while) and keeps Wine running with HOLD_EXE, so each test does not pay for
#     starting Wine's services again. The holder ends by itself after ten minutes.
#   wine_session.sh stop WINE WINESERVER: ends everything running in the prefix.
set -eu
action=$1 wine=$2 wineserver=$3

case $action in
  start)
    if [ ! -f "$WINEPREFIX/.theme-watcher-ready" ]; then
      rm -rf "$WINEPREFIX"
      "$wine" wineboot --init
      "$wineserver" --wait
      touch "$WINEPREFIX/.theme-watcher-ready"
    fi
    # Its own session, so that the test runner does not end it with this step.
    setsid "$wine" "$4" hold </dev/null >/dev/null 2>&1 &
    # Returns once Wine answers.
    "$wine" cmd /c exit 0
    ;;
  stop)
    "$wineserver" --kill || true
    "$wineserver" --wait
    ;;
  *)
    echo "usage: $0 start|stop WINE WINESERVER [HOLD_EXE]" >&2
    exit 2
    ;;
esac
