// The emulator module's on-card keys: GOST generation and import, one-step and two-step
// signatures, agreement, public-key parameters, and the RSA keys. Every answer's length is checked
// against the outputs before anything is copied.
#include <cstring>

#include "carriers/cards/fkc/fkchdimg.h"

namespace carriers::fkc::emu {

namespace {

// The capacity decode_rsa reports to the decoder for a public-key record. The caller's output
// pointer carries no size of its own, so it must point to at least this many bytes.
constexpr size_t kRsaRecord = 1032;
// Answer room for the RSA operations that return a key or a computed block. The 256 bytes used
// elsewhere would be too few for a 512-byte block.
constexpr size_t kAnswerMax = 1024;

using Bytes = std::vector<uint8_t>;

// Appends a one-byte element as tag, length 1, value: put(t, 0x21, 4) adds 21 01 04.
void put(Bytes& t, uint8_t tag, uint8_t value) { t.insert(t.end(), {tag, 0x01, value}); }
// Appends n bytes as they lie in memory, so integers go out in the host's byte order. The length
// takes a single byte, so n must not exceed 255.
void put_raw(Bytes& t, uint8_t tag, const void* value, size_t n) {
  t.push_back(tag);
  t.push_back(static_cast<uint8_t>(n));
  const auto* p = static_cast<const uint8_t*>(value);
  t.insert(t.end(), p, p + n);
}

// Curve ids 2 and 3 each serve both a signature set and an exchange set, so the id alone cannot
// tell them apart and the identifier text decides. A null text counts as the signature set.
bool exchange_set(uint32_t curve, const char* oid) {
  return (curve == 2 || curve == 3) && oid != nullptr &&
         (strcmp(oid, "1.2.643.2.2.36.0") == 0 || strcmp(oid, "1.2.643.2.2.36.1") == 0);
}

// The GOST template of generation (lead 86 06) and of import step 1 (lead 86 03).
Bytes gost_template(uint8_t lead, uint32_t slot, uint32_t curve, uint32_t kind, uint32_t algid, const char* oid,
                    uint32_t agree, uint32_t flags) {
  Bytes t{0x86, lead};
  put(t, 0x20, static_cast<uint8_t>(slot));
  put(t, 0x21, static_cast<uint8_t>(curve));
  put(t, 0x22, kind == 1 ? 1 : 0);
  put_raw(t, 0x23, &algid, 4);
  put(t, 0x24, exchange_set(curve, oid) ? 1 : 0);
  put(t, 0x25, agree != 0 ? 1 : 0);
  // Only bit 15 of the flags reaches the card: 0x8000 gives 1, 0x7FFF gives 0. read_pubkey_answer
  // turns the same tag back into 0x8000.
  put(t, 0x28, static_cast<uint8_t>((flags >> 15) & 1u));
  return t;
}

using DecodeFn = uint32_t (*)(CARRIER_PROVIDER_INFO, uint32_t, const uint8_t*, size_t, uint8_t*, size_t*);

// Takes the decoder from the context, so a context without one fails here, after the card has
// already answered. The size is passed by pointer and starts as the full record capacity.
uint32_t decode_rsa(TFKCHDImgContext& c, const uint8_t* der, size_t len, void* out) {
  if (c.decode == nullptr || out == nullptr) return kBadParameter;
  size_t size = kRsaRecord;
  return reinterpret_cast<DecodeFn>(reinterpret_cast<void*>(c.decode))(c.call, 0, der, len, static_cast<uint8_t*>(out), &size);
}

// The card signs the value of its hash session. A digest the host made itself goes there through
// the card's accumulating hash (its value is the data), as the digest's bytes (the record carries
// it most significant byte first), so that the card signs exactly what the host asks.
uint32_t load_digest(TFKCHDImgContext& c, const uint8_t* digest, uint64_t len) {
  constexpr uint32_t kAccumulate = 0x8054;
  uint8_t id[4];
  memcpy(id, &kAccumulate, 4);
  uint8_t a[256];
  uint64_t alen = 256;
  if (uint32_t st = send(c, 0xEA, 0x00, 0x00, id, 4, a, &alen)) return st;
  // The data block is one length byte, two zero bytes, then the digest. The loop reverses the
  // digest, because the record holds it most significant byte first.
  Bytes data{static_cast<uint8_t>(len), 0, 0};
  for (uint64_t i = 0; i < len; ++i) data.push_back(digest[len - 1 - i]);
  alen = 256;
  if (uint32_t st = send(c, 0xEA, 0x01, 0x00, data, a, &alen)) return st;
  // The card answers with its running total, high byte first, which must equal what was sent: for
  // a 32-byte digest the answer is 00 20.
  if (alen != 2 || (static_cast<uint64_t>(a[0]) << 8 | a[1]) != len) return kBadAnswer;
  // alen goes in as the room in the buffer and comes back as the answer's length, so it has to be
  // reset before every send.
  alen = 256;
  if (uint32_t st = send(c, 0xEA, 0x02, 0x00, nullptr, 0, a, &alen)) return st;
  // Closing the session returns a length byte and the value, so 32 bytes give a 33-byte answer
  // starting with 0x20. Only the length is compared, not the value itself.
  return alen == len + 1 && a[0] == len ? kOk : kBadAnswer;
}

}  // namespace

// The exchange flag matters only for ids 2 and 3. The texts are literals, so callers never free
// them. The longest has 19 characters, which makes 20 bytes with the terminator.
const char* oid_of_curve(uint32_t curve, bool exchange) {
  switch (curve) {
    case 1: return "1.2.643.2.2.35.2";
    case 2: return exchange ? "1.2.643.2.2.36.0" : "1.2.643.2.2.35.1";
    case 3: return exchange ? "1.2.643.2.2.36.1" : "1.2.643.2.2.35.3";
    case 4: return "1.2.643.7.1.2.1.1.1";
    case 9: return "1.2.643.7.1.2.1.2.1";
    case 10: return "1.2.643.7.1.2.1.2.2";
    case 11: return "1.2.643.7.1.2.1.2.3";
    case 12: return "1.2.840.10045.3.1.1";
    case 13: return "1.3.132.0.33";
    case 14: return "1.2.840.10045.3.1.7";
    case 15: return "1.3.132.0.34";
    default: return nullptr;
  }
}

uint32_t new_key_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderFkcKeyGen*>(info);
  if (ctx == nullptr || rec == nullptr || rec->pubkey == nullptr) return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  // The record's algid field holds the curve id here and goes under tag 21, while the algorithm id
  // under tag 23 comes from v6.
  const Bytes t = gost_template(0x06, rec->v4, rec->algid, rec->v3, rec->v6, rec->paramset_oid, rec->v5, rec->v9);
  const uint64_t n = get_coord_length_by_algid(rec->algid);
  uint8_t a[256];
  uint64_t alen = 256;
  if (uint32_t st = send(c, 0x46, 0x00, 0x00, t, a, &alen)) return st;
  // The answer is X then Y, with an optional extra byte. For 32-byte coordinates that is 64 or 65
  // bytes, and the byte at offset 64 goes to value.
  if (alen != 2 * n && alen != 2 * n + 1) return kBadAnswer;
  memcpy(rec->pubkey, a, n);
  // Y sits at offset 64 whatever the coordinate size, so pubkey must hold 64 + n bytes. With
  // 32-byte coordinates, bytes 32 to 63 are left untouched.
  memcpy(rec->pubkey + 64, a + n, n);
  if (alen == 2 * n + 1) rec->value = a[2 * n];
  return kOk;
}

