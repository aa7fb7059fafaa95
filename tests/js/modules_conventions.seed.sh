# A certificate in "MY" and a damaged "REQUEST" store: every listing fails at its last store.
. "$(dirname "$0")/seed-common.sh"
"$STORE_SEED" MY "$AZU_PKI_DIR/user256.crt"
printf 'not a store' >"$VELMORAGOST_HOME/stores/REQUEST"
