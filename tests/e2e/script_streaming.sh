#!/bin/bash
# The script modules stream their files: one bundle signs a file attached and detached, verifies
# both, reports on both, writes the content back, encrypts and decrypts, first over 1 MiB, then over
# a 64 MiB sparse file, each run under GNU time. Prints both peak RSS values and their difference,
# and fails when the second run's peak is 16 MiB or more above the first's (the process then holds
# something that grows with the file). The outputs are compared with the input.
# The chain checks of verify reach the local OCSP and CRL peers: the run happens inside
# tests/util/netns-run and run-peers.
# usage: script_streaming.sh [PATH/TO/velmoragost_mobile]
set -u
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
program=$(cd "$(dirname "${1:-$src/build/bin/velmoragost_mobile}")" && pwd)/$(basename "${1:-velmoragost_mobile}")
build=$(cd "$(dirname "$program")/.." && pwd)
export AZU_PKI_DIR=${AZU_PKI_DIR:-$build/pki}
K=$AZU_PKI_DIR
pkictl=${PKICTL:-$build/tools/pkictl}
if [ -z "${SCRIPT_STREAMING_PEERS:-}" ]; then
  [ -f "$K/ca.crt" ] || "$src/tests/pki/mkpki.sh" "$K" >/dev/null
  [ -d "$K/home/keys" ] || PKICTL=$pkictl "$src/tests/pki/enrol.sh" "$K" >/dev/null
  SCRIPT_STREAMING_PEERS=1 exec "$src/tests/util/netns-run" "$src/tests/peers/run-peers" -- "$0" "$program"
fi
. "$here/checks.sh"
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
head -c 1048576 /dev/urandom >"$T/small.bin"
truncate -s 64M "$T/large.bin"
printf '\1' | dd of="$T/large.bin" bs=1 seek=$((64 * 1048576 - 1)) conv=notrunc status=none

# run NAME FILE: the bundle over FILE in a fresh copy of the enrolled home; prints the peak RSS in KiB.
run() {
  local home=$T/home-$1 out=$T/out-$1
  mkdir -m 700 "$home" "$out"
  cp -a "$K/home/." "$home/"
  cat >"$T/$1.js" <<JS
var S = AppHost.modules.Wrap_Signer, C = AppHost.modules.Wrap_Cipher, M = AppHost.modules.Wrap_Main;
var IN = '$2', O = '$out/', PIN = '11111111';
function ask(fn) {
  var args = Array.prototype.slice.call(arguments, 1);
  return new Promise(function (resolve, reject) {
    args.push(function (a) { if (a.length === 2 && a[0] !== null) reject(new Error(a[0])); else resolve(a[a.length - 1]); });
    fn.apply(null, args);
  });
}
AppHost.registerRoot('velmoragost_mobile', async function () {
  try {
    var e256 = (await ask(M.getCertificates)).filter(function (c) {
      return c.category === 'MY' && c.subjectFriendlyName === 'e256';
    })[0];
    await ask(S.setSilentPassword, e256.serialNumber, 'MY', PIN);
    var p = { serialNumber: e256.serialNumber, category: 'MY', signStandart: 'CMS', signEncoding: 'DER' };
    await ask(S.sign, IN, O + 'a.sig', p);
    p.isDetached = true;
    await ask(S.sign, IN, O + 'd.sig', p);
    var results = [await ask(S.verify, null, O + 'a.sig', 'DER'), await ask(S.verify, IN, O + 'd.sig', 'DER'),
                   (await ask(S.getSignInfo, null, O + 'a.sig', 'DER')).length,
                   (await ask(S.getSignInfo, IN, O + 'd.sig', 'DER')).length];
    await ask(S.unSign, O + 'a.sig', 'DER', O + 'content.bin');
    await ask(C.encrypt, [e256.x509], IN, O + 'e.enc', 'DER', 'ГОСТ Р 34.12-2015 Куз.', false);
    await ask(C.decrypt, O + 'e.enc', 'DER', O + 'dec.bin', PIN);
    console.log('results ' + results.join(' '));
  } catch (e) {
    console.log('FAIL - the run: ' + e.message);
  }
});
JS
  VELMORAGOST_HOME=$home RZUI_BACKEND=script RZUI_SCRIPT=/dev/null /usr/bin/time -f '%M' -o "$T/$1.rss" \
    timeout 900 "$program" --bundle "$T/$1.js" --exit-when-idle >"$T/$1.out" 2>"$T/$1.err"
  check "$1: verified, reported" "results 1 1 1 1" "$(grep -E '^(results|FAIL)' "$T/$1.out")"
  check "$1: the content written back" same "$(cmp -s "$out/content.bin" "$2" && echo same)"
  check "$1: the decryption" same "$(cmp -s "$out/dec.bin" "$2" && echo same)"
  rm -rf "$out"
}
run small "$T/small.bin"
run large "$T/large.bin"
small=$(tail -1 "$T/small.rss")
large=$(tail -1 "$T/large.rss")
echo "peak RSS: 1 MiB run $small KiB, 64 MiB run $large KiB, difference $((large - small)) KiB"
check "the 64 MiB run's peak stays within 16 MiB of the 1 MiB run's" yes "$([ $((large - small)) -lt 16384 ] && echo yes)"
finish
