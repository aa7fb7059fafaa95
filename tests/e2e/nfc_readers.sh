#!/bin/bash
# A reader that appears after a restart of the PC/SC service reaches the script, and the outage
# costs no spin. In a rig with "Virtual PCD" (usb) and "NFC Reader" (nfc, only in a later pcscd,
# its card removed until the NFC hook taps it), the application calls startNfc and stopNfc every
# 300 ms and prints "available" or "unavailable" whenever the outcome changes. pcscd is stopped
# for 2 s (the application's CPU time is measured meanwhile) and started again with every reader.
# usage: nfc_readers.sh [PATH/TO/velmoragost_mobile]
set -u
here=$(cd "$(dirname "$0")" && pwd)
program=${1:-$here/../../build/bin/velmoragost_mobile}
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
runner=$here/../peers/run-pcsc

if [ -z "${PCSC_RIG:-}" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cat >"$work/framework.conf" <<'CONF'
kind "Virtual PCD*" usb
kind "NFC Reader 00 00" nfc
nfc-timeout-ms 1000
CONF
  yes tap | head -n 200 >"$work/plan"
  cat >"$work/rig" <<RIG
--reader Virtual PCD
--reader NFC Reader@later
--card NFC Reader 00 00=echo@removed
--framework-conf $work/framework.conf
--nfc-plan $work/plan
RIG
  export VCARD=${VCARD:-$(dirname "$program")/vcard}
  "$runner" --options "$work/rig" -- "$0" "$program"
  exit $?
fi

# ---- inside the rig ----
. "$here/checks.sh"
work=$(mktemp -d)
home=$work/home
mkdir -m 700 "$home"
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

cat >"$work/poll.js" <<'JS'
AppHost.registerRoot('velmoragost_mobile', function () {
  var N = AppHost.modules.NFCReader;
  var last = null;
  function show(outcome) {
    if (outcome !== last) console.log(outcome);
    last = outcome;
  }
  function round() {
    N.startNfc('wait', 'work')
      .then(function () { return N.stopNfc('done'); })
      .then(function () { show('available'); }, function () { show('unavailable'); })
      .then(function () { setTimeout(round, 300); });
  }
  round();
});
JS

# Waits (at most $2 tenths of a second) for the line $1 in the application's output.
await_line() {
  for _ in $(seq "$2"); do
    grep -qx "$1" "$work/out" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# The application's CPU time so far, in clock ticks (utime + stime of /proc/PID/stat).
cpu_ticks() {
  sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }'
}

VELMORAGOST_HOME=$home "$program" --bundle "$work/poll.js" >"$work/out" 2>"$work/err" &
pid=$!
await_line unavailable 100
check "no nfc reader is listed at first" "unavailable" "$(head -n 1 "$work/out")"

"$runner" --stop-pcscd
sleep 0.3
before=$(cpu_ticks)
sleep 2
after=$(cpu_ticks)
ticks_per_s=$(getconf CLK_TCK)
# Less than half a second of CPU while the service is down.
check "no spin while pcscd is down" "yes" \
  "$([ $((2 * (after - before))) -lt "$ticks_per_s" ] && echo yes || echo "no: $((after - before)) ticks of $ticks_per_s a second")"

"$runner" --start-pcscd
await_line available 100
check "the reader of the new pcscd reaches the script" "unavailable|available" \
  "$(head -n 2 "$work/out" | paste -sd'|')"
check "the application kept running" "yes" "$(kill -0 "$pid" 2>/dev/null && echo yes || echo no)"
if [ $failures -gt 0 ]; then
  echo "--- application stderr"
  tail -n 20 "$work/err"
fi

finish
