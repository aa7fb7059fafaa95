#!/usr/bin/env bash
# Further certificates and CRLs over the test CA, for the certificate, CRL and name suites. Called
# by mkpki.sh as `extra-fixtures.sh OUTDIR` once OUTDIR holds ca.key, ca.crt, gost.cnf and pki.cnf;
# writes into OUTDIR:
#   rsa_sha256.crt, rsa_sha1.crt   self-signed RSA certificates signed with SHA-256 and SHA-1
#   rsa2047.key, rsa2047.crt  a self-signed RSA certificate whose modulus has 2047 bits (its top
#                   byte is below 0x80, so its DER INTEGER has no leading zero byte)
#   rsa1024.key, rsa1024.crt  a self-signed RSA certificate of a 1024-bit key (the token keys)
#   p256.key, p256.crt  a self-signed certificate of a NIST P-256 key
#   aia2.crt        two OCSP URLs and one CA-issuers URL
#   noku.crt        no key usage
#   decipher.crt    key usage decipherOnly only
#   cacert_noku.crt basicConstraints cA, no key usage
#   selfissued.crt  subject and issuer both the CA's name, its own key (signed by the CA key)
#   topbit.crt      serial 0x8BADF00D0102 (top bit set: its DER INTEGER has a leading zero byte)
#   v1.crt          version 1, no extensions
#   multirdn.crt    a two-valued RDN and values that need quoting
#   bignum.crl      v2 CRL with a 20-octet CRL number
#   nonext.crl      v2 CRL without nextUpdate (made by the fixturegen program over the OpenSSL API)
#   wrongsig.crt    the CA's name as issuer, signed by another key (no authority key identifier)
#   ocsp_noeku.key/.crt  a responder certificate of the CA without the OCSPSigning usage
#   enc2001, enc256, enc512 (.crt and .key)  encryption recipients (digitalSignature,
#                   keyEncipherment) with GOST R 34.10-2001, 2012-256 and 2012-512 keys
#   agree256, signonly256 (.crt and .key)  keyAgreement only; digitalSignature only (2012-256)
#   subca.crt, subca.key  an intermediate CA under the CA; encsub256 (.crt and .key) a recipient
#                   under it
#   enc256.pfx      enc256 with its key (GOST 28147-89 PBE, Streebog-512 MAC), password "test"
#   hugeiter.pfx    enc256.pfx with its MAC iteration count set to 2147483647 (fixturegen)
#   chain.pfx       encsub256 with its key, subca and the CA, password "test"
#   other.pfx       agree256 without a key, password "test"
#   sample900.bin, sample1m.bin  900 bytes and 1 MiB of varied text, the samples the script
#                   modules sign and encrypt
# The CA database of mkpki.sh is not touched (certificates are made with `openssl x509 -req`, the
# CRL with a private copy of the database). The program fixturegen is found in $AZU_FIXTUREGEN, else
# beside the build tree (<OUTDIR's parent>/bin or $AZU_BINARY_DIR/bin), else compiled here with c++.
set -euo pipefail