// Import sends tag 31 with v2 bytes of key material. Step 2 sends just that with P2 83; any other
// step value counts as the first, which adds the template and uses P2 03.
uint32_t key_set_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoKeySet*>(info);
  if (ctx == nullptr || rec == nullptr || rec->p1 == nullptr || rec->v2 == 0 || rec->v2 > 64) return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  const bool second = rec->step == 2;
  const auto* key = static_cast<const uint8_t*>(rec->p1);
  Bytes cmd{0x31, static_cast<uint8_t>(rec->v2)};
  cmd.insert(cmd.end(), key, key + rec->v2);
  if (!second) {
    const Bytes t = gost_template(0x03, rec->v7, rec->v4, rec->v6, rec->v8, static_cast<const char*>(rec->p5), rec->v9,
                                  rec->v10);
    cmd.insert(cmd.end(), t.begin(), t.end());
  }
  uint8_t a[256];
  uint64_t alen = 256;
  const uint32_t st = send(c, 0x24, 0x01, second ? 0x83 : 0x03, cmd, a, &alen);
  // The command holds key material, so it is wiped before the status is looked at; the failure
  // path then clears it too.
  wipe(cmd.data(), cmd.size());
  if (st != 0) return st;
  // An empty answer to step 2 is accepted and leaves v11 as it was.
  if (second && alen != 0) rec->v11 = a[0];
  return kOk;
}

