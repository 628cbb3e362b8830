#!/usr/bin/env bash
# korrin-data-loader.exe under Wine, on an X server without a screen, against
# the simulated unit (the Linux build) on a pseudo-terminal linked as the
# prefix's com3: the window finds the unit, a name typed into the first page's
# box is sent with Transfer and stored by the unit as the file holds it, an
# upload into a new file gives that file, an Intel HEX file goes as records,
# Browse fills the box, a name longer than the box is refused; the focus
# order, Ctrl+Tab, the icons and the window's fixed size are checked. korrin-window-probe reads the window from
# another process; xdotool types and clicks as a user would.
#   wine-window-e2e.sh WINDOW_EXE PROBE_EXE KORRIN_DL_EXE KORRIN_UNIT_SIM
# Uses WINEPREFIX when set (a prefix made by wineboot), else makes its own.
# WINDOW_SCREENSHOT=FILE.png keeps a picture of the window (ImageMagick's import).
set -euo pipefail

exe=$(realpath "$1")
probe_exe=$(realpath "$2")
dl=$(realpath "$3")
sim=$(realpath "$4")
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
source "$(dirname "$0")/wine-session.sh"
for tool in Xvfb xdotool xprop; do
  command -v "$tool" >/dev/null || { echo "wine-window-e2e: $tool is missing (scripts/install-deps installs it)"; exit 1; }
done

