# The enrolled containers with their stores (as containers.seed.sh), and two recipients without a
# key here in "ADDRESSBOOK": rsa (an RSA key) and enc256.
. "$(dirname "$0")/seed-common.sh"
build=$(cd "$(dirname "$STORE_SEED")/.." && pwd)
if [ ! -d "$AZU_PKI_DIR/home/keys" ]; then
  PKICTL=$build/tools/pkictl "$SOURCE_DIR/tests/pki/enrol.sh" "$AZU_PKI_DIR" >/dev/null
fi
cp -a "$AZU_PKI_DIR/home/." "$VELMORAGOST_HOME/"
"$STORE_SEED" ADDRESSBOOK "$AZU_PKI_DIR/rsa.crt"
"$STORE_SEED" ADDRESSBOOK "$AZU_PKI_DIR/enc256.crt"
