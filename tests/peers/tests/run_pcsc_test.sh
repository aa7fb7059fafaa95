#!/usr/bin/env bash
# tests/peers/run-pcsc: the rig's readers, cards and namespaces, options files, restarting pcscd
# from inside, the NFC hook and its plan, CMD's status, refused options, and that nothing outlives
# a rig or shows outside it. usage: run_pcsc_test.sh VCARD
set -u
export VCARD=${1:?usage: run_pcsc_test.sh VCARD}
here=$(cd "$(dirname "$0")" && pwd)
R=$here/../run-pcsc
HOOK=$here/../pcsc-nfc-hook
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { echo "FAIL - $*"; failed=$((failed + 1)); }
expect() { # name want got
  if [ "$2" = "$3" ]; then ok; else bad "$1: wanted [$2], got [$3]"; fi
}
readers() { echo "$(pcsc_scan -r 2>/dev/null | sed -n 's/^[0-9]*: //p' | sort | tr '\n' ',')"; }
export -f readers

# The rig's own namespaces: one listener on vpcd's first port and only the loopback inside, none
# outside, and nothing of the rig left afterwards.
ls -d /run/pcscd >"$dir/run-before" 2>&1
out=$("$R" --card "Virtual PCD 00 00=echo" -- sh -c '
  ss -ltnH "sport = :35963" | wc -l; ip -o link | wc -l; readlink /proc/self/ns/pid' 2>"$dir/err")
expect "listeners and links inside" "1 1" "$(echo "$out" | head -2 | tr '\n' ' ' | sed 's/ $//')"
ns=$(echo "$out" | sed -n 3p)
left=""
for p in /proc/[0-9]*; do
  [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$ns" ] && left="$left ${p#/proc/}"
done
expect "processes left in the rig's namespace" "" "$left"
"$R" -- sh -c 'readlink /proc/self/ns/pid; sleep 3' >"$dir/ns2" 2>&1 &
rig=$!
sleep 1.5
expect "vpcd's port outside a running rig" "0" "$(ss -ltnH 'sport = :35963' | wc -l)"
wait $rig
expect "a plain rig's status" "0" "$?"
ls -d /run/pcscd 2>&1 | diff -q - "$dir/run-before" >/dev/null && ok || bad "/run/pcscd changed outside the rig"

# An options file with blanks in names, a reader that comes later, a removed card, and pcscd
# stopped and started from inside.
cat >"$dir/rig.options" <<'EOF'
# a comment
--reader Virtual PCD
--reader NFC Reader@later
--card Virtual PCD 00 00=echo
--card NFC Reader 00 00=echo:t0@removed
EOF
out=$("$R" --options "$dir/rig.options" -- bash -c '
  cut -f2 "$PCSC_RIG/readers" | tr "\n" " "; echo
  readers
  "$VCARD" wait "Virtual PCD 00 00" present --timeout-ms 5000 && echo present
  "$0" --restart-pcscd || echo "restart failed"
  "$VCARD" ctl --reader "NFC Reader 00 00" insert
  "$VCARD" wait "NFC Reader 00 00" present --timeout-ms 10000 && echo nfc-present
  "$VCARD" wait "Virtual PCD 00 00" present --timeout-ms 10000 && echo present
  readers
  "$0" --stop-pcscd
  readers
  "$0" --start-pcscd --reader "Virtual PCD"
  readers
  "$VCARD" wait "Virtual PCD 00 00" present --timeout-ms 10000 && echo present
  # Every pcscd powered the card up again.
  [ "$("$VCARD" ctl --reader "Virtual PCD 00 00" events | sed -n "s/^power-ons //p")" -ge 3 ] && echo powered
' "$R" 2>"$dir/err")
want="35963 35964 35965 35966 
Virtual PCD 00 00,Virtual PCD 00 01,
present
nfc-present
present
NFC Reader 00 00,NFC Reader 00 01,Virtual PCD 00 00,Virtual PCD 00 01,

Virtual PCD 00 00,Virtual PCD 00 01,
present
powered"
expect "readers through restarts" "$want" "$out"
[ "$out" = "$want" ] || cat "$dir/err"

# The NFC hook: a tap inserts the card after 200 ms, none leaves it out, a stop removes it, and
# every call is logged byte for byte.
printf 'tap\nnone\n' >"$dir/plan"
printf 'kind "Virtual PCD*" nfc\n' >"$dir/framework.conf"
out=$("$R" --card "Virtual PCD 00 00=echo@removed" --framework-conf "$dir/framework.conf" --nfc-plan "$dir/plan" -- bash -c '
  hook=$(sed -n "s/^nfc-hook //p" "$VELMORAGOST_PCSC_CONF")
  head -1 "$VELMORAGOST_PCSC_CONF"
  "$hook" start "Virtual PCD 00 00" "Приложите карту" "Идёт чтение"
  "$VCARD" wait "Virtual PCD 00 00" present --timeout-ms 10000 && echo tapped
  "$hook" stop "Virtual PCD 00 00" "Готово"
  "$VCARD" wait "Virtual PCD 00 00" absent --timeout-ms 10000 && echo removed
  "$hook" start "Virtual PCD 00 00" "a" "b"
  "$VCARD" wait "Virtual PCD 00 00" present --timeout-ms 1500 2>/dev/null || echo untouched
  cat "$PCSC_RIG/nfc-hook.log"
' 2>"$dir/err")
want="kind \"Virtual PCD*\" nfc
tapped
removed
untouched
start	Virtual PCD 00 00	Приложите карту	Идёт чтение
stop	Virtual PCD 00 00	Готово
start	Virtual PCD 00 00	a	b"
expect "the NFC plan" "$want" "$out"
[ "$out" = "$want" ] || cat "$dir/err"

# CMD's status passes through; what the runner refuses ends with status 2 and a reason.
"$R" -- sh -c 'exit 3' 2>/dev/null
expect "CMD's status" "3" "$?"
check_refused() { # name message-part args...
  local name=$1 part=$2
  shift 2
  "$R" "$@" >"$dir/out" 2>&1
  local status=$?
  if [ $status -ne 2 ] || ! grep -q -- "$part" "$dir/out"; then
    bad "$name: status $status, $(cat "$dir/out")"
  else
    ok
  fi
}
check_refused "a card on an undeclared slot" "no declared reader slot" --card "Nope 00 00=echo" -- true
check_refused "an unknown model" "did not start" --card "Virtual PCD 00 00=no-such-model" -- true
check_refused "no command" "usage" --reader "Virtual PCD"
check_refused "an unknown option" "unknown option" --readers x -- true
check_refused "control outside a rig" "only inside a rig" --stop-pcscd
check_refused "a missing options file" "cannot read options file" --options "$dir/missing" -- true
mkdir "$dir/no-namespaces"
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$dir/no-namespaces/unshare"
chmod +x "$dir/no-namespaces/unshare"
PATH=$dir/no-namespaces:$PATH check_refused "no namespaces" "cannot make a private network namespace: unshare: unshare failed" -- true

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
