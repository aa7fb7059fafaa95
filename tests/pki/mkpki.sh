#!/usr/bin/env bash
# Makes a fresh test PKI in OUTDIR with the openssl CLI and the GOST engine:
#   gost.cnf        the engine section only; give it as OPENSSL_CONF to child openssl processes
#   pki.cnf         the ca, req and tsa sections (no engine section: pass it with -config)
#   ca.key/.crt     CA, GOST 2012-256
#   user2001, user256, user512   users with 2001, 2012-256 and 2012-512 keys (.key .crt .csr)
#   tsa, ocsp       time-stamping (critical EKU) and OCSP responder certificates
#   rsa             RSA-2048 user
#   revoked         2012-256 user revoked for keyCompromise, the only entry of ca.crl
#   inter.key/.crt  a CA under the CA, with its own database interCA/ (index.txt for a second
#                   `openssl ocsp`); leafinter, issued by inter (AIA OCSP2, CDP crl/inter.crl)
#   expired         a 2012-256 user whose validity ended in 2021
#   kenc256         a 2012-256 user whose key usage is keyEncipherment alone (no digitalSignature)
#   server          a 2012-256 TLS server (serverAuth, SAN localhost and 127.0.0.1, the users' AIA);
#                   server-expired the same with its validity in the past; server-inter the same
#                   under inter (AIA OCSP2), with server-inter-chain.pem (leaf, inter, CA);
#                   selfsigned-server self-signed with that SAN (no keyCertSign); server-rsa an
#                   RSA-2048 key under the CA with that SAN
#   signed.pem      an attached CMS signed message by user512 (PEM)
#   crl/            ca.crl and inter.crl in DER, as the CRL server gives them
#   peers.env       the ports of the local peers the AIA and CDP addresses name
#   demoCA/         the CA database (index.txt for `openssl ocsp -index`)
#   user256.pfx     PKCS #12 of user256 with GOST 28147-89 PBE and a Streebog-512 MAC, password "test";
#                   user512.pfx and revoked.pfx made the same way
# An existing OUTDIR is replaced as a whole; the new PKI is built beside it and renamed into place,
# so a reader sees either the old or the new one. With --keep, an OUTDIR made by these same
# scripts stays as it is, with what was added to it since (the enrolled containers): the test
# fixture runs this way, so that a later ctest run does not take away what an earlier one made.
# Silent on success; on failure the openssl output goes to stderr and the status is non-zero.
set -euo pipefail

keep=no
if [ "${1:-}" = --keep ]; then
  keep=yes
  shift
fi
if [ $# -ne 1 ] || [ -z "$1" ]; then
  echo "usage: $0 [--keep] OUTDIR" >&2
  exit 2
fi

die() { echo "mkpki: $*" >&2; exit 1; }
here=$(cd "$(dirname -- "$0")" && pwd -P)

command -v openssl >/dev/null || die "openssl not found (run scripts/install-deps)"
mkdir -p "$(dirname -- "$1")" || die "cannot create the parent of $1"
parent=$(cd "$(dirname -- "$1")" && pwd -P)
name=$(basename -- "$1")
case "$name" in
  . | .. | /) die "OUTDIR must name a folder of its own: $1" ;;
esac
out="$parent/$name"

# Two runs in the same parent folder take turns (the lock is the folder itself, so nothing is left
# beside OUTDIR); every run works in its own temporary folder.
exec 9<"$parent"
flock 9

# What a PKI was made by: these scripts and the fixture program's source.
made_by=$(cat "$here/mkpki.sh" "$here/extra-fixtures.sh" "$here/fixturegen/fixturegen.cpp" | sha256sum | cut -d' ' -f1)
if [ "$keep" = yes ] && [ "$(cat "$out/.made-by" 2>/dev/null)" = "$made_by" ]; then
  exit 0
fi

work=$(mktemp -d "$parent/.$name.new.XXXXXX")
chmod 755 "$work"
old=""
cleanup() {
  rm -rf -- "$work"
  if [ -n "$old" ]; then rm -rf -- "$old"; fi
}
trap cleanup EXIT

log="$work/.mkpki.log"
run() {
  if ! "$@" >"$log" 2>&1 </dev/null; then
    echo "mkpki: failed: $*" >&2
    cat "$log" >&2
    exit 1
  fi
}

