#!/usr/bin/env bash
# rdrtool token over a private PC/SC rig: a scripted JaCarta-like card (DataStore and GOST-2) in
# a vpcd reader, reached through the reader's send functions as rdrtool apdu reaches them.
# usage: rdrtool-token.sh RDRTOOL VCARD
set -u
RDRTOOL=${1:?usage: rdrtool-token.sh RDRTOOL VCARD}
export VCARD=${2:?usage: rdrtool-token.sh RDRTOOL VCARD}
here=$(cd "$(dirname "$0")" && pwd)
RUN=$here/../../tests/peers/run-pcsc
CARD=$here/../../tests/doubles/cards/scripts/rdrtoken.card
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
export VELMORAGOST_HOME=$dir/home
mkdir -p "$VELMORAGOST_HOME"
printf 'Метка\n' > "$dir/label"
# 300 data bytes: more than one short command holds.
long=$(python3 -c 'print("".join("%02X" % (i & 255) for i in range(300)))')
printf 'slot 1 00112233445566778899AABBCCDDEEFF\n\n  slot 2 AABB\n' > "$dir/keys"
printf 'slot one 00\n' > "$dir/badkeys"
export RDRTOOL dir long

# Everything runs in one rig; each step prints a marker line, then its output and status.
"$RUN" --card "Virtual PCD 00 00=script:$CARD" -- bash -c '
  t() { echo "## $*"; "$RDRTOOL" token "Virtual PCD 00 00" "$@" 2>&1; echo "rc=$?"; }
  t probe
  t info datastore
  t info 0x2206 --no-init
  t rnd gost2 40
  t label datastore
  t label datastore --set "$dir/label"
  t select datastore
  t send datastore 80EE0000 03 010203
  t read datastore --fid 1001 --size 300
  t read datastore --fid 1001 --size 200
  t --atr 3B00 probe
  t select java
  t send datastore --chain 80EE0000
  t rnd datastore 8
  t read datastore --fid 10 --size 4
  t nonsense datastore
  t select 0x1234
  t send datastore --sm --keys "$dir/keys" 80EE000003010203
  t send ziriziduz --sm --keys "$dir/badkeys" 80EE000003010203
  t send datastore --keys "$dir/keys" 80EE000003010203
  echo "## trace"
  "$RDRTOOL" token "Virtual PCD 00 00" --trace read datastore --fid 1001 --size 300 2>"$dir/trace" >/dev/null
  cat "$dir/trace"
  echo "## chain"
  "$RDRTOOL" token "Virtual PCD 00 00" --trace send ziriziduz --chain 80EE0000 00012C "$long" 2>&1
' >"$dir/out" 2>&1

passed=0
failed=0
# The output of one step (between its marker and the next).
step() { awk -v want="## $1" '$0 == want { on = 1; next } /^## / { on = 0 } on' "$dir/out" | tr '\n' '|'; }
expect() {
  if [ "$2" = "$3" ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL - $1: wanted [$2], got [$3]"; fi
}

expect "probe" "model TVuraroJacarta|0x1002 no|0x2001 no|0x2002 no|0x2101 yes|0x2202 no|0x2204 no|0x2205 yes|0x2206 yes|0x2207 no|rc=0|" \
  "$(step probe)"
expect "DataStore information" \
  "version 010200|id 1122334455667788|color 255|fips no|memoryFree 32768|memoryTotal 4294967295|rc=0|" \
  "$(step "info datastore")"
expect "GOST-2 information by type code" \
  "version 020504|id A1A2A3A4A5A6A7A8|color 255|fips no|memoryFree 65536|memoryTotal 4294967295|rc=0|" \
  "$(step "info 0x2206 --no-init")"
rnd32=$(python3 -c 'print("".join("%02X" % (i * 7 & 255) for i in range(32)))')
expect "random of 40 bytes from 32-byte pieces" "$rnd32${rnd32:0:16}|rc=0|" "$(step "rnd gost2 40")"
expect "label" "label JaCarta|encoding 2|rc=0|" "$(step "label datastore")"
expect "label written in Windows-1251" "label Метка|encoding 2|rc=0|" "$(step "label datastore --set $dir/label")"
expect "select prints nothing" "rc=0|" "$(step "select datastore")"
expect "send prints data and status word" "01020304059000|rc=0|" "$(step "send datastore 80EE0000 03 010203")"
want=$(python3 -c 'import hashlib,sys; b=bytes(i & 255 for i in range(256)) + bytes((i*3+1) & 255 for i in range(100)); print(hashlib.sha1(b[:300]).hexdigest().upper(), hashlib.sha1(b[:200]).hexdigest().upper())')
expect "read over two answers" "${want% *}|rc=0|" "$(step "read datastore --fid 1001 --size 300")"
expect "read of less than one answer" "${want#* }|rc=0|" "$(step "read datastore --fid 1001 --size 200")"
expect "--atr replaces the card's ATR" "model TUnknown" "$(step "--atr 3B00 probe" | cut -d'|' -f1)"
expect "an absent applet fails with its status" "error 0x00006A82|rc=1|" "$(step "select java")"
expect "chaining the family lacks" "error 0x0000FACE|rc=1|" "$(step "send datastore --chain 80EE0000")"
expect "random the family lacks" "error 0x0000FACE|rc=1|" "$(step "rnd datastore 8")"
expect "a bad FID" "error 0x00000057|rc=1|" "$(step "read datastore --fid 10 --size 4")"
expect "an unknown command" "error 0x00000057|rc=1|" "$(step "nonsense datastore")"
expect "an unknown type" "error 0x00000057|rc=1|" "$(step "select 0x1234")"
expect "keys for a family without secure messaging" "error 0x0000FACE|rc=1|" \
  "$(step "send datastore --sm --keys $dir/keys 80EE000003010203")"
expect "a bad key file" "error 0x00000057|rc=1|" "$(step "send ziriziduz --sm --keys $dir/badkeys 80EE000003010203")"
expect "keys without --sm" "error 0x00000057|rc=1|" "$(step "send datastore --keys $dir/keys 80EE000003010203")"
expect "trace: header and lengths only" \
  "> 00 A4 04 00 Lc=8|< 9000|> 00 A4 02 0C Lc=2|< 9000|> 00 B0 00 00 Le=256|< 9000 256 bytes|> 00 B0 01 00 Le=256|< 9000 100 bytes|" \
  "$(step trace)"
expect "a long command chained in pieces of 224 bytes" \
  "> 00 A4 04 00 Lc=12|< 9000|> 90 EE 00 00 Lc=224|< 9000|> 80 EE 00 00 Lc=76 Le=256|< 9000 2 bytes|0A0B9000|" \
  "$(step chain)"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
