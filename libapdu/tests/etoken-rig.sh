#!/usr/bin/env bash
# rdrtool token over the token personalities (model etoken) in private PC/SC rigs: probing,
# information (also under T=0), labels and refused ones, a card that never ends its GET RESPONSE
# chain, and the PRO, Java and ZIRiziduz secure messaging against the card's peers, with slot
# keys derived by the openssl CLI from the profiles' PINs and salts.
# usage: etoken-rig.sh RDRTOOL VCARD
set -u
RDRTOOL=${1:?usage: etoken-rig.sh RDRTOOL VCARD}
export VCARD=${2:?usage: etoken-rig.sh RDRTOOL VCARD}
here=$(cd "$(dirname "$0")" && pwd)
RUN=$here/../../tests/peers/run-pcsc
R='Virtual PCD 00 00'
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export VELMORAGOST_HOME=$T/home
mkdir -p "$VELMORAGOST_HOME"
export RDRTOOL T R

passed=0
failed=0
expect() {
  if [ "$2" = "$3" ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL - $1: wanted [$2], got [$3]"; fi
}
# Runs the shell text in a rig with one card; prints what it printed, lines joined by "|".
rig() { "$RUN" --card "$R=$1" -- bash -c "$2" 2>&1 | tr '\n' '|'; }
# The slot key N of a PIN given as a hex BMP string, as the card derives it.
kdf() {
  openssl kdf -keylen 24 -kdfopt digest:SHA1 -kdfopt hexpass:"$1" \
    -kdfopt hexsalt:0102030405060708090A0B0C0D0E0F1011121314 -kdfopt iter:999 -kdfopt id:"$2" PKCS12KDF | tr -d ':'
}
hex() { head -c "$1" /dev/urandom | xxd -p | tr -d '\n' | tr a-f A-F; }
# A key file with the first hex digit of one slot's key changed.
spoil() { awk -v slot="$2" '$2 == slot { d = substr($3, 1, 1); $3 = (d == "0" ? "1" : "0") substr($3, 2) } 1' "$1"; }
P8=003100320033003400350036003700380000
P10=00310032003300340035003600370038003900300000
RT='"$RDRTOOL" token "$R"'

# ---- JaCarta: probe, information, labels ----
printf 'Метка' > "$T/l"
head -c 256 /dev/zero | tr '\0' 'a' > "$T/l256"
out=$(rig etoken:jacarta "
  $RT probe; echo '##'
  $RT info 0x2205; echo '##'
  $RT --trace info 0x2205 2>\"\$T/trace\" >/dev/null; grep -E '^> ' \"\$T/trace\"; echo '##'
  $RT info 0x2206; echo '##'
  $RT --trace label 0x2205 --set \"\$T/l256\"; echo \"rc=\$?\"; $RT label 0x2205; echo '##'
  $RT label 0x2205; $RT label 0x2205 --set \"\$T/l\"; $RT send 0x2205 8030100000")
part() { echo "$out" | awk -v n="$1" 'BEGIN { RS = "##\\|" } NR == n' ; }
expect "probe" "model TVuraroJacarta|0x1002 no|0x2001 no|0x2002 no|0x2101 no|0x2202 no|0x2204 no|0x2205 yes|0x2206 yes|0x2207 no|" "$(part 1)"
expect "DataStore information" "version 010200|id 1122334455667788|color 255|fips no|memoryFree 65536|memoryTotal 2097152|" "$(part 2)"
# Each memory query selects the manager, asks 80 EC A2 10 and selects the DataStore again.
manager='> 00 A4 04 00 Lc=8|> 80 EC A2 10|> 00 A4 04 00 Lc=8|'
expect "DataStore information trace" "> 00 A4 04 00 Lc=8|> 80 30 30 00 Le=256|> 80 30 30 00 Le=256|$manager$manager" "$(part 3)"
expect "GOST-2 information" "version 020504|id A1A2A3A4A5A6A7A8|color 255|fips no|memoryFree 65536|memoryTotal 4294967295|" "$(part 4)"
expect "a 256-byte label is refused before anything is sent" \
  "> 00 A4 04 00 Lc=8|< 9000|error 0x00006B00|rc=1|label JaCarta|encoding 2|" "$(part 5)"
expect "the DataStore label reads back the bytes written" \
  "label JaCarta|encoding 2|label Метка|encoding 2|CCE5F2EAE09000|" "$(part 6)"

# ---- T=0: the same information, a GET RESPONSE after every command answered with data ----
out=$(rig etoken:jacarta,t0 "$RT --trace info 0x2206 2>\"\$T/trace\"; echo '##'; grep -E '^[<>]' \"\$T/trace\"")
expect "GOST-2 information under T=0" "version 020504|id A1A2A3A4A5A6A7A8|color 255|fips no|memoryFree 65536|memoryTotal 4294967295|" "$(part 1)"
trace=$(part 2)
data_answers=$(echo "$trace" | tr '|' '\n' | grep -c '^< 61')
get_responses=$(echo "$trace" | tr '|' '\n' | grep -c '^> 00 C0 00 00')
expect "a GET RESPONSE after each 61xx" "4 4" "$data_answers $get_responses"
expect "no data outside GET RESPONSE" "" "$(echo "$trace" | tr '|' '\n' | grep -B1 'bytes$' | grep '^>' | grep -v '00 C0 00 00')"

# ---- Java: a refused file label ----
head -c 33 /dev/zero | tr '\0' 'b' > "$T/l33"
expect "a 33-byte Java label" "error 0x00006B00|rc=1|" "$(rig etoken:java "$RT label 0x2001 --set \"\$T/l33\"; echo \"rc=\$?\"")"

