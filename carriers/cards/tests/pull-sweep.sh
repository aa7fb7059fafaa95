#!/bin/sh
# Pulls the card at every write of a second container's creation, with pull and with tear=40, and
# checks after each that the first container is whole (the same key, a signature that verifies,
# listed once) and that a second one left behind can be deleted and made again.
#   carriers/cards/tests/pull-sweep.sh [MODEL:WRITE-PREFIX...]
set -u
cd "$(dirname "$0")/../../.."
B=${AZU_BINARY_DIR:-$PWD/build}
export OPENSSL_CONF=$B/pki/gost.cnf RZUI_BACKEND=script
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/home0"
tests/doubles/cards/configure.sh "$T/home0" >/dev/null 2>&1 || { echo "configure.sh failed"; exit 1; }
openssl rand 32 > "$T/h.bin"
printf 'two ok "pw-1" "pw-1"\npin ok "12345678"\n' > "$T/mk"
printf 'pin ok "pw-1"\npin ok "12345678"\n' > "$T/use"
printf 'pin ok "12345678"\n' > "$T/mk-only"
cp "$T/mk-only" "$T/use-only"
cat > "$T/sweep.sh" <<'EOS'
K=$B/tools/kcartool V=$B/bin/vcard R='Virtual PCD 00 00'
N1='\\.\Virtual PCD 00 00\c1'; N2='\\.\Virtual PCD 00 00\c2'
RZUI_SCRIPT=$MK $K create "$N1" --alg 0x2E49 >/dev/null && RZUI_SCRIPT=$USE $K pubkey "$N1" $T/p1.pem >/dev/null || exit 1
points=0 lost=0 n=1
while :; do
  # A creation that never gets past its pulls would loop for ever: stop and count it lost.
  [ $n -gt 300 ] && { echo "$points $((lost + 1))"; exit 0; }
  for action in pull tear=40; do
    $V ctl --reader "$R" fault "$PREFIX@+$n:$action"
    if RZUI_SCRIPT=$MK $K create "$N2" --alg 0x2E49 >/dev/null 2>&1; then
      # Fewer writes than n: nothing was pulled; the sweep is done.
      echo "$points $lost"; exit 0
    fi
    points=$((points + 1))
    $V ctl --reader "$R" insert
    ok=1
    RZUI_SCRIPT=$USE $K pubkey "$N1" $T/p1b.pem >/dev/null 2>&1 && cmp -s $T/p1.pem $T/p1b.pem || ok=0
    RZUI_SCRIPT=$USE $K sign-hash "$N1" $T/h.bin $T/s.bin >/dev/null 2>&1 &&
      openssl pkeyutl -verify -pubin -inkey $T/p1.pem -in $T/h.bin -sigfile $T/s.bin >/dev/null 2>&1 || ok=0
    [ "$($K list '\\.\Virtual PCD 00 00' 2>/dev/null | cut -f1 | grep -c '^c1$')" = 1 ] || ok=0
    if $K list '\\.\Virtual PCD 00 00' 2>/dev/null | cut -f1 | grep -q '^c2$'; then
      RZUI_SCRIPT=$USE $K delete "$N2" >/dev/null 2>&1 || ok=0
    fi
    RZUI_SCRIPT=$MK $K create "$N2" --alg 0x2E49 >/dev/null 2>&1 && RZUI_SCRIPT=$USE $K delete "$N2" >/dev/null 2>&1 || ok=0
    [ $ok = 1 ] || { lost=$((lost + 1)); echo "lost at write $n ($action)" >&2; }
  done
  n=$((n + 1))
done
EOS
total=0 lost=0
items=${*:-"mskey:00D6 inpaspot:80EC mpcosemv,unit=1:00D6 rosan:B0D0 novacard:00D6"}
for item in $items; do
  name=${item%%:*} prefix=${item#*:}
  case $name in inpaspot*) MK=$T/mk-only USE=$T/use-only ;; *) MK=$T/mk USE=$T/use ;; esac
  rm -rf "$T/home"; cp -r "$T/home0" "$T/home"
  out=$(VELMORAGOST_HOME=$T/home MK=$MK USE=$USE PREFIX=$prefix T=$T B=$B \
        tests/peers/run-pcsc --card "Virtual PCD 00 00=card:$name" -- sh "$T/sweep.sh" 2>"$T/err")
  set -- $out
  if [ $# -ne 2 ]; then echo "$name: the sweep did not run"; grep -v 'Registration error' "$T/err" | tail -3; lost=$((lost + 1)); continue; fi
  echo "$name: $1 pull points, $2 lost"
  total=$((total + $1)); lost=$((lost + $2))
done
echo "$total pull points, $lost lost"
[ "$lost" = 0 ]
