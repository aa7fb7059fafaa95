#!/bin/bash
# End-to-end checks of the PKCS #11 carrier: the test token against pkcs11-tool and openssl, its
# readers through rdrtool, the missing and refusing libraries, and, when the key carrier core's
# on-carrier key road is there, containers on the token through kcartool.
# Usage: p11-e2e.sh BUILD_DIR
B=${1:-build}
B=$(cd "$B" && pwd)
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

# Containers through the core, when its on-carrier key road is there.
if RZUI_SCRIPT=$H/pin "$K" create '\\.\VelmoTest GOST\gost-s' --alg 0x2E49 --paramset 1.2.643.7.1.2.1.1.1 >/dev/null 2>&1; then
  check "list shows both containers" sh -c "[ \"\$('$K' list '\\\\.\\VelmoTest GOST' 2>/dev/null | cut -f1 | sort | tr '\n' ' ')\" = 'gost-a gost-s ' ]"
else
  echo "SKIPPED: containers through the core (kcartool create fails: the core's on-carrier key road is not here)"
fi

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
