#!/usr/bin/env bash
# Installs the build tree into a scratch DESTDIR under /usr/local and checks
# what landed there: the exact file list with modes, the desktop entry, the
# icons' sizes, that the man pages read, and that the installed korrin-dl runs.
# usage: check-install.sh BUILD_DIR VERSION WITH_WINDOW(0|1)
set -euo pipefail
build=$1 version=$2 window=$3
here=$(cd "$(dirname "$0")" && pwd)

stage=$(mktemp -d "${TMPDIR:-/tmp}/korrin-install-XXXXXX")
trap 'rm -rf "$stage"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

DESTDIR=$stage cmake --install "$build" --prefix /usr/local >"$stage.log" 2>&1 ||
  { cat "$stage.log" >&2; rm -f "$stage.log"; echo "FAIL: cmake --install" >&2; exit 1; }
rm -f "$stage.log"

expected=$(cat "$here/expected-files.txt"; [ "$window" = 1 ] && cat "$here/expected-files-window.txt"; true)
actual=$(cd "$stage" && find . \( -type f -o -type l \) -printf '%m %P\n')
if ! diff <(sort -k2 <<<"$expected") <(sort -k2 <<<"$actual") >&2; then
  fail "installed files differ from the list (< expected, > installed)"
fi

dl=$stage/usr/local/bin/korrin-dl
if [ -x "$dl" ]; then
  got=$("$dl" --version 2>&1) || fail "installed korrin-dl --version exited $?"
  [ "$got" = "$version" ] || fail "installed korrin-dl --version printed '$got', expected '$version'"
fi

for page in "$stage"/usr/local/share/man/man1/*.gz; do
  # groff's warnings: undefined macros, bad escapes, lines it cannot set.
  warnings=$(gzip -dc "$page" | LC_ALL=C.UTF-8 groff -man -ww -z 2>&1) || fail "$page: groff failed"
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done

if [ "$window" = 1 ]; then
  entry=$stage/usr/local/share/applications/korrin-data-loader.desktop
  # Warnings and hints count too: a menu entry should be clean.
  if ! out=$(desktop-file-validate "$entry" 2>&1) || [ -n "$out" ]; then
    fail "desktop-file-validate: $out"
  fi
  for key in 'Name=Korrin Data Loader' 'Categories=Development;Electronics;' 'Terminal=false' \
             'Exec=korrin-data-loader' 'Icon=korrin-data-loader'; do
    grep -qxF "$key" "$entry" || fail "desktop entry lacks the line $key"
  done
  # Icon= names a file of the same name in every size.
  for size in 16 32; do
    png=$stage/usr/local/share/icons/hicolor/${size}x${size}/apps/korrin-data-loader.png
    [ -f "$png" ] || continue
    # PNG signature, then the IHDR chunk: width and height as 32-bit big-endian.
    # shellcheck disable=SC2207 # od prints plain numbers
    header=($(od -An -v -tu1 -N24 "$png"))
    width=$(((header[16] << 24) | (header[17] << 16) | (header[18] << 8) | header[19]))
    height=$(((header[20] << 24) | (header[21] << 16) | (header[22] << 8) | header[23]))
    [ "${header[1]}${header[2]}${header[3]}" = 807871 ] || fail "$png is not a PNG"
    [ "${width}x${height}" = "${size}x${size}" ] || fail "$png is ${width}x${height}, expected ${size}x${size}"
  done
fi

[ "$failures" -eq 0 ] || exit 1
echo "install tree under DESTDIR: all checks passed"
