#!/bin/bash
# The Rutoken carrier end to end: the card model behind vpcd and a private pcscd, the tools on top.
# Usage: e2e.sh BUILD_DIR. Installation, a software container in the file applet of a token that
# still has its factory PIN (made, read back, signed with; openssl verifies), and a card pulled in
# the middle of a write that loses nothing that was on it before. Then, with the native applets
# switched on: a native key's signature and agreement against openssl, a CMS signature made on the
# token, a PKCS #11 key pair as a read-only container, the PIN-pad's confirmed signature, a wrong
# and a blocked PIN, and a native key generation pulled before its answer.
set -u
B=$1
SRC=$(cd "$(dirname "$0")/../../.." && pwd)
export VELMORAGOST_HOME=$(mktemp -d) RZUI_BACKEND=script OPENSSL_CONF=$B/pki/gost.cnf
export H=$VELMORAGOST_HOME K=$B/tools/kcartool D=$B/bin/rdrtool P=$B/tools/pkictl PKI=$B/pki
trap 'rm -rf "$H"' EXIT
W=$SRC/tests/peers/run-pcsc
RN='Virtual PCD 00 00'
export F1='\\.\Virtual PCD 00 00\f1' F2='\\.\Virtual PCD 00 00\f2'
FAC="$RN=rutoken:ecp,serial=12ab007f,state=$H/f.state"
printf 'two ok "pw-1" "pw-1"\n' > $H/new; printf 'pin ok "pw-1"\n%.0s' 1 2 > $H/pw
printf 'two ok "pw-2" "pw-2"\n' > $H/new2; printf 'pin ok "pw-2"\n%.0s' 1 2 > $H/pw2; printf '40719385' > $H/factory
head -c 100000 /dev/urandom > $H/data; openssl dgst -md_gost12_256 -binary $H/data > $H/h.bin
fail() { echo "FAIL: $*"; exit 1; }

$D install rutoken RutokenECP RutokenPinPad --folders 3 || fail install
atr=$($B/bin/azu-config get '\config\KeyCarriers\RutokenECP\Default\ATR')
[ "${atr^^}" = 3B8B015275746F6B656E20445320C1 ] || fail "ATR $atr"
[ "$($B/bin/azu-config get '\config\KeyCarriers\RutokenECP\Default\Folders')" = '0A00\0B00\0C00' ] || fail folders

