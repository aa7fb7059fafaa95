# The enrolled containers with their stores (e2001, e256, e256b, ekenc, e512: no certificate
# inside, each user's certificate in "MY" bound to its container), and two containers that hold a
# self-signed certificate and are in no store (ss256, ssdel). Password 11111111 throughout.
. "$(dirname "$0")/seed-common.sh"
build=$(cd "$(dirname "$STORE_SEED")/.." && pwd)
if [ ! -d "$AZU_PKI_DIR/home/keys" ]; then
  PKICTL=$build/tools/pkictl "$SOURCE_DIR/tests/pki/enrol.sh" "$AZU_PKI_DIR" >/dev/null
fi
cp -a "$AZU_PKI_DIR/home/." "$VELMORAGOST_HOME/"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'two ok "11111111" "11111111"\npin ok "11111111"\npin ok "11111111"\n' >"$work/answers"
for name in ss256 ssdel; do
  if ! RZUI_BACKEND=script RZUI_SCRIPT="$work/answers" "$build/tools/pkictl" selfsign --container "$name" \
    --alg gost2012-256 --subject "C=RU, O=Azu Test, CN=$name" --serial 5A01 --days 30 --install \
    --out "$work/$name.der" >"$work/log" 2>&1; then
    cat "$work/log" >&2
    exit 1
  fi
done
