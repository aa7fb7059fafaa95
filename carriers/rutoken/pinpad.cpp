// The PIN-pad: container files with a length prefix, the visualisation settings, the OID list,
// hashing on the token and the confirmed signature, whose commands the device binds together with
// integrity markers over a transaction value.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "azu/support/secure.h"
#include "carriers/rutoken/apdu/processor.h"
#include "carriers/rutoken/context.h"
#include "carriers/rutoken/paths.h"

namespace carriers::rutoken {

namespace {

// Handles length-prefixed container files and signatures that the device confirms over data hashed
// on it. The hash calls collect data in a PinPadHash, have the token compute the value and leave
// data and value in the context's pinpad_data, where the next init moves them from current to
// previous. pinpad_signature takes its data from the handle or from there, compares the requested
// hash and passes the data to SignInTransaction, which runs the commands through a Transaction.
// The file calls share open_file and open_file_size, so pinpad_file_open has to succeed before
// length or resize calls.
constexpr uint16_t kPrefixedSize = 10240;
// The first two bytes hold the length, which leaves 10240 - 2 = 10238 bytes for data.
constexpr uint16_t kPrefixedData = kPrefixedSize - 2;
constexpr size_t kHashBuffer = 8192;
constexpr uint32_t kNoData = 0x80091007u;
constexpr uint32_t kHashMismatch = 0x80090002u;
constexpr uint32_t kNoMemory = 0x8009000Eu;
constexpr size_t kAnswerMax = 256;

// The same three ids that prefixed_file_of hands out; def.key is not among them and carries no
// prefix.
bool prefixed(uint16_t file) { return file >= 0x0004 && file <= 0x0006; }

uint16_t prefixed_file_of(const std::string& name) {
  if (name == "certificate_kx.key") return 0x0004;
  if (name == "certificate_sig.key") return 0x0005;
  if (name == "extensions.key") return 0x0006;
  return 0;
}

// Length in bytes of the hash value. Zero marks an unknown algorithm, which callers turn into an
// error.
size_t value_length(uint32_t algid) {
  switch (algid) {
    case 0x801E:
    case 0x8021: return 32;
    case 0x8022: return 64;
    default: return 0;
  }
}

// The data kind of a confirmed signature (the start command's P1).
uint8_t data_kind(const std::vector<uint8_t>& d);

// Definite DER lengths within the data; false past the end.
bool der_item(const std::vector<uint8_t>& d, size_t at, size_t end, uint8_t* tag, size_t* body, size_t* next) {
  if (at + 2 > end) return false;
  *tag = d[at];
  size_t len = d[at + 1];
  size_t p = at + 2;
  // Long form: the low seven bits count the length bytes that follow. For 30 82 01 00 that is two
  // bytes, giving a length of 256 and a body four bytes past the tag. A count of 0 (indefinite
  // length) is refused, and so is one above 8.
  if (len & 0x80) {
    size_t n = len & 0x7F;
    if (n == 0 || n > 8 || p + n > end) return false;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | d[p + i];
    p += n;
  }
  // Compared with the space left rather than by adding, since p + len could wrap for a huge
  // length. The checks above keep p at or below end.
  if (len > end - p) return false;
  *body = p;
  *next = p + len;
  return true;
}

// Decides by the first byte, then by structure. Empty data or a start other than 30 or 31 gives 1,
// and 31 gives 2. Data starting with 30 gives 3 only if it parses as expected below; anything else
// gives 5.
uint8_t data_kind(const std::vector<uint8_t>& d) {
  if (d.empty() || (d[0] != 0x30 && d[0] != 0x31)) return 1;
  if (d[0] == 0x31) return 2;
  static const char kMarkerText[] = "ZudaveRoz1";
  // A 24-byte header: 30 16, then 04 0A with the ten text bytes, then 04 08 with eight more. The
  // inner length 0x16 is 22, which is 24 less the two leading bytes.
  if (d.size() >= 24 && d[1] == 0x16 && d[2] == 0x04 && d[3] == 0x0A && memcmp(&d[4], kMarkerText, 10) == 0 &&
      d[14] == 0x04 && d[15] == 0x08)
    return 5;
  if (d.size() >= 14 && d[1] == 0x82 && d[4] == 0x04 && d[5] == 0x08) {
    bool zero = true;
    for (size_t i = 6; i < 14; ++i) zero = zero && d[i] == 0;
    if (zero) return 5;
  }
  uint8_t tag = 0;
  size_t body = 0, next = 0;
  // Expects a SEQUENCE that starts with an INTEGER followed by a second SEQUENCE. What comes after
  // those two is not examined.
  if (!der_item(d, 0, d.size(), &tag, &body, &next) || tag != 0x30) return 5;
  size_t end = next;
  size_t b1 = 0, n1 = 0, b2 = 0, n2 = 0;
  if (!der_item(d, body, end, &tag, &b1, &n1) || tag != 0x02) return 5;
  if (!der_item(d, n1, end, &tag, &b2, &n2) || tag != 0x30) return 5;
  // Every element of the inner sequence must be a SET; an empty one passes too. The loop ends
  // because an item spans at least two bytes, so at grows on each turn.
  for (size_t at = b2; at < n2;) {
    size_t b = 0, n = 0;
    if (!der_item(d, at, n2, &tag, &b, &n) || tag != 0x31) return 5;
    at = n;
  }
  return 3;
}

// The device's 32-bit checksum: each bit, most significant first, shifted in at the bottom; the
// register is XORed with BD7641C6 when the bit shifted out was 1.
uint32_t feed(uint32_t reg, const uint8_t* p, size_t n) {
  // The register passed in carries on an earlier run, so feeding two buffers in turn equals
  // feeding them joined. From 0, the bytes 01 02 03 04 give 0x01020304; the XOR can first act on
  // the fifth byte, when the first bits reach the top.
  for (size_t i = 0; i < n; ++i)
    for (int b = 7; b >= 0; --b) {
      bool out = (reg & 0x80000000u) != 0;
      reg = reg << 1 | ((p[i] >> b) & 1u);
      if (out) reg ^= 0xBD7641C6u;
    }
  return reg;
}

// Holds the 16-byte transaction value that ties the commands of one signature together. It starts
// as zeros and is replaced from the start command's answer, which must happen before the first
// protect call. As the object is a local of SignInTransaction, the destructor wipes the value on
// early returns as well. The context is borrowed, not owned.
class Transaction {
 public:
  explicit Transaction(TRuTokenContext_* c) : c_(c) {}
  ~Transaction() { support_secure_wipe(value_, sizeof value_); }

