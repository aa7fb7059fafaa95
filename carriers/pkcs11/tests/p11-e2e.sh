#!/bin/bash
# End-to-end checks of the PKCS #11 carrier: the test token against pkcs11-tool and openssl, its
# readers through rdrtool, the missing and refusing libraries, and, when the key carrier core's
# on-carrier key road is there, containers on the token through kcartool.
# Usage: p11-e2e.sh BUILD_DIR
B=${1:-build}
B=$(cd "$B" && pwd)
SRC=$(cd "$(dirname "$0")/../../.." && pwd)
R=$B/bin/rdrtool; K=$B/tools/kcartool; L=$B/lib; PKI=$B/pki; T=$L/libp11token.so
export RZUI_BACKEND=script OPENSSL_CONF=$PKI/gost.cnf
TOP=$(mktemp -d)
trap 'rm -rf "$TOP"' EXIT
passed=0
failed=0
check() {
  name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
  fi
}
home() {  # a fresh home with the GOST slot's configuration
  export VELMORAGOST_HOME=$TOP/$1; H=$VELMORAGOST_HOME; mkdir -p "$H"
  printf '[slot 1]\ndescription = VelmoTest GOST\nmodel = VT-1\nserial = 0A1B2C3D\nuser_pin = 12345678\nso_pin = 87654321\nuser_tries = 3\nstate = %s/t.state\n' "$H" > "$H/t.conf"
  export P11TOKEN_CONFIG=$H/t.conf
  printf 'pin ok "12345678"\n' > "$H/pin"
}

home one
head -c 200000 /dev/urandom > "$H/data"

# The double against pkcs11-tool.
check "-M lists 9 GOST mechanisms" sh -c "[ \"\$(pkcs11-tool --module '$T' -M 2>/dev/null | grep -c 'GOSTR341[01]')\" = 9 ]"
check "--test prints No errors" sh -c "pkcs11-tool --module '$T' --login --pin 12345678 --test 2>&1 | grep -q 'No errors'"
check "--hash equals openssl dgst" sh -c "pkcs11-tool --module '$T' --hash -m GOSTR3411-12-256 -i '$H/data' -o '$H/d.h' 2>/dev/null &&
  openssl dgst -md_gost12_256 -binary '$H/data' | cmp -s - '$H/d.h'"
