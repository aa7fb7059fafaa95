#!/bin/bash
# The bundled tour as scripts/run runs it, without a terminal, in a fresh app home: the providers,
# the new container with its certificate, its "MY" entry with the private key, "tour: done" and
# status 0; the password appears nowhere. With its password windows cancelled the tour fails
# with the error text, "tour: failed" and status 1.
# usage: tour.sh [PATH/TO/velmoragost_mobile]
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=${1:-$root/build/bin/velmoragost_mobile}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/checks.sh"
lines() { grep -cE "$1" "$work/out"; }

mkdir -m 700 "$work/home"
VELMORAGOST_HOME=$work/home timeout 120 "$root/scripts/tour" "$program" </dev/null >"$work/out" 2>"$work/err"
check "the tour exits 0" 0 $?
cat "$work/out"
check "the three providers" 3 "$(lines '^  (75|80|81) RurudaRuz GOST R 34\.10-20(01|12) ')"
check "its container has its certificate" 1 "$(lines '^  tour-[0-9a-z]+ isHaveCert 1$')"
check "its MY entry has the private key" 1 "$(lines '^  MY "Velmoragost tour [0-9a-z]+" serial [0-9A-F]+ notAfter .* private key yes chain 1$')"
check "it ends with tour: done" "tour: done" "$(tail -n 1 "$work/out")"
check "the password is never shown" 0 "$(cat "$work/out" "$work/err" | grep -c 'velmoragost tour')"

mkdir -m 700 "$work/cancelled"
VELMORAGOST_HOME=$work/cancelled RZUI_BACKEND=script RZUI_SCRIPT=/dev/null timeout 120 "$program" --exit-when-idle \
  </dev/null >"$work/out" 2>"$work/err"
check "a cancelled tour exits 1" 1 $?
check "it ends with tour: failed" "tour: failed" "$(tail -n 1 "$work/out")"
check "after the error text" 1 "$(lines '^generateRequest Error generate request$')"

finish
