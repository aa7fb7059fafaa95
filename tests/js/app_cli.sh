#!/bin/bash
# The application program's command line, statuses and app home: nothing of the provider is
# touched at launch, with or without a script.
# usage: app_cli.sh PATH/TO/velmoragost_mobile
set -u
. "$(dirname "$0")/cli-checks.sh"
# The program runs from a folder of its own, without the bundled tour beside it (a hard link, else
# a copy): "no bundle" means no resources/main.jsbundle.
mkdir "$work/bin"
program=$work/bin/velmoragost_mobile
ln "$1" "$program" 2>/dev/null || cp "$1" "$program"
listing() { (cd "$1" && find . -mindepth 1 | sort | paste -sd' '); }

h=$(mktemp -d -p "$work")
check "missing bundle: status 2" 2 "$(run "$h" --bundle /nonexistent --exit-when-idle)"
check "missing bundle: the home stays empty" "" "$(listing "$h")"
check "no bundle: status 0" 0 "$(run "$h" --exit-when-idle)"
check "no bundle: the home stays empty" "" "$(listing "$h")"
check "bad command line: status 64" 64 "$(run "$h" --open-url)"
check "help: status 0" 0 "$(run "$h" --help)"
check "help: the usage" 1 "$(grep -c '^usage: .*--bundle PATH' "$work/out")"

printf '%s\n' 'AppHost.registerRoot("velmoragost_mobile", function (p) { console.log("root " + JSON.stringify(p)); });' \
  >"$work/idle.js"
check "idle root: status 0" 0 "$(run "$h" --bundle "$work/idle.js" --exit-when-idle)"
check "idle root: started with {}" 'root {}' "$(cat "$work/out")"
check "idle root: no provider, store or defaults files" "./run" "$(listing "$h")"
printf '%s\n' 'AppHost.registerRoot("other", function () {});' >"$work/noroot.js"
check "no velmoragost_mobile root: status 3" 3 "$(run "$h" --bundle "$work/noroot.js" --exit-when-idle)"

echo "$failures failed"
[ $failures -eq 0 ]
