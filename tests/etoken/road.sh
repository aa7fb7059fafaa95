#!/bin/sh
# The storage road on the token in "Virtual PCD 00 00" (run inside with-token.sh): a request for
# a new container, its certificate stored with it, a CMS signature openssl verifies, the listing
# with the token's unique name, and no PIN presented that the user did not type.
. "$(dirname "$0")/lib.sh"
step make_request
step certify
step sign_verifies
listed() { "$P" containers 2> /dev/null | grep 'road-k' | grep -q "$("$B" unique "$R" 2> /dev/null)"; }
step listed
folder_named() { "$P" containers 2> /dev/null | grep 'road-k' | grep -q cc00 || "$B" folders "$R" 2> /dev/null | grep -q cc00; }
step folder_named
step test "$(tries_left)" = 3
step no_script_errors
finish
