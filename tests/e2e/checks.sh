# Sourced by the end-to-end checks: check NAME EXPECTED ACTUAL counts and prints one line per
# check; finish prints the closing line "N passed, N failed" and answers whether none failed.
passes=0
failures=0
check() {
  if [ "$2" = "$3" ]; then
    echo "ok - $1"
    passes=$((passes + 1))
  else
    echo "FAIL - $1: got '$3', expected '$2'"
    failures=$((failures + 1))
  fi
}
finish() {
  echo "$passes passed, $failures failed"
  [ $failures -eq 0 ]
}
