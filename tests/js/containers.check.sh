# After containers.test.js: the "MY" copies installed from their containers are bound to the
# container keys under the provider names and types of the key algorithms, and the bindings reach
# the keys (pkictl store-key acquires each certificate's private key).
. "$(dirname "$0")/seed-common.sh"
build=$(cd "$(dirname "$STORE_SEED")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'pin ok "11111111"\npin ok "11111111"\n' >"$work/answers"
status=0
while IFS='|' read -r name want; do
  got=$(RZUI_BACKEND=script RZUI_SCRIPT="$work/answers" "$build/tools/pkictl" store-key MY "$AZU_PKI_DIR/enrolled/$name.crt" 2>&1 | tr '\t' '|')
  if [ "$got" != "$want" ]; then
    echo "FAIL - the binding of $name: got \"$got\", expected \"$want\""
    status=1
  fi
done <<'LIST'
e256|\\.\HDIMAGE\e256|80|1|0xaa46|RurudaRuz GOST R 34.10-2012 KC1 CSP
e512|\\.\HDIMAGE\e512|81|1|0xaa42|RurudaRuz GOST R 34.10-2012 KC1 Strong CSP
LIST
exit $status
