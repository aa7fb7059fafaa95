# The exported PFX files as openssl reads them: with the key and without it, under the export's
# password; nothing of the QR import is left in Documents or tmp.
set -euo pipefail
export OPENSSL_CONF=$AZU_PKI_DIR/gost.cnf
fail() { echo "FAIL - $*"; exit 1; }
keys() { openssl pkcs12 -in "$1" -passin pass:"export pass" -nocerts -nodes 2>/dev/null | grep -c 'PRIVATE KEY-----' || true; }
[ "$(keys "$TEST_WORK/user256-key.pfx")" -ge 1 ] || fail "the export with its key holds no key"
[ "$(keys "$TEST_WORK/user256-nokey.pfx")" -eq 0 ] || fail "the export without its key holds one"
exported=$(openssl pkcs12 -in "$TEST_WORK/user256-key.pfx" -passin pass:"export pass" -nokeys -clcerts 2>/dev/null |
  openssl x509 -pubkey -noout)
[ "$exported" = "$(openssl x509 -pubkey -noout -in "$AZU_PKI_DIR/user256.crt")" ] || fail "the exported certificate is not user256's"
for dir in Documents tmp; do
  if [ -d "$VELMORAGOST_HOME/$dir" ] && [ -n "$(ls -A "$VELMORAGOST_HOME/$dir")" ]; then
    fail "$dir holds $(ls -A "$VELMORAGOST_HOME/$dir")"
  fi
done
