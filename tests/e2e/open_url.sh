#!/bin/bash
# Opened URLs reach a running application: the first instance gets its --open-url as the initial
# URL, then a second instance on the same app home forwards its URL to it and exits 0.
# usage: open_url.sh [PATH/TO/velmoragost_mobile]
set -u
here=$(cd "$(dirname "$0")" && pwd)
program=${1:-$here/../../build/bin/velmoragost_mobile}
work=$(mktemp -d)
home=$work/home
mkdir -m 700 "$home"
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
. "$here/checks.sh"

cat >"$work/wait.js" <<'JS'
AppHost.registerRoot('velmoragost_mobile', function () {
  var keep = setTimeout(function () { console.log('timeout'); AppHost.setExitStatus(1); }, 20000);
  AppHost.initialURL().then(function (u) { console.log('initial ' + u); });
  var off = AppHost.onURL(function (u) {
    console.log('url ' + u);
    off();
    clearTimeout(keep);
  });
  console.log('ready');
});
JS

VELMORAGOST_HOME=$home timeout 30 "$program" --bundle "$work/wait.js" --exit-when-idle \
  --open-url 'velmoragost://share?first=1' >"$work/first" 2>"$work/first.err" &
pid=$!
for _ in $(seq 200); do grep -q ready "$work/first" 2>/dev/null && [ -S "$home/run/app.sock" ] && break; sleep 0.1; done

VELMORAGOST_HOME=$home timeout 30 "$program" --bundle "$work/wait.js" --exit-when-idle \
  --open-url 'velmoragost://share?second=2' >"$work/second" 2>&1
check "second instance forwards and exits 0" 0 $?
check "second instance runs no script" "" "$(cat "$work/second")"

wait "$pid"
check "first instance exits 0" 0 $?
pid=""
check "initial URL, then the forwarded one" "initial velmoragost://share?first=1|url velmoragost://share?second=2" \
  "$(grep -E '^(initial|url|timeout)' "$work/first" | paste -sd'|')"
check "no socket left behind" "" "$(ls -A "$home/run" 2>/dev/null)"

finish
