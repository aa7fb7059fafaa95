// The DER run time's C++ core: one reader and one writer for the whole tree, the element codecs,
// the memory that owns decoded values and the error detail of the last failure.
#ifndef AZU_ASN1_DER_H
#define AZU_ASN1_DER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "azu/asn1/types.h"

namespace azu::asn1 {

// The detail of the last failure: status, the constraint's field text and the offending length.
struct Diag {
  int status = ASN1_OK;
  std::string field;
  long long length = -1;
  std::string text;  // readable message

  int fail(int st);
  int constraint(std::string_view field_text, long long len);
  int overflow(std::string_view field_text, long long len);
  void clear();
};

// Memory of decoded values: blocks live until the arena is cleared; every block is wiped on release
// (decoded records may carry key material).
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();
  void* alloc(size_t n);  // zero-filled; nullptr when out of memory
  const uint8_t* copy(const uint8_t* p, size_t n);
  template <class T>
  T* alloc_array(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T*>(alloc(n * sizeof(T) + (n == 0 ? 1 : 0)));
  }
  void clear();

 private:
  struct Block { void* p; size_t n; };
  std::vector<Block> blocks_;
};

// What decoders share: where variable parts go and where failures are described.
struct DecodeEnv {
  Arena* arena = nullptr;
  Diag* diag = nullptr;
  bool in_place = false;  // strings point into the input instead of arena copies
};

struct Header {
  ASN1TAG tag = 0;
  size_t header_len = 0;
  size_t content_len = 0;  // 0 for indefinite until the end-of-contents is found
  bool indefinite = false;
};

bool tag_matches(ASN1TAG expected, ASN1TAG actual);

// Parses one identifier and length at p[0..n). Definite lengths must be minimal and use at most 4
// length octets; indefinite is accepted only for constructed elements and only when allowed.
// With need_contents the contents must lie within n.
int parse_header(const uint8_t* p, size_t n, Header& h, bool allow_indefinite, bool need_contents);

// A reader over the contents of one element (or over a whole buffer at top level).
class Reader {
 public:
  Reader() = default;
  Reader(const uint8_t* p, size_t n, DecodeEnv* env, bool allow_indefinite = false, int depth = 0);

  DecodeEnv& env() const { return *env_; }
  Diag& diag() const { return *env_->diag; }
  int fail(int st) const { return env_->diag->fail(st); }
  bool at_end();                  // no more elements (end of contents or end-of-contents marker)
  int peek(Header& h);            // header of the next element; 0 or error
  bool next_is(ASN1TAG tag);      // next element present with this tag
  size_t pos() const { return pos_; }
  const uint8_t* cursor() const { return p_ + pos_; }
  size_t remaining() const { return n_ - pos_; }
  int depth() const { return depth_; }

  // Enters the next element, which must carry tag; inner reads its contents. Every enter is
  // completed by leave(inner), which requires the contents to be used up (else too many elements).
  int enter(ASN1TAG tag, Reader& inner);
  int leave(Reader& inner);
  // Contents octets of the next element, which must carry tag (primitive or not).
  int primitive(ASN1TAG tag, const uint8_t*& content, size_t& len);
  // The next element whole (tag, length, contents), whatever its tag.
  int raw(const uint8_t*& tlv, size_t& len);
  // The remaining elements whole, for extensible records.
  int rest(ASN1OpenTypeList& out);
  // A primitive value in the given mode: explicit reads the element with tag, implicit takes
  // length contents bytes at the cursor.
  int value(ASN1TAG tag, int tagging, long long length, const uint8_t*& p, size_t& n);
  // n raw bytes at the cursor (the contents of an implicitly tagged value given by length).
  int take(size_t n, const uint8_t*& p);
  // Ends a top-level or inner reader: nothing may be left.
  int finish();

  // Reads a record's own TLV in the given mode: explicit enters tag; implicit reads contents of
  // length bytes at the cursor (ASN1_INDEFINITE_LENGTH: up to an end-of-contents marker).
  // kAllContents as the length of an implicit read: the body reads this reader itself (a record
  // that is the whole contents of an element already entered).
  static constexpr long long kAllContents = -2;
  template <class F>
  int with(ASN1TAG tag, int tagging, long long length, F&& body) {
    if (tagging != ASN1_EXPLICIT && length == kAllContents) return body(*this);
    Reader in;
    int st = tagging == ASN1_EXPLICIT ? enter(tag, in) : enter_contents(length, in);
    if (st) return st;
    st = body(in);
    if (st) return st;
    return leave(in);
  }
  template <class F>
  int seq(ASN1TAG tag, F&& body) { return with(tag, ASN1_EXPLICIT, 0, body); }
  int enter_contents(long long length, Reader& inner);

