// Round trips of the DER run time's record codecs (asn1D_<Record> then asn1E_<Record>), for the
// targets that pick a record decoder by the first input byte.
#pragma once

#include <cstring>

#include "azu/asn1/der.h"
#include "fuzz.h"

namespace azufuzz {

struct Record {
  const char* name;
  // Decodes the whole buffer explicitly and re-encodes the record: the status of the decode, the
  // bytes consumed and the re-encoding.
  int (*round_trip)(const uint8_t* p, size_t n, size_t& used, FuzzBytes& again);
  bool exact;  // a decoded record re-encodes to its input
};

template <class R, int (*Dec)(ASN1CTXT*, R*, int, int), int (*Enc)(ASN1CTXT*, const R*, int)>
int round_trip(const uint8_t* p, size_t n, size_t& used, FuzzBytes& again) {
  ASN1CTXT ctx{};
  if (rtInitContext(&ctx) != 0) return -1;
  R rec;
  std::memset(&rec, 0, sizeof rec);
  xd_setp(&ctx, p, n);
  int st = Dec(&ctx, &rec, ASN1_EXPLICIT, 0);
  if (st == 0) {
    used = xd_getpos(&ctx);
    xe_setp(&ctx, nullptr, 0);
    const int len = Enc(&ctx, &rec, ASN1_EXPLICIT);
    if (len > 0) {
      const uint8_t* out = xe_getp(&ctx, nullptr);
      again.assign(out, out + len);
    } else {
      st = len == 0 ? -1 : len;
    }
  }
  rtFreeContext(&ctx);
  return st;
}

// The record of the table chosen by the first byte decodes the rest; one that decodes and is
// exact re-encodes to the bytes it read. A lenient one re-encodes to DER: that encoding reads back
// whole and re-encodes to itself.
inline void check_record(const Record* table, size_t count, const uint8_t* data, size_t size) {
  if (size == 0) return;
  const Record& r = table[data[0] % count];
  size_t used = 0;
  FuzzBytes again;
  if (r.round_trip(data + 1, size - 1, used, again) != 0) return;
  FUZZ_CHECK(used <= size - 1);
  if (r.exact) {
    FUZZ_CHECK(again == FuzzBytes(data + 1, data + 1 + used));
    return;
  }
  size_t used_again = 0;
  FuzzBytes twice;
  FUZZ_CHECK(r.round_trip(again.data(), again.size(), used_again, twice) == 0);
  FUZZ_CHECK(used_again == again.size());
  FUZZ_CHECK(twice == again);
}

}  // namespace azufuzz

#define AZU_FUZZ_RECORD(T, exact) \
  { #T, azufuzz::round_trip<ASN1##T, asn1D_##T, asn1E_##T>, exact }
