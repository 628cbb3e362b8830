#!/usr/bin/env bash
# korrin-dl.exe under Wine against the simulated unit (the Linux build) on a
# pseudo-terminal linked as the prefix's com3: find, download, upload,
# verify, a unit that naks, one that stays silent, one pulled mid-download,
# Ctrl-C, --port COM3 and a COM port that does not exist; the record and
# settings files' bytes are checked. Then the user's files as Windows names
# them: a Config.txt or an output another program holds, a CJK name, a path
# past 300 characters, other spellings of one file.
#   wine-e2e.sh KORRIN_DL_EXE KORRIN_UNIT_SIM [HOLD_FILE_EXE]
# Uses WINEPREFIX when set (a prefix made by wineboot), else makes its own.
set -euo pipefail

exe=$(realpath "$1")
sim=$(realpath "$2")
# The build's own program that holds a file without sharing.
holder=$(realpath "${3:-$(dirname "$exe")/../tests/windows/hold-file.exe}")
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
runfolder=$("$wine" winepath -w "$work/run" 2>/dev/null | tr -d '\r')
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

# Config.txt held by another program without sharing: told as such, nothing
# runs at a guessed rate, the file is kept.
(cd "$work/run" && exec "$wine" "$holder" Config.txt >"$work/held" 2>&1) &
holding=$!
for _ in $(seq 400); do grep -q held "$work/held" 2>/dev/null && break; sleep 0.05; done
grep -q held "$work/held" || { echo "hold-file did not hold Config.txt"; cat "$work/held"; exit 1; }
run config
expect 1 ".\\Config.txt: in use by another program" "a Config.txt held by another program is told as such"
run config --baud 38400
expect 1 ".\\Config.txt: in use by another program" "config --baud with Config.txt held stops"
run find --passes 1
expect 1 ".\\Config.txt: in use by another program" "find with Config.txt held stops"
kill "$holding" 2>/dev/null || true
wait "$holding" 2>/dev/null || true
[ "$(od -An -c "$work/run/Config.txt" | tr -s ' ')" = " 1 \n 1 9 2 0 0 \n" ] &&
  pass "the held Config.txt is as it was" || fail "Config.txt bytes: $(od -c "$work/run/Config.txt")"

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

# A unit pulled in the middle of a download (its pseudo-terminal closed):
# the line is lost at once, not waited out block by block.
for i in $(seq 0 1999); do printf '%04X%032X\r\n' $((i * 16)) "$i"; done >"$work/run/big.txt"
start_unit --generate 0 --line-baud 9600 --trace "$work/unit-trace"
(cd "$work/run" && exec "$wine" "$exe" download big.txt >"$work/out" 2>"$work/err") &
loader=$!
for _ in $(seq 1200); do [ "$(wc -l <"$work/unit-trace" 2>/dev/null || echo 0)" -ge 2000 ] && break; sleep 0.05; done
kill -KILL "${sims[-1]}" 2>/dev/null || true
set +e; wait "$loader"; code=$?; set -e
expect 1 "Line Lost on Port 3" "a unit pulled during a download is told as Line Lost"
grep -qE "Timeouts = [1-9]" "$work/out" "$work/err" && fail "the pulled unit was waited out: $(tail -1 "$work/err")" ||
  pass "the pulled unit is not waited out"
stop_unit

# Ctrl-C in the download of an Intel HEX file: the records made from it in
# %TEMP%\korrin-dl-* are removed as on Linux.
run convert big.txt big.hex
expect 0 "record lines to Intel HEX" "convert big.txt to Intel HEX"
# Only those this run makes count: a prefix given to the script may hold others.
scratch_folders() {
  find "$WINEPREFIX/drive_c/users" -maxdepth 6 -name 'korrin-dl-*' 2>/dev/null | sort | comm -13 "$work/scratch-before" -
}
find "$WINEPREFIX/drive_c/users" -maxdepth 6 -name 'korrin-dl-*' 2>/dev/null | sort >"$work/scratch-before"
start_unit --generate 0 --line-baud 9600 --trace "$work/unit-trace-int"
(cd "$work/run" && exec "$wine" "$exe" download big.hex >"$work/out" 2>"$work/err") &
loader=$!
for _ in $(seq 1200); do [ "$(wc -l <"$work/unit-trace-int" 2>/dev/null || echo 0)" -ge 2000 ] && break; sleep 0.05; done
[ -n "$(scratch_folders)" ] && pass "the download of Intel HEX has its scratch folder in %TEMP%" ||
  fail "no scratch folder found under the prefix's users"
