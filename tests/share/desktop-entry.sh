#!/bin/bash
# The made desktop entry passes desktop-file-validate without a word.
# usage: desktop-entry.sh ENTRY
out=$(desktop-file-validate "$1" 2>&1)
status=$?
if [ $status -ne 0 ] || [ -n "$out" ]; then
  echo "FAIL - desktop-file-validate $1 (status $status): $out"
  exit 1
fi
echo "ok - $1 is valid"