uint32_t signature_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderFkcSignInfo*>(info);
  if (ctx == nullptr || rec == nullptr || rec->sig1 == nullptr || rec->sig2 == nullptr || rec->hash_len == 0 ||
      rec->hash_len > 64)
    return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  // With a null hash, nothing is loaded and the card signs the hash session it already has.
  // Otherwise the digest must be loaded first, since the signing command carries only its length.
  if (rec->hash != nullptr)
    if (uint32_t st = load_digest(c, rec->hash, rec->hash_len)) return st;
  // hash_handle is a number kept in a pointer field: its low byte is sent and it is never
  // dereferenced.
  const uint8_t data[3] = {static_cast<uint8_t>(reinterpret_cast<uintptr_t>(rec->hash_handle)),
                           static_cast<uint8_t>(rec->key), static_cast<uint8_t>(rec->hash_len)};
  uint8_t a[256];
  uint64_t alen = 256;
  if (uint32_t st = send(c, 0x2A, 0x9E, 0x9A, data, 3, a, &alen)) return st;
  // hash_len is also the size of each signature half. A 32-byte hash needs a 64-byte answer, bytes
  // 0 to 31 for sig1 and 32 to 63 for sig2, so both outputs need hash_len bytes.
  if (alen != 2 * rec->hash_len) return kBadAnswer;
  memcpy(rec->sig1, a, rec->hash_len);
  memcpy(rec->sig2, a + rec->hash_len, rec->hash_len);
  rec->sig1_len = rec->sig2_len = rec->hash_len;
  return kOk;
}

uint32_t dh_2012_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderAgreeInfo*>(info);
  if (ctx == nullptr || rec == nullptr || rec->peer == nullptr || rec->result == nullptr || rec->coord_len == 0 ||
      rec->coord_len > 64 || rec->ukm_len > 255 || (rec->extra_len != 0 && rec->extra == nullptr))
    return kBadParameter;
  Bytes data{static_cast<uint8_t>(rec->param), static_cast<uint8_t>(rec->key)};
  // The ukm carries a length byte and is left out entirely when null or empty; the extra data at
  // the end has no length. With 32-byte coordinates, an 8-byte ukm and no extra, the command is 2
  // + 9 + 64 = 75 bytes.
  if (rec->ukm != nullptr && rec->ukm_len != 0) {
    data.push_back(static_cast<uint8_t>(rec->ukm_len));
    data.insert(data.end(), rec->ukm, rec->ukm + rec->ukm_len);
  }
  data.insert(data.end(), rec->peer, rec->peer + rec->coord_len);
  // The peer's Y is read from offset 64, the same fixed layout that key generation writes.
  data.insert(data.end(), rec->peer + 64, rec->peer + 64 + rec->coord_len);
  if (rec->extra_len != 0) data.insert(data.end(), rec->extra, rec->extra + rec->extra_len);
  Secret a(260);
  uint64_t alen = 258;
  // On entry result_len is the caller's capacity, and exactly 64 also selects P2 02. It must
  // therefore still be unchanged when this command is built.
  if (uint32_t st = send(*fkc_of(ctx), 0x2A, 0x80, rec->result_len == 64 ? 0x02 : 0x00, data, a.data(), &alen)) return st;
  if (alen != 24 && alen != 28 && alen != 32 && alen != 48 && alen != 64) return kInternal;
  // When the output is too small nothing is copied and the needed length is reported: capacity 24
  // with a 32-byte answer returns kMoreData and result_len 32.
  if (alen > rec->result_len) {
    rec->result_len = alen;
    return kMoreData;
  }
  memcpy(rec->result, a.data(), alen);
  rec->result_len = alen;
  return kOk;
}

