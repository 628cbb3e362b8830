#!/usr/bin/env bash
# Packs PNG images into one Windows .ico file (Windows Vista and later, and
# Wine, read PNG entries), so the build needs no image tool.
#   make-ico.sh OUT.ico SIZE:IMAGE.png...
set -euo pipefail
out=$1
shift

le16() { printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $(($1 >> 8 & 255)))"; }
le32() { le16 $(($1 & 65535)); le16 $(($1 >> 16 & 65535)); }

tmp="$out.tmp"
{
  le16 0
  le16 1 # an icon
  le16 $#
  offset=$((6 + 16 * $#))
  for entry in "$@"; do
    size=${entry%%:*}
    bytes=$(stat -c %s "${entry#*:}")
    printf "\\x$(printf %02x $((size & 255)))\\x$(printf %02x $((size & 255)))\\x00\\x00"
    le16 1  # planes
    le16 32 # bits per pixel
    le32 "$bytes"
    le32 "$offset"
    offset=$((offset + bytes))
  done
  for entry in "$@"; do cat "${entry#*:}"; done
} >"$tmp"
mv "$tmp" "$out"
