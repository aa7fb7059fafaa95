#!/bin/sh
# The rdrtool rows of the token benchmark, inside with-token.sh: one container made by pkictl,
# then each command RUNS times as a fresh process. One line a row:
#   NAME APDUS MEDIAN_MS
# APDUS are the card's commands of the first run (token-ctl events before and after).
# BUILD_DIR picks the build whose tools run (default build).
: "${RUNS:=10}"
. "$(dirname "$0")/lib.sh"
if [ -n "${BUILD_DIR:-}" ]; then
  B=$BUILD_DIR/bin/rdrtool
  P=$BUILD_DIR/tools/pkictl
fi
"$B" readers > /dev/null 2>&1

apdus() { "$X" events | sed -n 's/^apdus //p'; }
now_ms() { t=$(date +%s%N); echo $((t / 1000000)); }

# row NAME PREPARE CMD...: PREPARE (a shell command, or :) runs untimed before every run.
row() {
  name=$1 prepare=$2
  shift 2
  times=
  count=
  i=0
  while [ $i -lt "$RUNS" ]; do
    sh -c "$prepare" > /dev/null 2>&1 || { echo "$name prepare failed" >&2; return 1; }
    before=$(apdus)
    t0=$(now_ms)
    "$@" > /dev/null 2> "$T/bench.err" || { echo "$name failed: $(cat "$T/bench.err")" >&2; return 1; }
    t1=$(now_ms)
    after=$(apdus)
    [ -n "$count" ] || count=$((after - before))
    times="$times $((t1 - t0))"
    i=$((i + 1))
  done
  median=$(echo "$times" | tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
  echo "$name $count $median"
}

# bench.sh sign: one container made and certified, then one pkictl sign of $T/data, verified.
if [ "${1:-}" = sign ]; then
  make_request && certify && sign_verifies
  exit
fi

make_request || { echo "container: pkictl req failed" >&2; cat "$T/req.out" >&2; exit 1; }
"$B" read "$R" cc00 2 --pin-file "$T/pin" > "$T/primary" || exit 1
# A scratch folder to delete, made again before every delete run.
scratch="head -c 80 /dev/zero | '$B' write '$R' cc09 2 --pin-file '$T/pin'"

row unique : "$B" unique "$R" || exit 1
row folders : "$B" folders "$R" || exit 1
row pin-info : "$B" pin-info "$R" || exit 1
row login : "$B" login "$R" --pin-file "$T/pin" || exit 1
row read-header : "$B" read "$R" cc00 3 || exit 1
row read-primary : "$B" read "$R" cc00 2 --pin-file "$T/pin" || exit 1
row write-primary : sh -c "'$B' write '$R' cc00 2 --pin-file '$T/pin' < '$T/primary'" || exit 1
row delete "$scratch" "$B" delete "$R" cc09 --pin-file "$T/pin" || exit 1
exit 0
