#!/usr/bin/env bash
# A program's --help and its man page name the same options and commands, in
# both directions: a new option needs a line in the page, and the page must
# not describe one the program has dropped.
# usage: check-docs.sh PROGRAM MANPAGE
set -euo pipefail
program=$1 page=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# CLI11 help: an option row starts with two spaces and "-x,--long" or "--long";
# a command row under "Subcommands:" with two spaces and the name.
help_options() { grep -oE '^  (-[A-Za-z],)?--[a-z0-9-]+' | grep -oE -- '--?[A-Za-z0-9-]+'; }
help_commands() { awk '/^Subcommands:/ { on = 1; next } /^$/ { on = 0 } on && /^  [a-z]/ { print $1 }'; }

top=$("$program" --help)
commands=$(help_commands <<<"$top")
options=$(
  help_options <<<"$top"
  for c in $commands; do "$program" "$c" --help | help_options; done
)
options=$(sort -u <<<"$options")

# The page as text: font escapes dropped, \- read as -.
text=$(sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' "$page")

# Tags of the .TP entries in one section, as plain text.
section_tags() {
  awk -v section="$1" '/^\.SH/ { on = ($2 == section); next }
                       on && tag { gsub(/\\f[BIRP]/, ""); gsub(/\\-/, "-"); print; tag = 0; next }
                       on && /^\.TP/ { tag = 1 }' "$page"
}

documented=$(section_tags OPTIONS | grep -oE -- '(^|[ "])--?[A-Za-z0-9][A-Za-z0-9-]*' | grep -oE -- '--?[A-Za-z0-9-]+' | sort -u)
missing=$(comm -23 - <(echo "$documented") <<<"$options")
extra=$(comm -13 - <(echo "$documented") <<<"$options")
[ -z "$missing" ] || fail "in --help but not in the OPTIONS section:" $missing
[ -z "$extra" ] || fail "in the OPTIONS section but not in --help:" $extra
# Anywhere else in the page (examples, cross references) an option must exist.
for o in $(grep -oE -- '(^|[^A-Za-z0-9-])--[a-z0-9][a-z0-9-]*' <<<"$text" | grep -oE -- '--[a-z0-9-]+' | sort -u); do
  grep -qxF -- "$o" <<<"$options" || fail "$o is in $(basename "$page") but not in --help"
done

# Commands: the tags of the COMMANDS section, the first word after each .TP.
if [ -n "$commands" ] || grep -q '^\.SH COMMANDS' "$page"; then
  listed=$(section_tags COMMANDS | sed -E 's/^\.B[IR]* +//' | awk '{ print $1 }' | sort -u)
  missing=$(comm -23 <(sort -u <<<"$commands") - <<<"$listed")
  extra=$(comm -13 <(sort -u <<<"$commands") - <<<"$listed")
  [ -z "$missing" ] || fail "commands in --help but not in the COMMANDS section: $missing"
  [ -z "$extra" ] || fail "commands in the COMMANDS section but not in --help: $extra"
fi

[ "$failures" -eq 0 ] || exit 1
echo "$(basename "$program") --help and $(basename "$page"): $(wc -w <<<"$options") options, $(wc -w <<<"$commands") commands agree"