enginesdir=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')
engine="${enginesdir:-/usr/lib/x86_64-linux-gnu/engines-3}/gost.so"
[ -f "$engine" ] || die "GOST engine not found at $engine (package libengine-gost-openssl; run scripts/install-deps)"

write_gost_cnf() {
  cat >"$work/gost.cnf" <<EOF
# The GOST engine for child openssl processes (OPENSSL_CONF). Never give this file to -config as
# well: loading the engine section a second time fails.
openssl_conf = openssl_init

[openssl_init]
engines = engine_section

[engine_section]
gost = gost_section

[gost_section]
engine_id = gost
dynamic_path = $engine
default_algorithms = ALL
EOF
}

# pki.cnf carries absolute paths to the PKI folder; it is written for the build folder first and
# rewritten for OUTDIR just before the rename.
write_pki_cnf() {
  cat >"$work/pki.cnf" <<EOF
# CA, request and time-stamping settings of the test PKI (openssl ca/req/ts -config). The engine
# comes from gost.cnf through OPENSSL_CONF.
pki_dir = $1

[ ca ]
default_ca = CA_default

[ CA_default ]
dir = \${pki_dir}/demoCA
database = \$dir/index.txt
new_certs_dir = \$dir/newcerts
serial = \$dir/serial
crlnumber = \$dir/crlnumber
certificate = \${pki_dir}/ca.crt
private_key = \${pki_dir}/ca.key
default_md = md_gost12_256
default_days = 3650
default_crl_days = 3650
policy = policy_any
unique_subject = no
copy_extensions = none
email_in_dn = no
name_opt = ca_default
cert_opt = ca_default
crl_extensions = crl_ext

[ inter_CA ]
dir = \${pki_dir}/interCA
database = \$dir/index.txt
new_certs_dir = \$dir/newcerts
serial = \$dir/serial
crlnumber = \$dir/crlnumber
certificate = \${pki_dir}/inter.crt
private_key = \${pki_dir}/inter.key
default_md = md_gost12_256
default_days = 3650
default_crl_days = 3650
policy = policy_any
unique_subject = no
copy_extensions = none
crl_extensions = crl_ext

[ policy_any ]
countryName = optional
organizationName = optional
organizationalUnitName = optional
commonName = supplied
emailAddress = optional

[ req ]
distinguished_name = req_dn
prompt = no
default_md = md_gost12_256
utf8 = yes
string_mask = utf8only

[ req_dn ]
C = RU
O = Azu Test
CN = Azu Test CA

[ v3_ca ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[ crl_ext ]
authorityKeyIdentifier = keyid:always

[ usr_cert ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment, keyAgreement
extendedKeyUsage = clientAuth, emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:http://127.0.0.1:8888/ocsp
crlDistributionPoints = URI:http://127.0.0.1:8889/ca.crl

[ server_cert ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:http://127.0.0.1:8888/ocsp
crlDistributionPoints = URI:http://127.0.0.1:8889/ca.crl

[ server_inter_cert ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:http://127.0.0.1:8890/ocsp
crlDistributionPoints = URI:http://127.0.0.1:8889/inter.crl

[ selfsigned_server ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment, keyAgreement
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1
subjectKeyIdentifier = hash

[ kenc_cert ]
basicConstraints = CA:FALSE
keyUsage = critical, keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ inter_cert ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
authorityInfoAccess = OCSP;URI:http://127.0.0.1:8888/ocsp
crlDistributionPoints = URI:http://127.0.0.1:8889/ca.crl

[ leafinter_cert ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment
extendedKeyUsage = clientAuth, emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:http://127.0.0.1:8890/ocsp
crlDistributionPoints = URI:http://127.0.0.1:8889/inter.crl

[ rsa_cert ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment
extendedKeyUsage = clientAuth, emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:http://127.0.0.1:8888/ocsp
crlDistributionPoints = URI:http://127.0.0.1:8889/ca.crl

[ tsa_cert ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ ocsp_cert ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = OCSPSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid

[ tsa ]
default_tsa = tsa_config
# The settings of the local TSA peer (openssl ts -reply -section tsa): millisecond genTime, accuracy
# secs 1 millis 500, GOST 94 accepted (GOST 2001 signers are stamped over it).
dir = \${pki_dir}
serial = \$dir/tsaserial
crypto_device = builtin
signer_cert = \$dir/tsa.crt
certs = \$dir/ca.crt
signer_key = \$dir/tsa.key
signer_digest = md_gost12_256
default_policy = 1.2.3.4.1
digests = md_gost12_256, md_gost12_512, md_gost94, sha256
accuracy = secs:1, millisecs:500
clock_precision_digits = 3
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256

# A TSA that accepts SHA-256 only: GOST queries get status 2, badAlg.
[ tsa_strict ]
dir = \${pki_dir}
serial = \$dir/tsaserial
crypto_device = builtin
signer_cert = \$dir/tsa.crt
certs = \$dir/ca.crt
signer_key = \$dir/tsa.key
signer_digest = md_gost12_256
default_policy = 1.2.3.4.1
digests = sha256
ess_cert_id_alg = sha256

[ tsa_config ]
dir = \${pki_dir}
serial = \$dir/tsaserial
crypto_device = builtin
signer_cert = \$dir/tsa.crt
certs = \$dir/ca.crt
signer_key = \$dir/tsa.key
signer_digest = md_gost12_256
default_policy = 1.2.3.4.1
other_policies = 1.2.3.4.5.6, 1.2.3.4.5.7
digests = md_gost12_256, md_gost12_512, sha256
accuracy = secs:1, millisecs:500, microsecs:100
clock_precision_digits = 0
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
# An engine digest here makes the fetch fail.
ess_cert_id_alg = sha256
EOF
}

write_gost_cnf
write_pki_cnf "$work"

export OPENSSL_CONF="$work/gost.cnf"
unset OPENSSL_ENGINES OPENSSL_MODULES
cd "$work"

mkdir -p demoCA/newcerts
: >demoCA/index.txt
echo 1000 >demoCA/serial
echo 1000 >demoCA/crlnumber
echo 01 >tsaserial

genkey() { # name algorithm
  case "$2" in
    rsa) run openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" ;;
    *) run openssl genpkey -algorithm "$2" -pkeyopt paramset:A -out "$1.key" ;;
  esac
  chmod 600 "$1.key"
}

issue() { # name algorithm extensions
  genkey "$1" "$2"
  # A request is signed with the digest of its own key; the CA signs every certificate with
  # md_gost12_256.
  local md=()
  case "$2" in
    gost2001) md=(-md_gost94) ;;
    gost2012_512) md=(-md_gost12_512) ;;
    rsa) md=(-sha256) ;;
  esac
  run openssl req -new -config pki.cnf "${md[@]}" -key "$1.key" -subj "/C=RU/O=Azu Test/CN=$1" -out "$1.csr"
  run openssl ca -batch -notext -config pki.cnf -extensions "$3" -in "$1.csr" -out "$1.crt"
}

genkey ca gost2012_256
run openssl req -new -x509 -config pki.cnf -extensions v3_ca -key ca.key -days 3650 -set_serial 1 -out ca.crt

issue user2001 gost2001 usr_cert
issue user256 gost2012_256 usr_cert
issue user512 gost2012_512 usr_cert
issue tsa gost2012_256 tsa_cert
issue ocsp gost2012_256 ocsp_cert
issue rsa rsa rsa_cert
issue revoked gost2012_256 usr_cert
issue inter gost2012_256 inter_cert
genkey expired gost2012_256
run openssl req -new -config pki.cnf -key expired.key -subj "/C=RU/O=Azu Test/CN=expired" -out expired.csr
run openssl ca -batch -notext -config pki.cnf -extensions usr_cert -startdate 20200101000000Z \
  -enddate 20210101000000Z -in expired.csr -out expired.crt
issue kenc256 gost2012_256 kenc_cert

# TLS servers.
issue server gost2012_256 server_cert
genkey server-expired gost2012_256
run openssl req -new -config pki.cnf -key server-expired.key -subj "/C=RU/O=Azu Test/CN=server-expired" \
  -out server-expired.csr
run openssl ca -batch -notext -config pki.cnf -extensions server_cert -startdate 20200101000000Z \
  -enddate 20210101000000Z -in server-expired.csr -out server-expired.crt
issue server-rsa rsa server_cert
genkey selfsigned-server gost2012_256
run openssl req -new -x509 -config pki.cnf -extensions selfsigned_server -key selfsigned-server.key -days 3650 \
  -subj "/C=RU/O=Azu Test/CN=selfsigned-server" -out selfsigned-server.crt
run openssl cms -sign -nodetach -outform PEM -md md_gost12_512 -signer user512.crt -inkey user512.key \
  -in pki.cnf -out signed.pem

run openssl ca -batch -config pki.cnf -revoke revoked.crt -crl_reason keyCompromise
run openssl ca -batch -config pki.cnf -gencrl -out ca.crl

# The intermediate CA's own database, its leaf and its CRL.
mkdir -p interCA/newcerts crl
: >interCA/index.txt
echo 3000 >interCA/serial
echo 3000 >interCA/crlnumber
genkey leafinter gost2012_256
run openssl req -new -config pki.cnf -key leafinter.key -subj "/C=RU/O=Azu Test/CN=leafinter" -out leafinter.csr
run openssl ca -batch -notext -config pki.cnf -name inter_CA -extensions leafinter_cert -in leafinter.csr \
  -out leafinter.crt
genkey server-inter gost2012_256
run openssl req -new -config pki.cnf -key server-inter.key -subj "/C=RU/O=Azu Test/CN=server-inter" \
  -out server-inter.csr
run openssl ca -batch -notext -config pki.cnf -name inter_CA -extensions server_inter_cert -in server-inter.csr \
  -out server-inter.crt
cat server-inter.crt inter.crt ca.crt >server-inter-chain.pem
run openssl ca -batch -config pki.cnf -name inter_CA -gencrl -out inter.crl
run openssl crl -in ca.crl -outform DER -out crl/ca.crl
run openssl crl -in inter.crl -outform DER -out crl/inter.crl

# The ports of the local peers: OCSP, OCSP2 and CRL are those the AIA and CDP addresses above name.
cat >peers.env <<EOF
TSA_PORT=8891
TSA_STRICT_PORT=8892
OCSP_PORT=8888
OCSP2_PORT=8890
CRL_PORT=8889
PROXY_PORT=8893
HTTP_PORT=8894
HTTPS_PORT=8895
HTTPS_B_PORT=8896
HTTPS_INTER_PORT=8897
HTTPS_EXPIRED_PORT=8898
HTTPS_SELF_PORT=8899
MTLS_PORT=8900
MTLS_RSA_PORT=8901
TSA_TLS_PORT=8902
EOF

for u in user256 user512 revoked; do
  run openssl pkcs12 -export -inkey "$u.key" -in "$u.crt" -certfile ca.crt -name "$u" \
    -keypbe gost89 -certpbe gost89 -macalg md_gost12_512 -passout pass:test -out "$u.pfx"
  chmod 600 "$u.pfx"
done

# A last look at what was made: every certificate chains to the CA under the CRL but the revoked one.
cat ca.crt ca.crl >.chain.pem
for c in user2001 user256 user512 tsa ocsp rsa inter server server-rsa; do
  run openssl verify -crl_check -CAfile .chain.pem "$c.crt"
done
run openssl verify -CAfile ca.crt -untrusted inter.crt leafinter.crt
if openssl verify -crl_check -CAfile .chain.pem revoked.crt >"$log" 2>&1; then
  die "the revoked certificate still verifies"
fi
for u in user256 user512 revoked; do run openssl pkcs12 -in "$u.pfx" -passin pass:test -noout; done
rm -f .chain.pem "$log"

# Further fixtures that some suites need (made over this CA, in the same folder).
if [ -x "$here/extra-fixtures.sh" ]; then
  run "$here/extra-fixtures.sh" "$work"
  rm -f "$log"
fi

write_pki_cnf "$out"
echo "$made_by" >"$work/.made-by"
cd /

if [ -e "$out" ]; then
  old=$(mktemp -d "$parent/.$name.old.XXXXXX")
  mv -- "$out" "$old/"
fi
mv -- "$work" "$out"
work=""
