#!/bin/sh
# End-to-end checks of the container files with the openssl CLI: containers of both header versions
# and both key sizes are created with a password, reloaded and used for signing in new processes,
# and checked from the outside (signatures, the version 4 header signature and check value, the DER
# of every file); an ECDSA container in the foreign key format is parsed as CMS, Ed25519 and RSA
# containers sign data and headers for the CLI. Prints
# "N passed, M failed"; exits non-zero when something failed.
#   CONTAINERTOOL  the driver (default: build/bin/containertool under the source tree)
#   E2E_HEADERS    the header versions to run (default "2 4"); E2E_EXTRA=0 leaves out the extra curve
#                  and the ECDSA, Ed25519 and RSA containers
set -u
here=$(cd "$(dirname "$0")" && pwd)
tool=${CONTAINERTOOL:-$here/../../build/bin/containertool}
work=$(mktemp -d "${TMPDIR:-/tmp}/kcont-e2e.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
export VELMORAGOST_HOME="$work"
S=$work/store
printf 'pw-1\n' > "$work/pw"
printf 'wrong\n' > "$work/bad"
printf 'data to sign\n' > "$work/data"
head -c 16 /dev/zero > "$work/zero16"
passed=0
failed=0
ok() { passed=$((passed + 1)); }
ko() { failed=$((failed + 1)); echo "FAIL: $*"; }
check() { if "$@" > "$work/out" 2>&1; then ok; else ko "$*: $(cat "$work/out")"; fi; }
expect_error() {  # status, command...
  want=$1; shift
  out=$("$@" 2>&1); rc=$?
  if [ $rc -eq 1 ] && [ "$out" = "error $want" ]; then ok; else ko "$* gave rc=$rc '$out', want error $want"; fi
}
snapshot() { (cd "$S/$1" && sha256sum *); }
hexof() { od -An -tx1 -v "$1" | tr -d ' \n'; }
flip_last() { python3 -c "import sys;p=sys.argv[1];b=bytearray(open(p,'rb').read());b[-1]^=1;open(p,'wb').write(b)" "$1"; }

for hv in ${E2E_HEADERS-2 4}; do
  for bits in 256 512; do
    n=c$hv-$bits
    check "$tool" create --store "$S" --name "$n" --header $hv --alg gost2012-$bits --password-file "$work/pw"
    for f in "$S/$n"/*.key; do check openssl asn1parse -inform DER -in "$f"; done
    check "$tool" pubkey --store "$S" --name "$n" --out "$work/$n.pem" --password-file "$work/pw"
    check "$tool" sign --store "$S" --name "$n" --password-file "$work/pw" --in "$work/data" --out "$work/$n.sig"
    out=$(openssl dgst -engine gost -md_gost12_$bits -verify "$work/$n.pem" -signature "$work/$n.sig" "$work/data" 2>&1)
    case "$out" in *"Verified OK"*) ok ;; *) ko "signature of $n: $out" ;; esac
    check "$tool" check --store "$S" --name "$n" --password-file "$work/pw"
    # After the rewrite the keys still sign.
    check "$tool" sign --store "$S" --name "$n" --password-file "$work/pw" --in "$work/data" --out "$work/$n.sig2"
    out=$(openssl dgst -engine gost -md_gost12_$bits -verify "$work/$n.pem" -signature "$work/$n.sig2" "$work/data" 2>&1)
    case "$out" in *"Verified OK"*) ok ;; *) ko "signature of $n after the rewrite: $out" ;; esac
    # A wrong password and no password touch nothing.
    snapshot "$n" > "$work/before"
    expect_error 0x8010006B "$tool" check --store "$S" --name "$n" --password-file "$work/bad"
    if snapshot "$n" | cmp -s - "$work/before"; then ok; else ko "$n changed after a wrong password"; fi
    expect_error 0x80090022 "$tool" check --store "$S" --name "$n"
    if snapshot "$n" | cmp -s - "$work/before"; then ok; else ko "$n changed without a password"; fi
    if [ $hv = 4 ]; then
      # The header signature, verified from the outside.
      check "$tool" header-tbs --store "$S" --name "$n" --tbs "$work/$n.tbs" --sig "$work/$n.hsig"
      out=$(openssl dgst -engine gost -md_gost12_$bits -verify "$work/$n.pem" -signature "$work/$n.hsig" "$work/$n.tbs" 2>&1)
      case "$out" in *"Verified OK"*) ok ;; *) ko "header signature of $n: $out" ;; esac
      # The check value: PBKDF2-HMAC-Streebog-256 over the password units and salt || extension,
      # then the Kuznyechik MAC of 16 zero bytes.
      "$tool" info --store "$S" --name "$n" > "$work/info"
      salt=$(sed -n 's/^salt=//p' "$work/info")
      want=$(sed -n 's/^check=//p' "$work/info")
      printf 'velmoragost_mobile check-value salt extension v1' > "$work/label"
      ext=$(openssl dgst -engine gost -md_gost12_256 -r "$work/label" 2>/dev/null | cut -c1-32)
      units=$(printf 'pw-1' | od -An -tx1 -v | tr -d ' \n' | sed 's/\(..\)/\1000000/g')
      key=$(openssl kdf -provider gostprov -provider default -keylen 32 -kdfopt digest:md_gost12_256 \
        -kdfopt hexpass:$units -kdfopt hexsalt:$salt$ext -kdfopt iter:2000 PBKDF2 2>&1 | tr -d ':' | tr 'A-F' 'a-f')
      got=$(openssl mac -provider gostprov -provider default -macopt hexkey:$key -macopt size:16 \
        -in "$work/zero16" kuznyechik-mac 2>&1 | tr 'A-F' 'a-f')
      if [ -n "$want" ] && [ "$got" = "$want" ]; then ok; else ko "check value of $n: $got, want $want"; fi
    fi
    # A flipped byte of the header is caught.
    flip_last "$S/$n/header.key"
    if [ $hv = 4 ]; then want=0x80090003; else want=0x80091007; fi
    expect_error $want "$tool" check --store "$S" --name "$n" --password-file "$work/pw"
  done
done
# A curve whose order lies well below 2^256 (tc26-256-A): masks that the curve cannot take are drawn
# again; three reloads in a row each rewrite the key files.
if [ "${E2E_EXTRA:-1}" != 0 ]; then
n=cA
check "$tool" create --store "$S" --name $n --header 2 --alg gost2012-256 --paramset 1.2.643.7.1.2.1.1.1 \
  --password-file "$work/pw"
for i in 1 2 3; do check "$tool" check --store "$S" --name $n --password-file "$work/pw"; done
check "$tool" pubkey --store "$S" --name $n --out "$work/$n.pem" --password-file "$work/pw"
check "$tool" sign --store "$S" --name $n --password-file "$work/pw" --in "$work/data" --out "$work/$n.sig"
out=$(openssl dgst -engine gost -md_gost12_256 -verify "$work/$n.pem" -signature "$work/$n.sig" "$work/data" 2>&1)
case "$out" in *"Verified OK"*) ok ;; *) ko "signature of $n: $out" ;; esac
fi

# An ECDSA P-256 container on a reader that reports support flag 0: the foreign key format, a CMS
# AuthenticatedData that the openssl CLI parses, signatures and the header signature verified with
# the CLI, and the same refusals as the GOST containers.
if [ "${E2E_EXTRA:-1}" != 0 ]; then
n=cE
F="--support-flags 0"
check "$tool" create --store "$S" --name $n --header 4 --alg ecdsa-p256 --password-file "$work/pw" $F
"$tool" info --store "$S" --name $n $F > "$work/info"
if grep -qx 'format=foreign' "$work/info"; then ok; else ko "format of $n: $(cat "$work/info")"; fi
for f in "$S/$n"/*.key; do check openssl asn1parse -inform DER -in "$f"; done
for f in primary primary2; do
  out=$(openssl cms -cmsout -print -inform DER -in "$S/$n/$f.key" 2>&1)
  case "$out" in *"d.authenticatedData"*"1.2.840.113549.1.15.3.1"*) ok ;; *) ko "cms parse of $n/$f.key: $out" ;; esac
done
check "$tool" pubkey --store "$S" --name $n --out "$work/$n.pem" $F
for round in 1 2; do
  check "$tool" sign --store "$S" --name $n --password-file "$work/pw" --in "$work/data" --out "$work/$n.sig" $F
  out=$(openssl dgst -sha256 -verify "$work/$n.pem" -signature "$work/$n.sig" "$work/data" 2>&1)
  case "$out" in *"Verified OK"*) ok ;; *) ko "signature of $n: $out" ;; esac
  check "$tool" check --store "$S" --name $n --password-file "$work/pw" $F
done
check "$tool" header-tbs --store "$S" --name $n --tbs "$work/$n.tbs" --sig "$work/$n.hsig" $F
out=$(openssl dgst -sha256 -verify "$work/$n.pem" -signature "$work/$n.hsig" "$work/$n.tbs" 2>&1)
case "$out" in *"Verified OK"*) ok ;; *) ko "header signature of $n: $out" ;; esac
snapshot $n > "$work/before"
expect_error 0x8010006B "$tool" check --store "$S" --name $n --password-file "$work/bad" $F
expect_error 0x80090022 "$tool" check --store "$S" --name $n $F
if snapshot $n | cmp -s - "$work/before"; then ok; else ko "$n changed after a wrong or missing password"; fi
flip_last "$S/$n/header.key"
expect_error 0x80090003 "$tool" check --store "$S" --name $n --password-file "$work/pw" $F
fi

# An Ed25519 container: the new key format; the data and the header are signed with PureEdDSA.
if [ "${E2E_EXTRA:-1}" != 0 ]; then
n=cD
check "$tool" create --store "$S" --name $n --header 4 --alg ed25519 --password-file "$work/pw"
check "$tool" pubkey --store "$S" --name $n --out "$work/$n.pem"
check "$tool" check --store "$S" --name $n --password-file "$work/pw"
check "$tool" sign --store "$S" --name $n --password-file "$work/pw" --in "$work/data" --out "$work/$n.sig"
check openssl pkeyutl -verify -pubin -inkey "$work/$n.pem" -rawin -in "$work/data" -sigfile "$work/$n.sig"
check "$tool" header-tbs --store "$S" --name $n --tbs "$work/$n.tbs" --sig "$work/$n.hsig"
check openssl pkeyutl -verify -pubin -inkey "$work/$n.pem" -rawin -in "$work/$n.tbs" -sigfile "$work/$n.hsig"
flip_last "$S/$n/header.key"
expect_error 0x80090003 "$tool" check --store "$S" --name $n --password-file "$work/pw"
fi

# RSA containers in the new format and, with support flag 0, in the foreign format: PKCS #1 v1.5
# signatures of the data and of the header, verified with the CLI.
if [ "${E2E_EXTRA:-1}" != 0 ]; then
for flags in "" 0; do
  n=cR$flags
  F=${flags:+--support-flags $flags}
  check "$tool" create --store "$S" --name $n --header 4 --alg rsa-2048 --password-file "$work/pw" $F
  check "$tool" pubkey --store "$S" --name $n --out "$work/$n.pem" $F
  check "$tool" check --store "$S" --name $n --password-file "$work/pw" $F
  check "$tool" sign --store "$S" --name $n --password-file "$work/pw" --in "$work/data" --out "$work/$n.sig" $F
  check openssl dgst -sha256 -verify "$work/$n.pem" -signature "$work/$n.sig" "$work/data"
  check "$tool" header-tbs --store "$S" --name $n --tbs "$work/$n.tbs" --sig "$work/$n.hsig" $F
  check openssl dgst -sha256 -verify "$work/$n.pem" -signature "$work/$n.hsig" "$work/$n.tbs"
done
check openssl cms -cmsout -print -inform DER -in "$S/cR0/primary.key"
fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