check "--keypairgen gives two objects" sh -c "pkcs11-tool --module '$T' --login --pin 12345678 --keypairgen \
  --key-type GOSTR3410-2012-256:A --id 0102 --label gost-a >/dev/null 2>&1 &&
  [ \"\$(pkcs11-tool --module '$T' --login --pin 12345678 -O 2>/dev/null | grep -c 'label: *gost-a')\" = 2 ]"

# Readers.
check "rdrtool pkcs11 names the reader" sh -c "'$R' pkcs11 '$T' 2>/dev/null | grep -q '^VelmoTest GOST'"
check "readers lists it once" sh -c "[ \"\$('$R' readers 2>/dev/null | cut -f1 | grep -cx 'VelmoTest GOST')\" = 1 ]"
check "folders shows the key pair" sh -c "[ \"\$('$R' folders 'VelmoTest GOST' 2>/dev/null)\" = gost-a ]"

# Containers through the core.
check "create a GOST container" sh -c "RZUI_SCRIPT='$H/pin' '$K' create '\\\\.\\VelmoTest GOST\\gost-s' --alg 0x2E49 --paramset 1.2.643.7.1.2.1.1.1 >/dev/null 2>&1"
check "list shows both containers" sh -c "[ \"\$('$K' list '\\\\.\\VelmoTest GOST' 2>/dev/null | cut -f1,3 | sort | tr '\t\n' '| ')\" = 'gost-a|\\\\.\\VelmoTest GOST\\gost-a gost-s|\\\\.\\VelmoTest GOST\\gost-s ' ]"
check "unique name of gost-s" sh -c "[ \"\$('$K' list '\\\\.\\VelmoTest GOST' 2>/dev/null | grep '^gost-s' | cut -f2)\" = \"SCARD\\\\pkcs11_vt1_0a1b2c3d\\\\gost-s\\\\\$('$K' crc gost-s)\" ]"
P=$B/tools/pkictl
check "pkictl lists both containers" sh -c "[ \"\$('$P' containers --type 80 2>/dev/null | grep -cF '\\\\.\\VelmoTest GOST\\')\" = 2 ]"
check "pubkey of gost-s" sh -c "RZUI_SCRIPT='$H/pin' '$K' pubkey '\\\\.\\VelmoTest GOST\\gost-s' '$H/s.pem' >/dev/null 2>&1"
check "sign-file verifies with openssl" sh -c "RZUI_SCRIPT='$H/pin' '$K' sign-file '\\\\.\\VelmoTest GOST\\gost-s' '$H/data' '$H/g.sig' >/dev/null 2>&1 &&
  openssl dgst -md_gost12_256 -verify '$H/s.pem' -signature '$H/g.sig' '$H/data' | grep -q 'Verified OK'"
printf 'keyUsage=critical,digitalSignature\n' > "$H/ext"
openssl x509 -req -in "$PKI/user256.csr" -CA "$PKI/ca.crt" -CAkey "$PKI/ca.key" -force_pubkey "$H/s.pem" -days 30 \
  -set_serial 4713 -extfile "$H/ext" -out "$H/s.crt" 2>/dev/null
check "set-cert" sh -c "RZUI_SCRIPT='$H/pin' '$K' set-cert '\\\\.\\VelmoTest GOST\\gost-s' '$H/s.crt' >/dev/null 2>&1"
check "certificate object carries the key's ID" sh -c "pkcs11-tool --module '$T' -O 2>/dev/null | grep -A5 'Certificate Object' | grep -q 'ID: *676f73742d7300'"
check "store-add and CMS sign" sh -c "'$P' store-add MY '$H/s.crt' --container '\\\\.\\VelmoTest GOST\\gost-s' --type 80 >/dev/null 2>&1 &&
  RZUI_SCRIPT='$H/pin' '$P' sign --cert '$H/s.crt' --in '$H/data' --out '$H/s.sig' >/dev/null 2>&1"
check "CMS verifies with openssl" sh -c "openssl cms -verify -binary -inform DER -in '$H/s.sig' -CAfile '$PKI/ca.crt' -purpose any -out /dev/null 2>&1 | grep -q 'CMS Verification successful'"
check "a flipped byte fails" sh -c "'$SRC/tests/util/flip-byte' '$H/s.sig' -10 && ! openssl cms -verify -binary -inform DER -in '$H/s.sig' -CAfile '$PKI/ca.crt' -purpose any -out /dev/null >/dev/null 2>&1"
# Agreement on the same token, against openssl.
check "create and pubkey an exchange container" sh -c "RZUI_SCRIPT='$H/pin' '$K' create '\\\\.\\VelmoTest GOST\\gost-x' --alg 0xAA46 --paramset 1.2.643.2.2.36.0 >/dev/null 2>&1 &&
  RZUI_SCRIPT='$H/pin' '$K' pubkey '\\\\.\\VelmoTest GOST\\gost-x' '$H/x.pem' >/dev/null 2>&1"
openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:XA -out "$H/q.key" 2>/dev/null && openssl pkey -in "$H/q.key" -pubout -out "$H/q.pem" 2>/dev/null
check "dh equals openssl pkeyutl -derive" sh -c "RZUI_SCRIPT='$H/pin' '$K' dh '\\\\.\\VelmoTest GOST\\gost-x' '$H/q.pem' 0102030405060708 '$H/k.bin' >/dev/null 2>&1 &&
  openssl pkeyutl -derive -inkey '$H/q.key' -peerkey '$H/x.pem' -pkeyopt ukmhex:0102030405060708 | cmp -s - '$H/k.bin'"
check "delete gost-s" sh -c "RZUI_SCRIPT='$H/pin' '$K' delete '\\\\.\\VelmoTest GOST\\gost-s' >/dev/null 2>&1"
check "nothing of gost-s is left, gost-a kept" sh -c "[ \"\$(pkcs11-tool --module '$T' --login --pin 12345678 -O 2>/dev/null | grep -c gost-s)\" = 0 ] &&
  [ \"\$(pkcs11-tool --module '$T' --login --pin 12345678 -O 2>/dev/null | grep -c 'label: *gost-a')\" = 2 ]"

# ECDSA on SoftHSM2 in a home of its own.
SO=$(dpkg -L libsofthsm2 2>/dev/null | grep '/libsofthsm2\.so$' | head -n 1)
if [ -n "$SO" ]; then
  home softhsm
  export SOFTHSM2_CONF=$H/softhsm2.conf
  mkdir "$H/tokens"; printf 'directories.tokendir = %s/tokens\n' "$H" > "$SOFTHSM2_CONF"
  softhsm2-util --init-token --free --label velmo --so-pin 87654321 --pin 12345678 >/dev/null 2>&1
  pkcs11-tool --module "$SO" --login --pin 12345678 --keypairgen --key-type EC:prime256v1 --id 01ab --label 'ecdsa road' >/dev/null 2>&1
  S=$(pkcs11-tool --module "$SO" -L 2>/dev/null | sed -n 's/^Slot 0 ([^)]*): //p'); C='\\.\'"$S"'\ecdsa road'
  "$R" pkcs11 "$SO" >/dev/null 2>&1
  check "SoftHSM2: list shows the key pair" sh -c "[ \"\$('$K' list '\\\\.\\$S' 2>/dev/null | cut -f1)\" = 'ecdsa road' ]"
  pkcs11-tool --module "$SO" --read-object --type pubkey --label 'ecdsa road' -o "$H/k.der" >/dev/null 2>&1
  check "SoftHSM2: pubkey equals the token's" sh -c "RZUI_SCRIPT='$H/pin' '$K' pubkey '$C' '$H/p.pem' >/dev/null 2>&1 &&
    openssl pkey -pubin -inform DER -in '$H/k.der' | cmp -s - '$H/p.pem'"
  head -c 5000 /dev/urandom > "$H/data"
  check "SoftHSM2: sign-file verifies with openssl" sh -c "RZUI_SCRIPT='$H/pin' '$K' sign-file '$C' '$H/data' '$H/e.sig' >/dev/null 2>&1 &&
    openssl dgst -sha256 -verify '$H/p.pem' -signature '$H/e.sig' '$H/data' | grep -q 'Verified OK'"
  unset SOFTHSM2_CONF
fi

# Wrong and locked PINs on the Rutoken-named build.
home rutoken
sed -i 's/VelmoTest GOST/VelmoTest Rutoken/' "$H/t.conf"; printf 'token_type = 65\n' >> "$H/t.conf"
"$R" pkcs11 "$L/libp11token-rtpkcs11ecp.so" >/dev/null 2>&1
pkcs11-tool --module "$L/libp11token-rtpkcs11ecp.so" --login --pin 12345678 --keypairgen --key-type GOSTR3410-2012-256:A --id 0103 --label gost-r >/dev/null 2>&1
head -c 32 /dev/urandom > "$H/h.bin"
check "Rutoken: unique name" sh -c "'$K' list '\\\\.\\VelmoTest Rutoken' 2>/dev/null | cut -f2 | grep -q '^SCARD\\\\pkcs11_rutoken_ecp_sc_0a1b2c3d\\\\'"
printf 'pin ok "11111111"\npin cancel\n' > "$H/w"
check "Rutoken: wrong PIN, two tries left" sh -c "cd '$H' && RZUI_SCRIPT=w RZUI_TRANSCRIPT=tw '$K' sign-hash '\\\\.\\VelmoTest Rutoken\\gost-r' h.bin x 2>&1 | grep -q 'error 0x8010006E'; [ \"\$(grep -c 'Tries left: 2' tw)\" = 1 ]"
printf 'pin ok "22222222"\npin ok "33333333"\n' > "$H/w2"
pkcs11-tool --module "$L/libp11token-rtpkcs11ecp.so" -O > "$H/o1" 2>/dev/null
# The Rutoken handler marks the user PIN unblockable, so the core offers the administrator's
# unblocking after the last try; left unanswered, the PIN stays blocked and the answer says so.
check "Rutoken: locked after two more" sh -c "cd '$H' && RZUI_SCRIPT=w2 RZUI_TRANSCRIPT=tw2 '$K' sign-hash '\\\\.\\VelmoTest Rutoken\\gost-r' h.bin x 2>&1 | grep -q 'error 0x8010006C' &&
  grep -q 'Tries left: 1' tw2 && grep -q 'unblock the user PIN' tw2"
check "Rutoken: the right PIN is still refused" sh -c "cd '$H' && RZUI_SCRIPT='$H/pin' '$K' sign-hash '\\\\.\\VelmoTest Rutoken\\gost-r' h.bin x 2>&1 | grep -q 'error 0x8010006C'"
check "Rutoken: pkcs11-tool sees the lock" sh -c "pkcs11-tool --module '$L/libp11token-rtpkcs11ecp.so' --login --pin 12345678 -O 2>&1 | grep -q CKR_PIN_LOCKED"
check "Rutoken: the object list is unchanged" sh -c "pkcs11-tool --module '$L/libp11token-rtpkcs11ecp.so' -O 2>/dev/null | cmp -s - '$H/o1'"

# Missing and refusing libraries, in a fresh home each.
home missing
check "missing library" sh -c "'$R' pkcs11 /nonexistent/librtpkcs11ecp.so 2>'$H/err'; [ \$? = 1 ] &&
  grep -q 'error 0x80090020' '$H/err' &&
  grep -qF 'Could not load module /nonexistent/librtpkcs11ecp.so. Install Rutoken drivers from token developer website or unregister \\CONFIG\\KeyDevices\\Cryptoki\\PNP Cryptoki\\Default' '$H/err'"
check "no PKCS #11 reader after it" sh -c "! '$R' readers 2>/dev/null | grep -q PKCS11_READER"
home zlib
Z=$(dpkg -L zlib1g | grep '/libz\.so\.1$' | head -n 1)
check "library without a function list" sh -c "'$R' pkcs11 '$Z' 2>'$H/err'; [ \$? = 1 ] && grep -q C_GetFunctionList '$H/err' && grep -qF '$Z' '$H/err'"
home refusing
printf '[faults]\nC_Initialize = 0x5\n' >> "$H/t.conf"
check "C_Initialize refusing" sh -c "'$R' pkcs11 '$T' 2>'$H/err'; [ \$? = 1 ] && grep -q 'C_Initialize' '$H/err' && grep -q 'rv: 0x5' '$H/err'"
check "kcartool list then fails" sh -c "! '$K' list '\\\\.\\VelmoTest GOST' >/dev/null 2>&1"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
