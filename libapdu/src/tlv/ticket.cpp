// Tag-value elements, SIMPLE-TLV records and login tickets.
#include "libapdu/ticket.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "azu/support/secure.h"
#include "libapdu/convert.h"
#include "libapdu/crypto.h"
#include "libapdu/exception.h"

namespace libapdu {

// Writes the shortest length form that fits: 100 bytes give 64, 200 give 81 C8 and 300 give 82 01
// 2C. Two length bytes are the limit, hence the check against 0xFFFF.
Bytes TagValue::Format() const {
  const size_t n = value.size();
  if (n > 0xFFFF) throw std::runtime_error("data field exceeds tag maximum length");
  Bytes out{tag};
  if (n <= 0x7F) {
    out.push_back(uint8_t(n));
  } else if (n <= 0xFF) {
    out.insert(out.end(), {0x81, uint8_t(n)});
  } else {
    out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Moves the position past the record only on success; on a FormatError it keeps its old value. The
// returned value is a view into the input, which must outlive it.
SimpleTlv read_simple_tlv(std::span<const uint8_t> data, size_t& at) {
  if (at >= data.size()) throw FormatError("no record");
  SimpleTlv r;
  r.tag = data[at];
  if (r.tag == 0x00 || r.tag == 0xFF) throw FormatError("bad tag byte");
  size_t p = at + 1;
  if (p >= data.size()) throw FormatError("no length");
  size_t n = data[p++];
  // FF announces a two-byte big-endian length, so FF 01 00 means 256.
  if (n == 0xFF) {
    if (data.size() - p < 2) throw FormatError("short length");
    n = size_t(data[p]) << 8 | data[p + 1];
    p += 2;
  }
  // Here p is at most data.size(), so the subtraction cannot wrap, whereas p + n is formed only
  // after this check.
  if (n > data.size() - p) throw FormatError("value past the end");
  r.value = data.subspan(p, n);
  at = p + n;
  return r;
}

JcAuthTicket::~JcAuthTicket() { support_secure_wipe(this, sizeof(*this)); }

namespace {

// The decoder takes a string: the copy is wiped before it goes.
Bytes decoded(const Bytes& text) {
  std::string copy(text.begin(), text.end());
  Bytes out = base64_decode(copy);
  support_secure_wipe(copy.data(), copy.size());
  return out;
}

// Record 1 of the records behind the header.
std::span<const uint8_t> body(const Bytes& data) {
  const std::span<const uint8_t> all(data.data(), data.size());
  // Records with other tags are skipped. Without a record 1 the loop ends through the FormatError
  // that read_simple_tlv throws at the end of the data.
  for (size_t at = JcAuthHelper::kHeader;;) {
    const SimpleTlv r = read_simple_tlv(all, at);
    if (r.tag == 1) return r.value;
  }
}

}  // namespace

// The caller's ticket is assigned only after every check has passed, so a failure leaves it as it
// was. A body longer than kBody is accepted and its tail ignored, while is_bio_ticket wants the
// exact size.
void JcAuthHelper::decode_ticket(const Bytes& text, JcAuthTicket& ticket) {
  const Bytes data = decoded(text);
  if (data.size() <= kHeader) throw FormatError("ticket too short");
  const auto b = body(data);
  if (b.size() < kBody) throw FormatError("ticket body too short");
  JcAuthTicket t;  // zero-filled: the PIN is always ended
  std::memcpy(static_cast<void*>(&t), b.data(), kBody);
  // The local ticket is wiped by its destructor on return, so only the caller's copy stays.
  ticket = t;
}

bool JcAuthHelper::is_bio_ticket(const Bytes& text) {
  if (text.size() != kBioText) return false;
  const Bytes data = decoded(text);
  if (data.size() < kHeader) return false;
  uint8_t header[kHeader];
  // The header must equal the digest of everything behind it, so it is recomputed and compared
  // with the first kHeader bytes.
  if (!crypto_etoken_md5_24(data.data() + kHeader, int(data.size() - kHeader), nullptr, 0, header, kHeader))
    return false;
  const bool same = std::equal(header, header + kHeader, data.begin());
  support_secure_wipe(header, sizeof(header));
  if (!same) return false;
  return body(data).size() == kBody;
}

}  // namespace libapdu