namespace {

// The asked elements of a public-key answer, in their order.
uint32_t read_pubkey_answer(TReaderInfoPubkeyParams& r, const uint8_t* b, size_t len) {
  size_t pos = 0;
  auto take = [&](uint8_t tag, size_t want, const uint8_t*& v) {
    // The header bound comes first, so the tag and length are read only when both bytes exist. On
    // success v points into the answer without a copy; on failure pos does not move.
    if (pos + 2 > len || b[pos] != tag || b[pos + 1] != want || pos + 2 + want > len) return false;
    v = b + pos + 2;
    pos += 2 + want;
    return true;
  };
  const uint8_t* v = nullptr;
  if (r.request & RDR_PUBKEY_ALGID) {
    if (!take(0x20, 4, v)) return kBadAnswer;
    memcpy(&r.algid, v, 4);
  }
  if (r.request & 0x02u) {
    if (!take(0x21, 1, v)) return kBadAnswer;
    r.paramset = v[0];
  }
  if (r.request & RDR_PUBKEY_OID) {
    const uint8_t* ex = nullptr;
    // The card names the curve by id in tag 25 and the exchange flag in tag 26. oid_of_curve turns
    // the pair into text, so both are needed.
    if (!take(0x25, 1, v) || !take(0x26, 1, ex)) return kBadAnswer;
    const char* text = oid_of_curve(v[0], ex[0] != 0);
    if (text == nullptr) return kUnknownCurve;
    // The copy includes the terminator, so the caller's buffer needs 20 bytes for the longest
    // identifier.
    if (r.oid != nullptr) memcpy(r.oid, text, strlen(text) + 1);
  }
  if (r.request & RDR_PUBKEY_DH) {
    if (!take(0x27, 1, v)) return kBadAnswer;
    r.able_dh = v[0] != 0 ? 1 : 0;
  }
  if (r.request & RDR_PUBKEY_POINT) {
    const uint8_t* x = nullptr;
    const uint8_t* y = nullptr;
    // Tag 22 gives the coordinate size that tags 23 and 24 must then match. For 32-byte
    // coordinates the three elements take 3 + 34 + 34 = 71 bytes.
    if (!take(0x22, 1, v) || v[0] == 0 || v[0] > 64) return kBadAnswer;
    const size_t n = v[0];
    if (!take(0x23, n, x) || !take(0x24, n, y)) return kBadAnswer;
    if (r.pubkey != nullptr) {
      memcpy(r.pubkey, x, n);
      memcpy(r.pubkey + 64, y, n);
    }
  }
  if (r.request & RDR_PUBKEY_PERMISSIONS) {
    if (!take(0x28, 1, v)) return kBadAnswer;
    r.permissions = v[0] != 0 ? 0x8000u : 0;
  }
  return kOk;
}

}  // namespace

uint32_t get_pubkey_params_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoPubkeyParams*>(info);
  if (ctx == nullptr || rec == nullptr || (rec->key != 1 && rec->key != 2)) return kBadParameter;
  const uint8_t q = rec->request;
  // One byte for the key, then a 0 or 1 for each element wanted, in the order in which
  // read_pubkey_answer expects them back.
  const uint8_t data[7] = {static_cast<uint8_t>(rec->key), static_cast<uint8_t>((q & RDR_PUBKEY_ALGID) ? 1 : 0),
                           static_cast<uint8_t>((q & 0x02u) ? 1 : 0),   static_cast<uint8_t>((q & RDR_PUBKEY_OID) ? 1 : 0),
                           static_cast<uint8_t>((q & RDR_PUBKEY_DH) ? 1 : 0),
                           static_cast<uint8_t>((q & RDR_PUBKEY_POINT) ? 1 : 0),
                           static_cast<uint8_t>((q & RDR_PUBKEY_PERMISSIONS) ? 1 : 0)};
  uint8_t a[256];
  uint64_t alen = 256;
  if (uint32_t st = send(*fkc_of(ctx), 0xCA, 0x01, 0xD0, data, 7, a, &alen)) return st;
  if (alen < 2 || a[0] != 0x86) return kNotFound;
  // The length is one plain byte, even above 127: all elements with 64-byte coordinates make 156
  // bytes. It is cut to what arrived, so a declared 20 in a 10-byte answer gives 8.
  const size_t len = a[1] <= alen - 2 ? a[1] : static_cast<size_t>(alen - 2);
  return read_pubkey_answer(*rec, a + 2, len);
}

