#!/bin/bash
# Runs a test bundle with the host until it is idle, in a temporary app home, and passes on its
# status. usage: run-bundle.sh [--program PATH] [--answers FILE] [host options] BUNDLE
# Without --program: build/bin/jshost_probe for host.bundle.js, else build/bin/velmoragost_mobile.
# --answers: the script dialog backend answers from FILE.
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
if [ -n "$answers" ]; then
  export RZUI_BACKEND=script RZUI_SCRIPT=$answers
fi
status=0
VELMORAGOST_HOME=$home "$program" "${args[@]}" --bundle "$bundle" --exit-when-idle || status=$?
exit $status
