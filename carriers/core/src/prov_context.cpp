#include "kcar/prov_context.h"

#include <cstring>
#include <vector>

#include "azu/crypto/hash.h"
#include "azu/crypto/kdf.h"
#include "azu/crypto/mac.h"
#include "azu/crypto/rsa.h"
#include "azu/crypto/session_key.h"
#include "azu/status.h"
#include "carriers/supsys.h"
#include "kcar/manager.h"

namespace {
uint32_t generate(RZ_CALL_CTX_*, void* gen, unsigned char* buf, uint32_t len, uint32_t, void*, void*, void*) {
  return azu::crypto::prsg_generate(gen, buf, len);
}

uint32_t hash_fn(RZ_CALL_CTX_*, void*, uint32_t algid, const unsigned char* data, size_t len, unsigned char* out,
                 size_t* out_len) {
  if (out == nullptr || out_len == nullptr || (data == nullptr && len != 0)) return AZU_ERROR_INVALID_PARAMETER;
  const size_t need = azu::crypto::hash_length(algid);
  if (need == 0) return AZU_NTE_BAD_ALGID;
  if (*out_len < need) return AZU_ERROR_MORE_DATA;
  azu::crypto::Bytes d;
  if (uint32_t r = azu::crypto::hash_data(algid, azu::crypto::ByteView(data, len), d)) return r;
  std::memcpy(out, d.data(), d.size());
  *out_len = d.size();
  return 0;
}

uint32_t hmac_fn(RZ_CALL_CTX_*, void*, uint32_t algid, const unsigned char* key, size_t key_len, const unsigned char* data,
                 size_t len, unsigned char* out, size_t* out_len) {
  if (out == nullptr || out_len == nullptr || key == nullptr || (data == nullptr && len != 0))
    return AZU_ERROR_INVALID_PARAMETER;
  const size_t need = azu::crypto::hash_length(algid);
  if (need == 0) return AZU_NTE_BAD_ALGID;
  if (*out_len < need) return AZU_ERROR_MORE_DATA;
  if (uint32_t r = azu::crypto::hmac(algid, azu::crypto::ByteView(key, key_len), azu::crypto::ByteView(data, len),
                                     azu::crypto::MutableBytes(out, need)))
    return r;
  *out_len = need;
  return 0;
}

uint32_t kdf_fn(RZ_CALL_CTX_*, void*, uint32_t hash_alg, const unsigned char* key, size_t key_len,
                const unsigned char* label, size_t label_len, const unsigned char* seed, size_t seed_len,
                uint32_t counter_bytes, unsigned char* out, size_t out_len) {
  if (key == nullptr || out == nullptr || (label == nullptr && label_len != 0) || (seed == nullptr && seed_len != 0))
    return AZU_ERROR_INVALID_PARAMETER;
  return azu::crypto::kdf_tree(hash_alg, azu::crypto::ByteView(key, key_len), azu::crypto::ByteView(label, label_len),
                               azu::crypto::ByteView(seed, seed_len), counter_bytes, azu::crypto::MutableBytes(out, out_len));
}

uint32_t pbkdf2_fn(RZ_CALL_CTX_*, void*, uint32_t hash_alg, const unsigned char* password, size_t password_len,
                   const unsigned char* salt, size_t salt_len, uint32_t iterations, unsigned char* out, size_t out_len) {
  if (out == nullptr || (password == nullptr && password_len != 0) || (salt == nullptr && salt_len != 0))
    return AZU_ERROR_INVALID_PARAMETER;
  return azu::crypto::pbkdf2(hash_alg, azu::crypto::ByteView(password, password_len), azu::crypto::ByteView(salt, salt_len),
                             iterations, azu::crypto::MutableBytes(out, out_len));
}

uint32_t create_key_fn(RZ_CALL_CTX_*, void*, uint32_t alg, const unsigned char* key, size_t key_len, void* out) {
  if (key == nullptr || out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return azu::crypto::SessionKey::create(alg, azu::crypto::ByteView(key, key_len), *static_cast<azu::crypto::SessionKey*>(out));
}

uint32_t duplicate_key_fn(RZ_CALL_CTX_*, void*, const void* key, void* out) {
  if (key == nullptr || out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  auto copy = static_cast<const azu::crypto::SessionKey*>(key)->duplicate();
  if (!copy.valid()) return AZU_NTE_FAIL;
  *static_cast<azu::crypto::SessionKey*>(out) = std::move(copy);
  return 0;
}

void destroy_key_fn(RZ_CALL_CTX_*, void*, void* key) {
  if (key != nullptr) *static_cast<azu::crypto::SessionKey*>(key) = azu::crypto::SessionKey();
}

uint32_t create_mac_fn(RZ_CALL_CTX_*, void*, uint32_t mac_alg, const void* key, void* out) {
  if (key == nullptr || out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  return azu::crypto::MacObject::create(mac_alg, *static_cast<const azu::crypto::SessionKey*>(key),
                                        *static_cast<azu::crypto::MacObject*>(out));
}

void destroy_mac_fn(RZ_CALL_CTX_*, void*, void* mac) {
  if (mac != nullptr) *static_cast<azu::crypto::MacObject*>(mac) = azu::crypto::MacObject();
}

// A carrier's RSA private operation is taken only when its public transform gives the input back.
uint32_t rsa_complete_fn(RZ_CALL_CTX_*, void*, const unsigned char* n, uint32_t e, const unsigned char* in,
                         const unsigned char* out, size_t len) {
  if (n == nullptr || in == nullptr || out == nullptr || len == 0 || e == 0) return AZU_ERROR_INVALID_PARAMETER;
  azu::crypto::RsaPublicKey key;
  key.n.assign(n, n + len);
  for (int shift = 24; shift >= 0; shift -= 8)
    if ((e >> shift) != 0) key.e.push_back(static_cast<uint8_t>(e >> shift));
  std::vector<uint8_t> back;
  if (azu::crypto::RsaPublicRaw(key, out, len, back) != 0 || back.size() != len || std::memcmp(back.data(), in, len) != 0)
    return AZU_NTE_FAIL;
  return 0;
}

const PROV_FUNCTION_BLOCK kBlock = {hash_fn,       hmac_fn,          nullptr,        nullptr,
                                    kdf_fn,        kdf_fn,           pbkdf2_fn,      create_key_fn,
                                    duplicate_key_fn, destroy_key_fn, create_mac_fn, destroy_mac_fn,
                                    rsa_complete_fn};
}  // namespace

const PROV_FUNCTION_BLOCK* kcar_provider_functions() { return &kBlock; }

azu::crypto::PRSG* kcar_prov_context_init(PROV_CONTEXT* prov, const char* name, uint32_t type, uint32_t protection_level,
                                          uint32_t flags, const PROV_FUNCTION_BLOCK* functions) {
  *prov = PROV_CONTEXT{};
  RZC_RWLOCK_INIT(nullptr, &prov->reader_lock, 0);
  prov->protection_level = protection_level;
  prov->flags = flags;
  prov->info = PROV_INFO{name, type};
  prov->functions = functions;
  azu::crypto::PRSG* g = azu::crypto::CreatePRSGenerator();
  if (g != nullptr) {
    unsigned char seed[32];
    azu::crypto::system_random(seed, sizeof(seed));
    azu::crypto::DSRFInitRSG(g, seed, sizeof(seed));
    azu::crypto::wipe(seed, sizeof(seed));
  }
  prov->random = PROV_RANDOM_GENERATOR{generate, g};
  return g;
}

void kcar_prov_context_done(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, azu::crypto::PRSG* prsg) {
  kcar_done(ctx, prov->manager);
  prov->manager = nullptr;
  RZC_RWLOCK_DESTROY(nullptr, &prov->reader_lock);
  azu::crypto::DestroyPRSGenerator(prsg);
}

void kcar_register_default_readers() {
  // The linked-in carrier modules' sections a home lacks, as for the home's first start.
  supsys_install_module_sections();
  char dll[64] = {};
  size_t len = sizeof(dll);
  if (car_config_get_string("\\CONFIG\\KeyDevices\\HDIMAGE\\DLL", dll, &len) == 0) return;
  car_config_put_string("\\CONFIG\\KeyDevices\\HDIMAGE\\DLL", "librdrfat12.so");
  car_config_put_string("\\CONFIG\\KeyDevices\\HDIMAGE\\Default\\Name", "HDIMAGE");
}
