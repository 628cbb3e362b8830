#!/usr/bin/env bash
# The line the engine tests run on under Wine: two pseudo-terminals joined by
# socat, linked into the prefix as com3 (the engine's port) and com4 (where the
# test plays the unit). ctest runs "start" before those tests and "stop" after.
#   com-pair.sh start|stop STATE_DIR WINE
# Needs WINEPREFIX: it changes that prefix's port table and links.
set -euo pipefail

action=$1
state=$2
wine=$3
: "${WINEPREFIX:?com-pair.sh: set WINEPREFIX to a prefix made for the run (wineboot -i)}"
export WINEDEBUG=-all
source "$(dirname "$0")/wine-session.sh"
dosdevices="$WINEPREFIX/dosdevices"

stop() {
  if [ -f "$state/socat.pid" ]; then
    kill "$(cat "$state/socat.pid")" 2>/dev/null || true
    rm -f "$state/socat.pid"
  fi
  for n in 3 4; do
    # Only a link this script made: it leads to the pair's pseudo-terminal.
    if [ -f "$state/com$n.target" ] && [ "$(readlink "$dosdevices/com$n" 2>/dev/null)" = "$(cat "$state/com$n.target")" ]; then
      rm -f "$dosdevices/com$n"
    fi
    rm -f "$state/com$n.target" "$state/com$n"
  done
  # The session kept for the run ends; the next wine starts another.
  "$wineserver" -k >/dev/null 2>&1 || true
}

case "$action" in
stop)
  stop
  ;;
start)
  command -v socat >/dev/null || { echo "com-pair.sh: socat is missing (scripts/install-deps installs it)" >&2; exit 1; }
  mkdir -p "$state"
  stop
  start_quiet_wine_session
  # Its own output, so ctest does not wait for socat to end.
  socat pty,raw,echo=0,link="$state/com3" pty,raw,echo=0,link="$state/com4" </dev/null >"$state/socat.log" 2>&1 &
  echo $! >"$state/socat.pid"
  for _ in $(seq 100); do [ -L "$state/com3" ] && [ -L "$state/com4" ] && break; sleep 0.05; done
  for n in 3 4; do
    [ -L "$state/com$n" ] || { echo "com-pair.sh: socat made no pair"; cat "$state/socat.log"; exit 1; }
    readlink "$state/com$n" >"$state/com$n.target"
    ln -sfn "$(cat "$state/com$n.target")" "$dosdevices/com$n"
  done
  ;;
*)
  echo "usage: com-pair.sh start|stop STATE_DIR WINE" >&2
  exit 2
  ;;
esac
