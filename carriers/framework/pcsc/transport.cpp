// The send functions a media module receives: plain exchange, exchange under secure messaging,
// the simple builder over either, and the card status. Traces carry headers, lengths and status
// words only: command data may be a PIN.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "azu/support/trace.h"
#include "carriers/framework/pcsc/reader.h"
#include "carriers/framework/pcsc/shared.h"
#include "carriers/pcsc.h"

namespace carriers::pcsc {
namespace {

// As large as kMaxResponse, so a capacity accepted by SendAPDU can be passed to transmit without
// exceeding the work buffer.
constexpr uint64_t kWorkBuffer = 65536;
constexpr uint64_t kMaxResponse = 65536;

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof(b), i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

// The header (4 bytes, 5 when the command is longer) and the count after it.
void trace_header(const char* what, const uint8_t* cmd, uint64_t len) {
  // Callers make sure len is at least 4; below that, len - shown would wrap around. A 13-byte
  // command shows 5 bytes and reports 0x8 remaining, a 5-byte one shows 4 and reports 0x1.
  size_t shown = len > 5 ? 5 : 4;
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "%s%s", what, hex(cmd, shown).c_str());
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "0x%x bytes remaining", static_cast<unsigned>(len - shown));
}

// Work buffers of the secure exchange, wiped before release.
struct SmBuffer {
  uint8_t b[kSmAnswerBuffer] = {};
  ~SmBuffer() { wipe(b, sizeof(b)); }
};

SmSession session_of(const TPCSCContext_* c) {
  return SmSession{c->call, c->encrypt, c->decrypt, c->mac, c->sm_padding};
}

// SW2 counts the bytes available, and one byte cannot hold 256, so 0x00 stands for it: 0x10 gives
// 16, 0x00 gives 256.
uint64_t sw2_length(uint8_t sw2) { return sw2 == 0 ? 256 : sw2; }

}  // namespace
}  // namespace carriers::pcsc

using namespace carriers::pcsc;

extern "C" {

uint32_t SendAPDU(TSupSysEContext_* e, const uint8_t* cmd, uint64_t cmd_len, uint8_t* resp, uint64_t* resp_len) {
  TPCSCContext_* c = context_of(e);
  if (c == nullptr || c->card == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  // The first send opens the transaction and leaves it open on return, so later commands run
  // inside the same one. The flag is set only after start_transaction succeeds, so a failed start
  // is tried again on the next send.
  if (!c->transaction_open) {
    uint32_t st = start_transaction(c, c->card);
    if (st != 0) return st;
    c->transaction_open = 1;
  }
  // Two bytes is the smallest capacity because an answer ends in its status word; four bytes is
  // the shortest command header.
  if (resp_len == nullptr || *resp_len < 2 || *resp_len > kMaxResponse || cmd_len < 4 || cmd == nullptr ||
      resp == nullptr)
    return SUPSYS_ERR_INVALID_PARAMETER;
  const rtpcsc::SCARD_IO_REQUEST* pci = c->protocol == kProtocolT0 ? rtpcsc::SCARD_PCI_T0 : rtpcsc::SCARD_PCI_T1;
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[kWorkBuffer]);
  if (!work) return SUPSYS_ERR_NO_MEMORY;
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "readername: %s", c->reader_name);
  trace_header("CSP->Card APDU header: ", cmd, cmd_len);
  uint64_t len = *resp_len;
  uint32_t st = transmit(c->card, pci, cmd, cmd_len, work.get(), &len);
  if (st != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "PCSC error during APDU exchange: 0x%x", st);
    return st;
  }
  if (len < 2) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Card->CSP APDU response: too few data returned: %lu bytes",
                  static_cast<unsigned long>(len));
    // A card pulled out in the middle of the command leaves it without an answer.
    if (len == 0 && card_left(c->card) == kStNoCard) return kStNoCard;
    return kStShortAnswer;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "Card->CSP APDU status word: %s", hex(work.get() + len - 2, 2).c_str());
  // The caller learns the needed size through *resp_len, and resp stays untouched.
  if (len > *resp_len) {
    *resp_len = len;
    return SUPSYS_ERR_MORE_DATA;
  }
  memcpy(resp, work.get(), len);
  *resp_len = len;
  wipe(work.get(), len);  // the answer may be key material
  return 0;
}

