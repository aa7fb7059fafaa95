#!/usr/bin/env bash
# Enrols the test users into real key containers: tests/pki/enrol.sh PKIDIR (made by mkpki.sh).
#   PKIDIR/home/       a template app home: HDIMAGE containers e2001 (type 75), e256, e256b,
#                      ekenc (80) and e512 (81), password 11111111, each certificate in "MY" bound
#                      to its container, ca.crt in "ROOT", the intermediate inter.crt in "CA"
#   PKIDIR/enrolled/   the containers' certificates (PEM), issued by `openssl ca` with the user
#                      profile of mkpki.sh (ekenc: keyEncipherment only), so they are in
#                      demoCA/index.txt
# Requests come from `pkictl req` ($PKICTL, else build/tools/pkictl beside PKIDIR) with the
# password given through the script dialog backend. Tests copy the home into their own
# VELMORAGOST_HOME; nothing inside holds an absolute path.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -f "$1/ca.crt" ]; then
  echo "usage: $0 PKIDIR (made by mkpki.sh)" >&2
  exit 2
fi
pki=$(cd "$1" && pwd)
pkictl=${PKICTL:-$(dirname "$pki")/tools/pkictl}
[ -x "$pkictl" ] || { echo "enrol: no pkictl at $pkictl" >&2; exit 1; }

work=$(mktemp -d "$pki/.enrol.XXXXXX")
trap 'rm -rf "$work"' EXIT
export VELMORAGOST_HOME="$work/home" RZUI_BACKEND=script OPENSSL_CONF="$pki/gost.cnf"
mkdir -p "$VELMORAGOST_HOME" "$work/enrolled"
# A new container's password window, then the PIN window of the key's first use.
script="$work/answers"
printf 'two ok "11111111" "11111111"\npin ok "11111111"\npin ok "11111111"\n' >"$script"

log="$work/log"
run() {
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "enrol: failed: $*" >&2
    exit 1
  fi
}

# name type algorithm profile
while read -r name type alg profile; do
  RZUI_SCRIPT="$script" run "$pkictl" req --container "$name" --alg "$alg" --subject "C=RU, O=Azu Test, CN=$name" \
    --out "$work/$name.req"
  (cd "$pki" && run openssl ca -batch -notext -config pki.cnf -extensions "$profile" -in "$work/$name.req" \
    -out "$work/enrolled/$name.crt")
  RZUI_SCRIPT="$script" run "$pkictl" store-add MY "$work/enrolled/$name.crt" --container "$name" --type "$type"
done <<'LIST'
e2001 75 gost2001 usr_cert
e256 80 gost2012-256 usr_cert
e256b 80 gost2012-256 usr_cert
e512 81 gost2012-512 usr_cert
ekenc 80 gost2012-256 kenc_cert
LIST
run "$pkictl" store-add ROOT "$pki/ca.crt"
run "$pkictl" store-add CA "$pki/inter.crt"

if grep -rl --binary-files=text "$work" "$VELMORAGOST_HOME" >/dev/null 2>&1; then
  echo "enrol: the app home holds an absolute path" >&2
  exit 1
fi
rm -rf "$pki/home" "$pki/enrolled"
mv "$VELMORAGOST_HOME" "$pki/home"
mv "$work/enrolled" "$pki/enrolled"
