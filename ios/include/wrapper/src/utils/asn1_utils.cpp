#include "utils/asn1_utils.h"

#include "common/excep.h"

static const char* const kUnitPath = "ios/include/wrapper/src/utils/asn1_utils";

int AsnUtils::makeHeader(unsigned char* out, int tag, unsigned long length) {
  LOGGER_FN();
  if (out == nullptr) KORVANE_THROW("AsnUtils", "Invalid param");
  out[0] = static_cast<unsigned char>(tag & 0xFF);
  if (length == kIndefinite) {
    out[1] = 0x80;
    return 2;
  }
  if (length < 0x80) {
    out[1] = static_cast<unsigned char>(length);
    return 2;
  }
  int n;
  if (length <= 0xFFUL) {
    n = 1;
  } else if (length <= 0xFFFFUL) {
    n = 2;
  } else if (length <= 0xFFFFFFUL) {
    n = 3;
  } else if (length <= 0xFFFFFFFEUL) {
    n = 4;
  } else {
    KORVANE_THROW("AsnUtils", "Invalid param");
  }
  out[1] = static_cast<unsigned char>(0x80 | n);
  for (int i = 0; i < n; ++i) out[2 + i] = static_cast<unsigned char>(length >> (8 * (n - 1 - i)));
  return n + 2;
}

int AsnUtils::parseHeader(const unsigned char* data, unsigned long size,
                          const unsigned char** content, unsigned long* contentLength,
                          unsigned long* totalLength) {
  LOGGER_FN();
  try {
    if (data == nullptr) KORVANE_THROW("AsnUtils", "Invalid param");
    if (size < 2) KORVANE_THROW("AsnUtils", "Asn1 invalid len");
    const int tag = data[0];
    const unsigned int l = data[1];
    unsigned long length;
    unsigned long header;
    if (l < 0x80) {
      length = l;
      header = 2;
    } else if (l == 0x80) {
      length = kIndefinite;
      header = 2;
    } else {
      const unsigned long n = l - 0x80;
      if (n > 8 || size < n + 2) KORVANE_THROW("AsnUtils", "Asn1 invalid len");
      length = 0;
      for (unsigned long i = 0; i < n; ++i) length = (length << 8) | data[2 + i];
      header = n + 2;
    }
    unsigned long total = header + length;  // an indefinite element wraps to 1, as callers expect
    if (l != 0x80 && (length > size - header)) KORVANE_THROW("AsnUtils", "Asn1 invalid len");
    if (content != nullptr) *content = data + header;
    if (contentLength != nullptr) *contentLength = length;
    if (totalLength != nullptr) *totalLength = total;
    return tag;
  } catch (KorvaneHandle<Exception>&) {
    KORVANE_THROW("AsnUtils", "Asn1 parse failed");
  }
}