uint32_t weak_signature_1_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoWeakSign1*>(info);
  if (ctx == nullptr || rec == nullptr || rec->data == nullptr || rec->data_len == 0 || rec->data_len > 64 ||
      rec->out1 == nullptr || rec->out2 == nullptr || rec->out3 == nullptr)
    return kBadParameter;
  Bytes data(4);
  memcpy(data.data(), &rec->value1, 4);
  data.push_back(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(rec->hash_handle)));
  data.push_back(static_cast<uint8_t>(rec->key));
  data.insert(data.end(), rec->data, rec->data + rec->data_len);
  Secret a(256);
  uint64_t alen = 256;
  if (uint32_t st = send(*fkc_of(ctx), 0x2A, 0x9E, 0x9C, data, a.data(), &alen)) return st;
  // The answer is three values, each as long as the input: 32 bytes in, 96 out. Each output buffer
  // therefore needs data_len bytes.
  if (alen != 3 * rec->data_len) return kBadAnswer;
  const uint64_t n = rec->data_len;
  memcpy(rec->out1, a.data(), n);
  memcpy(rec->out2, a.data() + n, n);
  memcpy(rec->out3, a.data() + 2 * n, n);
  rec->out1_len = rec->out2_len = rec->out3_len = n;
  return kOk;
}

uint32_t weak_signature_2_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoWeakSign2*>(info);
  if (ctx == nullptr || rec == nullptr || rec->data == nullptr || rec->data_len == 0 || rec->data_len > 64 ||
      rec->out == nullptr)
    return kBadParameter;
  Bytes data(4);
  memcpy(data.data(), &rec->value, 4);
  data.insert(data.end(), rec->data, rec->data + rec->data_len);
  Secret a(256);
  uint64_t alen = 256;
  const uint32_t st = send(*fkc_of(ctx), 0x2A, 0x9E, 0x9D, data, a.data(), &alen);
  wipe(data.data(), data.size());
  if (st != 0) return st;
  // The card decides the result's length here, up to 64 bytes. out_len is only written, never read
  // as a capacity, so out must have room for 64.
  if (alen == 0 || alen > 64) return kBadAnswer;
  memcpy(rec->out, a.data(), alen);
  rec->out_len = alen;
  return kOk;
}

uint32_t new_key_rsa_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoRsaKeyGen*>(info);
  if (ctx == nullptr || rec == nullptr || rec->v1 == 0 || rec->v1 > 0xFFFF) return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  Bytes t{0x86, 0x06};
  put(t, 0x30, static_cast<uint8_t>(rec->v3));
  // v1 goes out high byte first, so 2048 becomes 08 00, unlike v2 and v4 below, which keep the
  // host's byte order.
  t.insert(t.end(), {0x21, 0x02, static_cast<uint8_t>(rec->v1 >> 8), static_cast<uint8_t>(rec->v1)});
  put_raw(t, 0x22, &rec->v2, 8);
  put_raw(t, 0x23, &rec->v4, 4);
  put(t, 0x25, rec->v5 != 0 ? 1 : 0);
  put(t, 0x28, static_cast<uint8_t>((rec->v8 >> 15) & 1u));
  std::vector<uint8_t> a(kAnswerMax);
  uint64_t alen = kAnswerMax;
  if (uint32_t st = send(c, 0x46, 0x01, 0x00, t, a.data(), &alen)) return st;
  if (alen < 2) return kBadAnswer;
  const uint64_t l = static_cast<uint64_t>(a[0]) << 8 | a[1];
  // The answer is a two-byte length, the encoded key and an optional extra byte. With a length of
  // 270 the answer must be 272 or 273 bytes, which also keeps the decoder inside the buffer.
  if (l == 0 || (alen != l + 2 && alen != l + 3)) return kBadAnswer;
  if (uint32_t st = decode_rsa(c, a.data() + 2, l, rec->p10)) return st;
  // v9 is set only when the extra byte came and the key decoded; otherwise it keeps its old value.
  if (alen == l + 3) rec->v9 = a[l + 2];
  return kOk;
}

