# After nfcreader.test.js: the NFC hook received both messages of the first session and the stop
# message byte for byte.
status=0
tab=$(printf '\t')
for want in "start${tab}Virtual PCD 00 00${tab}Приложите карту${tab}Идёт чтение" "stop${tab}Virtual PCD 00 00${tab}Готово"; do
  if ! grep -qxF "$want" "${PCSC_RIG:?}/nfc-hook.log"; then
    echo "FAIL - the NFC hook's log lacks \"$want\""
    status=1
  fi
done
exit $status
