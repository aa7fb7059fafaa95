# The enrolled containers with their stores (as containers.seed.sh), the revoked user imported from
# revoked.pfx into a new container (password 11111111), and fixtures/flipped.sig: user256's
# attached signature co-signed by signonly256 (openssl), the second signature value flipped.
. "$(dirname "$0")/seed-common.sh"
build=$(cd "$(dirname "$STORE_SEED")/.." && pwd)
pkictl=$build/tools/pkictl
if [ ! -d "$AZU_PKI_DIR/home/keys" ]; then
  PKICTL=$pkictl "$SOURCE_DIR/tests/pki/enrol.sh" "$AZU_PKI_DIR" >/dev/null
fi
cp -a "$AZU_PKI_DIR/home/." "$VELMORAGOST_HOME/"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run() {
  if ! "$@" >"$work/log" 2>&1; then
    cat "$work/log" >&2
    exit 1
  fi
}
printf 'two ok "11111111" "11111111"\n' >"$work/answers"
printf 'test\n' >"$work/pfx-password"
RZUI_BACKEND=script RZUI_SCRIPT="$work/answers" run "$pkictl" pfx-import "$AZU_PKI_DIR/revoked.pfx" --password-file "$work/pfx-password"
export OPENSSL_CONF="$AZU_PKI_DIR/gost.cnf"
K=$AZU_PKI_DIR
mkdir -p "$VELMORAGOST_HOME/fixtures"
run openssl cms -sign -binary -nodetach -md md_gost12_256 -signer "$K/user256.crt" -inkey "$K/user256.key" \
  -in "$K/sample900.bin" -outform DER -out "$work/one.sig"
run openssl cms -resign -binary -inform DER -in "$work/one.sig" -md md_gost12_256 -signer "$K/signonly256.crt" \
  -inkey "$K/signonly256.key" -outform DER -out "$work/two.sig"
run "$pkictl" signers --sig "$work/two.sig" --format DER --dump "$work/dump"
cp "$work/two.sig" "$VELMORAGOST_HOME/fixtures/flipped.sig"
run "$SOURCE_DIR/tests/util/flip-byte" "$VELMORAGOST_HOME/fixtures/flipped.sig" -1 --within "$work/dump/1/signature.bin"