  // One whole command through the reader's send function, the answer's data into out.
  uint32_t send(const std::vector<uint8_t>& cmd, std::vector<uint8_t>* out = nullptr) {
    if (c_->send == nullptr || c_->reader == nullptr) return kNoAppletSelected;
    std::vector<uint8_t> answer(kAnswerMax + 2);
    // Goes in as the buffer's capacity and comes back as the answer's length, including the two
    // status bytes.
    uint64_t n = answer.size();
    uint32_t st = c_->send(c_->reader, cmd.data(), cmd.size(), answer.data(), &n);
    if (st != 0) return st;
    if (n < 2) return kBadAnswer;
    st = GetRutokenError(answer[n - 2], answer[n - 1]);
    if (st != 0) return st;
    // The status bytes are cut off, so out gets data only. On an error out is left as it was.
    if (out != nullptr) out->assign(answer.begin(), answer.begin() + static_cast<long>(n - 2));
    return 0;
  }

  // The protected command behind its marker.
  uint32_t protect(const std::vector<uint8_t>& cmd, std::vector<uint8_t>* out = nullptr) {
    // The checksum runs over the transaction value first and then the command, so a marker fits
    // only this command in this transaction.
    uint32_t sum = feed(feed(0, value_, sizeof value_), cmd.data(), cmd.size());
    std::vector<uint8_t> marker = {0x80, 0x66, 0x00, 0x00, 0x14};
    marker.insert(marker.end(), value_, value_ + sizeof value_);
    // Appends the checksum high byte first. Together with the 16-byte value that makes the 20
    // bytes announced by 0x14 in the header.
    for (int s = 24; s >= 0; s -= 8) marker.push_back(static_cast<uint8_t>(sum >> s));
    // The marker must be accepted before the command follows, and nothing may be sent between the
    // two.
    uint32_t st = send(marker);
    return st != 0 ? st : send(cmd, out);
  }