out=$($W --card "$FAC" -- sh -c '
  RZUI_SCRIPT=$H/new $K create "$F1" --alg 0x2E49 &&
  RZUI_SCRIPT=$H/pw $K pubkey "$F1" $H/f1.pem && RZUI_SCRIPT=$H/pw $K sign-hash "$F1" $H/h.bin $H/f1.sig &&
  openssl pkeyutl -verify -pubin -inkey $H/f1.pem -in $H/h.bin -sigfile $H/f1.sig &&
  $D read "Virtual PCD 00 00" 0A00 6 --applet 0 --pin-file $H/factory | openssl asn1parse -inform DER 2>/dev/null | grep -c ":f1\$"' 2>/dev/null)
echo "$out"
[ "$out" = "$(printf 'Signature Verified Successfully\n1')" ] || fail "file applet container"

$W --card "$FAC,fault=00D6@4:pull" -- env RZUI_SCRIPT=$H/new2 $K create "$F2" --alg 0x2E49 2>/dev/null && fail "a pulled write succeeded"
out=$($W --card "$FAC" -- sh -c '
  RZUI_SCRIPT=$H/pw $K pubkey "$F1" $H/f1b.pem && cmp $H/f1.pem $H/f1b.pem &&
  RZUI_SCRIPT=$H/pw $K sign-hash "$F1" $H/h.bin $H/f1b.sig && openssl pkeyutl -verify -pubin -inkey $H/f1.pem -in $H/h.bin -sigfile $H/f1b.sig &&
  { RZUI_SCRIPT=$H/pw2 $K delete "$F2" || true; } && RZUI_SCRIPT=$H/new2 $K create "$F2" --alg 0x2E49 &&
  RZUI_SCRIPT=$H/pw2 $K pubkey "$F2" $H/f2.pem && RZUI_SCRIPT=$H/pw2 $K sign-hash "$F2" $H/h.bin $H/f2.sig &&
  openssl pkeyutl -verify -pubin -inkey $H/f2.pem -in $H/h.bin -sigfile $H/f2.sig' 2>/dev/null)
echo "$out"
[ "$(echo "$out" | grep -c 'Signature Verified Successfully')" = 2 ] || fail "after the pull"
# The native applets.
$B/bin/azu-config put '\config\parameters\EnableNativeTokenCryptMode' long 1 || fail switch
$B/bin/azu-config put '\config\parameters\EnableNativeTokenPkcsMode' long 1 || fail switch
export NK='\\.\Virtual PCD 00 00\SCARD\rutoken_crypt_12ab007f\nk1' NK2='\\.\Virtual PCD 00 00\SCARD\rutoken_crypt_12ab007f\nk2'
export NK3='\\.\Virtual PCD 00 00\SCARD\rutoken_crypt_12ab007f\nk3'
export PKC='\\.\Virtual PCD 00 00\SCARD\rutoken_pkcs_12ab007f\pkcs_key_0201' PPK='\\.\Virtual PCD 00 00\SCARD\pinpad_0badcafe\pp1'
ECP="$RN=rutoken:ecp,serial=12ab007f,user-pin=12345678,tries=3,state=$H/e.state"
printf 'pin ok "12345678"\n%.0s' 1 2 3 4 > $H/pin
printf 'keyUsage=digitalSignature,nonRepudiation\n' > $H/ku
openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:XA -out $H/q.key && openssl pkey -in $H/q.key -pubout -out $H/q.pem || fail peer

out=$($W --card "$ECP" -- sh -c '
  RZUI_SCRIPT=$H/pin $K create "$NK" --alg 0xAA46 --paramset 1.2.643.2.2.36.0 && RZUI_SCRIPT=$H/pin $K open "$NK" --print unique &&
  RZUI_SCRIPT=$H/pin $K pubkey "$NK" $H/nk.pem && RZUI_SCRIPT=$H/pin $K sign-hash "$NK" $H/h.bin $H/nk.sig &&
  openssl pkeyutl -verify -pubin -inkey $H/nk.pem -in $H/h.bin -sigfile $H/nk.sig &&
  RZUI_SCRIPT=$H/pin $K dh "$NK" $H/q.pem 0102030405060708 $H/k.bin' 2>/dev/null)
echo "$out"
[ "$out" = "$(printf 'SCARD\\rutoken_crypt_12ab007f\\nk1\nSignature Verified Successfully')" ] || fail "native key"
openssl pkeyutl -derive -inkey $H/q.key -peerkey $H/nk.pem -pkeyopt ukmhex:0102030405060708 | cmp - $H/k.bin || fail agreement

out=$($W --card "$ECP" -- sh -c '
  RZUI_SCRIPT=$H/pin $P req --container "$NK2" --alg gost2012-256 --subject "CN=rt-native" --out $H/nk2.req &&
  openssl x509 -req -in $H/nk2.req -CA $PKI/ca.crt -CAkey $PKI/ca.key -CAserial $H/ca.srl -CAcreateserial -days 30 -extfile $H/ku -out $H/nk2.crt &&
  RZUI_SCRIPT=$H/pin $P store-add MY $H/nk2.crt --container "$NK2" --type 80 &&
  RZUI_SCRIPT=$H/pin $P sign --cert $H/nk2.crt --in $H/data --out $H/m.sig && $P containers --type 80 | cut -f3' 2>/dev/null)
echo "$out"
echo "$out" | grep -qx '\\\\.\\Virtual PCD 00 00\\nk2' || fail "container list"
openssl req -verify -noout -in $H/nk2.req 2>&1 | grep -q 'verify OK' || fail "request"
openssl cms -verify -binary -purpose any -CAfile $PKI/ca.crt -inform DER -in $H/m.sig -out /dev/null || fail "CMS on the token"

out=$($W --card "$RN=rutoken:ecp,serial=12ab007f,user-pin=12345678,pkcs-key=$PKI/user256.key,pkcs-cert=$PKI/user256.crt" -- sh -c '
  RZUI_SCRIPT=$H/pin $P store-add MY $PKI/user256.crt --container "$PKC" --type 80 &&
  RZUI_SCRIPT=$H/pin $P sign --cert $PKI/user256.crt --in $H/data --out $H/p.sig;
  RZUI_SCRIPT=$H/pin $K delete "$PKC"; $P containers --type 80 | grep -c pkcs_key_0201' 2>/dev/null)
echo "$out"
[ "$out" = "$(printf 'error 0x80090029\n1')" ] || fail "PKCS key pair"
openssl cms -verify -binary -purpose any -CAfile $PKI/ca.crt -inform DER -in $H/p.sig -out /dev/null || fail "CMS with the PKCS key"

printf 'pay %s\n' $(seq 1 400) > $H/doc
PP="$RN=rutoken:pinpad,serial=0badcafe,user-pin=12345678,state=$H/pp.state,display=$H/shown"
$W --card "$PP,confirm=yes" -- sh -c '
  RZUI_SCRIPT=$H/pin $K create "$PPK" --alg 0x2E49 && RZUI_SCRIPT=$H/pin $K pubkey "$PPK" $H/pp.pem &&
  RZUI_SCRIPT=$H/pin $K sign-data "$PPK" $H/doc $H/pp.sig' 2>/dev/null || fail "PIN-pad signature"
openssl dgst -md_gost12_256 -binary $H/doc > $H/doc.h
openssl pkeyutl -verify -pubin -inkey $H/pp.pem -in $H/doc.h -sigfile $H/pp.sig && cmp $H/doc $H/shown || fail "PIN-pad verify"
out=$($W --card "$PP,confirm=no" -- env RZUI_SCRIPT=$H/pin $K sign-data "$PPK" $H/doc $H/no.sig 2>/dev/null)
[ $? = 1 ] && [ "$out" = "error 0x8010006E" ] && [ ! -e $H/no.sig ] || fail "declined: $out"
out=$($W --card "$PP,confirm=yes" -- env RZUI_SCRIPT=$H/pin $K sign-hash "$PPK" $H/h.bin $H/x.sig 2>/dev/null)
[ "$out" = "error 0x80091007" ] || fail "no data: $out"

printf 'pin ok "11111111"\npin ok "12345678"\n' > $H/w1
$W --card "$ECP" -- env RZUI_SCRIPT=$H/w1 RZUI_TRANSCRIPT=$H/t8 $K sign-hash "$NK" $H/h.bin $H/w.sig 2>/dev/null || fail "wrong PIN"
openssl pkeyutl -verify -pubin -inkey $H/nk.pem -in $H/h.bin -sigfile $H/w.sig || fail "wrong PIN signature"
[ "$(grep -c 'Wrong user PIN. Tries left: 2' $H/t8)" = 1 ] || fail "tries"
BLK="$RN=rutoken:ecp,serial=12ab007f,user-pin=12345678,tries=3,policy=0,state=$H/b.state"
printf 'pin ok "11111111"\npin ok "22222222"\npin ok "33333333"\n' > $H/w3
[ "$($W --card "$BLK" -- env RZUI_SCRIPT=$H/w3 $K create "$NK" --alg 0x2E49 2>/dev/null)" = "error 0x8010006C" ] || fail blocking
[ "$($W --card "$BLK" -- env RZUI_SCRIPT=$H/pin $K create "$NK" --alg 0x2E49 2>/dev/null)" = "error 0x8010006C" ] || fail blocked
[ "$($W --card "$BLK" -- $P containers --type 80 2>/dev/null | grep -c nk1)" = 0 ] || fail "blocked list"

$W --card "$ECP,fault=004680@1:pull-applied" -- env RZUI_SCRIPT=$H/pin $K create "$NK3" --alg 0x2E49 2>/dev/null && fail "a pulled generation succeeded"
out=$($W --card "$ECP" -- sh -c '
  RZUI_SCRIPT=$H/pin $K sign-hash "$NK" $H/h.bin $H/nkb.sig && openssl pkeyutl -verify -pubin -inkey $H/nk.pem -in $H/h.bin -sigfile $H/nkb.sig &&
  { RZUI_SCRIPT=$H/pin $K delete "$NK3" || true; } && RZUI_SCRIPT=$H/pin $K create "$NK3" --alg 0x2E49 &&
  RZUI_SCRIPT=$H/pin $K pubkey "$NK3" $H/nk3.pem && RZUI_SCRIPT=$H/pin $K sign-hash "$NK3" $H/h.bin $H/nk3.sig &&
  openssl pkeyutl -verify -pubin -inkey $H/nk3.pem -in $H/h.bin -sigfile $H/nk3.sig' 2>/dev/null)
echo "$out"
[ "$(echo "$out" | grep -c 'Signature Verified Successfully')" = 2 ] || fail "after the pulled generation"
[ "$($W --card "$ECP" -- sh -c '$P containers --type 80 | cut -f3 | grep -c "nk[123]\$"' 2>/dev/null)" = 3 ] || fail "three native containers"
echo OK