 private:
  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
  size_t pos_ = 0;
  DecodeEnv* env_ = nullptr;
  bool allow_indef_ = false;
  bool indef_ = false;      // this reader's contents end at an end-of-contents marker
  int depth_ = 0;
  size_t entered_hdr_ = 0;  // header length of the element this reader was entered from
  int skip_indefinite(size_t at, size_t& total, int depth) const;
};

// A back-to-front writer: bytes are prepended, so contents come before their tag and length.
class Writer {
 public:
  Writer();                                      // growing buffer
  Writer(uint8_t* buf, size_t cap, Diag* diag);  // caller buffer; running out is an error
  explicit Writer(Diag* diag);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Diag& diag() { return *diag_; }
  int fail(int st) { return diag_->fail(st); }
  size_t size() const { return len_; }
  const uint8_t* data() const;
  std::vector<uint8_t> bytes() const;
  void reset();

  int put(const uint8_t* p, size_t n);  // prepends n bytes; returns n or an error
  int put_byte(uint8_t b) { return put(&b, 1); }
  int put_header(ASN1TAG tag, size_t content_len);  // returns the header length or an error
  // Writes the tag and length of the contents written since mark (a size() taken before them).
  int wrap(ASN1TAG tag, size_t mark);

 private:
  int reserve(size_t more);
  std::vector<uint8_t> grow_;
  uint8_t* buf_ = nullptr;
  size_t cap_ = 0;
  size_t len_ = 0;
  bool growing_ = true;
  Diag own_diag_;
  Diag* diag_ = &own_diag_;
};

// Helpers for codecs that write fields last to first.
#define AZU_ASN1_TRY(expr) \
  do {                     \
    int azu_st_ = (expr);  \
    if (azu_st_ < 0) return azu_st_; \
  } while (0)

// Writes body, then the tag and length around what it wrote.
template <class F>
int put_wrapped(Writer& w, ASN1TAG tag, F&& body) {
  size_t mark = w.size();
  AZU_ASN1_TRY(body());
  return w.wrap(tag, mark);
}

// Writes a record's tag and length in explicit mode; returns the total written since mark.
int finish_record(Writer& w, size_t mark, ASN1TAG tag, int tagging);

// ---- Element codecs: enc_* prepend contents only (the caller wraps), dec_* take contents. ----
int enc_bool(Writer& w, bool v);
int dec_bool(Reader& r, const uint8_t* p, size_t n, bool& v);
int enc_null(Writer& w);
int dec_null(Reader& r, const uint8_t* p, size_t n);
int enc_int64(Writer& w, int64_t v);
int dec_int64(Reader& r, const uint8_t* p, size_t n, int64_t& v);
int enc_bigint(Writer& w, const ASN1BigInt& v);  // v must be minimal and non-empty
int dec_bigint(Reader& r, const uint8_t* p, size_t n, ASN1BigInt& v);
int enc_octets(Writer& w, const uint8_t* p, size_t n);
int dec_octets(Reader& r, const uint8_t* p, size_t n, ASN1DynOctStr& v);
// Into a fixed buffer of cap bytes: longer is a string overflow, outside lo..hi a constraint
// violation carrying field.
int dec_octets_fixed(Reader& r, const uint8_t* p, size_t n, uint8_t* out, size_t cap, uint32_t& numocts,
                     size_t lo, size_t hi, const char* field);
