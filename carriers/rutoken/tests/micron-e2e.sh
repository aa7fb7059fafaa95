#!/bin/bash
# The 2151 end to end: the card model's 2151 behind vpcd and a private pcscd, the tools on top.
# Usage: micron-e2e.sh BUILD_DIR. A key generated in the Micron applet signs what openssl verifies
# with one PIN window a process, on the token and on the smart card; a CMS signature through the
# provider core; a PIN change that fails in the Micron applet leaves both applets with the old PIN,
# one that succeeds gives both the new one; a card pulled inside a signature and inside a key
# generation leaves the token usable.
set -u
B=$1
SRC=$(cd "$(dirname "$0")/../../.." && pwd)
export VELMORAGOST_HOME=$(mktemp -d) RZUI_BACKEND=script OPENSSL_CONF=$B/pki/gost.cnf
export H=$VELMORAGOST_HOME K=$B/tools/kcartool P=$B/tools/pkictl PKI=$B/pki
trap 'rm -rf "$H"' EXIT
W=$SRC/tests/peers/run-pcsc
RN='Virtual PCD 00 00'
fail() { echo "FAIL: $*"; exit 1; }
verified() { openssl pkeyutl -verify -pubin -inkey "$1" -in $H/h.bin -sigfile "$2" | grep -q 'Signature Verified Successfully'; }

$B/bin/rdrtool install rutoken RutokenECPM RutokenECPMSC --folders 3 || fail install
$B/bin/azu-config put '\config\parameters\EnableNativeTokenCryptMode' long 1 || fail switch
export M1='\\.\Virtual PCD 00 00\SCARD\rutoken_crypt_m_2151abcd\m1' M2='\\.\Virtual PCD 00 00\SCARD\rutoken_crypt_m_2151abcd\m2'
export M3='\\.\Virtual PCD 00 00\SCARD\rutoken_crypt_m_2151abcd\m3' MS='\\.\Virtual PCD 00 00\SCARD\rutoken_crypt_m_sc_2151cdef\s1'
MIC="$RN=rutoken:2151,serial=2151abcd,user-pin=12345678,tries=3,state=$H/m.state"
printf 'pin ok "12345678"\n%.0s' 1 2 3 4 > $H/pin; printf 'keyUsage=digitalSignature,nonRepudiation\n' > $H/ku
head -c 100000 /dev/urandom > $H/data; openssl dgst -md_gost12_256 -binary $H/data > $H/h.bin

$W --card "$MIC" -- sh -c '
  RZUI_SCRIPT=$H/pin RZUI_TRANSCRIPT=$H/t2 $K create "$M1" --alg 0x2E49 &&
  RZUI_SCRIPT=$H/pin $K pubkey "$M1" $H/m1.pem && RZUI_SCRIPT=$H/pin RZUI_TRANSCRIPT=$H/t2s $K sign-hash "$M1" $H/h.bin $H/m1.sig' \
  2>/dev/null || fail "2151 key"
verified $H/m1.pem $H/m1.sig || fail "2151 signature"
[ "$(grep -c '"window"' $H/t2)" = 1 ] && [ "$(grep -c '"window"' $H/t2s)" = 1 ] || fail "one PIN window a process"
$W --card "$RN=rutoken:2151-sc,serial=2151cdef,user-pin=12345678" -- sh -c '
  RZUI_SCRIPT=$H/pin $K create "$MS" --alg 0x2E49 &&
  RZUI_SCRIPT=$H/pin $K pubkey "$MS" $H/ms.pem && RZUI_SCRIPT=$H/pin $K sign-hash "$MS" $H/h.bin $H/ms.sig' 2>/dev/null \
  || fail "2151 smart card key"
verified $H/ms.pem $H/ms.sig || fail "2151 smart card signature"

