#!/usr/bin/env bash
# korrin-dl.exe under Wine against the simulated unit (the Linux build) on a
# pseudo-terminal linked as the prefix's com3: find, download, upload,
# verify, a unit that naks, one that stays silent, --port COM3 and a COM port
# that does not exist; the record and settings files' bytes are checked.
#   wine-e2e.sh KORRIN_DL_EXE KORRIN_UNIT_SIM
# Uses WINEPREFIX when set (a prefix made by wineboot), else makes its own.
set -euo pipefail

exe=$(realpath "$1")
sim=$(realpath "$2")
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
source "$(dirname "$0")/wine-session.sh"

work=$(mktemp -d)
sims=()
cleanup() {
  for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; done
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

use_run_prefix "$work"
start_quiet_wine_session
dosdevices="$WINEPREFIX/dosdevices"
rm -f "$dosdevices"/com[1-9]

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# A unit on a new pseudo-terminal, plugged in as COM3; its options follow.
start_unit() {
  local link="$work/unit"
  rm -f "$link"
  "$sim" --link "$link" "$@" >"$work/sim.log" 2>&1 &
  sims+=($!)
  for _ in $(seq 100); do [ -L "$link" ] && break; sleep 0.05; done
  [ -L "$link" ] || { echo "the simulated unit did not start"; cat "$work/sim.log"; exit 1; }
  ln -sfn "$(readlink "$link")" "$dosdevices/com3"
}
stop_unit() {
  kill "${sims[-1]}" 2>/dev/null || true
  wait "${sims[-1]}" 2>/dev/null || true
  rm -f "$dosdevices/com3"
}

# korrin-dl in the run's folder; stdout, stderr and the exit code kept.
run() {
  set +e
  (cd "$work/run" && "$wine" "$exe" "$@" >"$work/out" 2>"$work/err")
  code=$?
  set -e
}
expect() {  # expect CODE TEXT-IN-OUTPUT CASE
  if [ "$code" -eq "$1" ] && grep -qF -- "$2" "$work/out" "$work/err"; then
    pass "$3"
  else
    fail "$3 (exit $code, wanted $1 and \"$2\")"
    sed 's/^/  | /' "$work/out" "$work/err"
  fi
}
crlf_once() {  # every line ends CR LF, never CR CR LF
  local file=$1
  if [ -s "$file" ] && ! grep -q $'\r\r' "$file" && [ "$(grep -c $'\r$' "$file")" -eq "$(wc -l <"$file")" ]; then
    pass "$2"
  else
    fail "$2: $(od -c "$file" | head -3)"
  fi
}

mkdir -p "$work/run"
sample="$work/run/sample.txt"
for i in $(seq 0 39); do
  printf '%04X%08X%08X%08X%08X\r\n' $((i * 16)) $((i * 2654435761 % 4294967296)) $((i * 40503)) \
    $((4294967295 - i)) $((i * i * 97))
done >"$sample"

start_unit --records "$sample"
run find
expect 0 "COM3" "find reports the unit on COM3"
# Wine lists COM1 to COM9 though only com3 leads anywhere: the others are
# searched and give no unit (exit 3), COM3 is found.
run find --port COM --passes 1
expect 3 "COM3  found" "--port COM searches the COM ports the system lists and finds the unit on COM3"
grep -qx $'1\n9600' <(tr -d '\r' <"$work/run/Config.txt") && ! grep -q $'\r' "$work/run/Config.txt" &&
  [ "$(od -An -c "$work/run/Config.txt" | tr -s ' ')" = " 1 \n 9 6 0 0 \n" ] &&
  pass "Config.txt is written as 1 LF 9600 LF" || fail "Config.txt bytes: $(od -c "$work/run/Config.txt")"

run upload received.txt
expect 0 "Transfer Complete" "upload completes"
cmp -s "$sample" "$work/run/received.txt" && pass "the uploaded records are the unit's, byte for byte" ||
  fail "received.txt differs from the unit's records"
crlf_once "$work/run/received.txt" "received.txt ends each line with one CR LF"

run verify sample.txt
expect 0 "Records Match (40 records)" "verify matches"

# The settings file rewritten in place of the one find wrote, and honoured.
run config --baud 19200
expect 0 "19200" "config --baud saves the rate"
[ "$(od -An -c "$work/run/Config.txt" | tr -s ' ')" = " 1 \n 1 9 2 0 0 \n" ] &&
  pass "Config.txt is rewritten as 1 LF 19200 LF" || fail "Config.txt bytes: $(od -c "$work/run/Config.txt")"
run --timing fast upload received-fast.txt
expect 0 "Transfer Complete" "upload with fast timing at 19200 completes"
cmp -s "$sample" "$work/run/received-fast.txt" && pass "fast timing receives the same records" ||
  fail "received-fast.txt differs from the unit's records"
stop_unit

start_unit --generate 40 --store "$work/stored.txt" --exit-after 1
run download sample.txt
expect 0 "Transfer Complete" "download completes"
wait "${sims[-1]}" 2>/dev/null || true
cmp -s "$sample" "$work/stored.txt" && pass "the unit stored the downloaded records byte for byte" ||
  fail "the unit's records differ from sample.txt"
stop_unit

start_unit --generate 40 --nak-every 3 --store "$work/stored-nak.txt" --exit-after 1
run download sample.txt
expect 0 "Transfer Complete" "download to a naking unit completes"
grep -qE 'Naks = [1-9]' "$work/out" "$work/err" && pass "the naks are counted" || fail "no nak counted"
wait "${sims[-1]}" 2>/dev/null || true
cmp -s "$sample" "$work/stored-nak.txt" && pass "the naking unit stored every record" ||
  fail "the naking unit's records differ"
stop_unit

start_unit --generate 40 --silent
run find --passes 1
expect 3 "No Remote Unit Found" "a silent unit is not found"
expect 3 "COM3: opened, no answer" "the silent unit's port says why"
stop_unit

start_unit --generate 40
run find --port COM3
expect 0 "Data Loader Ready on Port 1 (COM3)" "find --port COM3"
stop_unit

run convert sample.txt sample.hex
expect 0 "record lines to Intel HEX" "convert to Intel HEX"
crlf_once "$work/run/sample.hex" "sample.hex ends each line with one CR LF"
run convert sample.hex back.txt
cmp -s "$sample" "$work/run/back.txt" && pass "records to Intel HEX and back are the same bytes" ||
  fail "back.txt differs from sample.txt"

run ports
expect 0 "COM3     \\Device\\Serial" "ports lists COM3 with the device behind it"

# Ctrl-C: Wine turns SIGINT into the console's Ctrl-C event.
(cd "$work/run" && exec "$wine" "$exe" find --passes 0 >"$work/out" 2>"$work/err") &
searcher=$!
for _ in $(seq 200); do grep -q "Checking Port" "$work/out" "$work/err" 2>/dev/null && break; sleep 0.05; done
# exec keeps the process id through Wine's loader: it is the program's own.
kill -INT "$searcher"
set +e; wait "$searcher"; code=$?; set -e
expect 130 "Interrupted" "Ctrl-C ends a search with exit 130"

run find --port COM77 --passes 1
expect 3 "COM77: no such device" "a COM port that does not exist"

if [ "$failures" -ne 0 ]; then
  echo "wine-e2e: $failures failed"
  exit 1
fi
echo "wine-e2e: all passed"