work=$(mktemp -d)
unit="" xserver="" window=""
cleanup() {
  for p in $window $unit; do kill "$p" 2>/dev/null || true; done
  "$wineserver" -k >/dev/null 2>&1 || true
  [ -n "$xserver" ] && kill "$xserver" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

use_run_prefix "$work"

# A display of its own: Xvfb picks a free number and says which.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xserver=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
display=$(head -1 "$work/display")
export DISPLAY=":$display"

# Wine finds fonts-wine's faces (Tahoma, and Marlett for the caption's
# buttons) only in the prefix's Fonts folder; without a window manager Wine
# draws the title bar itself.
for font in /usr/share/wine/fonts/*.ttf; do
  [ -e "$font" ] && ln -sf "$font" "$WINEPREFIX/drive_c/windows/Fonts/"
done
"$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
start_quiet_wine_session
# The session gave the machine's own serial ports the COM numbers after the
# hidden ones (COM10 on): none of them stays in reach of the window.
dosdevices="$WINEPREFIX/dosdevices"
for link in "$dosdevices"/com*; do [ -L "$link" ] && rm -f "$link"; done

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
probe() { "$wine" "$probe_exe" "$@" | tr -d '\r'; }
# Keys and clicks reach the window through X in their own time: the probe is
# asked again until it answers WANT (10 s at most); the last answer is printed.
probe_until() {
  local want=$1 got=""
  shift
  for _ in $(seq 50); do
    got=$(probe "$@")
    [ "$got" = "$want" ] && break
    sleep 0.2
  done
  echo "$got"
}
# The middle of a control on the screen (Wine's screen is the X root's).
click() {
  local at
  at=$(probe center "$1")
  # shellcheck disable=SC2086 # "x y"
  xdotool mousemove $at click 1
}
wait_for_file() {
  for _ in $(seq 600); do [ -s "$1" ] && return 0; sleep 0.1; done
  return 1
}
# After a transfer: the status line holds TEXT and the file controls are open again.
wait_done() {
  local said
  said=$(probe wait-status "$1" 60) || { fail "$2: the status line says \"$said\""; return 0; }
  for _ in $(seq 100); do
    [ "$(probe state buttonDownload)" = "enabled 1 visible $3" ] && { pass "$2: \"$said\""; return 0; }
    sleep 0.1
  done
  fail "$2: the file controls stay locked"
}

mkdir -p "$work/run"
records() {  # records COUNT SEED: record lines at 0000, 0010, ... ended CR LF
  for i in $(seq 0 $(($1 - 1))); do
    printf '%04X%08X%08X%08X%08X\r\n' $((i * 16)) $(((i + $2) * 2654435761 % 4294967296)) $((i * 40503 + $2)) \
      $((4294967295 - i - $2)) $((i * i * 97))
  done
}
records 12 7 >"$work/run/first.txt"
records 40 1 >"$work/run/sample.txt"
(cd "$work/run" && "$wine" "$dl" convert sample.txt sample.hex >/dev/null 2>&1) || { echo "korrin-dl convert failed"; exit 1; }

# A unit holding no records, which keeps what it is sent and writes it out.
"$sim" --link "$work/unit" --store "$work/stored.txt" >"$work/sim.log" 2>&1 &
unit=$!
for _ in $(seq 100); do [ -L "$work/unit" ] && break; sleep 0.05; done
[ -L "$work/unit" ] || { echo "the simulated unit did not start"; cat "$work/sim.log"; exit 1; }
ln -sfn "$(readlink "$work/unit")" "$dosdevices/com3"

(cd "$work/run" && exec "$wine" "$exe" >"$work/window.log" 2>&1) &
window=$!

said=$(probe wait-status "Data Loader Ready on Port 3" 60) && pass "the window finds the unit: \"$said\"" ||
  { fail "no unit found: the status line says \"$said\""; cat "$work/window.log"; exit 1; }

# The window as built: its size, border and boxes.
frame=$(probe frame)
units=$(sed -n 's/^base-units \([0-9]*\)x\([0-9]*\)$/\1 \2/p' <<<"$frame")
read -r cw ch <<<"$units"
# The table's 466 x 120 for a 5 x 13 character, grown by the font's own (MulDiv rounds).
want="$(((466 * cw * 2 + 5) / 10))x$(((120 * ch * 2 + 13) / 26))"
grep -qx "client $want" <<<"$frame" && pass "the client area is $want for a ${cw}x${ch} character" ||
  fail "client area: wanted $want; $frame"
grep -qx "sizing-border 0 maximize-box 0 minimize-box 1 system-menu 1" <<<"$frame" &&
  pass "a fixed border, no maximize box, minimize and close present" || fail "frame: $frame"
grep -qx "corner-grabs-size 0" <<<"$frame" && pass "the corner does not resize" || fail "frame: $frame"
grep -qx "after-maximize $want" <<<"$frame" && pass "a maximize leaves the size as it was" || fail "frame: $frame"
# The icons as the desktop gets them from Wine (another process cannot read them).
icons=$(xprop -id "$(xdotool search --onlyvisible --name 'Korrin Data Loader' | head -1)" _NET_WM_ICON |
  grep -o 'Icon ([0-9]* x [0-9]*)' | sort | tr '\n' ' ')
[ "$icons" = "Icon (16 x 16) Icon (32 x 32) " ] && pass "the window has its 32 x 32 and 16 x 16 icon" ||
  fail "icons: $icons"

# A name typed into the first page's box, sent with Transfer.
click textBoxDownloadFile
xdotool type --delay 30 "first.txt"
typed=$(probe_until first.txt text textBoxDownloadFile)
[ "$typed" = "first.txt" ] && pass "the box holds what was typed" || fail "the box holds \"$typed\""

# The focus order: box, Browse, Transfer, the tab control, the box again; back.
order=""
for step in Tab:buttonBrowseDownloadFile Tab:buttonDownload Tab:tabControl1 Tab:textBoxDownloadFile \
  shift+Tab:tabControl1; do
  xdotool key "${step%%:*}"
  order+="$(probe_until "${step#*:}" focus) "
done
[ "$order" = "buttonBrowseDownloadFile buttonDownload tabControl1 textBoxDownloadFile tabControl1 " ] &&
  pass "Tab and Shift+Tab move the focus in the window's order" || fail "focus order: $order"

click buttonDownload
wait_for_file "$work/stored.txt" || fail "the unit stored nothing"
wait_done "Transfer Complete" "download of a typed name" 1
cmp -s "$work/run/first.txt" "$work/stored.txt" && pass "the unit stored first.txt byte for byte" ||
  fail "the unit's records differ from first.txt"

# Ctrl+Tab to the second page; an upload into a file that does not exist yet.
click textBoxDownloadFile
xdotool key ctrl+Tab
shown=$(probe_until "enabled 1 visible 1" state textBoxUploadFile)
[ "$shown" = "enabled 1 visible 1" ] && [ "$(probe state textBoxDownloadFile)" = "enabled 1 visible 0" ] &&
  pass "Ctrl+Tab shows the second page" || fail "Ctrl+Tab: the upload box is $shown"
click textBoxUploadFile
xdotool type --delay 30 "received.txt"
typed=$(probe_until received.txt text textBoxUploadFile)
[ "$typed" = "received.txt" ] || fail "the upload box holds \"$typed\""
click buttonUpload
wait_for_file "$work/run/received.txt" || fail "no received.txt"
wait_done "Transfer Complete" "upload into a new file" 0
cmp -s "$work/run/first.txt" "$work/run/received.txt" && pass "received.txt holds the unit's records" ||
  fail "received.txt differs from the unit's records"

# Back to the first page: a firmware file is sent as its records.
xdotool key ctrl+Tab
[ "$(probe_until "enabled 1 visible 1" state buttonDownload)" = "enabled 1 visible 1" ] ||
  fail "Ctrl+Tab does not bring the first page back"
rm -f "$work/stored.txt"
probe set textBoxDownloadFile sample.hex
click buttonDownload
wait_for_file "$work/stored.txt" || fail "the unit stored nothing of sample.hex"
wait_done "Transfer Complete" "download of an Intel HEX file" 1
cmp -s "$work/run/sample.txt" "$work/stored.txt" && pass "the unit holds sample.hex's records" ||
  fail "the unit's records differ from sample.hex's"

if [ -n "${WINDOW_SCREENSHOT:-}" ]; then
  import -window "$(xdotool search --onlyvisible --name 'Korrin Data Loader' | head -1)" "$WINDOW_SCREENSHOT"
fi

# Browse: the open dialog puts the chosen file's whole name into the box,
# and the focus comes back to the button that opened it.
probe set textBoxDownloadFile ""
click buttonBrowseDownloadFile
dialog=""
for _ in $(seq 100); do
  dialog=$(xdotool search --onlyvisible --name '^Open$' 2>/dev/null | head -1) && [ -n "$dialog" ] && break
  sleep 0.1
done
if [ -n "$dialog" ]; then
  xdotool type --delay 30 "first.txt"
  xdotool key Return
  for _ in $(seq 100); do [ -n "$(probe text textBoxDownloadFile)" ] && break; sleep 0.1; done
  chosen=$(probe text textBoxDownloadFile)
  [[ "$chosen" == [A-Z]:\\*\\run\\first.txt ]] && pass "Browse fills the box: $chosen" || fail "Browse: the box holds \"$chosen\""
  focus=$(probe_until buttonBrowseDownloadFile focus)
  [ "$focus" = "buttonBrowseDownloadFile" ] && pass "the focus is back on Browse after the dialog" ||
    fail "after the dialog the focus is on $focus"
else
  fail "Browse opens no dialog"
fi

# A name longer than the box takes is refused, nothing sent: typed (the box
# stops at its limit and says so) and set from outside (not held to it).
rm -f "$work/stored.txt"
long="$(printf 'n%.0s' $(seq 505))"
click textBoxDownloadFile
xdotool key ctrl+a BackSpace
xdotool type --delay 2 "$long"
typed=$(probe_until "${long:0:500}" text textBoxDownloadFile)
[ "$typed" = "${long:0:500}" ] && pass "the box takes the first 500 characters typed" ||
  fail "the box holds ${#typed} characters"
click buttonDownload
said=$(probe wait-status "File Name Too Long" 30) && [ ! -e "$work/stored.txt" ] &&
  pass "a typed name cut by the box is refused: \"$said\"" || fail "a cut name: the status line says \"$said\""
probe set textBoxDownloadFile "first.txt"
click buttonDownload
wait_for_file "$work/stored.txt" || fail "the unit stored nothing of first.txt"
wait_done "Transfer Complete" "a short name again" 1
rm -f "$work/stored.txt"
probe set textBoxDownloadFile "$long.txt"
click buttonDownload
said=$(probe wait-status "File Name Too Long" 30) && [ ! -e "$work/stored.txt" ] &&
  pass "a set name longer than the box is refused: \"$said\"" || fail "a long name: the status line says \"$said\""

# Closed during a transfer: the window asks first, and No lets it finish.
records 400 3 >"$work/run/many.txt"
rm -f "$work/stored.txt"
probe set textBoxDownloadFile many.txt
click buttonDownload
for _ in $(seq 100); do [ "$(probe state buttonDownload)" = "enabled 0 visible 1" ] && break; sleep 0.1; done
probe post-close
asked=""
for _ in $(seq 100); do
  [ "$(xdotool search --onlyvisible --name '^Korrin Data Loader$' | wc -l)" -eq 2 ] && asked=yes && break
  sleep 0.1
done
if [ -n "$asked" ] && [ ! -e "$work/stored.txt" ]; then
  pass "closing during a transfer asks first"
  xdotool key n
  wait_for_file "$work/stored.txt" || fail "the transfer did not go on after No"
  wait_done "Transfer Complete" "the transfer goes on after No" 1
  cmp -s "$work/run/many.txt" "$work/stored.txt" && pass "the unit stored all of many.txt" ||
    fail "the unit's records differ from many.txt"
else
  fail "closing during a transfer: no question (or the transfer had ended)"
fi

# Closed while idle: the window goes and the program ends with 0.
probe close >/dev/null && pass "the window closes" || fail "the window does not close"
set +e; wait "$window"; code=$?; set -e
window=""
[ "$code" -eq 0 ] && pass "the program ends with 0" || fail "the program ended with $code"
[ -s "$work/run/Config.txt" ] && pass "Config.txt is written in the folder the window started in" ||
  fail "no Config.txt"

if [ "$failures" -ne 0 ]; then
  echo "wine-window-e2e: $failures failed"
  exit 1
fi
echo "wine-window-e2e: all passed"
