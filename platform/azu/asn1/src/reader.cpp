// The DER reader: headers, bounds, nesting and tag matching; the arena and error detail.
#include <cstdlib>
#include <cstring>
#include <new>

#include "azu/asn1/der.h"
#include "azu/support/secure.h"

namespace azu::asn1 {

int Diag::fail(int st) {
  if (status == ASN1_OK && st < 0) {
    status = st;
    field.clear();
    length = -1;
    text = asn1_error_text(st);
  }
  return st;
}

int Diag::constraint(std::string_view field_text, long long len) {
  if (status == ASN1_OK) {
    status = ASN1_E_CONSTRAINT;
    field = std::string(field_text);
    length = len;
    text = "constraint violation: " + field + " (" + std::to_string(len) + ")";
  }
  return ASN1_E_CONSTRAINT;
}

int Diag::overflow(std::string_view field_text, long long len) {
  if (status == ASN1_OK) {
    status = ASN1_E_STRING_OVERFLOW;
    field = std::string(field_text);
    length = len;
    text = "value does not fit its field: " + field + " (" + std::to_string(len) + ")";
  }
  return ASN1_E_STRING_OVERFLOW;
}

void Diag::clear() {
  status = ASN1_OK;
  field.clear();
  length = -1;
  text.clear();
}

Arena::~Arena() { clear(); }

void* Arena::alloc(size_t n) {
  if (n == 0) n = 1;
  void* p = std::calloc(1, n);
  if (!p) return nullptr;
  try {
    blocks_.push_back({p, n});
  } catch (const std::bad_alloc&) {
    std::free(p);
    return nullptr;
  }
  return p;
}

const uint8_t* Arena::copy(const uint8_t* p, size_t n) {
  auto* q = static_cast<uint8_t*>(alloc(n));
  if (q && n) std::memcpy(q, p, n);
  return q;
}

void Arena::clear() {
  for (auto& b : blocks_) {
    support_secure_wipe(b.p, b.n);
    std::free(b.p);
  }
  blocks_.clear();
}

bool tag_matches(ASN1TAG expected, ASN1TAG actual) {
  if (expected == actual) return true;
  return ASN1_TAG_CLASS(expected) == ASN1_CLASS_CONTEXT && ASN1_TAG_CLASS(actual) == ASN1_CLASS_CONTEXT &&
         ASN1_TAG_NUMBER(expected) == ASN1_TAG_NUMBER(actual);
}

int parse_header(const uint8_t* p, size_t n, Header& h, bool allow_indefinite, bool need_contents) {
  if (n == 0) return ASN1_E_TRUNCATED;
  size_t i = 0;
  uint8_t b0 = p[i++];
  uint32_t cls = b0 >> 6;
  bool cons = (b0 & 0x20) != 0;
  uint32_t num = b0 & 0x1Fu;
  if (num == 0x1F) {
    if (i >= n) return ASN1_E_TRUNCATED;
    if (p[i] == 0x80) return ASN1_E_BAD_TAG;  // leading zero septet
    uint64_t v = 0;
    while (true) {
      if (i >= n) return ASN1_E_TRUNCATED;
      uint8_t b = p[i++];
      v = (v << 7) | (b & 0x7Fu);
      if (v > ASN1_TAG_MAX_NUMBER) return ASN1_E_BAD_TAG;
      if (!(b & 0x80)) break;
    }
    if (v < 31) return ASN1_E_BAD_TAG;  // low numbers use the short form
    num = static_cast<uint32_t>(v);
  }
  if (i >= n) return ASN1_E_TRUNCATED;
  uint8_t l0 = p[i++];
  size_t len = 0;
  bool indef = false;
  if (l0 < 0x80) {
    len = l0;
  } else if (l0 == 0x80) {
    if (!cons || !allow_indefinite) return ASN1_E_BAD_LENGTH;
    indef = true;
  } else {
    size_t k = l0 & 0x7Fu;
    if (k > ASN1_MAX_LENGTH_OCTETS) return ASN1_E_BAD_LENGTH;
    if (n - i < k) return ASN1_E_TRUNCATED;
    if (p[i] == 0) return ASN1_E_BAD_LENGTH;  // not minimal
    uint64_t v = 0;
    for (size_t j = 0; j < k; ++j) v = (v << 8) | p[i + j];
    i += k;
    if (v < 0x80) return ASN1_E_BAD_LENGTH;  // short form required
    if (v > SIZE_MAX) return ASN1_E_BAD_LENGTH;
    len = static_cast<size_t>(v);
  }
  h.tag = ASN1_TAG(cls, cons, num);
  h.header_len = i;
  h.content_len = len;
  h.indefinite = indef;
  if (need_contents && !indef && len > n - i) return ASN1_E_TRUNCATED;
  return ASN1_OK;
}

Reader::Reader(const uint8_t* p, size_t n, DecodeEnv* env, bool allow_indefinite, int depth)
    : p_(p), n_(p ? n : 0), env_(env), allow_indef_(allow_indefinite), depth_(depth) {}

bool Reader::at_end() {
  if (indef_) return n_ - pos_ >= 2 && p_[pos_] == 0 && p_[pos_ + 1] == 0;
  return pos_ >= n_;
}

int Reader::peek(Header& h) {
  if (at_end()) return fail(depth_ == 0 && !indef_ ? ASN1_E_TRUNCATED : ASN1_E_MISSING);
  int st = parse_header(p_ + pos_, n_ - pos_, h, allow_indef_, true);
  if (st) return fail(st);
  return ASN1_OK;
}

bool Reader::next_is(ASN1TAG tag) {
  if (at_end()) return false;
  Header h;
  if (parse_header(p_ + pos_, n_ - pos_, h, allow_indef_, false) != ASN1_OK) return false;
  return tag_matches(tag, h.tag);
}

int Reader::enter(ASN1TAG tag, Reader& inner) {
  Header h;
  AZU_ASN1_TRY(peek(h));
  if (!tag_matches(tag, h.tag)) return fail(ASN1_E_BAD_TAG);
  // Elements inside a primitive encoding are not DER (a context tag matches either form).
  if (ASN1_TAG_CONSTRUCTED(tag) && !ASN1_TAG_CONSTRUCTED(h.tag)) return fail(ASN1_E_BAD_TAG);
  if (depth_ + 1 > ASN1_MAX_DEPTH) return fail(ASN1_E_TOO_DEEP);
  const uint8_t* c = p_ + pos_ + h.header_len;
  size_t avail = h.indefinite ? n_ - pos_ - h.header_len : h.content_len;
  inner = Reader(c, avail, env_, allow_indef_, depth_ + 1);
  inner.indef_ = h.indefinite;
  inner.entered_hdr_ = h.header_len;
  return ASN1_OK;
}

int Reader::enter_contents(long long length, Reader& inner) {
  if (depth_ + 1 > ASN1_MAX_DEPTH) return fail(ASN1_E_TOO_DEEP);
  if (length == ASN1_INDEFINITE_LENGTH) {
    inner = Reader(p_ + pos_, n_ - pos_, env_, true, depth_ + 1);
    inner.indef_ = true;
  } else {
    if (length < 0) return fail(ASN1_E_BAD_LENGTH);
    if (static_cast<unsigned long long>(length) > n_ - pos_) return fail(ASN1_E_TRUNCATED);
    inner = Reader(p_ + pos_, static_cast<size_t>(length), env_, allow_indef_, depth_ + 1);
  }
  inner.entered_hdr_ = 0;
  return ASN1_OK;
}

int Reader::finish() {
  if (indef_) {
    if (n_ - pos_ < 2) return fail(ASN1_E_TRUNCATED);
    if (!at_end()) return fail(ASN1_E_TOO_MANY);
    return ASN1_OK;
  }
  if (pos_ < n_) return fail(ASN1_E_TOO_MANY);
  return ASN1_OK;
}

int Reader::leave(Reader& inner) {
  AZU_ASN1_TRY(inner.finish());
  pos_ += inner.entered_hdr_ + inner.pos_ + (inner.indef_ ? 2 : 0);
  return ASN1_OK;
}

int Reader::primitive(ASN1TAG tag, const uint8_t*& content, size_t& len) {
  Header h;
  AZU_ASN1_TRY(peek(h));
  if (!tag_matches(tag, h.tag)) return fail(ASN1_E_BAD_TAG);
  // A primitive value in a constructed encoding is not DER (a context tag matches either form).
  if (ASN1_TAG_CONSTRUCTED(h.tag) && !ASN1_TAG_CONSTRUCTED(tag)) return fail(ASN1_E_BAD_TAG);
  if (h.indefinite) return fail(ASN1_E_BAD_LENGTH);
  content = p_ + pos_ + h.header_len;
  len = h.content_len;
  pos_ += h.header_len + h.content_len;
  return ASN1_OK;
}

int Reader::take(size_t n, const uint8_t*& p) {
  if (n > n_ - pos_) return fail(ASN1_E_TRUNCATED);
  p = p_ + pos_;
  pos_ += n;
  return ASN1_OK;
}

int Reader::value(ASN1TAG tag, int tagging, long long length, const uint8_t*& p, size_t& n) {
  if (tagging == ASN1_EXPLICIT) return primitive(tag, p, n);
  if (length < 0) return fail(ASN1_E_BAD_LENGTH);  // primitive values have a definite length
  if (static_cast<unsigned long long>(length) > n_ - pos_) return fail(ASN1_E_TRUNCATED);
  n = static_cast<size_t>(length);
  return take(n, p);
}

int Reader::skip_indefinite(size_t at, size_t& total, int depth) const {
  if (depth > ASN1_MAX_DEPTH) return ASN1_E_TOO_DEEP;
  size_t i = at;
  while (true) {
    if (n_ - i < 2) return ASN1_E_TRUNCATED;
    if (p_[i] == 0 && p_[i + 1] == 0) {
      total = i + 2 - at;
      return ASN1_OK;
    }
    Header h;
    int st = parse_header(p_ + i, n_ - i, h, true, true);
    if (st) return st;
    if (h.indefinite) {
      size_t inner = 0;
      st = skip_indefinite(i + h.header_len, inner, depth + 1);
      if (st) return st;
      i += h.header_len + inner;
    } else {
      i += h.header_len + h.content_len;
    }
  }
}

int Reader::raw(const uint8_t*& tlv, size_t& len) {
  Header h;
  AZU_ASN1_TRY(peek(h));
  size_t total = h.header_len + h.content_len;
  if (h.indefinite) {
    size_t inner = 0;
    int st = skip_indefinite(pos_ + h.header_len, inner, depth_ + 1);
    if (st) return fail(st);
    total = h.header_len + inner;
  }
  tlv = p_ + pos_;
  len = total;
  pos_ += total;
  return ASN1_OK;
}

int count_elements(Reader& r, size_t& count) {
  Reader tmp = r;
  count = 0;
  while (!tmp.at_end()) {
    const uint8_t* p;
    size_t n;
    AZU_ASN1_TRY(tmp.raw(p, n));
    ++count;
  }
  return ASN1_OK;
}

int get_raw(Reader& r, ASN1OpenType& v) {
  const uint8_t* p;
  size_t n;
  AZU_ASN1_TRY(r.raw(p, n));
  if (n > 0xFFFFFFFFu) return r.fail(ASN1_E_BAD_LENGTH);
  v.numocts = static_cast<uint32_t>(n);
  v.data = r.env().in_place ? p : r.env().arena->copy(p, n);
  if (!v.data) return r.fail(ASN1_E_NO_MEMORY);
  return ASN1_OK;
}

int Reader::rest(ASN1OpenTypeList& out) {
  return get_list(*this, out.n, out.elem, [](Reader& r, ASN1OpenType& e) { return get_raw(r, e); });
}

}  // namespace azu::asn1
