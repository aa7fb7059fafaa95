#!/bin/bash
# kcartool split containers end to end on the HDIMAGE store in a fresh home, windows answered by
# the script backend, with the openssl CLI as peer: a password-protected GOST container converted
# to 2-of-3 split protection signs without a window while two parts remain (openssl verifies the
# signatures against the public key exported before the split) and is refused with one; a new
# split container splits its key into its parts; deleting a split container deletes its parts
# only when the user agrees; a silent conversion is refused and leaves every file of the store as
# it was.
set -u
K=$1
RDRTOOL=$2
AZUCONFIG=$3
export VELMORAGOST_HOME=$(mktemp -d) RZUI_BACKEND=script
W=$(mktemp -d)
trap 'rm -rf "$VELMORAGOST_HOME" "$W"' EXIT
cd "$W" || exit 1
fail() { echo "FAILED: $*"; exit 1; }
verified() {
  [ "$(openssl pkeyutl -engine gost -verify -pubin -inkey sp.pem -in h.bin -sigfile "$1" 2>/dev/null)" = \
    "Signature Verified Successfully" ]
}
printf 'two ok "pw-1" "pw-1"\n' > new; printf 'pin ok "pw-1"\n' > pw; printf 'two ok "" ""\n' > nopw; : > none
printf 'pin ok "pw-1"\ntwo ok "" ""\ntwo ok "" ""\ntwo ok "" ""\n' > conv
printf 'two ok "" ""\ntwo ok "" ""\n' > parts
printf 'two ok "" ""\ntwo ok "" ""\ntwo ok "" ""\n' > conv3
printf 'split data\n' > d.txt
openssl dgst -engine gost -md_gost12_256 -binary d.txt > h.bin 2>/dev/null || fail digest
S='\\.\HDIMAGE\sp'
RZUI_SCRIPT=new "$K" create "$S" --alg 0x2E49 2>/dev/null || fail create
RZUI_SCRIPT=pw "$K" pubkey "$S" sp.pem 2>/dev/null || fail pubkey
RZUI_SCRIPT=conv RZUI_TRANSCRIPT=tc "$K" split "$S" --k 2 --part '\\.\HDIMAGE\sp1' --part '\\.\HDIMAGE\sp2' \
  --part '\\.\HDIMAGE\sp3' 2>/dev/null || fail split
[ "$(grep -c '"kind":"two"' tc)" = 3 ] || fail "one new-password window per part: $(cat tc)"
O=$("$K" pininfo "$S" 2>/dev/null) || fail pininfo
case $O in "type=2 n=3 k=2 names="*) ;; *) fail "pininfo: $O" ;; esac
RZUI_SCRIPT=none RZUI_TRANSCRIPT=t1 "$K" sign-hash "$S" h.bin s1.bin 2>/dev/null || fail "sign with three parts"
[ -s t1 ] && fail "a window for a split container: $(cat t1)"
verified s1.bin || fail "verify with three parts"
"$K" delete '\\.\HDIMAGE\sp1' 2>/dev/null || fail "delete part 1"
RZUI_SCRIPT=none "$K" sign-hash "$S" h.bin s2.bin 2>/dev/null || fail "sign with two parts"
verified s2.bin || fail "verify with two parts"
"$K" delete '\\.\HDIMAGE\sp2' 2>/dev/null || fail "delete part 2"
O=$(RZUI_SCRIPT=none "$K" sign-hash "$S" h.bin s3.bin 2>/dev/null) && fail "signed with one part"
[ "$O" = "error 0x8010006B" ] || fail "one part: $O"
# A new split container: its key goes into the parts (one new-password window each) and signs.
N='\\.\HDIMAGE\n1'
RZUI_SCRIPT=conv3 RZUI_TRANSCRIPT=tn "$K" create "$N" --alg 0x2E49 --split 2 --part '\\.\HDIMAGE\n1a' \
  --part '\\.\HDIMAGE\n1b' --part '\\.\HDIMAGE\n1c' 2>/dev/null || fail "create split"
[ "$(grep -c '"kind":"two"' tn)" = 3 ] || fail "create split windows: $(cat tn)"
RZUI_SCRIPT=none "$K" pubkey "$N" n1.pem 2>/dev/null || fail "pubkey of the new split container"
"$K" delete '\\.\HDIMAGE\n1b' 2>/dev/null || fail "delete n1b"
RZUI_SCRIPT=none "$K" sign-hash "$N" h.bin n1.bin 2>/dev/null || fail "sign with the new split container"
[ "$(openssl pkeyutl -engine gost -verify -pubin -inkey n1.pem -in h.bin -sigfile n1.bin 2>/dev/null)" = \
  "Signature Verified Successfully" ] || fail "verify the new split container"
