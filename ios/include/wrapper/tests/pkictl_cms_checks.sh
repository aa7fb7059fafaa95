#!/usr/bin/env bash
# pkictl's signed-message commands with the enrolled containers, against `openssl cms`:
#   pkictl_cms_checks.sh PKICTL PKIDIR SRCDIR
# Every check prints one "FAIL - " line when it fails; the script exits 1 when any did.
set -uo pipefail
P=$1
K=$2
SRC=$3
E=$K/enrolled
FLIP=$SRC/tests/util/flip-byte
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export OPENSSL_CONF=$K/gost.cnf RZUI_BACKEND=script VELMORAGOST_HOME=$T/home
mkdir -p "$VELMORAGOST_HOME"
cp -a "$K/home/." "$VELMORAGOST_HOME/"
printf 'pin ok "11111111"\n%.0s' $(seq 1 200) >"$T/pin"
export RZUI_SCRIPT=$T/pin
head -c 200000 /dev/urandom >"$T/data"
V=(openssl cms -verify -binary -purpose any -CAfile "$K/ca.crt" -out /dev/null)
bad=0
fail() {
  echo "FAIL - $*"
  bad=1
}

# Ours to openssl.
for k in e2001 e256 e512; do for d in "" --detached; do for f in DER BASE64; do
  $P sign --cert "$E/$k.crt" --in "$T/data" --out "$T/s" $d --format $f || fail "sign $k $d $f"
  i=DER; [ $f = BASE64 ] && i=PEM
  c=(); [ -n "$d" ] && c=(-content "$T/data")
  "${V[@]}" -inform $i -in "$T/s" "${c[@]}" 2>/dev/null || fail "openssl verifies $k $d $f"
done; done; done