int check_size(Diag& d, size_t n, size_t lo, size_t hi, const char* field);
int enc_bits(Writer& w, uint32_t numbits, const uint8_t* data);  // unused trailing bits are cleared
int dec_bits(Reader& r, const uint8_t* p, size_t n, ASN1DynBitStr& v);
// Named bits: at most max_octets contents bytes after the unused-bits octet.
int dec_named_bits(Reader& r, const uint8_t* p, size_t n, ASN1NamedBits& v, size_t max_octets);
int enc_oid(Writer& w, const ASN1OBJID& v);
int dec_oid(Reader& r, const uint8_t* p, size_t n, ASN1OBJID& v);
// Character strings, NUL-terminated in arena memory (an embedded NUL is refused).
enum class StringKind { Utf8, Ia5, Printable };
int enc_string(Writer& w, StringKind kind, const char* s);
int dec_string(Reader& r, StringKind kind, const uint8_t* p, size_t n, const char*& v);
int enc_bmp(Writer& w, const ASN1BMPString& v);
int dec_bmp(Reader& r, const uint8_t* p, size_t n, ASN1BMPString& v);
// An element kept whole (an open value): its universal types must be well-formed DER (a BOOLEAN of
// one octet 00 or FF, a minimal INTEGER, an empty NULL, a valid OID, a BIT STRING with its unused
// bits zero, UTF-8 in a UTF8String, a BMP or universal string of whole characters, a BMP one's
// surrogates only in pairs, a universal one's characters at most U+10FFFF and no surrogate, strings
// primitive). Nested and tagged contents are not looked into.
int check_open_value(Reader& r, const Header& h, const uint8_t* content);
int enc_utc_time(Writer& w, const ASN1DateTime& t);
int dec_utc_time(Reader& r, const uint8_t* p, size_t n, ASN1DateTime& t);
int enc_generalized_time(Writer& w, const ASN1DateTime& t);
int dec_generalized_time(Reader& r, const uint8_t* p, size_t n, ASN1DateTime& t);
int enc_raw(Writer& w, const ASN1OpenType& v);  // a complete encoding, checked to be one TLV
int enc_raw_list(Writer& w, const ASN1OpenTypeList& v);  // in list order (extension elements)

// Whole elements with their universal tag (or the given implicit tag).
int put_bool(Writer& w, bool v, ASN1TAG tag = ASN1_TAG_BOOLEAN);
int put_null(Writer& w, ASN1TAG tag = ASN1_TAG_NULL);
int put_int64(Writer& w, int64_t v, ASN1TAG tag = ASN1_TAG_INTEGER);
int put_bigint(Writer& w, const ASN1BigInt& v, ASN1TAG tag = ASN1_TAG_INTEGER);
int put_octets(Writer& w, const uint8_t* p, size_t n, ASN1TAG tag = ASN1_TAG_OCTET_STRING);
int put_octets(Writer& w, const ASN1DynOctStr& v, ASN1TAG tag = ASN1_TAG_OCTET_STRING);
int put_bits(Writer& w, uint32_t numbits, const uint8_t* data, ASN1TAG tag = ASN1_TAG_BIT_STRING);
int put_oid(Writer& w, const ASN1OBJID& v, ASN1TAG tag = ASN1_TAG_OID);
int put_string(Writer& w, StringKind kind, const char* s, ASN1TAG tag);
int put_generalized_time(Writer& w, const ASN1DateTime& t, ASN1TAG tag = ASN1_TAG_GENERALIZED_TIME);
int put_utc_time(Writer& w, const ASN1DateTime& t, ASN1TAG tag = ASN1_TAG_UTC_TIME);

int get_bool(Reader& r, bool& v, ASN1TAG tag = ASN1_TAG_BOOLEAN);
int get_null(Reader& r, ASN1TAG tag = ASN1_TAG_NULL);
int get_int64(Reader& r, int64_t& v, ASN1TAG tag = ASN1_TAG_INTEGER);
int get_bigint(Reader& r, ASN1BigInt& v, ASN1TAG tag = ASN1_TAG_INTEGER);
int get_octets(Reader& r, ASN1DynOctStr& v, ASN1TAG tag = ASN1_TAG_OCTET_STRING);
int get_bits(Reader& r, ASN1DynBitStr& v, ASN1TAG tag = ASN1_TAG_BIT_STRING);
int get_named_bits(Reader& r, ASN1NamedBits& v, size_t max_octets, ASN1TAG tag = ASN1_TAG_BIT_STRING);
int get_oid(Reader& r, ASN1OBJID& v, ASN1TAG tag = ASN1_TAG_OID);
int get_string(Reader& r, StringKind kind, const char*& v, ASN1TAG tag);
int get_generalized_time(Reader& r, ASN1DateTime& t, ASN1TAG tag = ASN1_TAG_GENERALIZED_TIME);
int get_utc_time(Reader& r, ASN1DateTime& t, ASN1TAG tag = ASN1_TAG_UTC_TIME);
int get_raw(Reader& r, ASN1OpenType& v);  // the next element whole, copied to the arena

// INTEGER DEFAULT d: written only when the value differs from d; read as d when absent.
int put_int64_default(Writer& w, int64_t v, int64_t d, ASN1TAG tag = ASN1_TAG_INTEGER);
int get_int64_default(Reader& r, int64_t& v, int64_t d, ASN1TAG tag = ASN1_TAG_INTEGER);

