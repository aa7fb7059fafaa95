#!/bin/bash
# kcartool random over the touch random source, taps from the script backend: 43 bytes from
# generated taps, the same on every run and nothing of them in the transcript; a cancelled screen;
# a request below 43 bytes.
set -u
K=$1
export VELMORAGOST_HOME=$(mktemp -d) RZUI_BACKEND=script
W=$(mktemp -d)
trap 'rm -rf "$VELMORAGOST_HOME" "$W"' EXIT
cd "$W" || exit 1
fail() { echo "FAILED: $*"; exit 1; }
printf 'touch gen seed=7\n' > t
A=$(RZUI_SCRIPT=t RZUI_TRANSCRIPT=tr "$K" random 43 2>/dev/null) || fail "random 43"
[ "$(printf '%s\n' "$A" | grep -cxE '[0-9a-f]{86}')" = 1 ] || fail "not 86 hex digits: $A"
B=$(RZUI_SCRIPT=t "$K" random 43 2>/dev/null) || fail "second random 43"
[ "$A" = "$B" ] || fail "another run gave other bytes"
[ "$(grep -c '"kind":"touch"' tr)" = 1 ] || fail "transcript: $(cat tr)"
grep -q "${A:0:8}" tr && fail "the transcript holds the bytes"
printf 'touch cancel after=10\n' > c
O=$(RZUI_SCRIPT=c "$K" random 43 2>/dev/null) && fail "cancelled screen gave bytes"
[ "$O" = "error 0x8010006E" ] || fail "cancel: $O"
O=$("$K" random 42 2>/dev/null) && fail "42 bytes given"
[ "$O" = "error 0x00000057" ] || fail "42: $O"
echo OK