# ---- No hang on a card that keeps answering 61 01 ----
timeout 30 "$RUN" --card "$R=etoken:jacarta,gr-loop" -- "$RDRTOOL" token "$R" send 0x2205 8030300000 >"$T/out" 2>&1
rc=$?
expect "an endless GET RESPONSE chain" "error 0x00006281|rc=1" "$(cat "$T/out")|rc=$rc"

# ---- PRO secure messaging ----
printf 'slot 1 %s\nslot 3 %s\n' "$(kdf $P8 1)" "$(kdf $P8 3)" > "$T/pk"
spoil "$T/pk" 1 > "$T/pk1"
out=$(rig etoken:pro42 "$RT send 0x1002 00CA018100; $RT --trace send 0x1002 --sm --keys \"\$T/pk\" 00CA018100 2>\"\$T/trace\"; echo '##'; grep -c '^> 0C CA 01 81' \"\$T/trace\"; echo '##'; $RT send 0x1002 --sm --keys \"\$T/pk1\" 00CA018100")
first=$(part 1 | cut -d'|' -f1)
expect "PRO: the same answer plain and under SM" "$first|$first|" "$(part 1)"
expect "PRO: the protected command" "1|" "$(part 2)"
expect "PRO: a wrong MAC key" "6988|" "$(part 3)"

# ---- Java secure messaging with an extended command ----
for i in 1 2 3 4; do echo "slot $i $(kdf $P10 "$i")"; done > "$T/jk"
spoil "$T/jk" 2 > "$T/jk2"
spoil "$T/jk" 4 > "$T/jk4"
D=$(hex 240)
export D
out=$(rig etoken:java "$RT --trace send 0x2001 --sm --keys \"\$T/jk\" 80EE0000 0000F0 \$D 00F0 2>\"\$T/trace\"; echo '##'
  grep '^> ' \"\$T/trace\"; echo '##'
  $RT send 0x2001 --sm --keys \"\$T/jk2\" 80EE0000 0000F0 \$D 00F0; $RT send 0x2001 --sm --keys \"\$T/jk4\" 80EE0000 0000F0 \$D 00F0")
expect "Java: the echo under SM" "${D}9000|" "$(part 1)"
expect "Java: the challenge, then case 4E" "> 00 A4 04 00 Lc=7|> 80 17 01 00 Le=8|> 84 EE 00 00 Lc=284 Le=272|" "$(part 2)"
expect "Java: the card refuses the MAC, then the answer MAC fails" "error 0x00006900|error 0x00006281|" "$(part 3)"

# ---- ZIRiziduz secure messaging ----
D3=$(hex 300)
export D3
# The GET RESPONSE lengths follow the group answer's length, which varies with the card's Y; A is
# 192 bytes in the 1536-bit group.
out=$(rig etoken:ziriziduz "$RT --trace send 0x2101 --sm 80EE0000 00012C \$D3 2>\"\$T/trace\"; echo '##'
  grep '^> ' \"\$T/trace\" | sed 's/^\\(> 00 C0 00 00\\) Le=.*/\\1/'")
expect "ZIRiziduz: the echo of 300 bytes under SM" "${D3}9000|" "$(part 1)"
expect "ZIRiziduz: group, keys, two pieces, close, with GET RESPONSE between" \
  "> 00 A4 04 00 Lc=12|> 80 48 00 80 Le=256|> 00 C0 00 00|> 00 C0 00 00|> 80 86 00 00 Lc=192 Le=256|> 9C EE 00 00 Lc=246|> 8C EE 00 00 Lc=94|> 00 C0 00 00|> 00 C0 00 00|> 80 86 FF FF|" \
  "$(part 2)"
out=$(rig etoken:ziriziduz,weak-dh "$RT --trace send 0x2101 --sm 80EE0000 00012C \$D3 2>\"\$T/trace\"; echo \"rc=\$?\"; grep '^error' \"\$T/trace\"; echo '##'; grep -c '^> 80 86' \"\$T/trace\"")
expect "ZIRiziduz: a 512-bit group is refused before 80 86" "rc=1|error 0x00006281|0|" "$(part 1)$(part 2)"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