# Deleting a split container asks whether its parts go too: refused, they stay; agreed, they go.
R=$("$RDRTOOL" root HDIMAGE 2>/dev/null) || fail root
printf 'message cancel\n' > mc; printf 'message ok\n' > mo
RZUI_SCRIPT=mc RZUI_TRANSCRIPT=td1 "$K" delete "$S" 2>/dev/null || fail "delete sp"
grep -q '"kind":"message"' td1 || fail "no parts question: $(cat td1 2>/dev/null)"
[ -d "$R/sp3.000" ] || fail "a refused question deleted the parts"
RZUI_SCRIPT=mo "$K" delete "$N" 2>/dev/null || fail "delete n1"
[ -e "$R/n1a.000" ] || [ -e "$R/n1c.000" ] || [ -e "$R/n1.000" ] && fail "parts kept: $(ls "$R")"
# A silent conversion could not ask the parts for their passwords: refused, nothing written.
Q='\\.\HDIMAGE\q'
RZUI_SCRIPT=nopw "$K" create "$Q" --alg 0x2E49 2>/dev/null || fail "create q"
(cd "$R" && find . -type f | sort | xargs sha256sum) > before
O=$(RZUI_SCRIPT=parts "$K" --silent split "$Q" --k 2 --part '\\.\HDIMAGE\q1' --part '\\.\HDIMAGE\q2' 2>/dev/null) &&
  fail "silent split"
[ "$O" = "error 0x80090022" ] || fail "silent split: $O"
(cd "$R" && find . -type f | sort | xargs sha256sum) | cmp -s - before || fail "the silent split wrote"
RZUI_SCRIPT=none "$K" sign-hash "$Q" h.bin q.bin 2>/dev/null || fail "sign after the silent split"
# With the seed taken from the touch random source: one touch window before the parts' windows,
# and a cancelled gathering fails the split and leaves the container signing as before.
"$AZUCONFIG" put '\config\Parameters\SeedFromRandomSource' long 1 >/dev/null || fail "seed setting"
TS='\\.\HDIMAGE\ts'
RZUI_SCRIPT=nopw "$K" create "$TS" --alg 0x2E49 2>/dev/null || fail "create ts"
"$K" pubkey "$TS" sp.pem 2>/dev/null || fail "pubkey ts"
printf 'touch gen seed=3\ntwo ok "" ""\ntwo ok "" ""\n' > ts
RZUI_SCRIPT=ts RZUI_TRANSCRIPT=tt "$K" split "$TS" --k 2 --part '\\.\HDIMAGE\ts1' --part '\\.\HDIMAGE\ts2' 2>/dev/null ||
  fail "split seeded by touch"
[ "$(grep -c '"kind":"touch"' tt)" = 1 ] || fail "touch windows: $(cat tt)"
RZUI_SCRIPT=none "$K" sign-hash "$TS" h.bin ts.bin 2>/dev/null || fail "sign ts"
verified ts.bin || fail "verify ts"
TC='\\.\HDIMAGE\tc'
RZUI_SCRIPT=nopw "$K" create "$TC" --alg 0x2E49 2>/dev/null || fail "create tc"
"$K" pubkey "$TC" sp.pem 2>/dev/null || fail "pubkey tc"
printf 'touch cancel after=5\ntwo ok "" ""\ntwo ok "" ""\n' > tcs
O=$(RZUI_SCRIPT=tcs "$K" split "$TC" --k 2 --part '\\.\HDIMAGE\tc1' --part '\\.\HDIMAGE\tc2' 2>/dev/null) &&
  fail "split with a cancelled gathering"
[ "$O" = "error 0x8010006E" ] || fail "cancelled gathering: $O"
O=$("$K" pininfo "$TC" 2>/dev/null)
case $O in "type=2 n=3"*|"type=2 n=2"*) fail "split after a cancelled gathering: $O" ;; esac
RZUI_SCRIPT=none "$K" sign-hash "$TC" h.bin tc.bin 2>/dev/null || fail "sign tc"
verified tc.bin || fail "verify tc"
echo OK
