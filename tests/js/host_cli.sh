#!/bin/bash
# The host's command line, statuses, app home, opened URLs and signals.
# usage: host_cli.sh PATH/TO/jshost_probe
set -u
probe=$1
program=$1
. "$(dirname "$0")/cli-checks.sh"
bundle() {  # bundle NAME BODY
  printf '%s\n' "$2" >"$work/$1.js"
  echo "$work/$1.js"
}
empty() { [ -z "$(ls -A "$1")" ] && echo empty || echo "not empty"; }

h=$(mktemp -d -p "$work")
check "no bundle: status 0" 0 "$(run "$h" --exit-when-idle)"
check "no bundle: nothing in the home" empty "$(empty "$h")"
check "missing bundle: status 2" 2 "$(run "$h" --bundle "$work/nonexistent" --exit-when-idle)"
check "missing bundle: nothing in the home" empty "$(empty "$h")"
check "unknown option: status 64" 64 "$(run "$h" --frobnicate)"
check "option without value: status 64" 64 "$(run "$h" --bundle)"
check "help: status 0" 0 "$(run "$h" --help)"
check "bad command line: nothing in the home" empty "$(empty "$h")"

b=$(bundle noroot 'console.log("evaluated")')
check "no root component: status 3" 3 "$(run "$h" --bundle "$b" --exit-when-idle)"
b=$(bundle throws 'AppHost.registerRoot("velmoragost_mobile", function () {}); throw new Error("boom");')
check "uncaught error in the bundle: status 3" 3 "$(run "$h" --bundle "$b" --exit-when-idle)"
b=$(bundle timerthrows 'AppHost.registerRoot("velmoragost_mobile", function () { setTimeout(function () { null.x; }, 1); setTimeout(function () { console.log("after"); }, 500); });')
check "uncaught error in a timer: status 3" 3 "$(run "$h" --bundle "$b" --exit-when-idle)"
check "the program stops at the error" "" "$(grep after "$work/out")"
b=$(bundle status 'AppHost.registerRoot("velmoragost_mobile", function (p) { console.log(JSON.stringify(p)); AppHost.setExitStatus(1); });')
check "status set by the script" 1 "$(run "$h" --bundle "$b" --exit-when-idle)"
check "the root gets {}" "{}" "$(cat "$work/out")"
b=$(bundle initial 'AppHost.registerRoot("velmoragost_mobile", function () { AppHost.initialURL().then(function (u) { console.log("initial " + u); }); setTimeout(function () { console.info("idle"); }, 50); });')
check "idle exit after the last timer: status 0" 0 "$(run "$h" --bundle "$b" --exit-when-idle --open-url "velmoragost://start?x=1")"
check "initial URL" "initial velmoragost://start?x=1|idle" "$(paste -sd'|' "$work/out")"
check "the socket is gone at exit" "" "$(ls "$h/run")"
check "the run folder is private" 700 "$(stat -c %a "$h/run")"

# One instance per home: a second one forwards its URL and exits 0; a stale socket is replaced.
python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])' "$h/run/app.sock"
b=$(bundle listen 'AppHost.registerRoot("velmoragost_mobile", function () {
  AppHost.initialURL().then(function (u) { console.log("initial " + u); });
  var keep = setTimeout(function () { console.log("timeout"); }, 20000);
  var n = 0;
  AppHost.onURL(function (u) { console.log("url " + u); if (++n === 2) clearTimeout(keep); });
  console.log("ready");
});')
VELMORAGOST_HOME=$h timeout 30 "$probe" --bundle "$b" --exit-when-idle --open-url velmoragost://first >"$work/first" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q ready "$work/first" 2>/dev/null && [ -S "$h/run/app.sock" ] && break; sleep 0.1; done
check "second instance forwards: status 0" 0 "$(run "$h" --bundle "$b" --exit-when-idle --open-url velmoragost://second)"
check "third instance forwards: status 0" 0 "$(run "$h" --bundle "$b" --exit-when-idle --open-url velmoragost://third)"
wait $pid
check "first instance: status 0" 0 $?
check "first instance got the initial URL, then the forwarded ones" \
  "initial velmoragost://first|url velmoragost://second|url velmoragost://third" \
  "$(grep -E '^(initial|url|timeout)' "$work/first" | paste -sd'|')"

# A home whose socket path does not fit: logged, the program runs on.
long=$work/$(printf 'l%.0s' $(seq 120))
mkdir -p "$long"
check "socket path too long: status 0" 0 "$(run "$long" --bundle "$work/initial.js" --exit-when-idle)"
check "socket path too long: logged" 1 "$(grep -c 'path too long' "$work/err")"

# SIGTERM and SIGINT end the program in order with 128+signal.
b=$(bundle wait 'AppHost.registerRoot("velmoragost_mobile", function () { setTimeout(function () {}, 20000); console.log("ready"); });')
for sig in TERM INT; do
  VELMORAGOST_HOME=$h "$probe" --bundle "$b" --exit-when-idle >"$work/sig" 2>&1 &
  pid=$!
  for _ in $(seq 100); do grep -q ready "$work/sig" 2>/dev/null && break; sleep 0.1; done
  kill -$sig $pid
  wait $pid
  st=$?
  [ $sig = TERM ] && want=143 || want=130
  check "SIG$sig: status $want" $want $st
  check "SIG$sig: stopped in order" "" "$(grep -E 'did not stop|Sanitizer' "$work/sig")"
done

# A handler that does not return in time: the process still ends with 128+signal, after 2 s.
b=$(bundle blocked 'AppHost.registerRoot("velmoragost_mobile", function () {
  AppHost.modules.HostProbe.waitGate(function () {}); setTimeout(function () { console.log("ready"); }, 50); });')
VELMORAGOST_HOME=$h "$probe" --bundle "$b" --exit-when-idle >"$work/sig" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q ready "$work/sig" 2>/dev/null && break; sleep 0.1; done
start=$(date +%s)
kill -TERM $pid
wait $pid
st=$?
check "blocked handler, SIGTERM: status 143" 143 $st
check "blocked handler, SIGTERM: ended within 5 s" yes "$([ $(($(date +%s) - start)) -le 5 ] && echo yes || echo no)"
check "blocked handler, SIGTERM: logged" 1 "$(grep -c 'did not stop in time' "$work/sig")"

# A second answer is dropped and an unanswered call is logged, each once.
b=$(bundle answers 'AppHost.registerRoot("velmoragost_mobile", function () {
  var P = AppHost.modules.HostProbe, n = 0;
  P.twice(function (a) { console.log("answer " + a[1]); });
  P.never(function () { console.log("never answered"); });
});')
check "answers: status 0" 0 "$(run "$h" --bundle "$b" --exit-when-idle)"
check "answers: the first one only" "answer first" "$(cat "$work/out")"
check "answers: logged" "second answer dropped: HostProbe.twice|no answer: HostProbe.never" \
  "$(grep -E 'answer' "$work/err" | sort -r | paste -sd'|')"

# The harness: a test that never settles makes the idle run fail without a closing line.
here=$(cd "$(dirname "$0")" && pwd)
{ cat "$here/harness.js"; echo 'test("settles", async function () { eq(1, 1); });'
  echo 'test("never settles", async function () { await new Promise(function () {}); });'; } >"$work/hang.js"
check "harness: a test left hanging fails the run" 1 "$(run "$h" --bundle "$work/hang.js" --exit-when-idle)"
check "harness: no closing line then" "ok - settles" "$(cat "$work/out")"

echo "$failures failed"
[ $failures -eq 0 ]
