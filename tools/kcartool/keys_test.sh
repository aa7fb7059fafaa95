#!/bin/bash
# kcartool key commands end to end on the HDIMAGE store in a fresh home, with the openssl CLI and
# the test PKI as peers: a new GOST container, its public key, a signature openssl verifies, and
# the certificate kept with the key (one issued for another key is refused).
set -u
K=$1
PKI=$2
export VELMORAGOST_HOME=$(mktemp -d) RZUI_BACKEND=script
W=$(mktemp -d)
trap 'rm -rf "$VELMORAGOST_HOME" "$W"' EXIT
cd "$W" || exit 1
fail() { echo "FAILED: $*"; exit 1; }
C='\\.\HDIMAGE\road-k1'
: > empty
RZUI_SCRIPT=empty "$K" create "$C" --alg 0x2E49 2>/dev/null || fail create
RZUI_SCRIPT=empty "$K" pubkey "$C" pub.pem 2>/dev/null || fail pubkey
printf 'road-k1 data\n' > d.txt
openssl dgst -engine gost -md_gost12_256 -binary d.txt > h.bin 2>/dev/null || fail digest
RZUI_SCRIPT=empty "$K" sign-hash "$C" h.bin sig.bin 2>/dev/null || fail sign-hash
V=$(openssl pkeyutl -engine gost -verify -pubin -inkey pub.pem -in h.bin -sigfile sig.bin 2>/dev/null)
[ "$V" = "Signature Verified Successfully" ] || fail "verify: $V"
OPENSSL_CONF="$PKI/gost.cnf" openssl x509 -req -in "$PKI/user256.csr" -CA "$PKI/ca.crt" -CAkey "$PKI/ca.key" \
  -force_pubkey pub.pem -days 30 -set_serial 4712 -out user.crt 2>/dev/null || fail issue
RZUI_SCRIPT=empty "$K" set-cert "$C" user.crt 2>/dev/null || fail set-cert
O=$(RZUI_SCRIPT=empty "$K" set-cert "$C" "$PKI/user256.crt" 2>/dev/null) && fail "foreign certificate kept"
[ "$O" = "error 0x80090005" ] || fail "foreign certificate: $O"
O=$(RZUI_SCRIPT=empty "$K" sign-hash "$C" d.txt x.bin 2>/dev/null) && fail "not a digest"
[ "$O" = "error 0x80090002" ] || fail "not a digest: $O"
echo OK
