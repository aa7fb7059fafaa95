// Secure messaging of the PC/SC transport: the envelope format (the whole APDU encrypted into
// 84 00 00 00) and the ISO/IEC 7816-4 data-object format, over the provider's callbacks.
#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "carriers/framework/pcsc/reader.h"
#include "carriers/pcsc.h"

namespace carriers::testing {
namespace {
// Wraps command APDUs for the card and unwraps its answers, in two formats built on the same
// session callbacks. The envelope format computes a MAC over the plain bytes and encrypts both, so
// its answers are decrypted before the MAC can be checked. The ISO format encrypts the data first
// and computes the MAC over the cryptogram, so its answers are checked before they are decrypted.
// Each format has its own pair of padding helpers, and the pairs must not be mixed. Apart from the
// test hook, nothing is kept between calls.
TransportWipeHook g_transport_wipe_hook = nullptr;
}
void set_transport_wipe_hook(TransportWipeHook hook) { g_transport_wipe_hook = hook; }
}  // namespace carriers::testing

namespace carriers::pcsc {

// OPENSSL_cleanse is used because a compiler may drop a memset on memory that is about to be
// freed. The hook runs afterwards and sees the bytes already zeroed.
void wipe(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  OPENSSL_cleanse(p, n);
  if (carriers::testing::g_transport_wipe_hook != nullptr) carriers::testing::g_transport_wipe_hook(p, n);
}

namespace {

constexpr size_t kIsoMac = 8;
constexpr size_t kMaxCheckedMac = 8;

// A work buffer that is wiped before it is released.
struct Work {
  // Must keep its size after construction: growing it could move the bytes to a new block and
  // release the old one without wiping it. Copying is disabled so that no second plain copy
  // arises.
  std::vector<uint8_t> b;
  explicit Work(size_t n = 0) : b(n, 0) {}
  ~Work() { wipe(b.data(), b.size()); }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  uint8_t* data() { return b.data(); }
  size_t size() const { return b.size(); }
};

}  // namespace

// ---- padding ----

uint64_t sizeWithPadding(uint64_t n) {
  // Rounds up to a multiple of 8 that leaves room for at least the marker byte, with a minimum of
  // 16: 5 gives 16, 15 gives 16 and 16 gives 24.
  uint64_t padded = (n & 0xFFFFF8u) + 8;
  return padded < 16 ? 16 : padded;
}

void addPadding(uint8_t* buf, uint64_t n) {
  uint64_t total = sizeWithPadding(n);
  buf[n] = 0x80;
  memset(buf + n + 1, 0, total - n - 1);
}

// Walks back over the zeros to the 0x80 marker and answers its index. At most 15 zeros are
// accepted, the most addPadding writes, which it does for n = 0. A marker at index 0 also answers
// 0, so an empty message counts as refused.
uint64_t lengthWithoutPadding(const uint8_t* buf, uint64_t n) {
  if (n == 0) return 0;
  uint64_t i = n - 1;
  for (int zeros = 0; buf[i] == 0; ++zeros) {
    if (zeros == 15 || i == 0) return 0;
    --i;
  }
  return buf[i] == 0x80 ? i : 0;
}

// The buffer needs room for up to 8 more bytes: 8 becomes 16, while 7 becomes 8 with the marker
// alone.
uint64_t addPaddingISO(uint8_t* buf, uint64_t n) {
  buf[n++] = 0x80;
  while (n % 8 != 0) buf[n++] = 0;
  return n;
}

// Unlike lengthWithoutPadding, this sets no limit on the number of zeros. A marker at index 0 is
// again answered with 0.
uint64_t getNonPaddedLength(const uint8_t* buf, uint64_t n) {
  if (n == 0) return 0;
  uint64_t i = n - 1;
  while (buf[i] == 0) {
    if (i == 0) return 0;
    --i;
  }
  return buf[i] == 0x80 ? i : 0;
}

// ---- MACs and ciphers ----

uint32_t mac_length(const SmSession& s, uint64_t* m) {
  *m = kMaxCheckedMac;
  // Null data and a null output make this a length query.
  return s.mac(s.call, nullptr, 0, nullptr, m);
}

uint32_t MakeImit(const SmSession& s, const uint8_t* data, uint64_t len, uint8_t* mac, uint64_t* mac_len) {
  return s.mac(s.call, data, len, mac, mac_len);
}

uint32_t CheckReceivedImit(const SmSession& s, const uint8_t* data, uint64_t len, const uint8_t* received,
                           uint64_t m, uint32_t mismatch) {
  uint8_t mac[kMaxCheckedMac] = {};
  uint64_t mac_len = sizeof(mac);
  // A length above the local buffer is refused before the MAC is computed. A shorter m is allowed
  // and compares only the leading bytes.
  uint32_t st = m > sizeof(mac) ? SUPSYS_ERR_MORE_DATA : MakeImit(s, data, len, mac, &mac_len);
  // CRYPTO_memcmp takes the same time wherever the bytes differ. The caller chooses the mismatch
  // status, so a wrong MAC can look like the other format errors of its answer.
  if (st == 0 && (mac_len < m || CRYPTO_memcmp(mac, received, m) != 0)) st = mismatch;
  OPENSSL_cleanse(mac, sizeof(mac));
  return st;
}

uint32_t MakeEncryptedDataField(const SmSession& s, const uint8_t* p, uint64_t p_len, uint8_t* out,
                                uint64_t* out_len) {
  uint64_t m = 0;
  uint32_t st = mac_length(s, &m);
  if (st != 0) return st;
  // Sized for the padded form even when padding is off, so the MAC and a later addPadding both
  // fit.
  Work field(sizeWithPadding(p_len + m));
  memcpy(field.data(), p, p_len);
  uint64_t mac_len = m;
  // The MAC is written straight behind the plain bytes. With 16 plain bytes and a 4-byte MAC, the
  // field holds 20 bytes and padding brings it to 24.
  st = MakeImit(s, p, p_len, field.data() + p_len, &mac_len);
  if (st != 0) return st;
  if (mac_len != m) return SUPSYS_ERR_INTERNAL;
  uint64_t n = p_len + m;
  if (s.padding) {
    addPadding(field.data(), n);
    n = sizeWithPadding(n);
  }
  if (*out_len < n) return SUPSYS_ERR_INTERNAL;
  uint64_t enc_len = *out_len;
  uint32_t value = 0;
  st = s.encrypt(s.call, field.data(), n, out, &enc_len, &value);
  if (st != 0) return st;
  // The cryptogram must be as long as its input, because the caller derives the command's length
  // byte from it.
  if (enc_len != n) return SUPSYS_ERR_INTERNAL;
  *out_len = n;
  return 0;
}

uint32_t GetDecryptedData(const SmSession& s, const uint8_t* in, uint64_t in_len, std::vector<uint8_t>& out) {
  uint64_t need = 0;
  uint32_t st = s.decrypt(s.call, in, in_len, nullptr, &need);
  if (st != 0) return st;
  // Checked before allocating, so the length the callback reports cannot make the buffer larger
  // than an answer may be.
  if (need > kSmAnswerBuffer) return kStSmEnvelope;
  out.assign(need, 0);
  uint64_t got = need;
  st = s.decrypt(s.call, in, in_len, out.data(), &got);
  if (st != 0) return st;
  if (got > need) return SUPSYS_ERR_INTERNAL;
  out.resize(got);
  return 0;
}

// ---- envelope format ----

uint32_t MakeSecureCommand(const SmSession& s, const uint8_t* apdu, uint64_t len, uint8_t* out, uint64_t* out_len) {
  uint64_t m = 0;
  uint32_t st = mac_length(s, &m);
  if (st != 0) return st;
  if (out == nullptr || out_len == nullptr || *out_len < kSmCommandBuffer) return SUPSYS_ERR_INTERNAL;
  // The limits keep the body within a one-byte length. With padding, an 8-byte MAC leaves 230 APDU
  // bytes: they are padded to 232, reach 240 with the MAC and 248 after the second padding.
  // Without padding, the 250 bytes are sent as they are.
  uint64_t limit = s.padding ? 238 : 250;
  if (apdu == nullptr || m > limit || len > limit - m) return kStSmMalformed;
  Work p(sizeWithPadding(len));
  memcpy(p.data(), apdu, len);
  uint64_t p_len = len;
  if (s.padding) {
    // This inner padding is covered by the MAC; MakeEncryptedDataField adds a second one behind
    // the MAC. A 5-byte APDU thus becomes 16 bytes, then 20 with a 4-byte MAC, then 24.
    addPadding(p.data(), len);
    p_len = sizeWithPadding(len);
  }
  uint64_t crypt_len = kSmCommandBuffer - 5;
  st = MakeEncryptedDataField(s, p.data(), p_len, out + 5, &crypt_len);
  if (st != 0) return st;
  out[0] = 0x84;
  out[1] = out[2] = out[3] = 0;
  out[4] = static_cast<uint8_t>(crypt_len);
  *out_len = crypt_len + 5;
  return 0;
}

uint32_t MakeDecryptedAnswer(const SmSession& s, const uint8_t* answer, uint64_t len, uint8_t* out,
                             uint64_t* out_len) {
  if (s.mac == nullptr || s.decrypt == nullptr || out == nullptr || out_len == nullptr) return kStSmMalformed;
  uint64_t m = 0;
  uint32_t st = mac_length(s, &m);
  if (st != 0) return st;
  // The trailing 90 00 is outside the cryptogram and shows that the card processed the envelope.
  if (answer == nullptr || len < m + (s.padding ? 9 : 4) || answer[len - 2] != 0x90 || answer[len - 1] != 0x00)
    return kStSmEnvelope;
  std::vector<uint8_t> plain;
  st = GetDecryptedData(s, answer, len - 2, plain);
  uint64_t n = plain.size();
  // Undoes the steps of the command in reverse: outer padding, MAC, inner padding. From here
  // errors are carried in st and not returned, so that each path reaches the wipe at the end.
  if (st == 0 && s.padding && (n = lengthWithoutPadding(plain.data(), n)) == 0) st = kStSmEnvelope;
  if (st == 0 && n < m) st = kStSmEnvelope;
  uint64_t q_len = n - m;
  if (st == 0) st = CheckReceivedImit(s, plain.data(), q_len, plain.data() + q_len, m, kStSmEnvelope);
  if (st == 0 && s.padding && (q_len = lengthWithoutPadding(plain.data(), q_len)) == 0) st = kStSmEnvelope;
  // The needed length is reported only after the MAC has been verified.
  if (st == 0 && q_len > *out_len) {
    *out_len = q_len;
    st = kStInsufficient;
  } else if (st == 0) {
    memcpy(out, plain.data(), q_len);
    *out_len = q_len;
  }
  wipe(plain.data(), plain.size());
  return st;
}

// ---- ISO format ----

std::vector<uint8_t> CreateRequestMessageForCCS(const uint8_t* header, bool padding, const uint8_t* obj87,
                                                size_t len87, const uint8_t* obj97, size_t len97) {
  std::vector<uint8_t> m(header, header + 4);
  // Fills the four header bytes up to a block of 8 before the data objects follow.
  if (padding) m.insert(m.end(), {0x80, 0x00, 0x00, 0x00});
  if (obj87 != nullptr) m.insert(m.end(), obj87, obj87 + len87);
  if (obj97 != nullptr) m.insert(m.end(), obj97, obj97 + len97);
  return m;
}

std::vector<uint8_t> CreateResponseMessageForCCS(const uint8_t* obj87, size_t len87, const uint8_t* obj99,
                                                 size_t len99) {
  std::vector<uint8_t> m;
  if (obj87 != nullptr) m.insert(m.end(), obj87, obj87 + len87);
  m.insert(m.end(), obj99, obj99 + len99);
  return m;
}

// Only decodes the length; whether that many bytes really follow is for the caller to check. 11
// gives 17 and takes one byte, 81 E9 gives 233 and takes two.
size_t get_tlv_length(const uint8_t* p, size_t n, size_t* value) {
  if (n == 0) return 0;
  if (p[0] == 0x81) {
    if (n < 2) return 0;
    *value = p[1];
    return 2;
  }
  *value = p[0];
  return 1;
}

namespace {

// The ISO MAC (8 bytes) of a MAC input, which is wiped afterwards.
uint32_t iso_mac(const SmSession& s, std::vector<uint8_t>& input, uint8_t* mac) {
  // The callback must fill exactly 8 bytes, the length written in the 8E object; a shorter MAC is
  // an error here.
  uint64_t mac_len = kIsoMac;
  uint32_t st = MakeImit(s, input.data(), input.size(), mac, &mac_len);
  wipe(input.data(), input.size());
  if (st != 0) return st;
  return mac_len == kIsoMac ? 0 : SUPSYS_ERR_INTERNAL;
}

}  // namespace

uint32_t MakeSecureCommandISO(const SmSession& s, const uint8_t* apdu, uint64_t len, uint8_t* out,
                              uint64_t* out_len) {
  if (out == nullptr || out_len == nullptr || *out_len < kSmCommandBuffer) return SUPSYS_ERR_INTERNAL;
  if (apdu == nullptr || len < 4 || len > 234) return kStSmMalformed;
  uint64_t data_len = 0;
  bool has_le = false;
  // Tells the short APDU forms apart by length: 4 bytes are the header alone, 5 add only Le, and
  // longer ones carry Lc and data with an optional Le. An Lc of 0 in a longer APDU is refused.
  if (len == 5) {
    has_le = true;
  } else if (len > 5) {
    data_len = apdu[4];
    if (data_len == 0 || (len != data_len + 5 && len != data_len + 6)) return kStSmMalformed;
    has_le = len == data_len + 6;
  }
  memcpy(out, apdu, 4);
  // Skips the length byte at index 4, which is known only once all objects are written.
  size_t pos = 5;
  size_t start87 = pos;
  if (data_len != 0) {
    // ISO padding adds at least one byte, so 8 data bytes become 16. The object's length also
    // counts the indicator byte, giving 87 11 01 and the cryptogram.
    uint64_t crypt_len = s.padding ? ((data_len / 8) + 1) * 8 : data_len;
    uint64_t l87 = crypt_len + 1;
    out[pos++] = 0x87;
    if (l87 >= 0x80) out[pos++] = 0x81;
    out[pos++] = static_cast<uint8_t>(l87);
    out[pos++] = s.padding ? 0x01 : 0x00;
    Work plain(crypt_len);
    memcpy(plain.data(), apdu + 5, data_len);
    if (s.padding) addPaddingISO(plain.data(), data_len);
    uint64_t enc_len = crypt_len;
    uint32_t value = 0;
    uint32_t st = s.encrypt(s.call, plain.data(), crypt_len, out + pos, &enc_len, &value);
    if (st != 0) return st;
    if (enc_len != crypt_len) return SUPSYS_ERR_INTERNAL;
    pos += crypt_len;
  }
  size_t len87 = pos - start87;
  size_t start97 = pos;
  if (has_le) {
    out[pos++] = 0x97;
    out[pos++] = 0x01;
    out[pos++] = apdu[len - 1];
  }
  size_t len97 = pos - start97;
  // The MAC covers the objects as they stand in the output, so they must be complete by now and
  // stay unchanged afterwards.
  std::vector<uint8_t> input = CreateRequestMessageForCCS(apdu, s.padding != 0, len87 ? out + start87 : nullptr,
                                                          len87, len97 ? out + start97 : nullptr, len97);
  out[pos++] = 0x8E;
  out[pos++] = 0x08;
  uint32_t st = iso_mac(s, input, out + pos);
  if (st != 0) return st;
  pos += kIsoMac;
  // With 8 padded data bytes and Le, the objects take 19, 3 and 10 bytes, so the length byte is 32
  // and the command has 37 bytes.
  out[4] = static_cast<uint8_t>(pos - 5);
  *out_len = pos;
  return 0;
}

uint32_t MakeDecryptedAnswerISO(const SmSession& s, const uint8_t* answer, uint64_t len, uint8_t* out,
                                uint64_t* out_len) {
  if (out == nullptr || out_len == nullptr) return SUPSYS_ERR_INTERNAL;
  if (answer == nullptr || len > kSmAnswerBuffer) return kStSmMalformed;
  size_t pos = 0;
  const uint8_t* crypt = nullptr;
  size_t crypt_len = 0;
  size_t len87 = 0;
  if (len > 0 && answer[0] == 0x87) {
    size_t l87 = 0;
    size_t took = get_tlv_length(answer + 1, len - 1, &l87);
    if (took == 0 || l87 == 0) return kStSmMalformed;
    size_t value = 1 + took;
    // Keeps the object inside the answer, and with it pos at most len, so the subtraction in the
    // next length check cannot wrap.
    if (value + l87 > len) return kStSmMalformed;
    uint8_t indicator = answer[value];
    if (s.padding ? indicator != 0x01 : indicator == 0x01) return kStSmMalformed;
    crypt = answer + value + 1;
    crypt_len = l87 - 1;
    len87 = value + l87;
    pos = len87;
  }
  // What remains must be exactly the 4-byte status object, the 10-byte MAC object and the plain
  // status word; an answer without data has just these 16 bytes.
  if (len - pos != 4 + 10 + 2 || answer[pos] != 0x99 || answer[pos + 1] != 0x02 || answer[pos + 4] != 0x8E ||
      answer[pos + 5] != 0x08)
    return kStSmMalformed;
  const uint8_t* obj99 = answer + pos;
  const uint8_t* received = answer + pos + 6;
  std::vector<uint8_t> input = CreateResponseMessageForCCS(len87 ? answer : nullptr, len87, obj99, 4);
  uint8_t mac[kIsoMac] = {};
  uint32_t st = iso_mac(s, input, mac);
  if (st == 0 && CRYPTO_memcmp(mac, received, kIsoMac) != 0) st = kStSmMalformed;
  OPENSSL_cleanse(mac, sizeof(mac));
  if (st != 0) return st;
  Work plain(crypt_len);
  uint64_t data_len = 0;
  if (crypt_len != 0) {
    uint64_t got = crypt_len;
    st = s.decrypt(s.call, crypt, crypt_len, plain.data(), &got);
    if (st != 0) return st;
    if (got != crypt_len) return SUPSYS_ERR_INTERNAL;
    data_len = crypt_len;
    // An 87 object whose padded content is empty is refused; an answer without data has to omit
    // the object.
    if (s.padding && (data_len = getNonPaddedLength(plain.data(), crypt_len)) == 0) return kStSmMalformed;
  } else if (s.padding && len87 != 0) {
    return kStSmMalformed;
  }
  if (data_len + 2 > *out_len) {
    *out_len = data_len + 2;
    return kStInsufficient;
  }
  if (data_len != 0) memcpy(out, plain.data(), data_len);
  // The status word handed on is the one from the 99 object, which the MAC covers, not the plain
  // one at the end of the answer.
  out[data_len] = obj99[2];
  out[data_len + 1] = obj99[3];
  *out_len = data_len + 2;
  return 0;
}

}  // namespace carriers::pcsc