uint32_t SendSecureAPDU(TSupSysEContext_* e, const uint8_t* cmd, uint64_t cmd_len, uint8_t* resp,
                        uint64_t* resp_len) {
  TPCSCContext_* c = context_of(e);
  if (c == nullptr || resp_len == nullptr || *resp_len < 2 || cmd_len < 4 || cmd == nullptr || resp == nullptr)
    return SUPSYS_ERR_INVALID_PARAMETER;
  if (c->encrypt == nullptr || c->decrypt == nullptr || c->mac == nullptr) return SUPSYS_ERR_INTERNAL;
  trace_header("CSP->Card APDU (decrypted header): ", cmd, cmd_len);
  const SmSession s = session_of(c);
  const bool iso = c->sm_mode == 1;
  SmBuffer wrapped;
  uint64_t wlen = kSmCommandBuffer;
  uint32_t st = iso ? MakeSecureCommandISO(s, cmd, cmd_len, wrapped.b, &wlen)
                    : MakeSecureCommand(s, cmd, cmd_len, wrapped.b, &wlen);
  if (st != 0) return st;
  const bool t1 = c->protocol != kProtocolT0;
  // Under T=1 the wrapped command gets a trailing Le byte, where 0x00 asks for the maximum. The
  // capacity test comes first because the append raises wlen by one.
  if (t1) {
    if (wlen >= kSmCommandBuffer) return kStSmMalformed;
    wrapped.b[wlen++] = 0x00;
  }
  SmBuffer answer;
  uint64_t alen = kSmAnswerBuffer;
  st = SendAPDU(e, wrapped.b, wlen, answer.b, &alen);
  if (st != 0) return st;
  // 61xx means the answer waits in the card and must be fetched with GET RESPONSE, which is sent
  // unwrapped. For 61 20 it asks for 32 bytes with a capacity of 34, status word included.
  if (alen == 2 && answer.b[0] == 0x61) {
    const uint8_t get_response[5] = {0x00, 0xC0, 0x00, 0x00, answer.b[1]};
    alen = sw2_length(answer.b[1]) + 2;
    st = SendAPDU(e, get_response, sizeof(get_response), answer.b, &alen);
    if (st != 0) return st;
  }
  // 6Cxx names the exact length the card wants, so the same wrapped command is sent again with SW2
  // as its Le; nothing is wrapped anew.
  if (alen == 2 && answer.b[0] == 0x6C) {
    // Under T=1 the wrapped command ends in its Le; under T=0 it has none, so one is added.
    if (t1) {
      wrapped.b[wlen - 1] = answer.b[1];
    } else {
      if (wlen >= kSmCommandBuffer) return kStSmMalformed;
      wrapped.b[wlen++] = answer.b[1];
    }
    // The last exchange left alen at 2, so the full capacity must be restored or the real answer
    // would not fit.
    alen = kSmAnswerBuffer;
    st = SendAPDU(e, wrapped.b, wlen, answer.b, &alen);
    if (st != 0) return st;
  }
  // A bare status word holds no protected data to unwrap. It is passed on as received, and the
  // separate return code tells the caller that it came outside secure messaging.
  if (alen == 2) {
    memcpy(resp, answer.b, 2);
    *resp_len = 2;
    return RDR_STATUS_SM_LOST;
  }
  st = iso ? MakeDecryptedAnswerISO(s, answer.b, alen, resp, resp_len)
           : MakeDecryptedAnswer(s, answer.b, alen, resp, resp_len);
  if (st != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "MakeDecryptedAnswer error: 0x%x", st);
    return st;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "Card->CSP APDU (decrypted status word): %s",
                hex(resp + *resp_len - 2, 2).c_str());
  return 0;
}

uint32_t SendSimpleAPDU(TSupSysEContext_* e, uint32_t secure, TStatusWordMap sw_map, const uint8_t* header,
                        const uint8_t* data, uint64_t data_len, uint8_t* resp, uint64_t* resp_len, void* arg) {
  TPCSCContext_* c = context_of(e);
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  return simple_apdu(secure ? ::SendSecureAPDU : ::SendAPDU, e, c->protocol, sw_map, header, data, data_len, resp,
                     resp_len, arg);
}

uint32_t GetCardStatus(TSupSysEContext_* e) {
  TPCSCContext_* c = context_of(e);
  if (c == nullptr || c->card == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  uint8_t atr[kAtrBuffer];
  uint64_t atr_len = sizeof(atr);
  uint32_t state = 0;
  uint32_t protocol = 0;
  // State, protocol and ATR stay in locals and are dropped; the caller gets only the status of the
  // query.
  return get_card_info_by_handle(c->card, &state, &protocol, atr, &atr_len);
}

}  // extern "C"
