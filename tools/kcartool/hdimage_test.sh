#!/bin/bash
# kcartool end to end on the HDIMAGE store in a fresh home: create, open by plain, fully qualified
# and unique name, list, the reader records, the GUID of a store without unique number, delete.
set -u
K=$1
export VELMORAGOST_HOME=$(mktemp -d)
trap 'rm -rf "$VELMORAGOST_HOME"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
"$K" create '\\.\HDIMAGE\road-g1' || fail create
[ "$("$K" open 'road-g1' --print fqcn 2>/dev/null)" = '\\.\HDIMAGE\road-g1' ] || fail fqcn
U=$("$K" open 'road-g1' --print unique 2>/dev/null) || fail unique
[ "${U: -4}" = "$("$K" crc road-g1)" ] || fail "suffix of $U"
[ "$("$K" open "$U" --print name 2>/dev/null)" = road-g1 ] || fail "open by $U"
L=$("$K" list '\\.\HDIMAGE' 2>/dev/null) || fail list
[ "$L" = "$(printf 'road-g1\t%s\t\\\\.\\HDIMAGE\\road-g1' "$U")" ] || fail "list: $L"
"$K" create '\\.\HDIMAGE\road-g1' >/dev/null 2>&1 && fail "second create"
[ "$("$K" enum --flags 0x410 2>/dev/null)" = "$(printf '\\\\.\\HDIMAGE\\road-g1\t02\t00')" ] || fail "enum 0x410"
"$K" ext-set road-g1 1.2.3.4 0401aa >/dev/null 2>&1 || fail ext-set
"$K" ext-set road-g1 1.2.3.5 0500 >/dev/null 2>&1 || fail "ext-set second"
"$K" ext-set road-g1 1.2.3.4 0402bbcc >/dev/null 2>&1 || fail "ext-set again"
[ "$("$K" ext-list road-g1 2>/dev/null)" = "$(printf '1.2.3.5\t0500\n1.2.3.4\t0402bbcc')" ] || fail ext-list
"$K" ext-del road-g1 1.2.3.5 >/dev/null 2>&1 || fail ext-del
[ "$("$K" ext-list road-g1 2>/dev/null)" = "$(printf '1.2.3.4\t0402bbcc')" ] || fail "ext-list after ext-del"
[ "$("$K" ext-set road-g1 1.2.3.4 0g 2>/dev/null)" = "error 0x00000057" ] || fail "ext-set bad hex"
[ "$("$K" enum-readers 2>/dev/null)" = "$(printf 'HDIMAGE\tHDIMAGE\t00')" ] || fail enum-readers
[ "$("$K" enum-readers --flags 0x20 2>/dev/null)" = "$(printf 'HDIMAGE\tHDIMAGE\tNO_UNIQUE\t00')" ] ||
  fail "enum-readers 0x20"
[ "$("$K" enum-readers --flags 0x10 2>/dev/null)" = "error 0x80090009" ] || fail "enum-readers bad flags"
O=$("$K" guid 'road-g1' 2>/dev/null) && fail "guid without a unique number"
[ "$O" = "error 0x8009000A" ] || fail "guid: $O"
T=$("$K" delete "$U" 2>&1) || fail delete
case "$T" in *'A key container was deleted. Container: "road-g1"'*) ;; *) fail "trace: $T" ;; esac
O=$("$K" open 'road-g1' 2>/dev/null) && fail "open after delete"
[ "$O" = "error 0x80090016" ] || fail "open after delete: $O"
[ -z "$("$K" list '\\.\HDIMAGE' 2>/dev/null)" ] || fail "list after delete"
O=$("$K" open 'TOKEN\0A1B2C\alpha.000\38G7' 2>/dev/null) && fail "bad name"
[ "$O" = "error 0x8010001C" ] || fail "bad name: $O"
echo OK
