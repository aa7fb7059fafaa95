// The answers of a text record ({length, buffer}) that the card modules of every family give: the
// length questions first, then the text.
#pragma once

#include <cstdint>
#include <cstring>

#include "carriers/abi.h"
#include "carriers/statuses.h"

namespace carriers {

// The length questions of a text of n characters: no buffer (or, with zero_asks, a length of 0)
// asks for n; a buffer shorter than n answers 234 with n. True when the record is answered, with
// its status in st.
inline bool text_length_asked(TSupSysInfoText& rec, uint64_t n, bool zero_asks, uint32_t& st) {
  const bool asks = rec.text == nullptr || (zero_asks && rec.length == 0);
  if (!asks && rec.length >= n) return false;
  st = asks ? status::kOk : status::kMoreData;
  rec.length = n;
  return true;
}

// A text into the record, with its terminator: with a buffer shorter than the text, 234 with the
// length.
inline uint32_t text_answer(TSupSysInfoText* rec, const char* text) {
  if (rec == nullptr) return status::kBadParameter;
  const uint64_t n = strlen(text);
  if (uint32_t st = status::kOk; text_length_asked(*rec, n, false, st)) return st;
  memcpy(rec->text, text, n + 1);
  rec->length = n;
  return status::kOk;
}

}  // namespace carriers
