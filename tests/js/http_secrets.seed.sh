# The enrolled home (e2001, e256, e512 and the others in "MY", bound to their containers, ca.crt
# in "ROOT", inter.crt in "CA").
. "$(dirname "$0")/seed-common.sh"
build=$(cd "$(dirname "$STORE_SEED")/.." && pwd)
if [ ! -d "$AZU_PKI_DIR/home/keys" ]; then
  PKICTL=$build/tools/pkictl "$SOURCE_DIR/tests/pki/enrol.sh" "$AZU_PKI_DIR" >/dev/null
fi
cp -a "$AZU_PKI_DIR/home/." "$VELMORAGOST_HOME/"
# The files folder of the HTTP peers (run-peers --with http) reaches the bundle as TEST_ENV.HTTP_FILES.
if [ -n "${HTTP_FILES:-}" ]; then echo "HTTP_FILES=$HTTP_FILES" >>"$TEST_SEED_ENV"; fi
