#!/bin/bash
# The secrets bundle (tests/js/http_secrets.test.js) with the whole trace on, written to a file:
# no value marked SECRET- may show in its output or its trace.
# usage: http_secrets.sh [PATH/TO/velmoragost_mobile]
set -u
here=$(cd "$(dirname "$0")" && pwd)
program=${1:-$here/../../build/bin/velmoragost_mobile}
build=$(cd "$(dirname "$program")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$here/checks.sh"
VELMORAGOST_TRACE=0xff VELMORAGOST_TRACE_FILE=$work/trace "$here/../util/netns-run" "$here/../peers/run-peers" \
  --with http,mtls -- "$here/../js/run-bundle.sh" --program "$program" "$build/js/http_secrets.bundle.js" >"$work/out" 2>&1
check "the bundle ran" "1 passed, 0 failed" "$(tail -1 "$work/out")"
check "the trace was written" "yes" "$([ -s "$work/trace" ] && echo yes)"
check "no secret in the output or the trace" "0" "$(cat "$work/out" "$work/trace" | grep -c SECRET)"
finish || { tail -20 "$work/out"; exit 1; }
