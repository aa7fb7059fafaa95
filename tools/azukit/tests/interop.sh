#!/usr/bin/env bash
# azukit against the openssl CLI with the GOST engine over the test PKI:
#   interop.sh AZUKIT PKI_DIR MESSAGE
# Our signatures verify in openssl and openssl's in ours (2001, 2012-256, 2012-512 keys), a flipped
# byte is refused, a 10,000-byte Kuznyechik CTR-ACPKM CMS message decrypts intact, the digest of
# RFC 6986's first message is its published value, and der-print walks a certificate.
set -uo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 AZUKIT PKI_DIR MESSAGE" >&2
  exit 2
fi
kit=$1
pki=$2
msg=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/azukit-interop.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
failures=0

check() {  # check NAME COMMAND...: the command must exit 0
  local name=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    echo "ok   $name"
  else
    echo "FAIL $name"
    sed 's/^/     /' "$work/out"
    failures=$((failures + 1))
  fi
}


for case in "user256 md_gost12_256" "user512 md_gost12_512" "user2001 md_gost94"; do
  set -- $case
  user=$1
  md=$2
  # Ours verified by the peer.
  check "$user: ours verified by openssl" sh -c '
    "$1" sign --key "$2/$3.key" --in "$5" --out "$6/s.sig" &&
    OPENSSL_CONF="$2/gost.cnf" openssl x509 -in "$2/$3.crt" -pubkey -noout > "$6/pub.pem" &&
    OPENSSL_CONF="$2/gost.cnf" openssl dgst -"$4" -verify "$6/pub.pem" -signature "$6/s.sig" "$5" | grep -qx "Verified OK"
  ' sh "$kit" "$pki" "$user" "$md" "$msg" "$work"
  # The peer's verified by ours; one flipped byte is refused with status 1.
  check "$user: openssl's verified by ours" sh -c '
    OPENSSL_CONF="$2/gost.cnf" openssl dgst -"$4" -sign "$2/$3.key" -out "$6/o.sig" "$5" &&
    "$1" verify --cert "$2/$3.crt" --in "$5" --sig "$6/o.sig"
  ' sh "$kit" "$pki" "$user" "$md" "$msg" "$work"
  check "$user: a flipped byte is refused" sh -c '
    python3 -c "import sys; b = bytearray(open(sys.argv[1], \"rb\").read()); b[5] ^= 1; open(sys.argv[1], \"wb\").write(b)" "$6/o.sig" &&
    { "$1" verify --cert "$2/$3.crt" --in "$5" --sig "$6/o.sig"; test $? -eq 1; }
  ' sh "$kit" "$pki" "$user" "$md" "$msg" "$work"
done

check "cms-decrypt of 10,000 bytes (kuznyechik-ctr-acpkm)" sh -c '
  head -c 10000 /dev/urandom > "$3/m.bin" &&
  OPENSSL_CONF="$2/gost.cnf" openssl cms -encrypt -binary -kuznyechik-ctr-acpkm -in "$3/m.bin" -outform DER -out "$3/m.cms" "$2/user256.crt" &&
  "$1" cms-decrypt --key "$2/user256.key" --cert "$2/user256.crt" --in "$3/m.cms" --out "$3/m.out" &&
  cmp "$3/m.bin" "$3/m.out"
' sh "$kit" "$pki" "$work"

check "digest streebog256 of RFC 6986 M1" sh -c '
  printf 012345678901234567890123456789012345678901234567890123456789012 > "$2/m1" &&
  test "$("$1" digest --alg streebog256 "$2/m1")" = 9d151eefd8590b89daa6ba6cb74af9275dd051026bb149a452fd84e5e57b5500
' sh "$kit" "$work"

check "der-print walks a certificate" sh -c '
  openssl x509 -in "$2/ca.crt" -outform DER -out "$3/ca.der" &&
  "$1" der-print --in "$3/ca.der" > "$3/tree" && test -s "$3/tree"
' sh "$kit" "$pki" "$work"

check "verify refuses a missing signature file with status 2" sh -c '
  "$1" verify --cert "$2/user256.crt" --in "$3" --sig /nonexistent/o.sig; test $? -eq 2
' sh "$kit" "$pki" "$msg"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all azukit interop checks passed"