uint32_t exptmod_rsa_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoRsaExptmod*>(info);
  if (ctx == nullptr || rec == nullptr || rec->buf1 == nullptr || rec->buf2 == nullptr || rec->length == 0 ||
      rec->length > 512 || rec->out_len < rec->length)
    return kBadParameter;
  // The third byte is the inverse of value2: zero sends 1, anything else sends 0.
  Bytes data{static_cast<uint8_t>(rec->value1), static_cast<uint8_t>(rec->key),
             static_cast<uint8_t>(rec->value2 == 0 ? 1 : 0)};
  data.insert(data.end(), rec->buf1, rec->buf1 + rec->length);
  Secret a(kAnswerMax);
  uint64_t alen = kAnswerMax;
  const uint32_t st = send(*fkc_of(ctx), 0x2A, 0x9F, 0x9A, data, a.data(), &alen);
  wipe(data.data(), data.size());
  if (st != 0) return st;
  // The result must be exactly as long as the input. out_len was checked as a capacity on entry
  // and now becomes the length written.
  if (alen != rec->length) return kBadAnswer;
  memcpy(rec->buf2, a.data(), alen);
  rec->out_len = alen;
  return kOk;
}

uint32_t get_pubkey_params_rsa_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoRsaPublicKey*>(info);
  if (ctx == nullptr || rec == nullptr || (rec->key != 1 && rec->key != 2)) return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  const uint8_t key = static_cast<uint8_t>(rec->key);
  std::vector<uint8_t> a(kAnswerMax);
  uint64_t alen = kAnswerMax;
  if (uint32_t st = send(c, 0xCA, 0x01, 0xE0, &key, 1, a.data(), &alen)) return st;
  if (alen < 2 || a[0] != 0x86) return kNotFound;
  // 86 L | 22 04 length | 23 82 LL LL key | 24 01 x
  size_t pos = 2;
  if (alen < pos + 6 || a[pos] != 0x22 || a[pos + 1] != 0x04) return kBadAnswer;
  uint32_t l = 0;
  // This length is read in the host's byte order, while the one after 23 82 is high byte first. On
  // a little-endian host 270 arrives as 0E 01 00 00 and then as 01 0E, and the two must agree.
  memcpy(&l, a.data() + pos + 2, 4);
  pos += 6;
  if (alen < pos + 4 || a[pos] != 0x23 || a[pos + 1] != 0x82 ||
      ((static_cast<uint32_t>(a[pos + 2]) << 8) | a[pos + 3]) != l || l == 0)
    return kBadAnswer;
  pos += 4;
  // Requires the key and the three-byte closing element before either is read. The length has
  // already matched a 16-bit field, so it is at most 65535 and the sum cannot wrap.
  if (alen < pos + l + 3) return kBadAnswer;
  const uint8_t* der = a.data() + pos;
  pos += l;
  if (a[pos] != 0x24 || a[pos + 1] != 0x01) return kBadAnswer;
  return decode_rsa(c, der, l, rec->buf);
}

uint32_t get_available_length_rsa_fkchdimg(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoRsaLength*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  uint8_t a[256];
  uint64_t alen = 256;
  if (uint32_t st = send(*fkc_of(ctx), 0xCA, 0x01, 0xB1, nullptr, 0, a, &alen)) return st;
  // The answer is a count and that many two-byte lengths. A zero count is refused, so the starting
  // value of lo can never reach the caller.
  if (alen < 1 || a[0] == 0 || alen < 1u + 2u * a[0]) return kBadAnswer;
  uint32_t lo = 0xFFFFFFFFu, hi = 0;
  for (size_t i = 0; i < a[0]; ++i) {
    const uint32_t bits = static_cast<uint32_t>(a[1 + 2 * i]) << 8 | a[2 + 2 * i];
    if (bits < lo) lo = bits;
    if (bits > hi) hi = bits;
  }
  // The list may come in any order, since only its smallest and largest entries are kept: 02 08 00
  // 04 00 gives 1024 and 2048.
  rec->value[0] = lo;
  rec->value[1] = hi;
  rec->value[2] = 0;
  return kOk;
}

}  // namespace carriers::fkc::emu
