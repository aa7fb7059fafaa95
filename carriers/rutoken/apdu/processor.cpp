// The command set of the Rutoken applet: selections, binary files, file creation and deletion,
// PINs, token information, key objects, signatures, agreement and hashing on the token.
#include "carriers/rutoken/apdu/processor.h"

#include <cstring>

#include "azu/support/secure.h"
#include "carriers/rutoken/paths.h"

namespace carriers::rutoken {

namespace {

// Preset before a command goes out, so that a count written by the status map can be told from
// none. Real counts are 1 to 15 and never collide with it.
constexpr uint32_t kUnknownTries = 0xFFFFFFFFu;
constexpr size_t kAnswerMax = 256;

// Writes v as two bytes in the order the card expects: 0x1000 becomes 10 00 when big_endian is
// true and 00 10 when it is false.
void put16(uint8_t* p, uint16_t v, bool big_endian) {
  p[big_endian ? 0 : 1] = static_cast<uint8_t>(v >> 8);
  p[big_endian ? 1 : 0] = static_cast<uint8_t>(v);
}

// The reverse of put16. The bytes 00 20 read as 32 big-endian but as 8192 little-endian, so the
// flag must match the card family.
uint16_t get16(const uint8_t* p, bool big_endian) {
  return big_endian ? static_cast<uint16_t>(p[0] << 8 | p[1]) : static_cast<uint16_t>(p[1] << 8 | p[0]);
}

}  // namespace

// Maps a card status word to a library error. tries may be null and is written only for 63C1 to
// 63CF: 63C3 stores 3 and returns kWrongPin. For other words it keeps the caller's preset, which
// send_command relies on. 6F86 counts as success, just like 9000.
uint32_t get_rutoken_error(uint16_t sw, void* tries) {
  auto* count = static_cast<uint32_t*>(tries);
  if (sw == 0x9000 || sw == 0x6F86) return 0;
  // The range starts at C1 because 63C0 means no tries are left; the switch below reports that as
  // a blocked PIN.
  if (sw >= 0x63C1 && sw <= 0x63CF) {
    if (count != nullptr) *count = sw & 0x0F;
    return kWrongPin;
  }
  switch (sw) {
    case 0x63C0: return kPinBlocked;
    case 0x6300: return kWrongPin;  // the tries stay unknown
    case 0x6982: return kUserLogin;
    case 0x6983: return kPinBlocked;
    case 0x6996:
    case 0x6F10: return kInternal;
    case 0x6A82: return SUPSYS_ERR_NOT_FOUND;
    case 0x6A84: return kNoRoom;
    case 0x6A89: return 80;
    case 0x6FB1: return 11;
    case 0x6FB3: return kCancelled;
    default: return kModuleFailure;
  }
}

// A variant for callers holding two separate status bytes and no counter. The whole 63C0 to 63CF
// range becomes kModuleFailure here, so a wrong or blocked PIN cannot be recognised from this
// result. 6FB6 has a code of its own only in this function.
uint32_t GetRutokenError(uint8_t sw1, uint8_t sw2) {
  uint16_t sw = static_cast<uint16_t>(sw1 << 8 | sw2);
  if (sw >= 0x63C0 && sw <= 0x63CF) return kModuleFailure;
  if (sw == 0x6FB6) return 0x10F0;
  return get_rutoken_error(sw, nullptr);
}

// Walks a flat list of elements with one-byte tags and one-byte lengths, and returns a pointer to
// the tag byte, not to the value. In 80 02 00 20 86 01 43, a search for 86 skips from offset 0 to
// 4 and returns buf + 4. Nested elements are not entered.
const uint8_t* FindTlVElement(uint8_t tag, const uint8_t* buf, size_t length) {
  if (buf == nullptr) return nullptr;
  size_t i = 0;
  while (i + 2 <= length) {
    size_t end = i + 2 + buf[i + 1];
    // Tested before the tag is compared, so a returned element lies wholly inside the buffer and
    // callers only need to check its length field. A truncated element ends the search.
    if (end > length) return nullptr;
    if (buf[i] == tag) return buf + i;
    i = end;
  }
  return nullptr;
}

// Looks inside the outer 62 template. The template's own length bounds the search, so bytes after
// it are ignored, and a template claiming more than was received yields null.
const uint8_t* fcp_element(uint8_t tag, const uint8_t* fcp, size_t fcp_len) {
  if (fcp == nullptr || fcp_len < 2 || fcp[0] != 0x62) return nullptr;
  size_t inner = fcp[1];
  if (inner + 2 > fcp_len) return nullptr;
  return FindTlVElement(tag, fcp + 2, inner);
}

// Returns the template byte written into key files, or 0 for an unknown letter. A and F share
// 0x20, B and G 0x30, C and H 0x40; the key size tells them apart when SelectKeyAndGetParams maps
// back.
uint8_t ConvParamSet2RSFTempl(int letter) {
  switch (letter) {
    case 'A': case 'F': return 0x20;
    case 'B': case 'G': return 0x30;
    case 'C': case 'H': return 0x40;
    case 'E': return 0x50;
    case 'T': return 0x10;
    default: return 0;
  }
}

// Private key size in bytes; a public key takes twice that. 0 marks an unknown letter, which key
// generation refuses.
uint8_t ConvParamSet2PriKeySize(int letter) {
  switch (letter) {
    case 'A': case 'B': case 'C': case 'E': case 'T': return 32;
    case 'F': case 'G': case 'H': return 64;
    default: return 0;
  }
}

// ---- the base ----

uint32_t send_command(TRuTokenContext_* ctx, TStatusWordMap map, const uint8_t header[4], const uint8_t* data,
                      size_t data_len, uint8_t* resp, uint64_t* resp_len) {
  // A context without a transport or reader is reported as having no applet selected, and nothing
  // is sent.
  if (ctx == nullptr || ctx->send_simple == nullptr || ctx->reader == nullptr) return kNoAppletSelected;
  uint32_t tries = kUnknownTries;
  uint32_t st = ctx->send_simple(ctx->reader, 0, map, header, data_len != 0 ? data : nullptr, data_len, resp, resp_len,
                                 &tries);
  // The counter fields change only on a wrong PIN; after other results they still describe an
  // earlier command. A bare 6300 leaves the preset in place, so tries_known becomes false and the
  // old tries_left must not be used.
  if (st == kWrongPin) {
    ctx->tries_known = tries != kUnknownTries;
    if (ctx->tries_known) ctx->tries_left = tries;
  }
  return st;
}

// The common route for this file's commands: get_rutoken_error is the status map, so the callers
// compare against its codes, such as kUserLogin for 6982.
uint32_t ApduProcesserBase::processAPDU(const uint8_t header[4], const uint8_t* data, size_t data_len, uint8_t* resp,
                                        uint64_t* resp_len) {
  return send_command(ctx_, get_rutoken_error, header, data, data_len, resp, resp_len);
}

// Decodes three bits of information byte 7; each pointer may be null. The first flag is inverted:
// with b[7] = 0x01 the results are true, true, false.
uint32_t ApduProcesserBase::CardAuthFlags(bool* a, bool* b, bool* c) {
  SRutokenInfo info{};
  uint32_t st = GetInfo(&info);
  if (st != 0) return st;
  if (a != nullptr) *a = (info.b[7] & 0x08) == 0;
  if (b != nullptr) *b = (info.b[7] & 0x01) != 0;
  if (c != nullptr) *c = (info.b[7] & 0x02) != 0;
  return 0;
}

// Fills the property flags of the context once. It returns 0 even when the card refuses the
// queries, since each property then gets a fallback value.
uint32_t ApduProcesserBase::InitTokenProperties() {
  if (ctx_->properties_read) return 0;
  SRutokenInfo info{};
  bool have_info = GetInfo(&info) == 0;
  ctx_->newer_firmware = have_info && info.b[5] > 23;
  static const uint8_t kHeader[4] = {0x00, 0xCA, 0x01, 0x8C};
  uint8_t answer[kAnswerMax];
  uint64_t n = 0;
  uint32_t st = processAPDU(kHeader, nullptr, 0, answer, &n);
  if (st == 0) {
    // Each flag needs its byte to have arrived, so a short answer leaves the flag false instead of
    // reading bytes the card did not send.
    ctx_->paramset_b = n > 4 && (answer[4] & 0x10) != 0;
    ctx_->gost2012 = n > 0 && (answer[0] & 0x02) != 0;
    ctx_->crypt_unusable = n > 4 && (answer[4] & 0x20) != 0;
  } else {
    ctx_->paramset_b = false;
    SRutokenInfo again{};
    // Without the property record, support is judged from information byte 5. GetInfo is cached,
    // so this costs a command only if the first read failed, and then it serves as a second
    // attempt.
    ctx_->gost2012 = GetInfo(&again) == 0 && again.b[5] > 19;
    ctx_->crypt_unusable = false;
  }
  // Set after the fallback too, so a card that refused the query is not asked again through this
  // context while the flag stays set.
  ctx_->properties_read = true;
  return 0;
}

// Reads a four-byte number whose byte order the caller must know: 00 00 10 00 is 4096 big-endian
// and 1048576 little-endian. out is written only on success.
uint32_t ApduProcesserBase::GetTokenFreeSpace(bool big_endian, uint64_t* out) {
  static const uint8_t kHeader[4] = {0x00, 0xCA, 0x01, 0x8A};
  uint8_t answer[kAnswerMax];
  uint64_t n = 0;
  uint32_t st = processAPDU(kHeader, nullptr, 0, answer, &n);
  if (st != 0) return st;
  if (n < 4) return kBadAnswer;
  uint32_t v = big_endian ? (uint32_t(answer[0]) << 24 | uint32_t(answer[1]) << 16 | uint32_t(answer[2]) << 8 | answer[3])
                          : (uint32_t(answer[3]) << 24 | uint32_t(answer[2]) << 16 | uint32_t(answer[1]) << 8 | answer[0]);
  *out = v;
  return 0;
}

// Hashes on the token in three stages: set the algorithm, send the data in chained blocks, and
// read the digest from the last block's answer. Empty input returns 1 without a command. out may
// be null and otherwise needs room for 32 or 64 bytes.
uint32_t ApduProcesserBase::HashGostOnToken(const uint8_t* data, size_t len, int letter, uint32_t bits, uint8_t* out) {
  if (len == 0) return 1;
  uint8_t mse[6];
  size_t mse_len;
  size_t hash_len;
  // The algorithm is chosen either by letter, in which case bits is ignored and the digest is 32
  // bytes, or by bits with letter 0. Other combinations are refused before anything is sent.
  if (letter == 'T' || letter == 'H') {
    const uint8_t set[6] = {0x8B, 0x01, static_cast<uint8_t>(letter == 'T' ? 0x20 : 0xA0), 0x80, 0x01, 0x00};
    memcpy(mse, set, 6);
    mse_len = 6;
    hash_len = 32;
  } else if (letter == 0 && (bits == 256 || bits == 512)) {
    const uint8_t set[3] = {0x80, 0x01, static_cast<uint8_t>(bits == 256 ? 0x02 : 0x01)};
    memcpy(mse, set, 3);
    mse_len = 3;
    hash_len = bits / 8;
  } else {
    return SUPSYS_ERR_INVALID_PARAMETER;
  }
  static const uint8_t kMse[4] = {0x00, 0x22, 0x41, 0xAA};
  uint32_t st = processAPDU(kMse, mse, mse_len, nullptr, nullptr);
  if (st != 0) return st;
  size_t off = 0;
  // Class byte 0x10 marks a chained command with more to follow; the final block uses 0x00, which
  // closes the chain and returns the digest.
  static const uint8_t kMore[4] = {0x10, 0x2A, 0x90, 0x80};
  // Strictly greater, so the closing command has 1 to 210 bytes and is never empty. 500 bytes go
  // out as 210, 210 and 80; 420 bytes as 210 and 210.
  while (len - off > 210) {
    st = processAPDU(kMore, data + off, 210, nullptr, nullptr);
    if (st != 0) return st;
    off += 210;
  }
  static const uint8_t kLast[4] = {0x00, 0x2A, 0x90, 0x80};
  uint8_t answer[kAnswerMax];
  uint64_t n = hash_len;
  st = processAPDU(kLast, data + off, len - off, answer, &n);
  if (st != 0) return st;
  if (n != hash_len) return kBadAnswer;
  if (out != nullptr) memcpy(out, answer, hash_len);
  return 0;
}

// ---- the standard processor ----

std::unique_ptr<ApduProcesserBase> RutokenApduProcesser::CreateCopyWithContext(TRuTokenContext_* ctx) const {
  // Only the class is carried over. Cached information, crypto paths and slots live in the
  // context, so the copy works from those of the new one.
  return std::make_unique<RutokenApduProcesser>(ctx);
}

// Takes the size from tag 80 and the access byte from the first byte of tag 86. Both elements must
// be present even if the caller wants only one of the values.
uint32_t RutokenApduProcesser::read_fcp_answer(const uint8_t* fcp, size_t len, bool big_endian, uint16_t* size,
                                               uint8_t* access) {
  const uint8_t* sz = fcp_element(0x80, fcp, len);
  const uint8_t* am = fcp_element(0x86, fcp, len);
  if (sz == nullptr || GetLenFieldOfTlV(sz) < 2 || am == nullptr || GetLenFieldOfTlV(am) < 1) return kBadAnswer;
  if (size != nullptr) *size = get16(GetPtr2ValueFieldOfTlV(sz), big_endian);
  if (access != nullptr) *access = GetPtr2ValueFieldOfTlV(am)[0];
  return 0;
}

// Selects by id below the current position. big_endian governs both the id sent and the size read
// back, which is the difference between the standard cards and the Rutoken S.
uint32_t RutokenApduProcesser::selectFile(uint16_t id, bool big_endian, uint16_t* size, uint8_t* access) {
  static const uint8_t kHeader[4] = {0x00, 0xA4, 0x00, 0x04};
  uint8_t data[2];
  put16(data, id, big_endian);
  uint8_t answer[kAnswerMax];
  uint64_t n = 0;
  uint32_t st = processAPDU(kHeader, data, 2, answer, &n);
  if (st != 0) return st;
  // A caller that only wants the selection does not depend on the answer's contents: it is parsed
  // only when a size or access byte is asked for.
  if (size == nullptr && access == nullptr) return 0;
  return read_fcp_answer(answer, n, big_endian, size, access);
}

uint32_t RutokenApduProcesser::selectFileByPath(const uint16_t* path, size_t count, bool big_endian, uint16_t* size,
                                                uint8_t* access) {
  // 64 ids of two bytes fill the 128-byte buffer below exactly.
  if (count == 0 || count > 64) return SUPSYS_ERR_INVALID_PARAMETER;
  static const uint8_t kHeader[4] = {0x00, 0xA4, 0x08, 0x04};
  uint8_t data[128];
  for (size_t i = 0; i < count; ++i) put16(data + 2 * i, path[i], big_endian);
  uint8_t answer[kAnswerMax];
  uint64_t n = 0;
  uint32_t st = processAPDU(kHeader, data, 2 * count, answer, &n);
  if (st != 0) return st;
  if (size == nullptr && access == nullptr) return 0;
  return read_fcp_answer(answer, n, big_endian, size, access);
}

uint32_t RutokenApduProcesser::SelectFile(uint16_t id, uint16_t* size, uint8_t* access) {
  return selectFile(id, true, size, access);
}

uint32_t RutokenApduProcesser::SelectFileByPath(const uint16_t* path, size_t count, uint16_t* size, uint8_t* access) {
  return selectFileByPath(path, count, true, size, access);
}

// Returns the raw template for callers that need more than size and access. It is trimmed to its
// own length: an answer starting 62 1D gives 31 bytes. fcp is untouched on failure.
uint32_t RutokenApduProcesser::SelectAndGetFCP(uint16_t id, std::vector<uint8_t>& fcp) {
  static const uint8_t kHeader[4] = {0x00, 0xA4, 0x00, 0x04};
  uint8_t data[2];
  put16(data, id, true);
  uint8_t answer[kAnswerMax];
  uint64_t n = 0;
  uint32_t st = processAPDU(kHeader, data, 2, answer, &n);
  if (st != 0) return st;
  if (n < 2 || answer[0] != 0x62 || size_t(answer[1]) + 2 > n) return kBadAnswer;
  fcp.assign(answer, answer + answer[1] + 2);
  return 0;
}

// Recovers the parameter set letter and usage flags from a key file's template. Tag 85 holds the
// type, template and flag bytes that GenGost3410KeyPairOnToken writes as t, c and f. The flag
// pointers may be null, but letter must point to an int. The file stays selected.
uint32_t RutokenApduProcesser::SelectKeyAndGetParams(uint16_t id, int* letter, uint8_t* agree, uint8_t* confirm,
                                                     uint8_t* pin_entry) {
  std::vector<uint8_t> fcp;
  uint32_t st = SelectAndGetFCP(id, fcp);
  if (st != 0) return st;
  const uint8_t* attr = fcp_element(0x85, fcp.data(), fcp.size());
  if (attr == nullptr || GetLenFieldOfTlV(attr) < 3) return kBadAnswer;
  const uint8_t* v = GetPtr2ValueFieldOfTlV(attr);
  if (agree != nullptr) *agree = v[2] & 0x01;
  if (confirm != nullptr) *confirm = (v[2] >> 5) & 0x01;
  if (pin_entry != nullptr) *pin_entry = (v[2] >> 4) & 0x01;
  const uint8_t* sz = fcp_element(0x80, fcp.data(), fcp.size());
  if (sz == nullptr || GetLenFieldOfTlV(sz) < 2) return kBadAnswer;
  uint8_t t = v[0];
  // Types with either of these bits are not matched to a parameter set: the call succeeds with
  // letter 0, and the flags read above are already filled in.
  if ((t & 0xA0) != 0) {
    *letter = 0;
    return 0;
  }
  unsigned size = get16(GetPtr2ValueFieldOfTlV(sz), true);
  // Type bit 0x10 marks a public key file, which holds both coordinates. Its size is halved so
  // that both halves of a pair give the same letter: 64 becomes 32, 128 becomes 64.
  if ((t & 0x10) != 0) size /= 2;
  uint8_t tmpl = v[1];
  // The template byte alone is ambiguous: 0x20 is F for a 64-byte key and A for a 32-byte one.
  if (size == 64) {
    switch (tmpl) {
      case 0x20: *letter = 'F'; return 0;
      case 0x30: *letter = 'G'; return 0;
      case 0x40: *letter = 'H'; return 0;
      default: return SUPSYS_ERR_INVALID_PARAMETER;
    }
  }
  if (size == 32) {
    switch (tmpl) {
      case 0x10: *letter = 'T'; return 0;
      case 0x20: *letter = 'A'; return 0;
      case 0x30: *letter = 'B'; return 0;
      case 0x40: *letter = 'C'; return 0;
      case 0x50: *letter = 'E'; return 0;
      default: return SUPSYS_ERR_INVALID_PARAMETER;
    }
  }
  return SUPSYS_ERR_INVALID_PARAMETER;
}

uint32_t RutokenApduProcesser::SelectParentDF() {
  static const uint8_t kHeader[4] = {0x00, 0xA4, 0x03, 0x00};
  return processAPDU(kHeader, nullptr, 0, nullptr, nullptr);
}

// Writes to the file selected last, so the caller must select it first. The offset is split over
// the two parameter bytes, high byte first: 0x0102 goes out as 01 02.
uint32_t RutokenApduProcesser::WriteBinary(const uint8_t* data, uint16_t length, uint16_t offset) {
  if (length == 0) return 0;
  const uint8_t header[4] = {0x00, 0xD6, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
  return processAPDU(header, data, length, nullptr, nullptr);
}

// Reads from the currently selected file, at most 256 bytes, and succeeds only if the full length
// arrives. When it fails, buf may already hold part of the data.
uint32_t RutokenApduProcesser::ReadBinary(uint16_t length, uint8_t* buf, uint16_t offset) {
  if (length == 0) return 0;
  if (length > kAnswerMax) return SUPSYS_ERR_INVALID_PARAMETER;
  // A length of 52 modulo 64 goes out as length - 1 bytes and then the last byte.
  uint16_t first = (length >= 52 && length % 64 == 52) ? static_cast<uint16_t>(length - 1) : length;
  const uint8_t header[4] = {0x00, 0xB0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
  uint64_t n = first;
  uint32_t st = processAPDU(header, nullptr, 0, buf, &n);
  if (st != 0) return st;
  if (n != first) return kBadAnswer;
  if (first == length) return 0;
  // For length 116 at offset 0, 116 % 64 is 52, so the first command fetched 115 bytes and this
  // one fetches the last byte from offset 115 into buf + 115.
  uint16_t next = static_cast<uint16_t>(offset + n);
  const uint8_t header2[4] = {0x00, 0xB0, static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next)};
  uint64_t one = 1;
  st = processAPDU(header2, nullptr, 0, buf + n, &one);
  if (st != 0) return st;
  return one == 1 ? 0 : kBadAnswer;
}

// The new file goes into the current folder, so callers select the parent before calling. The
// template carries the id, size and access bytes.
uint32_t RutokenApduProcesser::create(const uint8_t* tmpl, size_t len) {
  static const uint8_t kHeader[4] = {0x00, 0xE0, 0x00, 0x00};
  return processAPDU(kHeader, tmpl, len, nullptr, nullptr);
}

// Fills a fixed template: 62 with length 0x1D (29), 31 bytes in all. The size sits at offset 8,
// the id at 12 and the 15 access bytes start at 16. Moving an element means adjusting these
// offsets and the outer length.
uint32_t RutokenApduProcesser::CreateEF(uint16_t id, uint16_t size, bool protect) {
  uint8_t t[31] = {0x62, 0x1D, 0x82, 0x02, 0x01, 0x00, 0x80, 0x02, 0, 0, 0x83, 0x02, 0, 0, 0x86, 0x0F,
                   0,    0,    0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0, 0, 0,    0,    0, 0, 0};
  put16(t + 8, size, true);
  put16(t + 12, id, true);
  // The first two access bytes are what separates a protected file from an open one; the first is
  // also the byte read_fcp_answer takes as access.
  t[16] = protect ? 0x43 : 0x42;
  t[17] = protect ? 0x02 : 0x00;
  return create(t, sizeof(t));
}

// Same layout as CreateEF, with descriptor 38 for a folder, a fixed size field of 0x0010 and the
// access bytes of a protected file.
uint32_t RutokenApduProcesser::CreateDF(uint16_t id) {
  uint8_t t[31] = {0x62, 0x1D, 0x82, 0x02, 0x38, 0x00, 0x80, 0x02, 0x00, 0x10, 0x83, 0x02, 0, 0, 0x86, 0x0F,
                   0x43, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0,    0,    0,    0,    0, 0, 0};
  put16(t + 12, id, true);
  return create(t, sizeof(t));
}

// Creates an empty environment object of 0x1A (26) bytes. VKO_DH writes a record of exactly that
// length into it, so the two numbers must change together.
uint32_t RutokenApduProcesser::CreateSE_RSF(uint8_t id) {
  const uint8_t t[39] = {0x62, 0x25, 0x82, 0x02, 0x10, 0x00, 0x80, 0x02, 0x00, 0x1A, 0x83, 0x02, 0x00,
                         id,   0x85, 0x06, 0x1F, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x86, 0x0F, 0x46, 0x00,
                         0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  return create(t, sizeof(t));
}

// No id is sent: the currently selected file is deleted, so the right selection must come just
// before.
uint32_t RutokenApduProcesser::DeleteEF() {
  static const uint8_t kHeader[4] = {0x00, 0xE4, 0x00, 0x00};
  return processAPDU(kHeader, nullptr, 0, nullptr, nullptr);
}

// Takes a single id, not a path, and looks for it in the current folder.
uint32_t RutokenApduProcesser::DeleteEFByPath(uint16_t id) {
  static const uint8_t kHeader[4] = {0x00, 0xE4, 0x00, 0x00};
  uint8_t data[2];
  put16(data, id, true);
  return processAPDU(kHeader, data, 2, nullptr, nullptr);
}

// Works on the current selection, as DeleteEF does. A 6982 answer is turned into success, so 0
// does not by itself prove that the folder is gone.
uint32_t RutokenApduProcesser::DeleteDF() {
  uint32_t st = DeleteEF();
  return st == kUserLogin ? 0 : st;
}

// Selecting the key by its full path first makes its folder current, which the delete by id
// depends on. A missing key ends here with the selection's error. The public half is a separate
// file, removed by DelPubKey.
uint32_t RutokenApduProcesser::DelPrivKey(uint8_t id) {
  uint32_t st = SelectCryptoObjectOrDir(kPrivKeys, false, id, nullptr, nullptr);
  if (st != 0) return st;
  return DeleteEFByPath(id);
}

uint32_t RutokenApduProcesser::DelPubKey(uint8_t id) {
  uint32_t st = SelectCryptoObjectOrDir(kPubKeys, false, id, nullptr, nullptr);
  if (st != 0) return st;
  return DeleteEFByPath(id);
}

// ref is the PIN reference sent as the last header byte; the bool is ignored. A wrong PIN leaves
// the remaining tries in the context.
uint32_t RutokenApduProcesser::Authenticate(const char* pin, size_t pin_len, bool, uint8_t ref) {
  const uint8_t header[4] = {0x00, 0x20, 0x00, ref};
  // An empty PIN must be refused: the same command without data is the counter query of
  // getRetryCounter, not a login.
  if (pin == nullptr || pin_len == 0) return SUPSYS_ERR_INVALID_PARAMETER;
  return processAPDU(header, reinterpret_cast<const uint8_t*>(pin), pin_len, nullptr, nullptr);
}

// Sends VERIFY without a PIN, which asks for the state and uses up no try. kWrongPin is therefore
// the ordinary result, with the count in *tries: 63C2 gives 2.
uint32_t RutokenApduProcesser::getRetryCounter(uint8_t* tries, bool, uint8_t ref) {
  const uint8_t header[4] = {0x00, 0x20, 0x00, ref};
  uint32_t st = processAPDU(header, nullptr, 0, nullptr, nullptr);
  if (st == 0) {
    // A plain success carries no count, so the largest value a 63Cx status could carry is
    // reported.
    if (tries != nullptr) *tries = 15;
    return 0;
  }
  if (st == kWrongPin) {
    if (!ctx_->tries_known) return kWrongPin;  // a bare 6300: the count stays unknown
    // send_command stored this count while handling the command just sent, so no other command may
    // come between the two.
    if (tries != nullptr) *tries = static_cast<uint8_t>(ctx_->tries_left);
    return ctx_->tries_left == 0 ? kPinBlocked : kWrongPin;
  }
  if (st == kPinBlocked && tries != nullptr) *tries = 0;
  return st;
}

// Both arguments are ignored: the administrator must already be logged in on the card. The
// missing-login error is therefore renamed from user to administrator.
uint32_t RutokenApduProcesser::ClearTries(const char*, size_t) {
  static const uint8_t kHeader[4] = {0x00, 0x2C, 0x03, 0x02};
  uint32_t st = processAPDU(kHeader, nullptr, 0, nullptr, nullptr);
  return st == kUserLogin ? kAdminLogin : st;
}

// Logs in first only if an old PIN and its reference are given; otherwise the rights already
// gained on the card must be enough. A failed login returns before the new PIN is sent.
uint32_t RutokenApduProcesser::ChangePIN(const char* old_pin, size_t old_len, const char* new_pin, size_t new_len,
                                         uint8_t auth_ref, bool utf8, uint8_t target_ref, bool no_ref) {
  if (new_pin == nullptr || new_len == 0 || new_len > 255) return SUPSYS_ERR_INVALID_PARAMETER;
  if (old_pin != nullptr && old_len != 0 && auth_ref != 0) {
    uint32_t st = Authenticate(old_pin, old_len, false, auth_ref);
    if (st != 0) return st;
  }
  // The PIN travels inside a small envelope, with its length given twice. A PIN of 8 characters
  // gives 80 02 00 08 A5 08 and then the 8 bytes, 14 in all; A6 replaces A5 for UTF-8.
  azu::SecureBytes data = {0x80, 0x02, 0x00, static_cast<uint8_t>(new_len), static_cast<uint8_t>(utf8 ? 0xA6 : 0xA5),
                           static_cast<uint8_t>(new_len)};
  data.insert(data.end(), new_pin, new_pin + new_len);
  const uint8_t header[4] = {0x00, 0x24, 0x01, static_cast<uint8_t>(no_ref ? 0 : target_ref)};
  return processAPDU(header, data.data(), data.size(), nullptr, nullptr);
}

uint32_t RutokenApduProcesser::ResetAccessRights(uint8_t) {
  static const uint8_t kHeader[4] = {0x80, 0x40, 0x00, 0x00};
  return processAPDU(kHeader, nullptr, 0, nullptr, nullptr);
}

// Asks for 8 bytes and returns the last 4 in card order: 00 00 00 00 0A 1B 2C 3D gives 0A 1B 2C
// 3D. len is output only, so out must have room for 4 bytes.
uint32_t RutokenApduProcesser::GetID(uint8_t* out, size_t* len) {
  static const uint8_t kHeader[4] = {0x00, 0xCA, 0x01, 0x81};
  uint8_t answer[kAnswerMax];
  uint64_t n = 8;
  uint32_t st = processAPDU(kHeader, nullptr, 0, answer, &n);
  if (st != 0) return st;
  if (n < 8) return kBadAnswer;
  memcpy(out, answer + 4, 4);
  *len = 4;
  return 0;
}

// Reads the information record once per context and serves later calls from the cache. A failed
// read is not cached, so the next call asks the card again.
uint32_t RutokenApduProcesser::GetInfo(SRutokenInfo* out) {
  if (!ctx_->info_read) {
    static const uint8_t kHeader[4] = {0x00, 0xCA, 0x01, 0x89};
    uint8_t a[kAnswerMax];
    uint64_t n = 12;
    uint32_t st = processAPDU(kHeader, nullptr, 0, a, &n);
    if (st != 0) return st;
    if (n < 12) return kBadAnswer;
    // Answer byte 9 is moved up to index 2 and bytes 2 to 8 shift by one, so b[5] is answer byte 4
    // and b[7] is answer byte 6. Code testing b[...] relies on this order.
    const uint8_t info[10] = {a[0], a[1], a[9], a[2], a[3], a[4], a[5], a[6], a[7], a[8]};
    memcpy(ctx_->info, info, 10);
    ctx_->info_read = true;
  }
  memcpy(out->b, ctx_->info, 10);
  return 0;
}

// The minimum length comes from the card, while the maximum is a fixed 32. The UTF-8 bit is
// believed only if information byte 5 is at least 17; if that record cannot be read, utf8 is false
// and the call still succeeds.
uint32_t RutokenApduProcesser::GetPinInfo(uint8_t ref, bool* utf8, uint16_t* min, uint16_t* max) {
  const uint8_t header[4] = {0x00, 0xCA, 0x01, ref};
  uint8_t answer[kAnswerMax];
  uint64_t n = 0;
  uint32_t st = processAPDU(header, nullptr, 0, answer, &n);
  if (st != 0) return st;
  const uint8_t* e = fcp_element(0x85, answer, n);
  if (e == nullptr || GetLenFieldOfTlV(e) < 3) return kBadAnswer;
  const uint8_t* v = GetPtr2ValueFieldOfTlV(e);
  SRutokenInfo info{};
  bool new_enough = GetInfo(&info) == 0 && info.b[5] >= 17;
  if (utf8 != nullptr) *utf8 = new_enough && (v[2] & 0x80) != 0;
  if (min != nullptr) *min = v[1];
  if (max != nullptr) *max = 32;
  return 0;
}

// With a null buf only the needed length, in bytes, is returned. A buffer that is too small gives
// 0xFFFFFFFF and leaves *len as it was.
uint32_t RutokenApduProcesser::GetCurrentFolder(uint8_t* buf, size_t* len) {
  static const uint8_t kHeader[4] = {0x00, 0xCA, 0x01, 0x13};
  uint8_t answer[kAnswerMax];
  uint64_t n = 0;
  uint32_t st = processAPDU(kHeader, nullptr, 0, answer, &n);
  if (st != 0) return st;
  if (buf != nullptr && *len < n) return 0xFFFFFFFFu;
  if (buf != nullptr) memcpy(buf, answer, n);
  *len = n;
  return 0;
}

// Returns the folder path for one kind of crypto object as two-byte ids, high byte first. The card
// is asked once per kind and context. The caller's path needs room for up to 64 bytes, as its size
// is not passed in.
uint32_t RutokenApduProcesser::GetPath2CryptoDir(ruCryptoFileType kind, uint8_t* path, uint8_t* len) {
  if (kind < 1 || kind > 6) return SUPSYS_ERR_INVALID_PARAMETER;
  CryptoPath& cached = ctx_->crypto_paths[kind - 1];
  if (!cached.read) {
    if (kind == kKind5) {
      static const uint8_t kFixed[6] = {0x10, 0x00, 0x10, 0x00, 0x60, 0x05};
      memcpy(cached.path, kFixed, 6);
      cached.length = 6;
    } else {
      // Indexed by the kind itself, so the first entry is a filler.
      static const uint8_t kTags[7] = {0, 0x22, 0x23, 0x25, 0x24, 0, 0x21};
      const uint8_t header[4] = {0x00, 0xCA, 0x01, kTags[kind]};
      uint8_t answer[kAnswerMax];
      uint64_t n = 0;
      uint32_t st = processAPDU(header, nullptr, 0, answer, &n);
      if (st != 0) return st;
      // An empty or odd count cannot be a list of two-byte ids, and the upper limit bounds the
      // copy into the cache.
      if (n == 0 || n % 2 != 0 || n > 64) return kBadAnswer;
      memcpy(cached.path, answer, n);
      cached.length = static_cast<uint8_t>(n);
    }
    // Set only once the path is complete, so a refused or malformed answer is asked for again next
    // time.
    cached.read = true;
  }
  memcpy(path, cached.path, cached.length);
  *len = cached.length;
  return 0;
}

// Selects a crypto folder, or with folder false the object id inside it, by appending 00 and the
// id to the path: kKind5 with id 7 gives 10 00 10 00 60 05 00 07. fcp_len is the capacity on entry
// and the copied length on return; a longer answer is cut to fit.
uint32_t RutokenApduProcesser::SelectCryptoObjectOrDir(ruCryptoFileType kind, bool folder, uint8_t id, uint8_t* fcp,
                                                       uint16_t* fcp_len) {
  uint8_t path[258];
  uint8_t len = 0;
  uint32_t st = GetPath2CryptoDir(kind, path, &len);
  if (st != 0) return st;
  size_t n = len;
  if (!folder) {
    path[n++] = 0x00;
    path[n++] = id;
  }
  static const uint8_t kHeader[4] = {0x00, 0xA4, 0x08, 0x04};
  uint8_t answer[kAnswerMax];
  uint64_t got = 0;
  st = processAPDU(kHeader, path, n, answer, &got);
  if (st != 0) return st;
  if (fcp != nullptr && fcp_len != nullptr) {
    size_t k = got < *fcp_len ? got : *fcp_len;
    memcpy(fcp, answer, k);
    *fcp_len = static_cast<uint16_t>(k);
  }
  return 0;
}

// One step of a folder listing. The first call sends no id; later calls pass the id found last,
// and 0x06 asks for the entry after it. Each step moves the card's selection, so work on a found
// file disturbs the position.
uint32_t RutokenApduProcesser::SelectEnumFileOrDF(bool first, uint16_t previous, uint8_t* fcp, uint8_t* fcp_len) {
  const uint8_t header[4] = {0x00, 0xA4, 0x00, static_cast<uint8_t>(first ? 0x04 : 0x06)};
  uint8_t data[2];
  put16(data, previous, true);
  uint8_t answer[kAnswerMax];
  uint64_t n = 0;
  uint32_t st = first ? processAPDU(header, nullptr, 0, answer, &n) : processAPDU(header, data, 2, answer, &n);
  if (st != 0) return st;
  if (n < 2 || answer[0] != 0x62 || size_t(answer[1]) + 2 > n) return kBadAnswer;
  size_t total = size_t(answer[1]) + 2;
  // Since *fcp_len is a byte, passing this test also guarantees that total fits the narrowing cast
  // below. On failure the card's selection has already moved.
  if (*fcp_len < total) return SUPSYS_ERR_MORE_DATA;
  if (fcp != nullptr) memcpy(fcp, answer, total);
  *fcp_len = static_cast<uint8_t>(total);
  return 0;
}

// Writes a value into the object selected or created just before, using the envelope of ChangePIN
// with reference 0. No id is sent, so another selection in between would redirect the write.
uint32_t RutokenApduProcesser::ChangeReferenceData(const uint8_t* value, uint8_t length) {
  azu::SecureBytes data = {0x80, 0x02, 0x00, length, 0xA5, length};
  data.insert(data.end(), value, value + length);
  static const uint8_t kHeader[4] = {0x00, 0x24, 0x01, 0x00};
  return processAPDU(kHeader, data.data(), data.size(), nullptr, nullptr);
}

// Key agreement in four steps: make sure an environment object with the key's id exists, write the
// key reference and UKM into it, restore it as the active environment, then send the peer's key.
// ukm is null or 8 bytes; out32 receives 32 bytes.
uint32_t RutokenApduProcesser::VKO_DH(uint8_t id, const uint8_t* ukm, const uint8_t* peer, size_t peer_len,
                                      uint8_t* out32) {
  uint32_t st = SelectCryptoObjectOrDir(kSecEnv, false, id, nullptr, nullptr);
  // A missing object is created in its folder. Either way it is the current file afterwards, which
  // the write below needs; other errors end the call.
  if (st == SUPSYS_ERR_NOT_FOUND) {
    st = SelectCryptoObjectOrDir(kSecEnv, true, 0, nullptr, nullptr);
    if (st == 0) st = CreateSE_RSF(id);
  }
  if (st != 0) return st;
  uint8_t m = ukm == nullptr ? 0x01 : (ctx_->gost2001 & 1) ? 0x00 : 0x20;
  // The lengths are nested: 0x13 (19) covers three 3-byte elements, the 87 08 header and 8 UKM
  // bytes; 0x18 (24) adds the 80 and A6 parts; 0x1A (26) adds the 7B header.
  azu::SecureBytes data = {0x80, 0x02, 0x00, 0x1A, 0xA5, 0x1A, 0x7B, 0x18, 0x80, 0x01, id,   0xA6, 0x13, 0x95, 0x01, 0x40,
                           0x84, 0x01, id,   0x80, 0x01, m,    0x87, 0x08};
  // Without a UKM, eight zeros are still sent, because the lengths above are fixed.
  for (int i = 0; i < 8; ++i) data.push_back(ukm != nullptr ? ukm[i] : 0);
  static const uint8_t kCrd[4] = {0x00, 0x24, 0x01, 0x00};
  st = processAPDU(kCrd, data.data(), data.size(), nullptr, nullptr);
  if (st != 0) return st;
  // Loads the stored record by id. It must follow the write, or the operation below would run with
  // the object's earlier contents.
  const uint8_t restore[4] = {0x00, 0x22, 0xF3, id};
  st = processAPDU(restore, nullptr, 0, nullptr, nullptr);
  if (st != 0) return st;
  static const uint8_t kPso[4] = {0x00, 0x2A, 0x80, 0x86};
  azu::SecureBytes answer(kAnswerMax, 0);
  uint64_t n = 0;
  st = processAPDU(kPso, peer, peer_len, answer.data(), &n);
  if (st != 0) return st;
  if (n < 32) return kBadAnswer;
  memcpy(out32, answer.data(), 32);
  return 0;
}

// Creates the files of a key pair and enters it in the container. With neither key given the token
// generates the pair and x and y, if not null, receive the public point; a given key is written
// instead and x and y stay untouched. A failure midway leaves the files already created in place.
uint32_t RutokenApduProcesser::GenGost3410KeyPairOnToken(int slot, int letter, bool agree, bool pin_entry,
                                                         bool confirm, const uint8_t* priv, const uint8_t* pub,
                                                         uint8_t* x, uint8_t* y, uint8_t flags) {
  uint8_t c = ConvParamSet2RSFTempl(letter);
  uint8_t s = ConvParamSet2PriKeySize(letter);
  if (c == 0 || s == 0 || slot < 0 || slot > 1) return SUPSYS_ERR_INVALID_PARAMETER;
  uint16_t free_id = 0;
  // Id 0 is refused, and the id is cut to one byte because the templates and command headers below
  // carry it in one.
  if (!GetFreeID(ctx_, true, &free_id) || free_id == 0) return kNoRoom;
  uint8_t id = static_cast<uint8_t>(free_id);
  // An environment object left under this id is deleted first, so the new key does not inherit its
  // contents; finding none is fine.
  uint32_t st = SelectCryptoObjectOrDir(kSecEnv, false, id, nullptr, nullptr);
  if (st == 0) st = DeleteEFByPath(id);
  else if (st == SUPSYS_ERR_NOT_FOUND) st = 0;
  if (st != 0) return st;
  st = SelectCryptoObjectOrDir(kSecEnv, true, 0, nullptr, nullptr);
  if (st == 0) st = CreateSE_RSF(id);
  if (st != 0) return st;
  // 0x03 is a 32-byte key and 0x43 a 64-byte one. The public file adds 0x10, giving 0x13 or 0x53,
  // the bit SelectKeyAndGetParams uses to halve the size.
  uint8_t t = s == 32 ? 0x03 : 0x43;
  // Agreement with confirmation but no PIN entry gives 0x21. SelectKeyAndGetParams decodes the
  // same bits, so both must change together.
  uint8_t f = static_cast<uint8_t>((agree ? 0x01 : 0) | (pin_entry ? 0x10 : 0) | (confirm ? 0x20 : 0));
  bool public_only = priv == nullptr && pub != nullptr;
  if (!public_only) {
    const uint8_t tp[39] = {0x62, 0x25, 0x82, 0x02, 0x10, 0x00, 0x80, 0x02, 0x00, s,    0x83, 0x02, 0x00,
                            id,   0x85, 0x06, t,    c,    f,    0xAA, 0x00, 0x00, 0x86, 0x0F, 0x47, 0x02,
                            0x02, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The order matters: the folder must be current for create, and the imported value goes into
    // the file just created.
    st = SelectCryptoObjectOrDir(kPrivKeys, true, 0, nullptr, nullptr);
    if (st == 0) st = create(tp, sizeof(tp));
    if (st == 0 && priv != nullptr) st = ChangeReferenceData(priv, s);
    if (st != 0) return st;
  }
  const uint8_t tq[39] = {0x62, 0x25, 0x82, 0x02, 0x10, 0x00, 0x80, 0x02, 0x00, static_cast<uint8_t>(2 * s),
                          0x83, 0x02, 0x00, id,   0x85, 0x06, static_cast<uint8_t>(t + 0x10), c, f, 0xFF,
                          0x00, 0x00, 0x86, 0x0F, 0x46, 0x00, 0x02, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  st = SelectCryptoObjectOrDir(kPubKeys, true, 0, nullptr, nullptr);
  if (st == 0) st = create(tq, sizeof(tq));
  if (st != 0) return st;
  if (pub != nullptr) {
    st = ChangeReferenceData(pub, static_cast<uint8_t>(2 * s));
    if (st != 0) return st;
  } else if (priv == nullptr) {
    // Generation names the pair by id only, so it comes after both files have been created. 0x80
    // makes a new pair; 0x81 in GetGost3410KeyPairPubKey reads an existing one.
    const uint8_t header[4] = {0x00, 0x46, 0x80, id};
    uint8_t answer[kAnswerMax];
    uint64_t n = 0;
    st = processAPDU(header, nullptr, 0, answer, &n);
    if (st != 0) return st;
    if (n < 2u * s) return kBadAnswer;
    if (x != nullptr) memcpy(x, answer, s);
    if (y != nullptr) memcpy(y, answer + s, s);
  }
  // Set before the name file is rewritten, because the file records the ids of both slots, not
  // just the new one.
  ctx_->slots[slot].id = id;
  st = RewriteContainerNameFile(ctx_, ctx_->container_name, ctx_->current_folder, ctx_->slots[0].id,
                                ctx_->slots[1].id, flags);
  if (st != 0) return st;
  // Bit 1 belongs to slot 0 and bit 2 to slot 1: flags 0x02 gives 1 and 0. Both slots are
  // refreshed, and only after the name file was written.
  ctx_->slots[0].exchange_oid = (flags >> 1) & 1;
  ctx_->slots[1].exchange_oid = (flags >> 2) & 1;
  return 0;
}

// size is the length of one coordinate, so x and y each need that much room: a 32-byte key needs
// an answer of at least 64 bytes, X first. Parameter 0x81 must not become 0x80, which generates a
// new pair.
uint32_t RutokenApduProcesser::GetGost3410KeyPairPubKey(uint8_t id, uint8_t size, uint8_t* x, uint8_t* y) {
  const uint8_t header[4] = {0x00, 0x46, 0x81, id};
  uint8_t answer[kAnswerMax];
  uint64_t n = 0;
  uint32_t st = processAPDU(header, nullptr, 0, answer, &n);
  if (st != 0) return st;
  if (n < 2u * size) return kBadContainer;
  memcpy(x, answer, size);
  memcpy(y, answer + size, size);
  return 0;
}

// First names the signing key, then sends the hash; the second command uses the key set by the
// first. The signature is twice the hash length, 64 bytes for a 32-byte hash, and sig must have
// room for it.
uint32_t RutokenApduProcesser::SignOnToken(uint8_t id, const uint8_t* hash, uint8_t* sig, uint8_t hash_len) {
  const uint8_t set[6] = {0x95, 0x01, 0x40, 0x84, 0x01, id};
  static const uint8_t kMse[4] = {0x00, 0x22, 0x41, 0xB6};
  uint32_t st = processAPDU(kMse, set, sizeof(set), nullptr, nullptr);
  if (st != 0) return st;
  static const uint8_t kPso[4] = {0x00, 0x2A, 0x9E, 0x9A};
  uint8_t answer[kAnswerMax];
  uint64_t n = 0;
  st = processAPDU(kPso, hash, hash_len, answer, &n);
  if (st != 0) return st;
  if (n != 2u * hash_len) return kBadAnswer;
  memcpy(sig, answer, n);
  return 0;
}

// Sends no selection command: it loads the properties and PIN-change rights of the applet into the
// context. The first result can be dropped because InitTokenProperties always returns 0.
uint32_t RutokenApduProcesser::selectApplet() {
  InitTokenProperties();
  bool b = false, c = false;
  uint32_t st = CardAuthFlags(&b, &c);
  if (st != 0) return st;
  ctx_->admin_may_change_user_pin = b ? 1 : 0;
  ctx_->user_may_change_user_pin = c ? 1 : 0;
  return 0;
}

// ---- the Rutoken S ----

std::unique_ptr<ApduProcesserBase> RutokenSApduProcesser::CreateCopyWithContext(TRuTokenContext_* ctx) const {
  return std::make_unique<RutokenSApduProcesser>(ctx);
}

// Unlike the standard processor, this one does not query the token properties, so those context
// flags are not filled in here.
uint32_t RutokenSApduProcesser::selectApplet() {
  bool b = false, c = false;
  uint32_t st = CardAuthFlags(&b, &c);
  if (st != 0) return st;
  ctx_->admin_may_change_user_pin = b ? 1 : 0;
  ctx_->user_may_change_user_pin = c ? 1 : 0;
  return 0;
}

// The Rutoken S takes ids and sizes low byte first: id 0x1000 goes out as 00 10.
uint32_t RutokenSApduProcesser::SelectFile(uint16_t id, uint16_t* size, uint8_t* access) {
  return selectFile(id, false, size, access);
}

uint32_t RutokenSApduProcesser::SelectFileByPath(const uint16_t* path, size_t count, uint16_t* size, uint8_t* access) {
  return selectFileByPath(path, count, false, size, access);
}

namespace {
// The 40 security-attribute bytes of a Rutoken S file.
void s_attributes(uint8_t* a, bool protect) {
  memset(a, 0, 40);
  // protect changes just three of the 40 bytes, at offsets 0, 1 and 8; the others set here are
  // common to open and protected files.
  a[0] = protect ? 0x43 : 0x42;
  a[1] = protect ? 0x01 : 0x00;
  a[2] = 0x01;
  a[7] = 0x01;
  a[8] = protect ? 0x02 : 0x00;
  a[12] = 0x02;
  a[32] = 0x02;
}
}  // namespace

// The element order differs from the standard template: size at offset 4, id at 12, both low byte
// first, and 40 attribute bytes from 16. The outer length 0x36 (54) covers three 4-byte elements
// and the 42-byte attribute element.
uint32_t RutokenSApduProcesser::CreateEF(uint16_t id, uint16_t size, bool protect) {
  uint8_t t[56] = {0x62, 0x36, 0x80, 0x02, 0, 0, 0x82, 0x02, 0x01, 0x00, 0x83, 0x02, 0, 0, 0x86, 0x28};
  put16(t + 4, size, false);
  put16(t + 12, id, false);
  s_attributes(t + 16, protect);
  return create(t, sizeof(t));
}

// A folder is given size 0 and the protected attributes; there is no open variant.
uint32_t RutokenSApduProcesser::CreateDF(uint16_t id) {
  uint8_t t[56] = {0x62, 0x36, 0x80, 0x02, 0x00, 0x00, 0x82, 0x02, 0x38, 0x00, 0x83, 0x02, 0, 0, 0x86, 0x28};
  put16(t + 12, id, false);
  s_attributes(t + 16, true);
  return create(t, sizeof(t));
}

// The old PIN is ignored and no login is made, so the caller must hold the needed rights already.
// The new PIN is sent bare, without the envelope or UTF-8 mark of the standard cards.
uint32_t RutokenSApduProcesser::ChangePIN(const char*, size_t, const char* new_pin, size_t new_len, uint8_t, bool,
                                          uint8_t target_ref, bool) {
  if (new_pin == nullptr || new_len == 0 || new_len > 255) return SUPSYS_ERR_INVALID_PARAMETER;
  const uint8_t header[4] = {0x00, 0x24, 0x01, target_ref};
  return processAPDU(header, reinterpret_cast<const uint8_t*>(new_pin), new_len, nullptr, nullptr);
}

// Returns all 8 bytes in reverse order, where the standard processor returns 4: 3D 2C 1B 0A 00 00
// 00 00 becomes 00 00 00 00 0A 1B 2C 3D. out needs room for 8.
uint32_t RutokenSApduProcesser::GetID(uint8_t* out, size_t* len) {
  static const uint8_t kHeader[4] = {0x00, 0xCA, 0x01, 0x81};
  uint8_t answer[kAnswerMax];
  uint64_t n = 8;
  uint32_t st = processAPDU(kHeader, nullptr, 0, answer, &n);
  if (st != 0) return st;
  if (n < 8) return kBadAnswer;
  for (size_t i = 0; i < 8; ++i) out[i] = answer[7 - i];
  *len = 8;
  return 0;
}

// Unlisted types get the standard command set, so a new card type needs a case only if its
// commands differ. The caller owns the processor, which keeps using ctx, so ctx must outlive it.
std::unique_ptr<ApduProcesserBase> make_processor(int32_t type, TRuTokenContext_* ctx) {
  switch (type) {
    case kRutokenS: return std::make_unique<RutokenSApduProcesser>(ctx);
    case kRutokenEcpMicron:
    case kRutokenEcpMicronSc: return std::make_unique<RutokenMicronApduProcesser>(ctx);
    default: return std::make_unique<RutokenApduProcesser>(ctx);
  }
}

}  // namespace carriers::rutoken
