# The enrolled containers with their stores (see containers.seed.sh), into which the bundle
# imports the test users' PFX files.
. "$(dirname "$0")/seed-common.sh"
build=$(cd "$(dirname "$STORE_SEED")/.." && pwd)
if [ ! -d "$AZU_PKI_DIR/home/keys" ]; then
  PKICTL=$build/tools/pkictl "$SOURCE_DIR/tests/pki/enrol.sh" "$AZU_PKI_DIR" >/dev/null
fi
cp -a "$AZU_PKI_DIR/home/." "$VELMORAGOST_HOME/"
# user512.pfx as Base32 text, for the QR chunks.
printf 'USER512_PFX_BASE32=%s\n' "$(base32 -w0 "$AZU_PKI_DIR/user512.pfx")" >>"$TEST_SEED_ENV"
