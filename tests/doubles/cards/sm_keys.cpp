#include "cards/sm_keys.h"

#include <cstring>

#include "azu/crypto/gost2015.h"
#include "azu/crypto/gost89.h"

namespace vcard {

namespace {

constexpr uint32_t kBadArgs = 87;
constexpr uint32_t kMoreData = 234;
constexpr uint32_t kNoSession = 0x252D1305;
constexpr uint32_t kUnknownKind = 0x80090029;
constexpr uint32_t kFailed = 0x80090020;

uint32_t unused_callback() { return kFailed; }

bool complete(const CARRIER_PROVIDER_INFO& call) { return call.call_ctx != nullptr && call.carrier_ctx != nullptr; }

// The call block's call_ctx only has to be present; the double never reads it.
struct RZ_CALL_CTX_* dummy_call_ctx() {
  static char place;
  return reinterpret_cast<struct RZ_CALL_CTX_*>(&place);
}

bool kind_known(uint32_t kind) { return kind == sm_keys::kKindGost89 || kind == sm_keys::kKindKuznyechik; }

uint32_t crypt_with(uint32_t kind, const uint8_t* in, std::size_t n, uint8_t* out, bool encrypt) {
  using namespace azu::crypto;
  if (kind == sm_keys::kKindGost89)
    return gost89_crypt(Gost89Mode::cnt, encrypt, ByteView(sm_keys::kEncKey), ByteView(sm_keys::kGost89Iv),
                        sm_keys::kGost89SboxOid, kMesh, ByteView(in, n), MutableBytes(out, n));
  return block_crypt(BlockAlg::kuznyechik, BlockMode::ctr, encrypt, ByteView(sm_keys::kEncKey),
                     ByteView(sm_keys::kKuznyechikIv), ByteView(in, n), MutableBytes(out, n));
}

uint32_t mac_with(uint32_t kind, const uint8_t* data, std::size_t n, uint64_t counter, uint8_t* out) {
  using namespace azu::crypto;
  if (kind == sm_keys::kKindGost89)
    return gost89_mac(ByteView(sm_keys::kMacKey), sm_keys::kGost89SboxOid, ByteView(data, n), MutableBytes(out, 4));
  Omac omac;
  uint32_t rc = Omac::create(BlockAlg::kuznyechik, ByteView(sm_keys::kMacKey), omac);
  if (rc) return rc;
  uint8_t ctr[8];
  for (int i = 0; i < 8; ++i) ctr[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  if ((rc = omac.update(ByteView(ctr, 8)))) return rc;
  if (n && (rc = omac.update(ByteView(data, n)))) return rc;
  return omac.final(MutableBytes(out, 8));
}

}  // namespace

SmKeysDouble::SmKeysDouble() {
  auto stub = &unused_callback;
  Carrier_Callback_fn* rest = &callbacks_.Carrier_GetCachedPassword;
  for (int i = 0; i < 11; ++i) rest[i] = stub;
  callbacks_.Carrier_Encrypt = &encrypt_cb;
  callbacks_.Carrier_Decrypt = &decrypt_cb;
  callbacks_.Carrier_ComputeMac = &mac_cb;
}

SmKeysDouble::~SmKeysDouble() = default;

void SmKeysDouble::start(uint32_t kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  session_ = true;
  kind_ = kind;
  counter_ = 0;
}

void SmKeysDouble::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  session_ = false;
}

CARRIER_PROVIDER_INFO SmKeysDouble::call_block() const {
  CARRIER_PROVIDER_INFO call{};
  call.call_ctx = dummy_call_ctx();
  call.carrier_ctx = reinterpret_cast<struct KCAR_CURRENT_PARAMS*>(const_cast<SmKeysDouble*>(this));
  return call;
}

SmKeysDouble::Counts SmKeysDouble::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

uint64_t SmKeysDouble::mac_counter() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counter_;
}

std::vector<std::vector<uint8_t>> SmKeysDouble::mac_inputs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mac_inputs_;
}

std::vector<uint8_t> SmKeysDouble::crypt(const std::vector<uint8_t>& in) const {
  uint32_t kind;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    kind = kind_;
  }
  std::vector<uint8_t> out(in.size());
  if (!in.empty() && crypt_with(kind, in.data(), in.size(), out.data(), true)) out.clear();
  return out;
}

std::vector<uint8_t> SmKeysDouble::mac(const std::vector<uint8_t>& data, uint64_t counter) const {
  uint32_t kind;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    kind = kind_;
  }
  std::vector<uint8_t> out(sm_keys::mac_length(kind));
  if (mac_with(kind, data.data(), data.size(), counter, out.data())) out.clear();
  return out;
}

SmKeysDouble* SmKeysDouble::from(const CARRIER_PROVIDER_INFO& call) {
  return reinterpret_cast<SmKeysDouble*>(call.carrier_ctx);
}

uint32_t SmKeysDouble::crypt_call(const uint8_t* in, uint64_t in_len, uint8_t* out, uint64_t* out_len,
                                  bool encrypt) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!session_) return kNoSession;
  if (!out) {
    ++counts_.length_queries;
    *out_len = in_len;
    return 0;
  }
  if (*out_len < in_len) {
    *out_len = in_len;
    return kMoreData;
  }
  if (!kind_known(kind_)) return kUnknownKind;
  std::vector<uint8_t> work(in, in + in_len);
  uint32_t rc = crypt_with(kind_, work.data(), work.size(), work.data(), encrypt);
  if (rc) return rc;
  std::memcpy(out, work.data(), work.size());
  *out_len = in_len;
  ++(encrypt ? counts_.encrypt : counts_.decrypt);
  return 0;
}

uint32_t SmKeysDouble::encrypt_cb(CARRIER_PROVIDER_INFO call, const uint8_t* in, uint64_t in_len, uint8_t* out,
                                  uint64_t* out_len, uint32_t* value) {
  if (!out_len || !in || in_len == 0 || !complete(call)) return kBadArgs;
  uint32_t rc = from(call)->crypt_call(in, in_len, out, out_len, true);
  if (rc == 0 && out && value) *value = 0;
  return rc;
}

uint32_t SmKeysDouble::decrypt_cb(CARRIER_PROVIDER_INFO call, const uint8_t* in, uint64_t in_len, uint8_t* out,
                                  uint64_t* out_len) {
  if (!out_len || !in || in_len == 0 || !complete(call)) return kBadArgs;
  return from(call)->crypt_call(in, in_len, out, out_len, false);
}

uint32_t SmKeysDouble::mac_cb(CARRIER_PROVIDER_INFO call, const uint8_t* data, uint64_t data_len, uint8_t* mac,
                              uint64_t* mac_len) {
  if (!mac_len || !complete(call) || (mac && *mac_len < 4) || (!data && data_len)) return kBadArgs;
  SmKeysDouble* self = from(call);
  std::lock_guard<std::mutex> lock(self->mutex_);
  if (!self->session_) return kNoSession;
  if (!kind_known(self->kind_)) return kUnknownKind;
  const unsigned m = sm_keys::mac_length(self->kind_);
  if (!mac) {
    ++self->counts_.length_queries;
    *mac_len = m;
    return 0;
  }
  if (*mac_len < m) {
    *mac_len = m;
    return kMoreData;
  }
  uint32_t rc = mac_with(self->kind_, data, data_len, self->counter_, mac);
  if (rc) return rc;
  *mac_len = m;
  ++self->counter_;
  ++self->counts_.mac;
  self->mac_inputs_.emplace_back(data, data + data_len);
  return 0;
}

}  // namespace vcard
