/* The PC/SC reader's send functions and TLV searches, as a media module receives them in
   TSCardInfoConnectCarrier; declared here for the tools and the tests. */
#ifndef CARRIERS_PCSC_H
#define CARRIERS_PCSC_H

#include "carriers/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t SendAPDU(TSupSysEContext_* ctx, const uint8_t* cmd, uint64_t cmd_len, uint8_t* resp,
                  uint64_t* resp_len);
uint32_t SendSecureAPDU(TSupSysEContext_* ctx, const uint8_t* cmd, uint64_t cmd_len, uint8_t* resp,
                        uint64_t* resp_len);
uint32_t SendSimpleAPDU(TSupSysEContext_* ctx, uint32_t secure, TStatusWordMap sw_map, const uint8_t* header,
                        const uint8_t* data, uint64_t data_len, uint8_t* resp, uint64_t* resp_len, void* arg);
uint32_t GetCardStatus(TSupSysEContext_* ctx);
uint32_t ber_tlv_search(TBerTlvSearch* rec);
uint32_t simple_tlv_search(TSimpleTlvSearch* rec);

/* The module's table getters (found by name under "librdrpcsc.so"). */
const TSupSysFunctionTable_* pcsc_reader_get_table(void);
const TSupSysFunctionTable_* pcsc_reader_get_group_table(void);

/* The reader context a registered PC/SC reader context stands for (its module context), for the
   tools that exchange APDUs without a media module. */
TSupSysEContext_* pcsc_reader_econtext(TSupSysContext_* reader);

#ifdef __cplusplus
}

#include <cstddef>

namespace carriers::pcsc {

// The SendSimpleAPDU builder over any plain send function: builds the command from header, data
// and the expected length for the protocol (1 T=0, 2 T=1), follows 61xx with GET RESPONSE and
// 6Cxx with a resend, and maps the status word. send is called with handle.
uint32_t simple_apdu(TSendAPDU send, TSupSysEContext_* handle, uint32_t protocol, TStatusWordMap sw_map,
                     const uint8_t* header, const uint8_t* data, uint64_t data_len, uint8_t* resp,
                     uint64_t* resp_len, void* arg);

}  // namespace carriers::pcsc

namespace carriers::testing {
// Called with each transport buffer that held plain secure-messaging bytes, after it was zeroed
// and before it is released.
using TransportWipeHook = void (*)(const void* buf, size_t len);
void set_transport_wipe_hook(TransportWipeHook hook);
}  // namespace carriers::testing
#endif

#endif