[ $# -eq 1 ] && [ -d "$1" ] || { echo "usage: $0 OUTDIR" >&2; exit 2; }
here=$(cd "$(dirname -- "$0")" && pwd -P)
out=$(cd "$1" && pwd -P)
export OPENSSL_CONF="$out/gost.cnf"
cd "$out"

tmp=$(mktemp -d "$out/.extra.XXXXXX")
trap 'rm -rf -- "$tmp"' EXIT

cat >"$tmp/ext.cnf" <<'EOF'
[ aia2 ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
authorityInfoAccess = OCSP;URI:http://127.0.0.1:8888/ocsp, OCSP;URI:http://127.0.0.1:8890/ocsp2, caIssuers;URI:http://127.0.0.1:8889/ca.crt
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ noku ]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash

[ decipher ]
keyUsage = critical, decipherOnly

[ cacert_noku ]
basicConstraints = critical, CA:TRUE
subjectKeyIdentifier = hash

[ plain ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment

[ crl_ext ]
authorityKeyIdentifier = keyid:always

[ wrongsig ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash

[ ocsp_noeku ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF

# name key subject extensions serial
issue() {
  openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$tmp/$1.key"
  openssl req -new -config pki.cnf -key "$tmp/$1.key" -subj "$2" -out "$tmp/$1.csr"
  local ext=()
  [ -n "$3" ] && ext=(-extfile "$tmp/ext.cnf" -extensions "$3")
  openssl x509 -req -in "$tmp/$1.csr" -CA ca.crt -CAkey ca.key -md_gost12_256 -days 3650 \
    -set_serial "$4" "${ext[@]}" -out "$1.crt"
}

# name algorithm serial: a recipient certificate whose key stays beside it.
recipient() {
  openssl genpkey -algorithm "$2" -pkeyopt paramset:A -out "$1.key"
  chmod 600 "$1.key"
  local md=()
  case "$2" in
    gost2001) md=(-md_gost94) ;;
    gost2012_512) md=(-md_gost12_512) ;;
  esac
  openssl req -new -config pki.cnf "${md[@]}" -key "$1.key" -subj "/C=RU/O=Azu Test/CN=$1" -out "$tmp/$1.csr"
  openssl x509 -req -in "$tmp/$1.csr" -CA ca.crt -CAkey ca.key -md_gost12_256 -days 3650 \
    -set_serial "$3" -extfile "$tmp/ext.cnf" -extensions plain -out "$1.crt"
}

issue aia2 "/C=RU/O=Azu Test/CN=aia2" aia2 0x2001
issue noku "/C=RU/O=Azu Test/OU=No Usage/CN=noku" noku 0x2002
issue decipher "/C=RU/O=Azu Test/CN=decipher" decipher 0x2003
issue cacert_noku "/C=RU/O=Azu Test/CN=Azu Test Sub CA" cacert_noku 0x2004
issue topbit "/C=RU/O=Azu Test/CN=topbit" plain 0x8BADF00D0102
issue v1 "/C=RU/L=Moscow/O=Azu Test/CN=v1" "" 0x2006
issue multirdn "/C=RU/O=Azu Test, \"Quoted\"/OU=Dept+CN=Multi/CN= padded " plain 0x2007
# The CA's own name on another key.
issue selfissued "$(openssl x509 -in ca.crt -noout -subject -nameopt compat | sed 's/^subject=//')" plain 0x2008

issue ocsp_noeku "/C=RU/O=Azu Test/CN=ocsp_noeku" ocsp_noeku 0x2009
cp "$tmp/ocsp_noeku.key" ocsp_noeku.key
chmod 600 ocsp_noeku.key

# wrongsig: a stand-in CA with the CA's name and another key signs it.
ca_subject=$(openssl x509 -in ca.crt -noout -subject -nameopt compat | sed 's/^subject=//')
openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$tmp/fake.key"
openssl req -new -x509 -config pki.cnf -key "$tmp/fake.key" -subj "$ca_subject" -days 3650 -out "$tmp/fake.crt"
openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$tmp/wrongsig.key"
openssl req -new -config pki.cnf -key "$tmp/wrongsig.key" -subj "/C=RU/O=Azu Test/CN=wrongsig" -out "$tmp/wrongsig.csr"
openssl x509 -req -in "$tmp/wrongsig.csr" -CA "$tmp/fake.crt" -CAkey "$tmp/fake.key" -md_gost12_256 -days 3650 \
  -set_serial 0x200A -extfile "$tmp/ext.cnf" -extensions wrongsig -out wrongsig.crt

recipient enc2001 gost2001 0x2101
recipient enc256 gost2012_256 0x2102
recipient enc512 gost2012_512 0x2103

cat >>"$tmp/ext.cnf" <<'EOF'

[ agree ]
basicConstraints = CA:FALSE
keyUsage = critical, keyAgreement

[ signonly ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature

[ subca ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF
# name subject extensions serial [issuer]: a 2012-256 key kept beside its certificate.
keyed() {
  local issuer="${5:-ca}"
  openssl genpkey -algorithm gost2012_256 -pkeyopt paramset:A -out "$1.key"
  chmod 600 "$1.key"
  openssl req -new -config pki.cnf -key "$1.key" -subj "$2" -out "$tmp/$1.csr"
  openssl x509 -req -in "$tmp/$1.csr" -CA "$issuer.crt" -CAkey "$issuer.key" -md_gost12_256 -days 3650 \
    -set_serial "$4" -extfile "$tmp/ext.cnf" -extensions "$3" -out "$1.crt"
}
keyed agree256 "/C=RU/O=Azu Test/CN=agree256" agree 0x2104
keyed signonly256 "/C=RU/O=Azu Test/CN=signonly256" signonly 0x2105
keyed subca "/C=RU/O=Azu Test/CN=Azu Test Encryption Sub CA" subca 0x2106
keyed encsub256 "/C=RU/O=Azu Test/CN=encsub256" plain 0x01 subca
pfx_gost=(-keypbe gost89 -certpbe gost89 -macalg md_gost12_512 -passout pass:test)
openssl pkcs12 -export -inkey enc256.key -in enc256.crt -name enc256 "${pfx_gost[@]}" -out enc256.pfx
cat subca.crt ca.crt >"$tmp/chain.pem"
openssl pkcs12 -export -inkey encsub256.key -in encsub256.crt -certfile "$tmp/chain.pem" -name encsub256 \
  "${pfx_gost[@]}" -out chain.pfx
openssl pkcs12 -export -nokeys -in agree256.crt "${pfx_gost[@]}" -out other.pfx
chmod 600 enc256.pfx chain.pfx other.pfx

for c in sha256 sha1; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$tmp/rsa_$c.key"
  openssl req -new -x509 -config pki.cnf -key "$tmp/rsa_$c.key" -"$c" -days 3650 -set_serial 0x300"${#c}" \
    -subj "/C=RU/O=Azu Test/CN=rsa_$c" -addext "keyUsage=critical,digitalSignature,keyEncipherment" \
    -out "rsa_$c.crt"
done
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2047 -out rsa2047.key
openssl req -new -x509 -config pki.cnf -key rsa2047.key -sha256 -days 3650 -set_serial 0x3047 \
  -subj "/C=RU/O=Azu Test/CN=rsa2047" -out rsa2047.crt
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa1024.key
openssl req -new -x509 -config pki.cnf -key rsa1024.key -sha256 -days 3650 -set_serial 0x3024 \
  -subj "/C=RU/O=Azu Test/CN=rsa1024" -out rsa1024.crt
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256.key
openssl req -new -x509 -config pki.cnf -key p256.key -sha256 -days 3650 -set_serial 0x3256 \
  -subj "/C=RU/O=Azu Test/CN=p256" -out p256.crt
chmod 600 rsa2047.key rsa1024.key p256.key

# bignum.crl: a private copy of the CA database with a 20-octet CRL number.
mkdir -p "$tmp/db"
cp demoCA/index.txt "$tmp/db/index.txt"
echo 7FEEDDCCBBAA99887766554433221100FFEEDDCC >"$tmp/db/crlnumber"
cat >"$tmp/crl.cnf" <<EOF
[ ca ]
default_ca = crl_ca
[ crl_ca ]
database = $tmp/db/index.txt
crlnumber = $tmp/db/crlnumber
certificate = $out/ca.crt
private_key = $out/ca.key
default_md = md_gost12_256
default_crl_days = 30
crl_extensions = crl_ext
[ crl_ext ]
authorityKeyIdentifier = keyid:always
EOF
openssl ca -batch -config "$tmp/crl.cnf" -gencrl -out bignum.crl

# nonext.crl: the CLI always writes nextUpdate, so a small program over the OpenSSL API makes it.
gen="${AZU_FIXTUREGEN:-}"
if [ -z "$gen" ]; then
  for cand in "$(dirname -- "$out")/bin/azu_fixturegen" "${AZU_BINARY_DIR:-/nonexistent}/bin/azu_fixturegen"; do
    if [ -x "$cand" ]; then gen="$cand"; break; fi
  done
fi
if [ -z "$gen" ]; then
  c++ -std=c++17 -O0 -o "$tmp/fixturegen" "$here/fixturegen/fixturegen.cpp" -lcrypto
  gen="$tmp/fixturegen"
fi
ASAN_OPTIONS=detect_leaks=0 "$gen" crl-without-next-update ca.crt ca.key 4096 nonext.crl
ASAN_OPTIONS=detect_leaks=0 "$gen" pfx-mac-iterations enc256.pfx 2147483647 hugeiter.pfx
chmod 600 hugeiter.pfx

# The samples: lines of text with their numbers, so that no two pieces are alike.
seq -f 'sample line %06g: the quick brown fox jumps over the lazy dog' 1 20000 >"$tmp/lines"
head -c 1048576 "$tmp/lines" >sample1m.bin
head -c 900 sample1m.bin >sample900.bin

# A last look: every new certificate but the RSA ones chains to the CA; the CRLs parse.
for c in aia2 noku decipher cacert_noku topbit v1 multirdn selfissued ocsp_noeku enc2001 enc256 enc512 agree256 \
  signonly256 subca; do
  openssl verify -CAfile ca.crt "$c.crt" >/dev/null
done
openssl verify -CAfile ca.crt -untrusted subca.crt encsub256.crt >/dev/null
if openssl verify -CAfile ca.crt wrongsig.crt >/dev/null 2>&1; then
  echo "extra-fixtures: wrongsig.crt verifies" >&2
  exit 1
fi
for c in bignum nonext; do
  openssl crl -in "$c.crl" -noout -CAfile ca.crt 2>&1 | grep -q "verify OK"
done
