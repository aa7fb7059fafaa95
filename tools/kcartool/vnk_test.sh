#!/bin/bash
# kcartool virtual split containers end to end in a fresh home: a reader of virtual split
# containers without storage (a test carrier whose folder and file calls answer 50) shows a 2-of-3
# container whose parts are on two removable test carriers with state files. A new process lists
# it once, exports its public key and signs with two parts handed over (openssl verifies), and is
# refused with one; openssl reads a part's split-container header; the virtual reader is never
# asked for a folder or a file.
set -u
K=$1
CFG=$2
here=$(cd "$(dirname "$0")/../.." && pwd)
export VELMORAGOST_HOME=$(mktemp -d) RZUI_BACKEND=script AZU_CONFIG=$CFG
W=$(mktemp -d)
trap 'rm -rf "$VELMORAGOST_HOME" "$W"' EXIT
cd "$W" || exit 1
fail() { echo "FAILED: $*"; exit 1; }
C=$here/tests/support/testcar-config.sh
$C "$VELMORAGOST_HOME" TESTVNK support_flags=0x10 universal_flags=0 storage=none call_log=$W/vnk.log || fail config
$C "$VELMORAGOST_HOME" TESTCAR1 universal_flags=0x07 support_flags=0x80 state_file=$W/t1.state || fail config
$C "$VELMORAGOST_HOME" TESTCAR2 universal_flags=0x07 support_flags=0x80 state_file=$W/t2.state || fail config
printf 'two ok "" ""\ntwo ok "" ""\ntwo ok "" ""\n' > parts; : > none
printf 'virtual split\n' > d.txt
openssl dgst -engine gost -md_gost12_256 -binary d.txt > h.bin 2>/dev/null || fail digest
V='\\.\TESTVNK\v1' A='\\.\TESTCAR1\v1a' B='\\.\TESTCAR2\v1b' C3='\\.\TESTCAR1\v1c'
RZUI_SCRIPT=parts "$K" create "$V" --alg 0x2E49 --split 2 --virtual --part "$A" --part "$B" --part "$C3" \
  2>/dev/null || fail create
[ "$("$K" enum --flags 0x10 2>/dev/null | grep -c 'TESTVNK\\v1')" = 1 ] || fail "listed once"
RZUI_SCRIPT=none "$K" pubkey "$V" v1.pem --part "$C3" --part "$B" 2>/dev/null || fail pubkey
RZUI_SCRIPT=none "$K" sign-hash "$V" h.bin v.bin --part "$A" --part "$B" 2>/dev/null || fail sign
[ "$(openssl pkeyutl -engine gost -verify -pubin -inkey v1.pem -in h.bin -sigfile v.bin 2>/dev/null)" = \
  "Signature Verified Successfully" ] || fail verify
out=$(RZUI_SCRIPT=none "$K" sign-hash "$V" h.bin v2.bin --part "$A" 2>/dev/null)
[ "$out" = "error 0x80090003" ] || fail "one part: $out"
"$K" ext-list "$B" 2>/dev/null | awk '$1=="1.2.643.2.2.37.3.14"{print $2}' > nk2.hex
python3 -c "import sys;open(sys.argv[2],'wb').write(bytes.fromhex(open(sys.argv[1]).read()))" nk2.hex nk2.der || fail hex
openssl asn1parse -inform DER -in nk2.der > nk2.txt || fail asn1parse
# The shared authentication type, and the split record naming the container ([0] "v1").
grep -q 'OBJECT *:1.2.643.2.2.40.4$' nk2.txt || fail "the split header's authentication type"
grep -q 'OCTET STRING *\[HEX DUMP\]:30..80027631' nk2.txt || fail "the container name in the split record"
# Nothing of the virtual container is kept on its reader.
! grep -q -- '-> 50' vnk.log || fail "storage asked: $(grep -- '-> 50' vnk.log | head -1)"
echo OK
