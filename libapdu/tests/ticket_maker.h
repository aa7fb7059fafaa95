// Login tickets for tests, made without the token library: the header is MD5 from OpenSSL packed
// seven bits a byte, the records and the Base64 text are written here. tests/util/make-ticket is
// its command-line twin.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "libapdu/bytes.h"

namespace ticketmaker {

using libapdu::Bytes;

struct Fields {
  uint32_t loginType = 0x23;
  Bytes ticketId = Bytes(4), ticketKey = Bytes(16);
  std::string pin;           // at most 25 characters, each widened to four bytes
  std::u32string widePin;    // in place of pin when not empty: code points, four bytes each
  Bytes before;              // records written before record 1
  bool longLength = false;   // record 1's length as FF 00 81
  size_t bodyLength = 129;   // record 1 cut or padded to this
  bool breakHeader = false;  // the header's first byte changed
};

inline void md5(const Bytes& in, uint8_t out[16]) {
  unsigned n = 16;
  EVP_Digest(in.data(), in.size(), out, &n, EVP_md5(), nullptr);
}

// MD5 of 00 || data, then of 01 || data; output byte i holds bits 7i to 7i+6 of those 32 bytes
// read as a little-endian bit string.
inline Bytes header(const Bytes& data) {
  Bytes in{0x00};
  in.insert(in.end(), data.begin(), data.end());
  uint8_t b[32];
  md5(in, b);
  in[0] = 0x01;
  md5(in, b + 16);
  Bytes out(24, 0);
  for (size_t k = 0; k < 24 * 7; ++k)
    if ((b[k / 8] >> (k % 8)) & 1) out[k / 7] |= uint8_t(1u << (k % 7));
  return out;
}

inline std::string base64(const Bytes& d) {
  std::string out(4 * ((d.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d.data(), int(d.size()));
  out.resize(size_t(n));
  return out;
}

inline Bytes make(const Fields& f) {
  Bytes body;
  for (int i = 0; i < 4; ++i) body.push_back(uint8_t(f.loginType >> (8 * i)));
  body.insert(body.end(), f.ticketId.begin(), f.ticketId.end());
  body.insert(body.end(), f.ticketKey.begin(), f.ticketKey.end());
  for (unsigned char c : f.pin) body.insert(body.end(), {c, 0, 0, 0});
  for (char32_t c : f.widePin) body.insert(body.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), uint8_t(c >> 24)});
  body.resize(f.bodyLength, 0);
  Bytes records = f.before;
  records.push_back(0x01);
  if (f.longLength)
    records.insert(records.end(), {0xFF, uint8_t(body.size() >> 8), uint8_t(body.size())});
  else
    records.push_back(uint8_t(body.size()));
  records.insert(records.end(), body.begin(), body.end());
  Bytes all = header(records);
  if (f.breakHeader) all[0] ^= 0x01;
  all.insert(all.end(), records.begin(), records.end());
  const std::string t = base64(all);
  return Bytes(t.begin(), t.end());
}

}  // namespace ticketmaker
