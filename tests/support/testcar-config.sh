#!/bin/bash
# Configures a test carrier instance in an app home: testcar-config.sh HOME NAME key=value...
# The instance appears under \CONFIG\KeyDevices\NAME with its settings in its Default section
# (see tests/support/testcar.h). Uses build/bin/azu-config of the build next to this tree.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 HOME NAME [key=value...]" >&2; exit 64; }
home=$1; name=$2; shift 2
here=$(cd "$(dirname "$0")/../.." && pwd)
cfg=${AZU_CONFIG:-$here/build/bin/azu-config}
put() { VELMORAGOST_HOME=$home "$cfg" put "$@" >/dev/null; }
put "\\CONFIG\\KeyDevices\\$name\\DLL" string libtestcar.so
put "\\CONFIG\\KeyDevices\\$name\\Default\\testcar" string 1
for kv in "$@"; do
  case $kv in
    *=*) put "\\CONFIG\\KeyDevices\\$name\\Default\\${kv%%=*}" string "${kv#*=}" ;;
    *) echo "not key=value: $kv" >&2; exit 64 ;;
  esac
done
