# After main_files.test.js: the copies are whole, the moved file is in the container's Documents
# and gone from its place, the clashing one stayed where it was.
set -euo pipefail
fail() { echo "FAIL - $*"; exit 1; }
docs=$VELMORAGOST_HOME/iCloud/iCloud.velmoragost_mobile/Documents
[ "$(cat "$TEST_WORK/b.txt")" = "the copied text" ] || fail "b.txt is no copy of a.txt"
[ "$(cat "$TEST_WORK/spaced copy.txt")" = "spaced" ] || fail "the percent-encoded URL was not copied"
[ "$(cat "$docs/a.txt")" = "the copied text" ] || fail "a.txt is not in the container"
[ ! -e "$TEST_WORK/a.txt" ] || fail "a.txt is still where it was"
[ "$(cat "$TEST_WORK/sub/a.txt")" = "the second a.txt" ] || fail "the clashing a.txt moved"
if ls -A "$TEST_WORK" "$docs" | grep -q '^\.copy-'; then fail "a temporary copy was left"; fi
