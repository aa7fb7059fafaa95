#!/bin/bash
# Runs a test bundle with the host until it is idle, in a temporary app home, and passes on its
# status. usage: run-bundle.sh [--program PATH] [--answers FILE] [host options] BUNDLE
# Without --program: build/bin/jshost_probe for host.bundle.js, else build/bin/velmoragost_mobile.
# --answers FILE: the answers of the script dialog backend (default tests/js/<name>.answers).
# tests/js/<name>.seed.sh fills the home before the run, tests/js/<name>.check.sh checks it after
# a successful one.
set -euo pipefail
program=""
answers=""
while [ $# -gt 1 ]; do
  case "$1" in
    --program) program=$2; shift 2 ;;
    --answers) answers=$2; shift 2 ;;
    *) break ;;
  esac
done
if [ $# -lt 1 ]; then
  echo "usage: $0 [--program PATH] [--answers FILE] [host options] BUNDLE" >&2
  exit 64
fi
args=("$@")
bundle=${args[$(($# - 1))]}
unset 'args[$(($# - 1))]'
if [ -z "$program" ]; then
  build=$(cd "$(dirname "$bundle")/.." && pwd)
  if [ "$(basename "$bundle")" = host.bundle.js ] || [ ! -x "$build/bin/velmoragost_mobile" ]; then
    program=$build/bin/jshost_probe
  else
    program=$build/bin/velmoragost_mobile
  fi
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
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
  build=$(cd "$(dirname "$bundle")/.." && pwd)
  VELMORAGOST_HOME=$home STORE_SEED=${STORE_SEED:-$build/bin/store_seed} AZU_PKI_DIR=${AZU_PKI_DIR:-$build/pki} \
    SOURCE_DIR=$(cd "$here/../.." && pwd) bash "$seed"
fi
status=0
VELMORAGOST_HOME=$home "$program" "${args[@]}" --bundle "$bundle" --exit-when-idle || status=$?
# What a bundle leaves in its home is checked by tests/js/<name>.check.sh when there is one (run
# like the seed script; silent when all is well, "FAIL - " lines and status 1 otherwise).
check=$here/$(basename "$bundle" .bundle.js).check.sh
if [ $status -eq 0 ] && [ -f "$check" ]; then
  build=$(cd "$(dirname "$bundle")/.." && pwd)
  VELMORAGOST_HOME=$home STORE_SEED=${STORE_SEED:-$build/bin/store_seed} AZU_PKI_DIR=${AZU_PKI_DIR:-$build/pki} \
    SOURCE_DIR=$(cd "$here/../.." && pwd) bash "$check" || status=1
fi
exit $status
