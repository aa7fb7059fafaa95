// Tag-and-length headers of BER/DER elements, for walking encoded structures element by element.
#pragma once

#include <climits>

class AsnUtils {
 public:
  // The content length that marks the indefinite length form.
  static constexpr unsigned long kIndefinite = ULONG_MAX;

  // Writes the header of an element with the tag and content length to out (room for 6 bytes)
  // and returns its size. Lengths above 0xFFFFFFFE (other than kIndefinite) fail with
  // "Invalid param".
  static int makeHeader(unsigned char* out, int tag, unsigned long length);

  // Reads the header at data (size bytes available) and returns the tag byte. Each out-pointer
  // that is given receives the content address, the content length and the element's total
  // length. Any failure comes out as "Asn1 parse failed"; a definite length whose element does
  // not fit in size is one.
  static int parseHeader(const unsigned char* data, unsigned long size,
                         const unsigned char** content, unsigned long* contentLength,
                         unsigned long* totalLength);
};
