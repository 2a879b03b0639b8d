#!/bin/sh
# Runs the Wine session the tests share, in the throw-away prefix $WINEPREFIX.
#   wine_session.sh start WINE WINESERVER HOLD_EXE: makes the prefix (once per build folder; a first
#     start takes a while) and keeps Wine running with HOLD_EXE, so that each test does not pay for
#     starting Wine's services again. The holder ends by itself after ten minutes.
#   wine_session.sh stop WINE WINESERVER: ends everything running in the prefix.
set -eu
action=$1 wine=$2 wineserver=$3

stop_session() {
  "$wineserver" --kill 2>/dev/null || true
  "$wineserver" --wait 2>/dev/null || true
}

case $action in
  start)
    stop_session # left over from an interrupted run
    if [ ! -f "$WINEPREFIX/.theme-watcher-ready" ]; then
      rm -rf "$WINEPREFIX"
      "$wine" wineboot --init
      "$wineserver" --wait
      touch "$WINEPREFIX/.theme-watcher-ready"
    fi
    # The holder starts the session's server and services. It gets a session and output of its
    # own: the test runner ends what a step leaves in its process group and waits for the step's
    # output to close.
    rm -f "$WINEPREFIX/holder-up"
    (cd "$WINEPREFIX" && setsid "$wine" "$4" hold holder-up </dev/null >/dev/null 2>&1 &)
    tries=0
    until [ -f "$WINEPREFIX/holder-up" ]; do
      tries=$((tries + 1))
      if [ $tries -gt 1200 ]; then
        echo "wine_session: Wine did not start within two minutes" >&2
        exit 1
      fi
      sleep 0.1
    done
    ;;
  stop)
    stop_session
    ;;
  *)
    echo "usage: $0 start|stop WINE WINESERVER [HOLD_EXE]" >&2
    exit 2
    ;;
esac
