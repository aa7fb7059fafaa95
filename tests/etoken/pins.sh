#!/bin/sh
# Wrong and blocked PINs on the token in "Virtual PCD 00 00" (inside with-token.sh): a wrong PIN
# then Cancel costs one try; the right PIN signs and restores them; three wrong PINs block the
# token, and nothing on the card changes but the PIN's counter.
. "$(dirname "$0")/lib.sh"
step make_request
step certify
step sign_verifies
cancelled() { ! sign_verifies wrong-then-cancel && grep -qi 0x8010006e "$T/sign.out"; }
step cancelled
step test "$(tries_left)" = 2
step sign_verifies
step test "$(tries_left)" = 3
"$X" digest > "$T/d1" 2>&1
blocked() { ! sign_verifies wrong-x3 && grep -qi 0x8010006c "$T/sign.out"; }
step blocked
step test "$(tries_left)" = 0
login_refused() { ! "$B" login "$R" --pin-file "$T/pin" > "$T/login.out" 2>&1 && grep -q 'error 0x8010006C' "$T/login.out"; }
step login_refused
unchanged() { "$X" digest | cmp -s - "$T/d1"; }
step unchanged
finish
