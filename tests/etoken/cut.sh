#!/bin/sh
# The card pulled in the middle of a write on the token in "Virtual PCD 00 00" (inside
# with-token.sh): the key load's rewrite cut after each of its writes, and a second container's
# creation cut; the first container signs again every time.
. "$(dirname "$0")/lib.sh"
step make_request
step certify
step sign_verifies
cut_after_primary() {
  "$X" fault remove-after-write:F002 > /dev/null &&
    ! sign_verifies && grep -qi '0x801000[0-9a-f][0-9a-f]' "$T/sign.out" && ! grep -qi 0x8009001d "$T/sign.out"
}
step cut_after_primary
reinsert
step sign_verifies
step sign_verifies
every_cut() {
  k=1
  while [ $k -le 40 ]; do
    "$X" fault "remove-after-write:*#$k" > /dev/null || return 1
    if sign_verifies; then
      return 0
    fi
    reinsert
    sign_verifies || return 1
    k=$((k + 1))
  done
  return 1
}
step every_cut
second_cut() {
  "$X" fault "remove-after-write:*#2" > /dev/null
  make_request '\\.\Virtual PCD 00 00\road-k2'
  reinsert
  sign_verifies || return 1
  if "$P" containers 2> /dev/null | grep -q road-k2; then
    "$K" delete '\\.\Virtual PCD 00 00\road-k2' > /dev/null 2>&1
    ! "$P" containers 2> /dev/null | grep -q road-k2
  fi
}
step second_cut
finish
