# Sourced by the Windows test scripts; needs $wine.
# Wine gives the machine's own /dev/ttyS* ports COM names when its session
# starts, over any link made before: hiding COM1..COM9 in the prefix's port
# table keeps every test off them, and one session kept for the whole run
# keeps the links made after it as made.

wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
[ -x "$wineserver" ] || wineserver=/usr/lib/wine/wineserver64

start_quiet_wine_session() {
  for n in 1 2 3 4 5 6 7 8 9; do
    "$wine" reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d '' /f >/dev/null 2>&1
  done
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w
  "$wineserver" -p >/dev/null 2>&1 </dev/null
  "$wine" cmd /c exit >/dev/null 2>&1
}

# Wine quiet, and the caller's prefix (WINEPREFIX) or a new one in $1.
use_run_prefix() {
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ -z "${WINEPREFIX:-}" ]; then
    export WINEPREFIX="$1/prefix"
    "$wine" wineboot -i >/dev/null 2>&1
  fi
}
