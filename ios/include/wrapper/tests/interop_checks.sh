#!/usr/bin/env bash
# Encryption and PKCS #12 through pkictl processes against the openssl CLI, in a fresh app home
# with scripted dialogs.
#   interop_checks.sh PKICTL PKIDIR pfx   import (placement, failures, Cancel), export read by the CLI
#   interop_checks.sh PKICTL PKIDIR cms   the CLI's messages decrypted, ours decrypted by the CLI
# Prints each disagreement ("FAIL - ...") and exits 1 when there is one; exits 77 (skipped) while
# the provider core's key calls are not linked.
set -uo pipefail

[ $# -eq 3 ] || { echo "usage: $0 PKICTL PKIDIR pfx|cms" >&2; exit 2; }
K=$1
P=$2
ossl() { OPENSSL_CONF="$P/gost.cnf" openssl "$@"; }
T=$(mktemp -d "${TMPDIR:-/tmp}/interop.XXXXXX")
trap 'rm -rf -- "$T"' EXIT
export VELMORAGOST_HOME=$T/home RZUI_BACKEND=script
mkdir -p "$VELMORAGOST_HOME"
printf 'two ok "12345678" "12345678"\n' >"$T/new.txt"
printf 'pin ok "12345678"\n' >"$T/pin.txt"
bad=0
fail() { echo "FAIL - $*"; bad=1; }
has() { # what text output
  case "$3" in *"$2"*) ;; *) fail "$1: no [$2] in [$3]" ;; esac
}
# A file holding the password (pkictl takes no password on its command line).
pwf() { local f; f=$(mktemp "$T/pw.XXXXXX"); printf '%s\n' "$1" >"$f"; echo "$f"; }
thumb() { ossl x509 -in "$1" -noout -fingerprint -sha1 | cut -d= -f2 | tr -d : | tr A-F a-f; }

out=$(RZUI_SCRIPT=$T/new.txt RZUI_TRANSCRIPT=$T/first.jsonl "$K" pfx-import "$P/enc256.pfx" --password-file "$(pwf test)" 2>&1)
rc=$?
# E_NOTIMPL and NTE_NOT_SUPPORTED from first forms, NTE_BAD_FLAGS from a verify-only acquire.
case "$out" in *lasterror=0x80004001* | *lasterror=0x80090009* | *lasterror=0x80090029*)
  echo "the provider core's key calls are not linked"
  exit 77
  ;;
esac
[ $rc -eq 0 ] || fail "pfx-import enc256.pfx exited $rc: $out"
# Password and PIN windows come with the carrier core's authentication: without a window at the
# first import, the checks of Cancel and of a wrong PIN are left out.
asks=0
[ -s "$T/first.jsonl" ] && asks=1
[ $asks -eq 1 ] || echo "note: no password window at import; Cancel and wrong-PIN checks left out"

