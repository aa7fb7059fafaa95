# The stores of certificates.test.js: the CA in "ROOT", user256 in "MY" (no container holds its
# key here), user512, leafinter (its issuer is in no store) and topbit (serial 008BADF00D0102) in
# "ADDRESSBOOK".
. "$(dirname "$0")/seed-common.sh"
add() { "$STORE_SEED" "$@"; }
add ROOT "$AZU_PKI_DIR/ca.crt"
add MY "$AZU_PKI_DIR/user256.crt"
add ADDRESSBOOK "$AZU_PKI_DIR/user512.crt"
add ADDRESSBOOK "$AZU_PKI_DIR/leafinter.crt"
add ADDRESSBOOK "$AZU_PKI_DIR/topbit.crt"
