#!/bin/bash
# The Rutoken carrier end to end: the card model behind vpcd and a private pcscd, the tools on top.
# Usage: e2e.sh BUILD_DIR. Installation, a software container in the file applet of a token that
# still has its factory PIN (made, read back, signed with; openssl verifies), and a card pulled in
# the middle of a write that loses nothing that was on it before.
set -u
B=$1
SRC=$(cd "$(dirname "$0")/../../.." && pwd)
export VELMORAGOST_HOME=$(mktemp -d) RZUI_BACKEND=script OPENSSL_CONF=$B/pki/gost.cnf
export H=$VELMORAGOST_HOME K=$B/tools/kcartool D=$B/bin/rdrtool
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
echo OK
