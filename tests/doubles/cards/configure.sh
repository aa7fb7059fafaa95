#!/bin/sh
# Configures an app home for the card models of the kit: each media module that serves a model
# gets the model's ATR (an all-ones mask) under its default connect, and the modules that do not
# enumerate their folders get their folder lists.
#   tests/doubles/cards/configure.sh HOME
# rdrtool installs the shipped reader configuration into the home first, so that every section
# written here stands under a module's own DLL entry. A family adds its models to the table below:
#   card NICKNAME NAME[,OPTIONS]      the module's ATR and mask, from the file-card model card:NAME
#   folders NICKNAME 'F1\F2'          the configured folder list of a module
#   setting PATH TYPE VALUE           any other value (azu-config put)
set -eu
[ $# -eq 1 ] || { echo "usage: $0 HOME" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${AZU_BINARY_DIR:-$root/build}
VELMORAGOST_HOME=$1
export VELMORAGOST_HOME
"$build/bin/rdrtool" readers >/dev/null
put() { "$build/bin/azu-config" put "$@"; }

card() {
  atr=$("$build/bin/vcard" atr "card:$2")
  mask=$(printf '%s' "$atr" | sed 's/./F/g')
  put "\\CONFIG\\KeyCarriers\\$1\\Default\\ATR" hex "$atr"
  put "\\CONFIG\\KeyCarriers\\$1\\Default\\Mask" hex "$mask"
}
folders() { put "\\CONFIG\\KeyCarriers\\$1\\Default\\Folders" string "$2"; }
# A functional key carrier model's ATR under its module (fkc NICKNAME NAME: the model fkc:NAME).
fkc() {
  atr=$("$build/bin/vcard" atr "fkc:$2")
  put "\\CONFIG\\KeyCarriers\\$1\\Default\\ATR" hex "$atr"
  put "\\CONFIG\\KeyCarriers\\$1\\Default\\Mask" hex "$(printf '%s' "$atr" | sed 's/./F/g')"
}
setting() { put "$@"; }

# ---- the models ---------------------------------------------------------------------------------
card MSKEY mskey
card INPASPOT inpaspot
card INPASPOT1 inpaspot1
card INPASPOT2 inpaspot2
folders INPASPOT2 'A\B'
card NOVACARD novacard
folders NOVACARD '1000\1100'
card MORPHOKST morphokst
card MPCOSEMV mpcosemv
# Byte 13 of the MPCOS-EMV ATR names the word unit (0x41 for unit=1) and TCK follows it: both ATRs
# match the module, whose ATR and mask leave those two bytes out.
unit_free() { printf '%s' "$1" | sed 's/^\(.\{26\}\)../\100/; s/..$/00/'; }
put '\CONFIG\KeyCarriers\MPCOSEMV\Default\ATR' hex "$(unit_free "$atr")"
put '\CONFIG\KeyCarriers\MPCOSEMV\Default\Mask' hex "$(unit_free "$(printf '%s' "$atr" | sed 's/./F/g')")"
folders MPCOSEMV 'RIRUR\KEYS1'
card GEMALTO gemalto
folders GEMALTO 'RIRUR\KEYS1'
card RIC ric
folders RIC '0B00\1F00'
card OSCAR oscar
folders OSCAR '0B00\1F00'
card OSCAR2 oscar2
folders OSCAR2 '0B00\1F00'
for n in 1 2 4 5; do setting "\\config\\KeyCarriers\\Oscar2\\Default\\size_$n" long 128; done
setting '\config\KeyCarriers\Oscar2\Default\size_3' long 1280
setting '\config\KeyCarriers\Oscar2\Default\size_6' long 256
card TRUST trust
card TRUSTD trustd
card TRUSTS trusts
card ROSAN rosan
folders ROSAN 'D01\D02'
# Functional key carriers (tests/doubles/cards/fkc/README.md).
fkc gemfkc gemalto
fkc nxpfkc nxp
# The Rutoken functional carriers: T=1 and T=0 forms of one ATR, the protocol bytes and the last
# byte (check byte or ninth historical byte) left out.
fkc_both_forms() {
  atr=$("$build/bin/vcard" atr "fkc:$2")
  put "\\CONFIG\\KeyCarriers\\$1\\Default\\ATR" hex "$(printf '%s' "$atr" | sed 's/^\(..\)..../\10000/; s/..$/00/')"
  put "\\CONFIG\\KeyCarriers\\$1\\Default\\Mask" hex "FF0000$(printf '%s' "$atr" | cut -c7-22 | sed 's/./F/g')00"
}
fkc_both_forms rutokenfkc rutoken
fkc_both_forms rutokenfkc_nfc rutoken-nfc
fkc smartparkfkc smartpark
