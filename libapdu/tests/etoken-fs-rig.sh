#!/usr/bin/env bash
# The token library's file systems, PINs and keys through pcscd: the container layout written,
# read back and guarded on the jacarta personality's DataStore and GOST-2 applets, and a GOST-2
# signature and agreement checked with the openssl CLI and the GOST engine.
# usage: etoken-fs-rig.sh RDRTOOL VCARD GOST_CNF
set -u
RDRTOOL=${1:?usage: etoken-fs-rig.sh RDRTOOL VCARD GOST_CNF}
export VCARD=${2:?usage: etoken-fs-rig.sh RDRTOOL VCARD GOST_CNF}
export OPENSSL_CONF=${3:?usage: etoken-fs-rig.sh RDRTOOL VCARD GOST_CNF}
here=$(cd "$(dirname "$0")" && pwd)
RUN=$here/../../tests/peers/run-pcsc
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export VELMORAGOST_HOME=$T/home
mkdir -p "$VELMORAGOST_HOME"
printf '#!/bin/sh\nexec %s token "Virtual PCD 00 00" "$@"\n' "$RDRTOOL" > "$T/x"
chmod +x "$T/x"
X=$T/x
printf 12345678 > "$T/pin"
head -c 4096 /dev/urandom > "$T/h"
head -c 80 /dev/urandom > "$T/p"
head -c 5000 /dev/urandom > "$T/data"
openssl dgst -md_gost12_256 -binary "$T/data" > "$T/d"
python3 -c 'import sys; open(sys.argv[2], "wb").write(open(sys.argv[1], "rb").read()[::-1])' "$T/d" "$T/hh"
L="--login user --pin-file $T/pin"
C=E00E/0B00/CC00

passed=0
failed=0
check() {
  if [ "$2" = "$3" ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL - $1: wanted [$2], got [$3]"; fi
}

for fam in 0x2205 0x2206; do
  out=$("$RUN" --card "Virtual PCD 00 00=etoken:jacarta" -- sh -c "
    $X session $fam $L fs mkdir $C :: fs mkfile $C/F001 88 --private :: fs mkfile $C/F002 80 --private \
      :: fs mkfile $C/F003 4096 :: fs mkfile $C/F004 88 :: fs mkfile $C/F005 80 :: fs mkfile $C/F006 296 \
      :: fs mkfile $C/F007 8 :: fs write $C/F003 $T/h :: fs write $C/F002 $T/p || exit 1
    $X session $fam $L fs read $C/F003 --out $T/h2 :: fs read $C/F002 --out $T/p2 || exit 1
    cmp -s $T/h $T/h2 && cmp -s $T/p $T/p2 && echo same
    $X session $fam fs ls $C
    $X session $fam fs info $C/F002
    $X session $fam fs read $C/F002 2>&1
    $X session $fam $L fs write $C/F003 $T/p --offset 100 :: fs read $C/F003 --offset 100 --length 80 --out $T/p3
    cmp -s $T/p $T/p3 && echo rewritten
    $X session $fam $L fs rm $C :: fs ls E00E/0B00 --dirs
    echo done" 2>&1)
  check "$fam round trip" "same
F001
F002
F003
F004
F005
F006
F007
type 1 size 80 read $([ $fam = 0x2205 ] && echo 1 || echo 2) write $([ $fam = 0x2205 ] && echo 1 || echo 2)
error 0x00006900
rewritten
done" "$out"
done

# A GOST-2 key pair: the signature verifies with the engine, the agreed key is the engine's.
out=$("$RUN" --card "Virtual PCD 00 00=etoken:jacarta" -- sh -c "
  N=\$($X session 0x2206 $L key gen 2) || exit 1
  $X session 0x2206 key pub 3 \$N --pem $T/pub.pem --alg gost2012_256
  $X session 0x2206 $L key sign \$N --hash $T/hh --out $T/sig
  python3 -c 'import sys; d = open(sys.argv[1], \"rb\").read(); open(sys.argv[2], \"wb\").write(d[32:] + d[:32])' $T/sig $T/sig.o
  openssl pkeyutl -verify -pubin -inkey $T/pub.pem -in $T/d -sigfile $T/sig.o
  openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out $T/peer.key
  openssl pkey -in $T/peer.key -pubout -out $T/peer.pem
  $X session 0x2206 $L key agree \$N --peer $T/peer.pem --ukm 0102030405060708 --out $T/kek
  openssl pkeyutl -derive -inkey $T/peer.key -peerkey $T/pub.pem -pkeyopt ukmhex:0807060504030201 -pkeyopt vko:256 -out $T/kek.o
  cmp -s $T/kek $T/kek.o && echo kek same" 2>&1)
check "GOST-2 signature and agreement" "Signature Verified Successfully
kek same" "$out"

echo "$passed passed, $failed failed"
