#!/bin/sh
# A rule armed on a served card with "vcard ctl ... fault" pulls it at the chosen command: the
# command gets no answer, pcscd sees the card go, and "insert" brings it back.
#   run inside tests/peers/run-pcsc --card 'Virtual PCD 00 00=echo'
set -u
V=${VCARD:-build/bin/vcard}
R='Virtual PCD 00 00'
fail() { echo "FAIL: $*"; exit 1; }
$V bench-client --repeat 1 "$R" 00B0000002 >/dev/null 2>&1 || fail "the card does not answer before the rule"
$V ctl --reader "$R" fault 00B0@+2:pull || fail "fault refused"
$V bench-client --repeat 1 "$R" 00B0000002 >/dev/null 2>&1 || fail "the first matching command after arming was pulled"
# vpcd reports the lost connection as an empty answer: the command gets no status word.
answer=$($V bench-client --repeat 1 "$R" 00B0000002 2>/dev/null)
[ -z "$answer" ] || fail "the second matching command was answered: $answer"
$V wait "$R" absent --timeout-ms 5000 || fail "pcscd still sees the card"
$V ctl --reader "$R" events | grep -qx 'inserted no' || fail "the link still reports the card inserted"
$V ctl --reader "$R" insert || fail "insert refused"
$V wait "$R" present --timeout-ms 5000 || fail "the card did not come back"
$V bench-client --repeat 1 "$R" 00B0000002 >/dev/null 2>&1 || fail "the card does not answer after insert"
$V ctl --reader "$R" fault 00B0:melt=1 2>/dev/null && fail "a bad rule was taken"
echo "pull ok"