# Openssl to ours, and a flipped byte.
for pair in user2001:md_gost94 user256:md_gost12_256 user512:md_gost12_512; do
  u=${pair%%:*}; md=${pair##*:}
  sign=(openssl cms -sign -binary -md "$md" -signer "$K/$u.crt" -inkey "$K/$u.key" -in "$T/data")
  "${sign[@]}" -nodetach -outform DER -out "$T/o.der"
  [ "$($P verify --sig "$T/o.der")" = valid ] || fail "verify $u DER"
  "${sign[@]}" -nodetach -outform PEM -out "$T/o.pem"
  [ "$($P verify --sig "$T/o.pem" --format BASE64)" = valid ] || fail "verify $u PEM"
  "${sign[@]}" -outform DER -out "$T/od.der"
  [ "$($P verify --sig "$T/od.der" --in "$T/data")" = valid ] || fail "verify $u detached"
  "$FLIP" "$T/o.der" -10
  out=$($P verify --sig "$T/o.der"); rc=$?
  [ "$out" = invalid ] && [ $rc = 2 ] || fail "flipped $u: $out ($rc)"
done

# Co-signing both ways.
openssl cms -sign -binary -nodetach -md md_gost12_256 -signer "$K/user256.crt" -inkey "$K/user256.key" \
  -in "$T/data" -outform DER -out "$T/a.sig"
cp "$T/a.sig" "$T/a0.sig"
$P cosign --cert "$E/e512.crt" --sig "$T/a.sig" --format DER || fail "cosign attached"
"${V[@]}" -inform DER -in "$T/a.sig" 2>/dev/null || fail "openssl verifies the co-signed message"
[ "$($P signers --sig "$T/a.sig" | wc -l)" = 2 ] || fail "two signers"
$P signers --sig "$T/a0.sig" --dump "$T/d0" >/dev/null && $P signers --sig "$T/a.sig" --dump "$T/d1" >/dev/null
cmp -s "$T/d0/0/signer-info.der" "$T/d1/0/signer-info.der" || fail "the first signer changed"
$P sign --cert "$E/e256.crt" --in "$T/data" --out "$T/m.sig" &&
  openssl cms -resign -binary -inform DER -in "$T/m.sig" -md md_gost12_256 -signer "$K/user256.crt" \
    -inkey "$K/user256.key" -outform DER -out "$T/m2.sig" || fail "openssl -resign"
[ "$($P verify --sig "$T/m2.sig")" = valid ] || fail "verify the resigned message"
[ "$($P signers --sig "$T/m2.sig" | wc -l)" = 2 ] || fail "two signers after -resign"
$P sign --cert "$E/e256.crt" --detached --in "$T/data" --out "$T/d.sig" || fail "sign detached"
$P cosign --cert "$E/e256b.crt" --sig "$T/d.sig" --in "$T/data" || fail "cosign detached"
"${V[@]}" -inform DER -in "$T/d.sig" -content "$T/data" 2>/dev/null || fail "openssl verifies the detached co-sign"
err=$($P cosign --cert "$E/e512.crt" --sig "$T/d.sig" --in "$T/data" 2>&1); rc=$?
[ $rc = 1 ] && [[ $err == *"Error cosign"*"Error: Different alg hash in detached sign"* ]] ||
  fail "detached co-sign with another digest: $rc $err"

# Piece boundaries and the .sig rule.
for n in 65536 65537 131072; do
  head -c $n /dev/urandom >"$T/b$n"
  $P sign --cert "$E/e256.crt" --in "$T/b$n" --out "$T/b$n.sig" &&
    "${V[@]/\/dev\/null/$T/b$n.out}" -inform DER -in "$T/b$n.sig" 2>/dev/null && cmp -s "$T/b$n" "$T/b$n.out" ||
    fail "boundary $n"
done
cp "$T/data" "$T/x.sig"
err=$($P sign --cert "$E/e256.crt" --in "$T/x.sig" --out "$T/y" 2>&1); rc=$?
[ $rc = 1 ] && [[ $err == *"SignedData is empty"* ]] && [[ $err != *"Error sign"* ]] || fail ".sig rule: $rc $err"

# Key usage.
err=$($P sign --cert "$E/ekenc.crt" --in "$T/data" --out "$T/k" 2>&1); rc=$?
[ $rc = 1 ] && [[ $err == *"Signing certificate key usage not contains digitalSignature. Signing is not allowed."* ]] &&
  [[ $err != *"Error sign"* ]] || fail "ekenc: $rc $err"
openssl cms -sign -binary -nodetach -md md_gost12_256 -signer "$K/kenc256.crt" -inkey "$K/kenc256.key" \
  -in "$T/data" -outform DER -out "$T/ke.der"
[ "$($P verify --sig "$T/ke.der")" = invalid ] || fail "kenc256 verifies"

# PIN windows: one per signing, none with the PIN set silently.
for d in "" --detached; do
  rm -f "$T/pin.jsonl"
  RZUI_TRANSCRIPT=$T/pin.jsonl $P sign --cert "$E/e512.crt" --in "$T/data" --out "$T/w" $d >/dev/null 2>&1 ||
    fail "sign with a transcript $d"
  [ "$(grep -c '"kind":"pin"' "$T/pin.jsonl" 2>/dev/null)" = 1 ] || fail "PIN windows of one signing $d: $(cat "$T/pin.jsonl" 2>/dev/null)"
done
err=$(RZUI_SCRIPT=/dev/null $P sign --cert "$E/e256.crt" --in "$T/data" --out "$T/z" 2>&1); rc=$?
[ $rc = 1 ] && [[ $err == *"Error sign"* ]] && [[ $err == *0x8010006e* ]] || fail "cancelled PIN: $rc $err"
printf 11111111 >"$T/pf"
RZUI_SCRIPT=/dev/null RZUI_TRANSCRIPT=$T/silent.jsonl $P sign --silent-pin "$T/pf" --cert "$E/e256.crt" \
  --in "$T/data" --out "$T/z" || fail "silent PIN"
[ -s "$T/silent.jsonl" ] && fail "a window with the PIN set silently: $(cat "$T/silent.jsonl")"
"${V[@]}" -inform DER -in "$T/z" 2>/dev/null || fail "openssl verifies the silent-PIN signature"
exit $bad
