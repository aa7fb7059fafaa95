# The CA in "ROOT", so that its CRL verifies; the bundle adds the CRLs itself.
. "$(dirname "$0")/seed-common.sh"
"$STORE_SEED" ROOT "$AZU_PKI_DIR/ca.crt"