  void set_value(const std::vector<uint8_t>& v) {
    if (v.size() == sizeof value_) memcpy(value_, v.data(), sizeof value_);
  }

  // Hashes one data block on the device, piece by piece, each behind its marker.
  uint32_t macro_hash(const std::vector<uint8_t>& data) {
    size_t at = 0;
    // Strictly greater, so exactly 255 bytes go into the closing command instead of leaving it
    // empty. For example, 600 bytes are sent as 255, 255 and 90. Class byte 10 marks a piece with
    // more to follow, and 00 marks the last one.
    while (data.size() - at > 255) {
      std::vector<uint8_t> cmd = {0x10, 0x2A, 0x90, 0x80, 0xFF};
      cmd.insert(cmd.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + 255));
      uint32_t st = protect(cmd);
      if (st != 0) return st;
      at += 255;
    }
    std::vector<uint8_t> cmd = {0x00, 0x2A, 0x90, 0x80, static_cast<uint8_t>(data.size() - at)};
    cmd.insert(cmd.end(), data.begin() + static_cast<long>(at), data.end());
    cmd.push_back(0x00);
    return protect(cmd);
  }

 private:
  TRuTokenContext_* c_;
  uint8_t value_[16] = {};
};

// The confirmed-signature transaction; out gets r || s.
uint32_t SignInTransaction(TRuTokenContext_* c, uint8_t key, const std::vector<uint8_t>& first,
                           const std::vector<uint8_t>* second, std::vector<uint8_t>& out, size_t* size) {
  // The key's parameter letter is needed before the transaction starts, as both the signature size
  // and the algorithm byte depend on it.
  uint32_t st = SelectPubKeyDir(c);
  int letter = 0;
  if (st == 0) st = c->processor->SelectKeyAndGetParams(key, &letter, nullptr, nullptr, nullptr);
  if (st != 0) return st;
  if (first.empty()) return SUPSYS_ERR_INVALID_PARAMETER;
  Transaction t(c);
  // Sent without a marker, because no transaction value exists until the start command has
  // answered.
  st = t.send({0x00, 0x22, 0x41, 0xB6, 0x06, 0x95, 0x01, 0x40, 0x84, 0x01, key});
  if (st != 0) return st;
  uint8_t kind = data_kind(first);
  // Data starting with a SET needs a second block to go with it; this is settled before the
  // transaction is opened on the device.
  if (kind == 2 && (second == nullptr || second->empty())) return SUPSYS_ERR_INVALID_PARAMETER;
  *size = ConvParamSet2PriKeySize(letter);
  if (*size == 0) return SUPSYS_ERR_INVALID_PARAMETER;
  // The 2001 flag takes priority over the size. Without it, 32-byte keys use 2 and the longer ones
  // 1.
  uint8_t alg = (c->gost2001 & 1) ? 0 : *size == 32 ? 2 : 1;
  std::vector<uint8_t> started;
  st = t.send({0x80, 0x64, kind, 0x00, 0x06, 0x80, 0x01, alg, 0x84, 0x01, key, 0x00}, &started);
  if (st != 0) return st;
  // Has to precede the hashing, whose markers contain this value.
  t.set_value(started);
  // For kind 2 the second block is hashed before the first, so the order on the wire is the
  // reverse of the parameters.
  if (kind == 2) st = t.macro_hash(*second);
  if (st == 0) st = t.macro_hash(first);
  std::vector<uint8_t> answer;
  if (st == 0) st = t.protect({0x00, 0x2A, 0x9E, 0x9A, 0x00}, &answer);
  // The answer is two halves of equal size: 64 bytes for a 32-byte size.
  if (st == 0 && answer.size() != 2 * *size) st = kBadAnswer;
  if (st != 0) {
    // Ends the opened transaction on the device. Its own status is ignored, so the caller sees the
    // error that caused the failure.
    t.protect({0x80, 0x65, kind, 0x00});
    return st;
  }
  out = std::move(answer);
  return 0;
}

// The request and the token hold the hash in opposite byte order: 01 02 03 matches 03 02 01.
// Different lengths never match.
bool reversed_equal(const uint8_t* big_endian, size_t n, const std::vector<uint8_t>& value) {
  if (value.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (big_endian[i] != value[n - 1 - i]) return false;
  return true;
}

}  // namespace

// ---- files ----

uint32_t pinpad_file_open(TRuTokenContext_* c, TReaderInfoOpen* info) {
  // The search for the terminator is bounded by name_len, so the name need not end in a zero.
  size_t len = info->name != nullptr ? strnlen(info->name, info->name_len) : 0;
  if (info->size <= 7 || len == 0) return SUPSYS_ERR_INVALID_PARAMETER;
  std::string name(info->name, len);
  if (name == "def.key") return crypt_file_open(c, info);
  uint16_t id = prefixed_file_of(name);
  if (id == 0) return SUPSYS_ERR_INVALID_PARAMETER;
  uint32_t st;
  if (info->flags & RDR_OPEN_CREATE) {
    st = SelectCurrentContainerFolder(c);
    if (st == 0) st = c->processor->CreateEF(id, kPrefixedSize, false);
    // Status 80 from the creation is not fatal: the file is selected by its path instead and then
    // gets the prefix like a new one.
    if (st == 80) st = SelectFileInContainer(c, id);
    // 0x27FE is 10238, the whole data area, so the file counts as full until pinpad_file_chsize
    // records a shorter length.
    static const uint8_t kPrefix[2] = {0x27, 0xFE};
    if (st == 0) st = c->processor->WriteBinary(kPrefix, 2, 0);
  } else {
    st = SelectFileInContainer(c, id);
  }
  if (st != 0) return st;
  // Reached only on success, so a failed open leaves the previously open file in place.
  c->open_file = id;
  c->open_file_size = kPrefixedData;
  return 0;
}

bool pinpad_prefixed_file(const TRuTokenContext_* c) { return c->model == kRutokenPinPad && prefixed(c->open_file); }

uint32_t pinpad_file_length(TRuTokenContext_* c, uint64_t* length) {
  uint8_t prefix[2] = {};
  uint32_t st = SelectFileInContainer(c, c->open_file);
  if (st == 0) st = c->processor->ReadBinary(2, prefix, 0);
  if (st != 0) return st;
  uint16_t v = static_cast<uint16_t>(prefix[0] << 8 | prefix[1]);
  // The prefix is read high byte first, so 01 2C means 300. A length beyond the data area is
  // reported as an error, not clipped.
  if (v > c->open_file_size) return 11;
  *length = v;
  return 0;
}

uint32_t pinpad_file_chsize(TRuTokenContext_* c, TReaderInfoValue64* info) {
  uint64_t wanted = info->value;
  // The field is set to the capacity before any check, so a caller that asks for too much, or
  // whose write fails, learns how much room there is.
  info->value = c->open_file_size;
  if (wanted > c->open_file_size) return kNoRoom;
  // Files without a prefix have nowhere to record a length, so they keep their full size and the
  // request still succeeds.
  if (!prefixed(c->open_file)) return 0;
  uint8_t prefix[2] = {static_cast<uint8_t>(wanted >> 8), static_cast<uint8_t>(wanted)};
  uint32_t st = SelectFileInContainer(c, c->open_file);
  if (st == 0) st = c->processor->WriteBinary(prefix, 2, 0);
  if (st == 0) info->value = wanted;
  return st;
}

// ---- settings ----

uint32_t pinpad_get_hw_store_flags(TRuTokenContext_* c, TReaderInfoValue32* info) {
  if (c->model != kRutokenPinPad) return SUPSYS_ERR_NOT_SUPPORTED;
  info->value = c->visualize & 3u;
  return 0;
}

uint32_t pinpad_set_hw_store_flags(TRuTokenContext_* c, TReaderInfoValue32* info) {
  if (c->model != kRutokenPinPad) return SUPSYS_ERR_NOT_SUPPORTED;
  // Replaces the two low bits and keeps the rest. Only the context changes; nothing is sent to the
  // token here.
  c->visualize = static_cast<uint16_t>((c->visualize & ~3u) | (info->value & 3u));
  return 0;
}

uint32_t pinpad_get_oids(TRuTokenContext_* c, TSupSysInfoText* info) {
  // Runs before the flags below are read, since they decide which identifiers join the four fixed
  // ones.
  c->processor->InitTokenProperties();
  std::vector<const char*> oids = {"1.2.643.2.2.35.1", "1.2.643.2.2.35.3", "1.2.643.2.2.36.0", "1.2.643.2.2.36.1"};
  if (c->paramset_b) oids.push_back("1.2.643.2.2.35.2");
  if (c->gost2012) {
    oids.push_back("1.2.643.7.1.2.1.2.1");
    oids.push_back("1.2.643.7.1.2.1.2.2");
  }
  if (c->newer_firmware) {
    oids.push_back("1.2.643.7.1.2.1.1.1");
    oids.push_back("1.2.643.7.1.2.1.2.3");
  }
  uint64_t total = 0;
  for (const char* o : oids) total += strlen(o) + 1;
  uint64_t capacity = info->length;
  // Reported ahead of both checks, so a null text asks only for the size, and a short buffer gets
  // the size with nothing copied.
  info->length = total;
  if (info->text == nullptr) return 0;
  if (capacity < total) return SUPSYS_ERR_MORE_DATA;
  char* p = info->text;
  for (const char* o : oids) {
    size_t n = strlen(o) + 1;
    memcpy(p, o, n);
    p += n;
  }
  *p = 0;
  return 0;
}

// ---- hashing on the token ----

uint32_t pinpad_hash_init(TRuTokenContext_* c, TReaderInfoHashInit* info) {
  // Hashing on the token serves confirmed signatures only, so at least one of the two key slots
  // must require confirmation.
  if (!c->slots[0].confirm && !c->slots[1].confirm) return kNoParam;
  if (value_length(info->algid) == 0) return kNoParam;
  auto* h = new (std::nothrow) PinPadHash{};
  if (h == nullptr) return kNoMemory;
  h->algid = info->algid;
  // Reserved at the full limit that pinpad_hash_data enforces, so appending does not move the
  // buffer and leave unwiped copies behind.
  h->data.reserve(kHashBuffer);
  info->handle = h;
  // Keeps the two latest sets of hashed data. When current is empty, previous is left alone
  // instead of being overwritten with nothing.
  if (!c->pinpad_data.current.data.empty()) {
    c->pinpad_data.previous = std::move(c->pinpad_data.current);
    c->pinpad_data.current = HashedData{};
  }
  return 0;
}

uint32_t pinpad_hash_data(TRuTokenContext_*, TReaderInfoHashData* info) {
  auto* h = static_cast<PinPadHash*>(info->handle);
  // Once the value has been computed the handle takes no more data, because the stored value would
  // no longer match it.
  if (h == nullptr || h->valued) return SUPSYS_ERR_INVALID_PARAMETER;
  info->taken = 0;
  if (info->left != 0 && info->data == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  // A block is taken whole or not at all. When the total would pass 8192 bytes, taken stays 0 and
  // the data gathered so far is kept.
  if (h->data.size() + info->left > kHashBuffer) return 4336;
  h->data.insert(h->data.end(), info->data, info->data + info->left);
  info->taken = info->left;
  return 0;
}

uint32_t pinpad_hash_getval(TRuTokenContext_* c, TReaderInfoHashVal* info) {
  auto* h = static_cast<PinPadHash*>(info->handle);
  if (h == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  size_t n = value_length(h->algid);
  if (n == 0) return SUPSYS_ERR_NOT_SUPPORTED;
  // The token computes the value once; later calls return the stored copy and do not add the data
  // to the context again. If hashing fails, the flag stays false and the call can be repeated.
  if (!h->valued) {
    std::vector<uint8_t> value(n);
    uint32_t st = c->processor->HashGostOnToken(h->data.data(), h->data.size(), h->algid == 0x801E ? 'H' : 0,
                                                static_cast<uint32_t>(8 * n), value.data());
    if (st != 0) return st;
    h->value = std::move(value);
    h->valued = true;
    // The hashed data goes in front of the signing data once, with its value.
    HashedData& cur = c->pinpad_data.current;
    cur.data.insert(cur.data.begin(), h->data.begin(), h->data.end());
    cur.value = h->value;
  }
  // No buffer size is passed in, so the caller must provide 32 or 64 bytes, depending on the
  // algorithm.
  memcpy(info->value, h->value.data(), n);
  info->length = n;
  return 0;
}

uint32_t pinpad_hash_destroy(TRuTokenContext_*, void* info) {
  auto* h = static_cast<PinPadHash*>(info);
  if (h == nullptr) return 0;
  // Wiped before the delete, since freeing memory does not clear it. The copy that
  // pinpad_hash_getval put into the context outlives the handle, so a signature without a handle
  // can still use it.
  support_secure_wipe(h->data.data(), h->data.size());
  delete h;
  return 0;
}

// ---- the confirmed signature ----

uint32_t pinpad_signature(TRuTokenContext_* c, TReaderFkcSignInfo* info) {
  int slot = slot_of_param(info->param);
  if (c->applet == kPkcsApplet) {
    uint32_t st = LoadPkcsKeypair(c);
    if (st != 0) return st;
  }
  // Bound after the key pair load, so confirm and id are read as the load left them.
  const KeySlot& s = c->slots[slot];
  if (!s.confirm) return native_signature(c, info);
  if (info->hash == nullptr || info->sig1 == nullptr || info->sig2 == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  auto* h = static_cast<PinPadHash*>(info->hash_handle);
  const HashedData& cur = c->pinpad_data.current;
  const HashedData& prev = c->pinpad_data.previous;
  std::vector<uint8_t> first;
  const std::vector<uint8_t>* second = nullptr;
  const std::vector<uint8_t>* value = nullptr;
  // An explicit handle wins, then the current data, then the previous. The second block is set
  // only when both current and previous hold data, so data of kind 2 can be signed only in that
  // case.
  if (h != nullptr) {
    first = h->data;
    value = &h->value;
  } else if (!cur.data.empty()) {
    first = cur.data;
    value = &cur.value;
    if (!prev.data.empty()) second = &prev.data;
  } else if (!prev.data.empty()) {
    first = prev.data;
    value = &prev.value;
  } else {
    return kNoData;
  }
  // The device signs what it shows: the request's hash must be the value of that data.
  if (!reversed_equal(info->hash, static_cast<size_t>(info->hash_len), *value)) return kHashMismatch;
  std::vector<uint8_t> rs;
  size_t size = 0;
  uint32_t st = SignInTransaction(c, static_cast<uint8_t>(s.id), first, second, rs, &size);
  if (st != 0) return st;
  // The hash must be as long as one signature half, which is also the number of bytes copied into
  // each of the caller's two buffers.
  if (info->hash_len != size) return kBadHashLength;
  memcpy(info->sig1, rs.data(), size);
  memcpy(info->sig2, rs.data() + size, size);
  info->sig1_len = size;
  info->sig2_len = size;
  return 0;
}

uint32_t pinpad_checksum(const uint8_t* data, size_t len) { return feed(0, data, len); }
uint8_t pinpad_data_kind(const std::vector<uint8_t>& data) { return data_kind(data); }

}  // namespace carriers::rutoken
