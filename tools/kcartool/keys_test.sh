#!/bin/bash
# kcartool key commands end to end on the HDIMAGE store in a fresh home, windows answered by the
# script backend, with the openssl CLI and the test PKI as peers: a password-protected GOST
# container, its public key, a signature after a wrong password (one tries warning) that openssl
# verifies, a password change after which the old password is refused, cancelled and exhausted
# windows, and the certificate kept with the key (one issued for another key is refused).
set -u
K=$1
PKI=$2
export VELMORAGOST_HOME=$(mktemp -d) RZUI_BACKEND=script
W=$(mktemp -d)
trap 'rm -rf "$VELMORAGOST_HOME" "$W"' EXIT
cd "$W" || exit 1
fail() { echo "FAILED: $*"; exit 1; }
verified() {
  [ "$(openssl pkeyutl -engine gost -verify -pubin -inkey pub.pem -in h.bin -sigfile "$1" 2>/dev/null)" = \
    "Signature Verified Successfully" ]
}
C='\\.\HDIMAGE\road-k1'
printf 'two ok "Secret-1" "Secret-1"\n' > s1
RZUI_SCRIPT=s1 RZUI_TRANSCRIPT=t1 "$K" create "$C" --alg 0x2E49 2>/dev/null || fail create
grep -q '"kind":"two"' t1 || fail "no new-password window at create"
printf 'pin ok "Secret-1"\n' > s2
RZUI_SCRIPT=s2 "$K" pubkey "$C" pub.pem 2>/dev/null || fail pubkey
printf 'road-k1 data\n' > d.txt
openssl dgst -engine gost -md_gost12_256 -binary d.txt > h.bin 2>/dev/null || fail digest
printf 'pin ok "wrong"\npin ok "Secret-1"\n' > s3
RZUI_SCRIPT=s3 RZUI_TRANSCRIPT=t3 "$K" sign-hash "$C" h.bin sig.bin 2>/dev/null || fail sign-hash
[ "$(grep -c 'Tries left: 4' t3)" = 1 ] || fail "tries warning: $(cat t3)"
verified sig.bin || fail verify
# Nothing typed is kept across processes: a cancelled or an exhausted window refuses the key.
O=$(RZUI_BACKEND=cancel "$K" sign-hash "$C" h.bin x.bin 2>/dev/null) && fail "cancel signed"
[ "$O" = "error 0x8010006E" ] || fail "cancel: $O"
: > empty
O=$(RZUI_SCRIPT=empty RZUI_TRANSCRIPT=te "$K" sign-hash "$C" h.bin x.bin 2>/dev/null) && fail "empty script signed"
[ "$O" = "error 0x8010006E" ] || fail "empty script: $O"
grep -q '"script_error":"script exhausted"' te || fail "no script error: $(cat te 2>/dev/null)"
printf 'pin ok "Secret-1"\ntwo ok "Secret-2" "Secret-2"\n' > s4
RZUI_SCRIPT=s4 "$K" passwd "$C" 2>/dev/null || fail passwd
O=$(RZUI_SCRIPT=s2 "$K" sign-hash "$C" h.bin sig2.bin 2>/dev/null) && fail "old password signed"
[ "$O" = "error 0x8010006E" ] || fail "old password: $O"
printf 'pin ok "Secret-2"\n' > s5
RZUI_SCRIPT=s5 "$K" sign-hash "$C" h.bin sig3.bin 2>/dev/null || fail "sign-hash after passwd"
verified sig3.bin || fail "verify after passwd"
openssl x509 -engine gost -req -in "$PKI/user256.csr" -CA "$PKI/ca.crt" -CAkey "$PKI/ca.key" \
  -force_pubkey pub.pem -days 30 -set_serial 4712 -out user.crt 2>/dev/null || fail issue
RZUI_SCRIPT=s5 "$K" set-cert "$C" user.crt 2>/dev/null || fail set-cert
O=$(RZUI_SCRIPT=s5 "$K" set-cert "$C" "$PKI/user256.crt" 2>/dev/null) && fail "foreign certificate kept"
[ "$O" = "error 0x80090005" ] || fail "foreign certificate: $O"
O=$(RZUI_SCRIPT=s5 "$K" sign-hash "$C" d.txt x.bin 2>/dev/null) && fail "not a digest"
[ "$O" = "error 0x80090002" ] || fail "not a digest: $O"
echo OK
