# The stores and records of certlist.test.js.
. "$(dirname "$0")/seed-common.sh"
add() { "$STORE_SEED" "$@"; }
add MY "$AZU_PKI_DIR/user256.crt" tour256 80
add ROOT "$AZU_PKI_DIR/user256.crt"
add ADDRESSBOOK "$AZU_PKI_DIR/user512.crt" c512 81
add MY "$AZU_PKI_DIR/aia2.crt"
add MY "$AZU_PKI_DIR/user2001.crt"
add ROOT "$AZU_PKI_DIR/ca.crt"
add CA "$AZU_PKI_DIR/noku.crt"
add TRUST "$AZU_PKI_DIR/v1.crt"
upper=$(thumbprint user2001 | tr 'a-f' 'A-F')
records "[{\"thumbprint\": \"$upper\", \"storage\": \"DSS\", \"dssCertID\": 9},
          {\"thumbprint\": \"$(thumbprint aia2)\", \"storage\": \"DSS\", \"dssCertID\": 1099511627781,
           \"dssClientUserID\": \"client-7\", \"hasPin\": true, \"hasPrivateKey\": true, \"keyLocation\": 3,
           \"certFromNFC\": true},
          {\"thumbprint\": \"$(thumbprint ca)\", \"storage\": \"ROOT-ONLY\"}]"
