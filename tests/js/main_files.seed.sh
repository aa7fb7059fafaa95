# The app's iCloud container (its folder in the home) and the files the bundle copies and moves:
# a.txt, "with space.txt", sub/a.txt (a name the container will already hold) and a folder.
set -euo pipefail
mkdir -p "$VELMORAGOST_HOME/iCloud/iCloud.velmoragost_mobile" "$TEST_WORK/sub" "$TEST_WORK/folder"
printf 'the copied text\n' >"$TEST_WORK/a.txt"
printf 'spaced\n' >"$TEST_WORK/with space.txt"
printf 'the second a.txt\n' >"$TEST_WORK/sub/a.txt"
