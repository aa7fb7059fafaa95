#!/bin/bash
# Runs a test bundle with the host until it is idle, in a temporary app home, and passes on its
# status. usage: run-bundle.sh [--program PATH] [--answers FILE] [--env NAME=VALUE]... [host options] BUNDLE
# Without --program: build/bin/jshost_probe for host.bundle.js, else build/bin/velmoragost_mobile.
# --answers FILE: the answers of the script dialog backend (default tests/js/<name>.answers).
# The bundle runs as a copy that starts with globalThis.TEST_ENV = {...}: "home" (the app home),
# "pki" (the test PKI), "work" (a fresh folder of the run), every variable of <pki>/peers.env, the
# NAME=VALUE lines a seed script wrote to $TEST_SEED_ENV and each --env NAME=VALUE (repeatable; the
# last one wins).
# tests/js/<name>.seed.sh fills the home before the run, tests/js/<name>.check.sh checks it after
# a successful one.
set -euo pipefail
program=""
answers=""
envs=()
while [ $# -gt 1 ]; do
  case "$1" in
    --program) program=$2; shift 2 ;;
    --answers) answers=$2; shift 2 ;;
    --env)
      case "$2" in *=*) ;; *) echo "$0: --env takes NAME=VALUE, not '$2'" >&2; exit 64 ;; esac
      envs+=("$2"); shift 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 1 ]; then
  echo "usage: $0 [--program PATH] [--answers FILE] [--env NAME=VALUE]... [host options] BUNDLE" >&2
  exit 64
fi
args=("$@")
bundle=${args[$(($# - 1))]}
unset 'args[$(($# - 1))]'
build=$(cd "$(dirname "$bundle")/.." && pwd)
if [ -z "$program" ]; then
  if [ "$(basename "$bundle")" = host.bundle.js ] || [ ! -x "$build/bin/velmoragost_mobile" ]; then
    program=$build/bin/jshost_probe
  else
    program=$build/bin/velmoragost_mobile
  fi
fi
pki=${AZU_PKI_DIR:-$build/pki}
home=$(mktemp -d)
run=$(mktemp -d)
trap 'rm -rf "$home" "$run"' EXIT
work=$run/work
mkdir "$work"
# The copy the host runs: TEST_ENV first, then the bundle as it stands.
run_bundle=$run/$(basename "$bundle")
# Windows are answered by the script backend: from --answers, else from tests/js/<name>.answers
# when there is one, else every window is cancelled. Nothing waits for a terminal.
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "$answers" ]; then
  name=$(basename "$bundle" .bundle.js)
  if [ -f "$here/$name.answers" ]; then answers=$here/$name.answers; else answers=/dev/null; fi
fi
export RZUI_BACKEND=script RZUI_SCRIPT=$answers
# A bundle's stores and records come from tests/js/<name>.seed.sh when there is one, run with the
# temporary home (the test PKI and store_seed of the build beside the bundle).
seed=$here/$(basename "$bundle" .bundle.js).seed.sh
if [ -f "$seed" ]; then
  VELMORAGOST_HOME=$home STORE_SEED=${STORE_SEED:-$build/bin/store_seed} AZU_PKI_DIR=$pki TEST_WORK=$work \
    TEST_SEED_ENV=$run/seed.env SOURCE_DIR=$(cd "$here/../.." && pwd) bash "$seed"
fi
# json_text TEXT: TEXT as a JSON string (quote, backslash and control characters escaped).
json_text() {
  local s=$1 out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case "$c" in
      '"') out+='\"' ;;
      '\') out+='\\' ;;
      [[:cntrl:]]) out+=$(printf '\\u%04x' "'$c") ;;
      *) out+=$c ;;
    esac
  done
  printf '"%s"' "$out"
}
pairs=("home=$home" "pki=$pki" "work=$work")
if [ -f "$pki/peers.env" ]; then
  while IFS= read -r line; do
    case "$line" in ''|'#'*) ;; *=*) pairs+=("$line") ;; esac
  done <"$pki/peers.env"
fi
# NAME=VALUE lines the seed script wrote (values it computed from the test PKI), then --env.
if [ -f "$run/seed.env" ]; then
  while IFS= read -r line; do
    case "$line" in *=*) pairs+=("$line") ;; esac
  done <"$run/seed.env"
fi
pairs+=(${envs[@]+"${envs[@]}"})
declare -A env_value=()
env_names=()
for pair in "${pairs[@]}"; do
  name=${pair%%=*}
  [ -n "${env_value[$name]+set}" ] || env_names+=("$name")
  env_value[$name]=${pair#*=}
done
{
  printf 'globalThis.TEST_ENV = {'
  sep=""
  for name in "${env_names[@]}"; do
    printf '%s%s: %s' "$sep" "$(json_text "$name")" "$(json_text "${env_value[$name]}")"
    sep=", "
  done
  printf '};\n'
} >"$run_bundle"
cat "$bundle" >>"$run_bundle"
status=0
VELMORAGOST_HOME=$home "$program" ${args[@]+"${args[@]}"} --bundle "$run_bundle" --exit-when-idle || status=$?
# What a bundle leaves in its home is checked by tests/js/<name>.check.sh when there is one (run
# like the seed script; silent when all is well, "FAIL - " lines and status 1 otherwise).
check=$here/$(basename "$bundle" .bundle.js).check.sh
if [ $status -eq 0 ] && [ -f "$check" ]; then
  VELMORAGOST_HOME=$home STORE_SEED=${STORE_SEED:-$build/bin/store_seed} AZU_PKI_DIR=$pki TEST_WORK=$work \
    SOURCE_DIR=$(cd "$here/../.." && pwd) bash "$check" || status=1
fi
exit $status
