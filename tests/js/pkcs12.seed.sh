# The enrolled containers with their stores (see containers.seed.sh), into which the bundle
# imports the test users' PFX files.
. "$(dirname "$0")/seed-common.sh"
build=$(cd "$(dirname "$STORE_SEED")/.." && pwd)
if [ ! -d "$AZU_PKI_DIR/home/keys" ]; then
  PKICTL=$build/tools/pkictl "$SOURCE_DIR/tests/pki/enrol.sh" "$AZU_PKI_DIR" >/dev/null
fi
cp -a "$AZU_PKI_DIR/home/." "$VELMORAGOST_HOME/"