// OCTET STRING (SIZE (lo..hi)): a length outside the bounds is a constraint violation carrying
// field (for example "pvalue->numocts") and the length, on writing and on reading.
int put_octets_sized(Writer& w, const ASN1DynOctStr& v, size_t lo, size_t hi, const char* field,
                     ASN1TAG tag = ASN1_TAG_OCTET_STRING);
int get_octets_sized(Reader& r, ASN1DynOctStr& v, size_t lo, size_t hi, const char* field,
                     ASN1TAG tag = ASN1_TAG_OCTET_STRING);
// The same into a fixed buffer of cap bytes (a longer value is a string overflow).
int get_octets_fixed(Reader& r, uint8_t* out, size_t cap, uint32_t& numocts, size_t lo, size_t hi, const char* field,
                     ASN1TAG tag = ASN1_TAG_OCTET_STRING);
// A record that is an OCTET STRING (SIZE (lo..hi)) held in a fixed buffer (data, numocts), in
// the record's tagging; a size failure names "pvalue->numocts".
int enc_octets_record(Writer& w, const uint8_t* data, uint32_t numocts, size_t lo, size_t hi, int tagging);
int dec_octets_record(Reader& r, uint8_t* out, size_t cap, uint32_t& numocts, size_t lo, size_t hi, int tagging,
                      long long length);

// A character-count rule of a UTF8String (code points, not bytes), e.g. (SIZE (1..64)) with the
// field text "pvalue->utf8String".
int check_chars(Diag& d, const char* s, size_t lo, size_t hi, const char* field);

// An OPTIONAL element: when the next element carries tag (context tags ignore the constructed
// flag), body reads it and bit is added to present; otherwise nothing is read.
template <class F>
int get_optional(Reader& r, ASN1TAG tag, uint32_t& present, uint32_t bit, F&& body) {
  if (!r.next_is(tag)) return ASN1_OK;
  AZU_ASN1_TRY(body(r));
  present |= bit;
  return ASN1_OK;
}

// SET OF: the writer sorts the element encodings (X.690 11.6: as octet strings padded with zero
// octets at their end). Each element is encoded by enc_one(w, i) into its own writer. A tag of 0
// writes the contents only (implicit mode).
template <class F>
int put_set_of(Writer& w, size_t count, F&& enc_one, ASN1TAG tag = ASN1_TAG_SET);
int put_sorted(Writer& w, std::vector<std::vector<uint8_t>>& encodings);  // sorts, then writes
bool der_set_less(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

template <class F>
int put_set_of(Writer& w, size_t count, F&& enc_one, ASN1TAG tag) {
  std::vector<std::vector<uint8_t>> parts;
  parts.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Writer one(&w.diag());
    AZU_ASN1_TRY(enc_one(one, i));
    parts.push_back(one.bytes());
  }
  size_t mark = w.size();
  AZU_ASN1_TRY(put_sorted(w, parts));
  if (tag == 0) return static_cast<int>(w.size() - mark);
  return w.wrap(tag, mark);
}

// SET (of distinct components): the writer orders the component encodings by their tags, class
// first, then number (X.690 10.3). Each encoding must be one whole element.
int put_set(Writer& w, std::vector<std::vector<uint8_t>>& components, ASN1TAG tag = ASN1_TAG_SET);

// Counts the elements of the contents left in r (each checked as a whole TLV), for list decoders.
int count_elements(Reader& r, size_t& count);

// Decodes a list into arena memory: every element of r by dec_one(r, elem).
template <class T, class F>
int get_list(Reader& r, uint32_t& n, T*& elem, F&& dec_one) {
  size_t count = 0;
  AZU_ASN1_TRY(count_elements(r, count));
  if (count > 0xFFFFFFFFu) return r.fail(ASN1_E_TOO_MANY);
  elem = r.env().arena->alloc_array<T>(count);
  if (!elem) return r.fail(ASN1_E_NO_MEMORY);
  n = 0;
  for (size_t i = 0; i < count; ++i) {
    AZU_ASN1_TRY(dec_one(r, elem[i]));
    ++n;
  }
  return ASN1_OK;
}

// A readable dump of a DER tree: one line per element with offset, header and contents lengths,
// tag and, for primitives, the value. Returns 0 or the error that stopped the walk (the text then
// ends with an "error" line).
int print_tree(const uint8_t* p, size_t n, std::string& out);
std::string tag_name(ASN1TAG tag);

}  // namespace azu::asn1

#endif
