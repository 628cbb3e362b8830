#!/usr/bin/env bash
# The bash completion for korrin-dl, sourced into this shell and asked as bash
# would ask it. Option and command lists are read from the program's --help,
# so the completion cannot drift from the program unnoticed.
# usage: completion-test.sh PROGRAM COMPLETION_FILE
set -uo pipefail
program=$1
# shellcheck source=/dev/null
source "$2"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

complete -p korrin-dl 2>/dev/null | grep -q -- '-F _korrin_dl' || fail "korrin-dl is not registered for completion"

# Completes the last of the words; prints the candidates, one per line, sorted.
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _korrin_dl
  ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort
}
words() { tr ' ' '\n' <<<"$*" | sed '/^$/d' | sort -u; }
check() {  # check NAME EXPECTED WORD...
  local name=$1 expected actual
  expected=$(words "$2")
  shift 2
  actual=$(complete_words "$@")
  [ "$actual" = "$expected" ] || fail "$name: completing '$*' gave [$(echo $actual)], expected [$(echo $expected)]"
}

help_options() { grep -oE '^  (-[A-Za-z],)?--[a-z0-9-]+' | grep -oE -- '--?[A-Za-z0-9-]+'; }
top=$("$program" --help)
commands=$(awk '/^Subcommands:/ { on = 1; next } /^$/ { on = 0 } on && /^  [a-z]/ { print $1 }' <<<"$top")
global=$(help_options <<<"$top")
modes=$(grep -E '^  --progress ' <<<"$top" | grep -oE '\{[^}]*\}' | tr -d '{}' | tr ',' ' ')
timings=$(grep -E '^  --timing ' <<<"$top" | grep -oE '\{[^}]*\}' | tr -d '{}' | tr ',' ' ')
[ -n "$commands" ] && [ -n "$global" ] && [ -n "$modes" ] && [ -n "$timings" ] || { echo "FAIL: cannot read $program --help" >&2; exit 1; }

# Options: before a command, the program's own; after one, its own as well.
check "options before a command" "$global" korrin-dl -
for c in $commands; do
  check "options of $c" "$global $("$program" "$c" --help | help_options)" korrin-dl "$c" -
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/korrin-completion-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" && touch alpha.txt beta.log

# name | expected | words, the last one being completed
cases=(
  "commands|$(echo $commands)|korrin-dl ''"
  "one command by prefix|download|korrin-dl d"
  "progress modes|$modes|korrin-dl --progress ''"
  "timing modes|$timings|korrin-dl --timing ''"
  "timing value is no command|--passes|korrin-dl --timing fast find --pa"
  "trace file|alpha.txt|korrin-dl --trace a"
  "trace file is no command|--baud|korrin-dl --trace find config --b"
  "record file to send|alpha.txt beta.log|korrin-dl download ''"
  "record file to check|beta.log|korrin-dl -q check b"
  "no file for config||korrin-dl config ''"
  "no file for find||korrin-dl find ''"
  "no file for ports||korrin-dl ports ''"
  "ports json|--json|korrin-dl ports --j"
  "number after passes||korrin-dl upload x.txt --passes ''"
  "number after baud||korrin-dl config --baud ''"
  "formats after from|records ihex srec bin|korrin-dl download fw.hex --from ''"
  "formats after to|ihex|korrin-dl upload fw.hex --to i"
  "no value after fill||korrin-dl convert a b --fill ''"
  "files to convert|alpha.txt beta.log|korrin-dl convert ''"
  "format value is no command|--timing --to --trace|korrin-dl --from check convert --t"
  "station's command|download|korrin-dl station ''"
  "station download's options|--load-again --log|korrin-dl station download --l"
  "station download's file|alpha.txt|korrin-dl station download a"
  "station log file|beta.log|korrin-dl station download x --log b"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name expected line <<<"$row"
  eval "set -- $line"
  check "$name" "$expected" "$@"
done

[ "$failures" -eq 0 ] || exit 1
echo "korrin-dl completion: all cases passed"