$W --card "$MIC" -- sh -c '
  RZUI_SCRIPT=$H/pin $P req --container "$M2" --alg gost2012-256 --subject "CN=rt-2151" --out $H/m2.req &&
  openssl x509 -req -in $H/m2.req -CA $PKI/ca.crt -CAkey $PKI/ca.key -CAserial $H/ca.srl -CAcreateserial -days 30 -extfile $H/ku -out $H/m2.crt &&
  RZUI_SCRIPT=$H/pin $P store-add MY $H/m2.crt --container "$M2" --type 80 &&
  RZUI_SCRIPT=$H/pin $P sign --cert $H/m2.crt --in $H/data --out $H/m2.sig' >/dev/null 2>&1 || fail "CMS on the 2151"
openssl req -verify -noout -in $H/m2.req 2>&1 | grep -q 'verify OK' || fail "request"
openssl cms -verify -binary -purpose any -CAfile $PKI/ca.crt -inform DER -in $H/m2.sig -out /dev/null || fail "CMS verify"

printf 'pin ok "12345678"\ntwo ok "55556666" "55556666"\n' > $H/chg; printf 'pin ok "55556666"\n%.0s' 1 2 > $H/pin2
$W --card "$MIC,fault=00240109@1:sw=6A84" -- env RZUI_SCRIPT=$H/chg $K passwd "$M1" >/dev/null 2>&1 && fail "a failed change succeeded"
$W --card "$MIC" -- env RZUI_SCRIPT=$H/pin $K sign-hash "$M1" $H/h.bin $H/a.sig >/dev/null 2>&1 || fail "old PIN after the failed change"
verified $H/m1.pem $H/a.sig || fail "old PIN signature"
$W --card "$MIC" -- env RZUI_SCRIPT=$H/chg $K passwd "$M1" >/dev/null 2>&1 || fail "PIN change"
$W --card "$MIC" -- env RZUI_SCRIPT=$H/pin2 $K sign-hash "$M1" $H/h.bin $H/b.sig >/dev/null 2>&1 || fail "new PIN"
verified $H/m1.pem $H/b.sig || fail "new PIN signature"
printf 'pin ok "12345678"\npin cancel\n' > $H/old
out=$($W --card "$MIC" -- env RZUI_SCRIPT=$H/old RZUI_TRANSCRIPT=$H/t4 $K sign-hash "$M1" $H/h.bin $H/o.sig 2>/dev/null)
[ $? = 1 ] && [ "$out" = "error 0x8010006E" ] || fail "old PIN refused: $out"
[ "$(grep -c 'Wrong user PIN. Tries left: 2' $H/t4)" = 1 ] || fail "tries"

$W --card "$MIC,fault=002A9E9A@1:pull" -- env RZUI_SCRIPT=$H/pin2 $K sign-hash "$M1" $H/h.bin $H/c.sig 2>/dev/null | grep -q '^error 0x8010' \
  || fail "a pulled signature"
$W --card "$MIC" -- env RZUI_SCRIPT=$H/pin2 $K sign-hash "$M1" $H/h.bin $H/d.sig >/dev/null 2>&1 || fail "after the pull"
verified $H/m1.pem $H/d.sig || fail "signature after the pull"
$W --card "$MIC,fault=00460000@1:pull-applied" -- env RZUI_SCRIPT=$H/pin2 $K create "$M3" --alg 0x2E49 >/dev/null 2>&1 \
  && fail "a pulled generation succeeded"
$W --card "$MIC" -- sh -c '
  { RZUI_SCRIPT=$H/pin2 $K delete "$M3" || true; } && RZUI_SCRIPT=$H/pin2 $K create "$M3" --alg 0x2E49 &&
  RZUI_SCRIPT=$H/pin2 $K pubkey "$M3" $H/m3.pem && RZUI_SCRIPT=$H/pin2 $K sign-hash "$M3" $H/h.bin $H/m3.sig' >/dev/null 2>&1 \
  || fail "after the pulled generation"
verified $H/m3.pem $H/m3.sig || fail "signature after the pulled generation"
echo OK
