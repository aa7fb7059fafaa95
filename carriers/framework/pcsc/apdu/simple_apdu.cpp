// The SendSimpleAPDU builder: the command from a header, data and the expected length, GET RESPONSE
// after 61xx, the resend after 6Cxx and the status-word mapping. It runs over any plain send
// function, so other transports can share it.
#include <cstring>
#include <vector>

#include "azu/support/secure.h"
#include "azu/support/trace.h"
#include "carriers/framework/pcsc/reader.h"
#include "carriers/pcsc.h"

namespace carriers::pcsc {
namespace {

constexpr uint64_t kMaxData = 65535;
constexpr uint64_t kMaxAnswer = 65536;

using azu::SecureBytes;  // commands may carry a PIN, answers key material: wiped when freed

// A built command and the bytes its Le takes at its end (0, 1 or 2).
struct Command {
  SecureBytes bytes;
  size_t le_len = 0;
  bool extended = false;
};

uint64_t sw2_length(uint8_t sw2) { return sw2 == 0 ? 256 : sw2; }

void put_short_le(Command& c, uint64_t e) {
  c.bytes.push_back(e <= 255 ? static_cast<uint8_t>(e) : 0);
  c.le_len = 1;
}

void put_extended_le(Command& c, uint64_t e) {
  uint64_t v = e == 65536 ? 0 : e;
  c.bytes.push_back(static_cast<uint8_t>(v >> 8));
  c.bytes.push_back(static_cast<uint8_t>(v));
  c.le_len = 2;
}

// Lc: one byte for 1 to 255 data bytes, else 00 HH LL. Le: see the table of the transport.
Command build(const uint8_t* header, const uint8_t* data, uint64_t data_len, uint64_t e, uint32_t protocol) {
  Command c;
  c.bytes.assign(header, header + 4);
  if (data_len != 0) {
    if (data_len < 256) {
      c.bytes.push_back(static_cast<uint8_t>(data_len));
    } else {
      c.extended = true;
      c.bytes.insert(c.bytes.end(), {0, static_cast<uint8_t>(data_len >> 8), static_cast<uint8_t>(data_len)});
    }
    c.bytes.insert(c.bytes.end(), data, data + data_len);
  }
  if (e == 0) return c;
  if (data_len == 0) {
    put_short_le(c, e);
  } else if (protocol == kProtocolT1) {
    if (c.extended) {
      put_extended_le(c, e);
    } else {
      put_short_le(c, e);
    }
  }
  return c;
}

// The command that drew 6Cxx with its Le set to SW2 (appended when it had none).
void set_le(Command& c, uint8_t sw2) {
  if (c.le_len == 1) {
    c.bytes.back() = sw2;
  } else if (c.le_len == 2) {
    c.bytes.resize(c.bytes.size() - 2);
    put_extended_le(c, sw2_length(sw2));
  } else if (c.extended) {
    put_extended_le(c, sw2_length(sw2));
  } else {
    c.bytes.push_back(sw2);
    c.le_len = 1;
  }
}

// A card answer shorter than a status word is 0x80090020 here, whichever send function saw it.
uint32_t send_into(TSendAPDU send, TSupSysEContext_* handle, const SecureBytes& cmd, uint64_t capacity,
                   SecureBytes& answer) {
  answer.assign(capacity, 0);
  uint64_t len = capacity;
  uint32_t st = send(handle, cmd.data(), cmd.size(), answer.data(), &len);
  if (st == kStShortAnswer) return SUPSYS_ERR_INTERNAL;
  if (st != 0) return st;
  answer.resize(len < capacity ? len : capacity);
  return 0;
}

uint8_t sw1(const SecureBytes& a) { return a[a.size() - 2]; }
uint8_t sw2(const SecureBytes& a) { return a[a.size() - 1]; }

}  // namespace

uint32_t ReadAllRemainingAvailableData61(TSendAPDU send, TSupSysEContext_* handle, SecureBytes& data,
                                         SecureBytes& last) {
  while (data.size() >= 2 && sw1(data) == 0x61 && data.size() < kMaxAnswer) {
    uint8_t le = sw2(data);
    uint64_t want = sw2_length(le);
    size_t kept = data.size() - 2;
    last = {0x00, 0xC0, 0x00, 0x00, le};
    SecureBytes piece;
    uint32_t st = send_into(send, handle, last, want + 2, piece);
    if (st != 0) return st;
    data.resize(kept);
    data.insert(data.end(), piece.begin(), piece.end());
  }
  return 0;
}

uint32_t simple_apdu(TSendAPDU send, TSupSysEContext_* handle, uint32_t protocol, TStatusWordMap sw_map,
                     const uint8_t* header, const uint8_t* data, uint64_t data_len, uint8_t* resp,
                     uint64_t* resp_len, void* arg) {
  if (send == nullptr || handle == nullptr || header == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if ((data == nullptr) != (data_len == 0) || data_len > kMaxData) return SUPSYS_ERR_INVALID_PARAMETER;
  if ((resp == nullptr) != (resp_len == nullptr)) return SUPSYS_ERR_INVALID_PARAMETER;
  if (resp_len != nullptr && *resp_len > kMaxAnswer) return SUPSYS_ERR_INVALID_PARAMETER;
  uint64_t e = resp == nullptr ? 0 : (*resp_len == 0 ? 256 : *resp_len);
  if (protocol != kProtocolT0 && protocol != kProtocolT1) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "SendSimpleAPDU unknown protocol type: 0x%x", protocol);
    return kStBadProtocol;
  }
  Command cmd = build(header, data, data_len, e, protocol);
  SecureBytes answer;
  uint32_t st = send_into(send, handle, cmd.bytes, e + 2, answer);
  if (st != 0) return st;
  if (answer.size() < 2) return SUPSYS_ERR_INTERNAL;
  Command drew = cmd;
  if (sw1(answer) == 0x61) {
    SecureBytes last;
    st = ReadAllRemainingAvailableData61(send, handle, answer, last);
    if (st != 0) return st;
    if (answer.size() < 2) return SUPSYS_ERR_INTERNAL;
    if (!last.empty()) drew = Command{last, 1, false};
  }
  if (sw1(answer) == 0x6C) {
    uint8_t right = sw2(answer);
    set_le(drew, right);
    st = send_into(send, handle, drew.bytes, sw2_length(right) + 2, answer);
    if (st != 0) return st;
    if (answer.size() < 2) return SUPSYS_ERR_INTERNAL;
  }
  uint16_t sw = static_cast<uint16_t>(sw1(answer) << 8 | sw2(answer));
  uint64_t n = answer.size() - 2;
  if (n > e) n = e;
  if (resp != nullptr && n != 0) memcpy(resp, answer.data(), n);
  if (resp_len != nullptr) *resp_len = n;
  if (sw == 0x9000) return 0;
  return sw_map != nullptr ? sw_map(sw, arg) : kStNoModule;
}

}  // namespace carriers::pcsc