case "$3" in
pfx)
  same_count() { # what expected actual
    [ "$2" = "$3" ] || fail "$1: expected $2, got $3"
  }
  line="^MY	CERTIFICATE	$(thumb "$P/enc256.crt")	1	"
  same_count "MY entry after import" 1 "$("$K" store-list | grep -cP "$line")"
  key=$(RZUI_SCRIPT=$T/pin.txt "$K" store-key MY "$P/enc256.crt" 2>&1)
  has "store-key container" 'HDIMAGE\pfx-' "$key"
  has "store-key ALG_ID" "0xaa46" "$key"

  out=$(RZUI_SCRIPT=$T/new.txt "$K" pfx-import "$P/enc256.pfx" --password-file "$(pwf wrong)" 2>&1)
  [ $? -eq 1 ] || fail "wrong password did not exit 1"
  has "wrong password" "Error import pfx" "$out"
  has "wrong password" "PFXImportCertStore failed. Code: 86" "$out"
  has "wrong password" "lasterror=0x00000056" "$out"
  if [ $asks -eq 1 ]; then
    out=$(RZUI_SCRIPT=/dev/null "$K" pfx-import "$P/enc256.pfx" --password-file "$(pwf test)" 2>&1)
    [ $? -eq 1 ] || fail "Cancel did not exit 1"
    has "Cancel" "lasterror=0x8010006e" "$out"
  fi
  same_count "containers after Cancel" 1 "$("$K" containers --type 80 | grep -c pfx-)"
  # A second import of the same file keeps one entry in "MY".
  RZUI_SCRIPT=$T/new.txt "$K" pfx-import "$P/enc256.pfx" --password-file "$(pwf test)" >/dev/null 2>&1 || fail "re-import"
  same_count "MY entry after re-import" 1 "$("$K" store-list | grep -cP "$line")"

  roots=$("$K" store-list | grep -c '^ROOT' || true)
  RZUI_SCRIPT=$T/new.txt "$K" pfx-import "$P/chain.pfx" --password-file "$(pwf test)" >/dev/null 2>&1 || fail "chain.pfx"
  "$K" pfx-import "$P/other.pfx" --password-file "$(pwf test)" >/dev/null 2>&1 || fail "other.pfx"
  list=$("$K" store-list)
  same_count "encsub256 in MY" 1 "$(grep -cP "^MY	CERTIFICATE	$(thumb "$P/encsub256.crt")	1	" <<<"$list")"
  same_count "subca in CA" 1 "$(grep -cP "^CA	CERTIFICATE	$(thumb "$P/subca.crt")	" <<<"$list")"
  same_count "the root nowhere" 0 "$(grep -c "$(thumb "$P/ca.crt")" <<<"$list")"
  same_count "agree256 in AddressBook" 1 "$(grep -ciP "^AddressBook	CERTIFICATE	$(thumb "$P/agree256.crt")	" <<<"$list")"
  same_count "ROOT untouched" "$roots" "$(grep -c '^ROOT' <<<"$list" || true)"

  # Export with the key, read by the CLI; empty and Cyrillic passwords.
  for pw in 'пароль 1' ''; do
    rm -f "$T/o.pfx"
    rm -f "$T/export.jsonl"
    RZUI_SCRIPT=$T/pin.txt RZUI_TRANSCRIPT=$T/export.jsonl "$K" pfx-export "$P/enc256.crt" --key --password-file "$(pwf "$pw")" \
      --out "$T/o.pfx" >/dev/null 2>&1 || fail "pfx-export [$pw]"
    windows=$(cat "$T/export.jsonl" 2>/dev/null | wc -l)
    [ "$windows" -le 1 ] || fail "pfx-export [$pw] showed $windows windows"
    info=$(ossl pkcs12 -in "$T/o.pfx" -info -noout -passin "pass:$pw" 2>&1)
    has "export MAC" "MAC: GOST R 34.11-2012 with 512 bit hash, Iteration 2048" "$info"
    has "export key bag" "Shrouded Keybag: PBES2, PBKDF2, gost89, Iteration 2048, PRF id-tc26-hmac-gost-3411-2012-512" "$info"
    has "export wrong password" "Mac verify error" "$(ossl pkcs12 -in "$T/o.pfx" -info -noout -passin pass:x 2>&1)"
    [ -z "$(diff <(ossl pkcs12 -in "$T/o.pfx" -nocerts -nodes -passin "pass:$pw" | ossl pkey -pubout) \
      <(ossl x509 -in "$P/enc256.crt" -pubkey -noout))" ] || fail "exported key is not the certificate's [$pw]"
  done
  # Keys made without and with --exportable: the probe, and the export refused with
  # NTE_BAD_KEY_STATE (no file written).
  for c in ne:"" ex:--exportable; do
    name=${c%%:*}
    RZUI_SCRIPT=$T/new.txt "$K" selfsign --container "\\\\.\\HDIMAGE\\$name" --alg gost2012-256 ${c#*:} \
      --subject "2.5.4.3=$name" --ext keyUsage=digitalSignature,keyEncipherment --serial 01 --days 10 --install \
      --out "$T/$name.cer" >/dev/null 2>&1 || fail "selfsign $name"
    RZUI_SCRIPT=$T/pin.txt "$K" store-add MY "$T/$name.cer" --container "\\\\.\\HDIMAGE\\$name" --type 80 >/dev/null 2>&1 ||
      fail "store-add $name"
  done
  same_count "probe of a non-exportable key" false "$("$K" exportable "$T/ne.cer" 2>/dev/null)"
  same_count "probe of an exportable key" true "$(RZUI_SCRIPT=$T/pin.txt "$K" exportable "$T/ex.cer" 2>/dev/null)"
  out=$("$K" pfx-export "$T/ne.cer" --key --password-file "$(pwf x)" --out "$T/ne.pfx" 2>&1)
  [ $? -eq 1 ] || fail "export of a non-exportable key did not exit 1"
  has "non-exportable export" "PFXExportCertStoreEx. Code: -2146893813" "$out"
  [ ! -e "$T/ne.pfx" ] || fail "a refused export wrote its file"
  # Without the key: the certificate alone.
  "$K" pfx-export "$P/enc256.crt" --password-file "$(pwf x)" --out "$T/c.pfx" || fail "pfx-export without key"
  same_count "certificate-only export" 1 "$(ossl pkcs12 -in "$T/c.pfx" -nokeys -passin pass:x 2>/dev/null | grep -c 'BEGIN CERTIFICATE')"
  # Export, import into a new home, decrypt there.
  RZUI_SCRIPT=$T/pin.txt "$K" pfx-export "$P/enc256.crt" --key --password-file "$(pwf t)" --out "$T/move.pfx" >/dev/null 2>&1 ||
    fail "pfx-export for the move"
  head -c 5000 /dev/urandom >"$T/m"
  ossl cms -encrypt -binary -gost89 -outform DER -in "$T/m" -out "$T/m.der" "$P/enc256.crt"
  (
    export VELMORAGOST_HOME=$T/home2
    mkdir -p "$VELMORAGOST_HOME"
    RZUI_SCRIPT=$T/new.txt "$K" pfx-import "$T/move.pfx" --password-file "$(pwf t)" >/dev/null 2>&1 || echo "FAIL - import of the export"
    RZUI_SCRIPT=$T/pin.txt "$K" decrypt --in "$T/m.der" --out "$T/m.out" >/dev/null 2>&1 &&
      cmp -s "$T/m" "$T/m.out" || echo "FAIL - decrypt after the move"
  )
  ;;
cms)
  for c in gost89 magma-ctr-acpkm kuznyechik-ctr-acpkm magma-ctr-acpkm-omac kuznyechik-ctr-acpkm-omac; do
    for n in 1 1025 4097 300000 700000; do
      head -c $n /dev/urandom >"$T/p"
      ossl cms -encrypt -binary -$c -outform DER -in "$T/p" -out "$T/p.der" "$P/enc256.crt" &&
        RZUI_SCRIPT=$T/pin.txt "$K" decrypt --in "$T/p.der" --out "$T/p.out" >/dev/null 2>&1 &&
        cmp -s "$T/p" "$T/p.out" || fail "CLI message $c $n"
    done
  done
  # The CLI's PEM read as BASE64.
  ossl cms -encrypt -binary -kuznyechik-ctr-acpkm -outform PEM -in "$T/p" -out "$T/p.pem" "$P/enc256.crt"
  RZUI_SCRIPT=$T/pin.txt "$K" decrypt --format BASE64 --in "$T/p.pem" --out "$T/p.out" >/dev/null 2>&1 &&
    cmp -s "$T/p" "$T/p.out" || fail "CLI PEM as BASE64"

  # Ours through the CLI: two recipients, ours (enc512) second.
  head -c 3000000 /dev/urandom >"$T/b"
  "$K" encrypt --alg 0 --format BASE64 --in "$T/b" --out "$T/b.b64" "$P/enc256.crt" "$P/enc512.crt" || fail "encrypt"
  tr -d '\r' <"$T/b.b64" | sed '1d;$d' | base64 -d >"$T/b.der"
  ossl cms -decrypt -binary -inform DER -in "$T/b.der" -inkey "$P/enc512.key" -recip "$P/enc512.crt" -out "$T/b.out" &&
    cmp -s "$T/b" "$T/b.out" || fail "CLI decryption of ours (gost89)"
  for pair in 2:4096 1:1024; do
    head -c "${pair#*:}" /dev/urandom >"$T/s"
    "$K" encrypt --alg "${pair%%:*}" --in "$T/s" --out "$T/s.der" "$P/enc256.crt" "$P/enc512.crt" &&
      ossl cms -decrypt -binary -inform DER -in "$T/s.der" -inkey "$P/enc512.key" -recip "$P/enc512.crt" -out "$T/s.out" &&
      cmp -s "$T/s" "$T/s.out" || fail "CLI decryption of ours (alg ${pair%%:*})"
    RZUI_SCRIPT=$T/pin.txt "$K" decrypt --in "$T/s.der" --out "$T/s.out2" >/dev/null 2>&1 && cmp -s "$T/s" "$T/s.out2" ||
      fail "our decryption of ours (alg ${pair%%:*})"
  done
  printed=$(ossl cms -cmsout -print -inform DER -in "$T/s.der")
  has "cms print" "1.2.643.7.1.1.5.1.1" "$printed"

  # More recipients with their keys: a 2001 key, keyAgreement only, neither usage bit.
  for c in enc2001 agree256 signonly256; do
    ossl pkcs12 -export -inkey "$P/$c.key" -in "$P/$c.crt" -keypbe gost89 -certpbe gost89 -macalg md_gost12_512 \
      -passout pass:test -out "$T/$c.pfx"
    RZUI_SCRIPT=$T/new.txt "$K" pfx-import "$T/$c.pfx" --password-file "$(pwf test)" >/dev/null 2>&1 || fail "import $c"
  done
  out=$("$K" encrypt --in "$T/s" --out "$T/x.der" "$P/enc2001.crt" 2>&1)
  has "2001 refused for encryption" "public key is not GOST algorithm." "$out"
  ossl cms -encrypt -binary -gost89 -outform DER -in "$T/s" -out "$T/x.der" "$P/enc2001.crt"
  RZUI_SCRIPT=$T/pin.txt "$K" decrypt --in "$T/x.der" --out "$T/x.out" >/dev/null 2>&1 && cmp -s "$T/s" "$T/x.out" ||
    fail "a 2001 recipient decrypts"
  "$K" encrypt --alg 2 --key-agreement --in "$T/s" --out "$T/a.der" "$P/agree256.crt" || fail "keyAgreement encrypt"
  RZUI_SCRIPT=$T/pin.txt "$K" decrypt --in "$T/a.der" --out "$T/a.out" >/dev/null 2>&1 && cmp -s "$T/s" "$T/a.out" ||
    fail "a keyAgreement-only recipient decrypts"
  # The first recipient in "MY" has neither bit: the second one decrypts.
  ossl cms -encrypt -binary -gost89 -outform DER -in "$T/s" -out "$T/n.der" "$P/signonly256.crt" "$P/enc256.crt"
  RZUI_SCRIPT=$T/pin.txt "$K" decrypt --in "$T/n.der" --out "$T/n.out" >/dev/null 2>&1 && cmp -s "$T/s" "$T/n.out" ||
    fail "the second recipient after one without key usage"
  ossl cms -encrypt -binary -gost89 -outform DER -in "$T/s" -out "$T/n1.der" "$P/signonly256.crt"
  out=$(RZUI_SCRIPT=$T/pin.txt "$K" decrypt --in "$T/n1.der" --out "$T/n1.out" 2>&1)
  has "neither usage bit" "Decryption certificate key usage not contains keyEncipherment" "$out"
  # A certificate bound to a container that does not exist.
  "$K" store-add MY "$P/enc512.crt" --container '\\.\HDIMAGE\missing' --type 81 >/dev/null 2>&1
  ossl cms -encrypt -binary -gost89 -outform DER -in "$T/s" -out "$T/g.der" "$P/enc512.crt"
  out=$(RZUI_SCRIPT=$T/pin.txt "$K" decrypt --in "$T/g.der" --out "$T/g.out" 2>&1)
  has "missing container" "Cert not found" "$out"
  # A tampered OMAC tag: the final update fails and nothing is written.
  ossl cms -encrypt -binary -kuznyechik-ctr-acpkm-omac -outform DER -in "$T/s" -out "$T/t.der" "$P/enc256.crt"
  python3 - "$T/t.der" <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, "rb").read())
b[-3] ^= 1
open(p, "wb").write(b)
PY
  RZUI_SCRIPT=$T/pin.txt "$K" decrypt --in "$T/t.der" --out "$T/t.out" >/dev/null 2>&1 && fail "a tampered tag decrypts"
  [ ! -e "$T/t.out" ] || fail "a tampered tag left output"

  # Failures: a wrong PIN, Cancel; the output is never left behind.
  if [ $asks -eq 1 ]; then
    out=$(RZUI_SCRIPT=/dev/null "$K" decrypt --password-file "$(pwf 00000000)" --in "$T/s.der" --out "$T/w.out" 2>&1)
    has "wrong --password-file" "Cert not found" "$out"
    has "wrong --password-file" "CryptSetProvParam. Error: 0x8010006b" "$out"
    out=$(RZUI_SCRIPT=/dev/null "$K" decrypt --in "$T/s.der" --out "$T/w.out" 2>&1)
    has "Cancel" "0x8010006e" "$out"
    [ ! -e "$T/w.out" ] || fail "a failed decryption left its output"
  fi
  ;;
*)
  echo "usage: $0 PKICTL PKIDIR pfx|cms" >&2
  exit 2
  ;;
esac
exit $bad
