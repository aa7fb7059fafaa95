#!/usr/bin/env bash
# flip-byte: offsets from the start and from the end, inside the first occurrence of a needle, and
# the refusals that leave the file as it was.
set -u
tool="$(dirname "$0")/../flip-byte"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
hex() { od -An -tx1 -v "$1" | tr -d ' \n'; }
check() { # name expected-status expected-hex args...
  local name=$1 status=$2 want=$3
  shift 3
  printf 'xyBBzBBw' > "$dir/f"
  "$tool" "$dir/f" "$@" > /dev/null 2>&1
  local got=$?
  if [ "$got" != "$status" ] || [ "$(hex "$dir/f")" != "$want" ]; then
    echo "FAIL - $name: status $got, bytes $(hex "$dir/f")"
    failed=1
  fi
}
printf 'BB' > "$dir/needle"
: > "$dir/empty"
#      name                 status bytes after                 arguments
check "first byte"           0 877942427a424277 0
check "last byte"            0 787942427a424288 -1
check "hex offset"           0 7879bd427a424277 0x2
check "needle, first match"  0 787942bd7a424277 -1 --within "$dir/needle"
check "needle, start"        0 7879bd427a424277 0 --within "$dir/needle"
check "past the needle"      1 787942427a424277 2 --within "$dir/needle"
check "past the file"        1 787942427a424277 8
check "needle not there"     1 787942427a424277 0 --within "$dir/f.none"
check "empty needle"         1 787942427a424277 0 --within "$dir/empty"
check "no offset"            2 787942427a424277
check "bad offset"           2 787942427a424277 one
exit $failed
