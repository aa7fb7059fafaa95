#!/bin/sh
# The file-card modules end to end: for each card model, in a rig of its own on a copy of a
# configured home, a container is made on the card with pkictl req (openssl verifies the request),
# certified by the test CA, bound, used by pkictl sign (openssl cms verifies the signature), listed
# once, and no key file lands in the home.
#   carriers/cards/tests/file-cards-e2e.sh [NAME...]     (from the source tree, after the build)
set -u
cd "$(dirname "$0")/../../.."
B=${AZU_BINARY_DIR:-$PWD/build}
export OPENSSL_CONF=$B/pki/gost.cnf RZUI_BACKEND=script
P=$B/tools/pkictl K=$B/tools/kcartool
W=tests/peers/run-pcsc
R='Virtual PCD 00 00'
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
HOME0=$T/home0
mkdir -p "$HOME0"
tests/doubles/cards/configure.sh "$HOME0" >/dev/null 2>&1 || { echo "configure.sh failed"; exit 1; }
head -c 100000 /dev/urandom > "$T/data"
printf 'keyUsage=digitalSignature\n' > "$T/ku"
# Cards whose PIN is a user's keep the container password beside it: a new container asks for the
# password, then the card PIN. A card with only one PIN protects its containers with that PIN.
printf 'two ok "pw-1" "pw-1"\npin ok "12345678"\n' > "$T/mk"
printf 'pin ok "pw-1"\npin ok "12345678"\n' > "$T/use"
printf 'pin ok "12345678"\n' > "$T/mk-only"
printf 'pin ok "12345678"\n' > "$T/use-only"
cat > "$T/one.sh" <<'EOS'
N='\\.\Virtual PCD 00 00\c1'
RZUI_SCRIPT=$MK RZUI_TRANSCRIPT=$T/tr $P req --container "$N" --alg gost2012-256 --subject CN=c1 --out $T/c1.req || exit 1
openssl req -verify -noout -in $T/c1.req 2>&1 | grep -q 'verify OK' || exit 2
openssl x509 -req -in $T/c1.req -CA $B/pki/ca.crt -CAkey $B/pki/ca.key -CAcreateserial -CAserial $T/srl -days 30 \
  -extfile $T/ku -out $T/c1.crt 2>/dev/null || exit 3
$P store-add MY $T/c1.crt --container "$N" --type 80 >/dev/null || exit 4
RZUI_SCRIPT=$USE $P sign --cert $T/c1.crt --in $T/data --out $T/c1.sig || exit 5
openssl cms -verify -binary -purpose any -CAfile $B/pki/ca.crt -inform DER -in $T/c1.sig -out /dev/null 2>&1 |
  grep -q 'Verification successful' || exit 6
[ "$($K list '\\.\Virtual PCD 00 00' | cut -f1 | grep -c '^c1$')" = 1 ] || exit 7
[ "$(find $VELMORAGOST_HOME/keys -name primary.key 2>/dev/null | wc -l)" = 0 ] || exit 8
EOS
names=${*:-"inpaspot inpaspot1 inpaspot2 morphokst mskey mpcosemv gemalto novacard ric oscar oscar2 trust trustd trusts rosan"}
passed=0 failed=0
for name in $names; do
  case $name in
    inpaspot*|morphokst) MK=$T/mk-only USE=$T/use-only ;;
    *) MK=$T/mk USE=$T/use ;;
  esac
  rm -rf "$T/home"; cp -r "$HOME0" "$T/home"
  if VELMORAGOST_HOME=$T/home MK=$MK USE=$USE T=$T B=$B P=$P K=$K \
       $W --card "$R=card:$name" -- sh "$T/one.sh" >"$T/log" 2>&1; then
    echo "$name ok"; passed=$((passed + 1))
  else
    echo "$name FAILED (step $?)"; sed 's/^/  /' "$T/log" | grep -v 'Registration error for PCSC' | tail -5
    failed=$((failed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