kill -INT "$loader"
set +e; wait "$loader"; code=$?; set -e
expect 130 "Interrupted" "Ctrl-C ends a download of Intel HEX with exit 130"
[ -z "$(scratch_folders)" ] && pass "Ctrl-C leaves nothing in %TEMP%" || fail "left in %TEMP%: $(scratch_folders)"
stop_unit

start_unit --generate 40 --silent
run find --passes 1
expect 3 "No Remote Unit Found" "a silent unit is not found"
expect 3 "COM3: opened, no answer" "the silent unit's port says why"
stop_unit

start_unit --generate 40
run find --port COM3
expect 0 "Data Loader Ready on COM3" "find --port COM3 names the port asked for"
grep -q "Port 1" "$work/out" "$work/err" && fail "find --port COM3 speaks of Port 1" || pass "find --port COM3 does not speak of Port 1"
stop_unit

run convert sample.txt sample.hex
expect 0 "record lines to Intel HEX" "convert to Intel HEX"
crlf_once "$work/run/sample.hex" "sample.hex ends each line with one CR LF"
run convert sample.hex back.txt
cmp -s "$sample" "$work/run/back.txt" && pass "records to Intel HEX and back are the same bytes" ||
  fail "back.txt differs from sample.txt"

# Names outside any ANSI code page, and a path past 260 characters: written,
# checked and read back under the names given.
long="$(printf 'folder-%.0s' $(seq 8))"
longrel="$long\\$long\\$long\\$long\\$long\\$long"
mkdir -p "$work/run/$(printf '%s' "$longrel" | tr '\\' /)"
[ "$(printf '%s' "$runfolder\\$longrel\\records.hex" | wc -c)" -gt 300 ] || fail "the long path is not long"
while IFS='|' read -r label hex txt; do
  run convert sample.txt "$hex"
  expect 0 "record lines to Intel HEX" "$label: convert to Intel HEX"
  run check "$hex"
  expect 0 "0 problems" "$label: check"
  run convert "$hex" "$txt"
  expect 0 "Intel HEX to record lines" "$label: convert back"
  cmp -s "$sample" "$work/run/$(printf '%s' "$txt" | tr '\\' /)" && pass "$label: the same bytes back" ||
    fail "$label: the records read back differ"
done <<EOF2
CJK name|日本語.hex|日本語.txt
a path of over 300 characters|$longrel\\records.hex|$longrel\\records.txt
EOF2
ls "$work/run" | grep -qx '日本語.hex' && pass "the CJK name is the file's own name" || fail "no file named 日本語.hex"

# A target another program holds: told as such, the old file kept, no
# temporary file left beside it.
printf 'old\r\n' >"$work/run/held.hex"
(cd "$work/run" && exec "$wine" "$holder" held.hex >"$work/held" 2>&1) &
holding=$!
for _ in $(seq 400); do grep -q held "$work/held" 2>/dev/null && break; sleep 0.05; done
run convert sample.txt held.hex
expect 1 "in use by another program" "a convert output held by another program is told as such"
kill "$holding" 2>/dev/null || true
wait "$holding" 2>/dev/null || true
[ "$(cat "$work/run/held.hex")" = $'old\r' ] && pass "the held output is as it was" || fail "held.hex changed"
ls -a "$work/run" | grep -q '^\.held\.hex\.' && fail "a temporary file is left: $(ls -a "$work/run" | grep '^\.held')" ||
  pass "no temporary file is left beside the held output"

