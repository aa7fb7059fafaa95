# Every decryption the bundle left in the home (dec-*.bin) gives the sample back.
set -u
status=0
found=0
for f in "$VELMORAGOST_HOME"/dec-*.bin; do
  [ -e "$f" ] || continue
  found=$((found + 1))
  cmp -s "$f" "$AZU_PKI_DIR/sample900.bin" || { echo "FAIL - $(basename "$f") differs from the sample"; status=1; }
done
[ "$found" -ge 4 ] || { echo "FAIL - only $found decryptions in the home"; status=1; }
exit $status
