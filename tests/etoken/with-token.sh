#!/bin/sh
# Runs CMD with a token personality in the reader "Virtual PCD 00 00" of a private PC/SC rig:
#   tests/etoken/with-token.sh --token NAME -- CMD...
# The card keeps its state across removal and insertion while the rig lives; the exit status is
# CMD's, and nothing started here outlives it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
token=
while [ $# -gt 0 ]; do
  case "$1" in
    --token) token=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: with-token.sh --token NAME -- CMD..." >&2; exit 2 ;;
  esac
done
if [ -z "$token" ] || [ $# -eq 0 ]; then
  echo "usage: with-token.sh --token NAME -- CMD..." >&2
  exit 2
fi
exec "$root/tests/peers/run-pcsc" --card "Virtual PCD 00 00=etoken:$token,media" -- "$@"
