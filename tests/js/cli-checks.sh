# Sourced by the command-line checks of host programs (program set first): a scratch folder
# $work, check NAME EXPECTED ACTUAL, and run HOME ARGS... (the program's status with that app
# home; its output in $work/out and $work/err).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {
  if [ "$2" = "$3" ]; then echo "ok - $1"; else echo "FAIL - $1: got '$3', expected '$2'"; failures=$((failures + 1)); fi
}
run() {
  VELMORAGOST_HOME=$1 timeout 30 "$program" "${@:2}" >"$work/out" 2>"$work/err"
  echo $?
}