# Another spelling of the file sent, received or converted is that file:
# refused before anything is opened, the file as it was. No unit is needed.
cp "$sample" "$work/run/fw.txt"
cp "$work/run/sample.hex" "$work/run/in.hex"
lowerdrive="$(printf '%s' "${runfolder:0:1}" | tr 'A-Z' 'a-z')${runfolder:1}"
while IFS='|' read -r label keep args; do
  before=$(sha256sum "$work/run/$keep" 2>/dev/null || echo missing)
  # shellcheck disable=SC2086
  run $args
  expect 2 "" "$label: a usage error"
  after=$(sha256sum "$work/run/$keep" 2>/dev/null || echo missing)
  [ "$before" = "$after" ] && pass "$label: $keep as it was" || fail "$label: $keep changed"
  for other in FW.TXT fw.TXT BACK.TXT IN.HEX; do
    [ "$other" = "$keep" ] || ! ls "$work/run" | grep -qx "$other" || fail "$label: $other was made"
  done
done <<EOF2
download --trace FW.TXT|fw.txt|download fw --trace FW.TXT
download --trace with a lower-case drive letter|fw.txt|download fw --trace $lowerdrive\\fw.txt
download --trace ..\\RUN\\fw.txt|fw.txt|download fw --trace ..\\RUN\\fw.txt
verify --trace FW.TXT|fw.txt|verify fw --trace FW.TXT
upload --trace BACK.TXT|back.txt|upload back.txt --trace BACK.TXT
convert in.hex IN.HEX|in.hex|convert in.hex IN.HEX --to srec
EOF2

run ports
expect 0 "COM3     \\Device\\Serial" "ports lists COM3 with the device behind it"
run ports --json
expect 0 '"comEntries"' "ports --json lists the COM ports"
grep -qE '"(otherUsersHoldersSeen|link|byId|latencyTimerMs)"' "$work/out" &&
  fail "ports --json holds fields Windows has nothing for: $(grep -oE '"(otherUsersHoldersSeen|link|byId|latencyTimerMs)"' "$work/out" | sort -u | tr '\n' ' ')" ||
  pass "ports --json holds no field Windows has nothing for"

# Ctrl-C: Wine turns SIGINT into the console's Ctrl-C event.
(cd "$work/run" && exec "$wine" "$exe" find --passes 0 >"$work/out" 2>"$work/err") &
searcher=$!
for _ in $(seq 200); do grep -q "Checking Port" "$work/out" "$work/err" 2>/dev/null && break; sleep 0.05; done
# exec keeps the process id through Wine's loader: it is the program's own.
kill -INT "$searcher"
set +e; wait "$searcher"; code=$?; set -e
expect 130 "Interrupted" "Ctrl-C ends a search with exit 130"

# Windows words: no Linux device names, links or remembered numbers in the
# help and the port errors, the settings file named with a backslash.
for args in "--help" "find --help" "download --help" "ports --help" "config --help" "find --port 0"; do
  # shellcheck disable=SC2086
  run $args
  if grep -qE '/dev/|by-id|--forget|ln -s|\./Config|links here' "$work/out" "$work/err"; then
    fail "korrin-dl $args speaks of Linux: $(grep -hE '/dev/|by-id|--forget|ln -s|\./Config|links here' "$work/out" "$work/err" | head -2)"
  else
    pass "korrin-dl $args speaks of Windows only"
  fi
done
expect 2 "a port above COM9 is named as it is, e.g. COM12" "a port number out of range names a COM port"
run config
expect 0 "Settings file: .\\Config.txt" "the settings file is named with a backslash"

run find --port COM77 --passes 1
expect 3 "COM77: no such device" "a COM port that does not exist"

if [ "$failures" -ne 0 ]; then
  echo "wine-e2e: $failures failed"
  exit 1
fi
echo "wine-e2e: all passed"
