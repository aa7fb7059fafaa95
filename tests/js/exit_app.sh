#!/bin/bash
# exitApp: the bundle's process ends with status 0 within 2 s of the call, and nothing answers
# after it (no "callback" line, no closing line of the harness). The time is taken from the call
# the bundle prints to the process's end, so a loaded machine's slow start does not count.
# usage: exit_app.sh PROGRAM BUNDLE
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$here/run-bundle.sh" --program "$1" "$2" >"$out" 2>&1
status=$?
ended_ms=$(( $(date +%s%N) / 1000000 ))
called_ms=$(sed -n 's/^exitApp called at \([0-9]*\)$/\1/p' "$out")
elapsed_ms=$(( ended_ms - ${called_ms:-0} ))
fails=0
check() { if eval "$2"; then echo "ok - $1"; else echo "FAIL - $1"; fails=$((fails + 1)); fi; }
check "status 0 (got $status)" '[ $status -eq 0 ]'
check "exitApp was called" '[ -n "$called_ms" ]'
check "ends within 2 s of the call (took $elapsed_ms ms)" '[ $elapsed_ms -lt 2000 ]'
check "no callback answers" '! grep -q "^callback" "$out"'
check "the harness never closes" '! grep -q "passed, " "$out"'
[ $fails -eq 0 ] || cat "$out"
echo "$((5 - fails)) passed, $fails failed"
[ $fails -eq 0 ]
