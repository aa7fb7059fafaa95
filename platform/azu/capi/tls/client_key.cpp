// The TLS client key object: a public-only GOST key bound to the kit's key-object engine, whose
// signatures are made by the certificate's key container through the installed signer key
// operation.
// The engine and pkey-method calls are the legacy API the GOST engine is reached through.
#define OPENSSL_SUPPRESS_DEPRECATED 1
// OpenSSL first: the kit's headers name some of its identifiers as macros.
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include "azu/capi/capi_tls.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "azu/capi/msg_sign.h"
#include "azu/crypto/engine.h"
#include "azu/support/trace.h"

namespace {

constexpr int kKeyNids[] = {NID_id_GostR3410_2001, NID_id_GostR3410_2012_256, NID_id_GostR3410_2012_512};
constexpr size_t kKeyTypes = sizeof kKeyNids / sizeof kKeyNids[0];

// What a key object holds beside its public key.
struct KeyState {
  PCCERT_CONTEXT cert;
  std::atomic<DWORD> status{0};
};

// The engine "azu-keys" and the ex_data slot of the key state, made once per process.
struct KeyEngine {
  ENGINE* engine = nullptr;
  EVP_PKEY_METHOD* methods[kKeyTypes] = {};
  int slot = -1;
};

KeyEngine g_keys;
std::once_flag g_keys_once;

void free_state(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  auto* st = static_cast<KeyState*>(ptr);
  if (st == nullptr) return;
  // The provider handle cached on the certificate goes with its last reference.
  CertFreeCertificateContext(st->cert);
  delete st;
}

KeyState* state_of(const EVP_PKEY* key) {
  if (key == nullptr || g_keys.slot < 0) return nullptr;
  return static_cast<KeyState*>(EVP_PKEY_get_ex_data(key, g_keys.slot));
}

size_t signature_size(int nid) { return nid == NID_id_GostR3410_2012_512 ? 128 : 64; }

ALG_ID hash_of_digest(const EVP_MD* md) {
  switch (md ? EVP_MD_get_type(md) : NID_undef) {
    case NID_id_GostR3411_94: return CALG_GR3411;
    case NID_id_GostR3411_2012_256: return CALG_GR3411_2012_256;
    case NID_id_GostR3411_2012_512: return CALG_GR3411_2012_512;
    default: return 0;
  }
}

ALG_ID hash_of_key(int nid) {
  switch (nid) {
    case NID_id_GostR3410_2001: return CALG_GR3411;
    case NID_id_GostR3410_2012_256: return CALG_GR3411_2012_256;
    default: return CALG_GR3411_2012_512;
  }
}

// The hash of the context's digest, else the one of the key's own family.
ALG_ID hash_of(EVP_PKEY_CTX* ctx, int nid) {
  const EVP_MD* md = nullptr;
  if (EVP_PKEY_CTX_get_signature_md(ctx, &md) > 0) {
    if (ALG_ID alg = hash_of_digest(md)) return alg;
  }
  ERR_clear_error();
  return hash_of_key(nid);
}

// Signs digest with the certificate's container key: 0 or the provider's and carrier's status.
DWORD sign_with_certificate_key(PCCERT_CONTEXT cert, ALG_ID hash_alg, const unsigned char* digest, size_t n,
                                std::vector<uint8_t>& sig) {
  azu::capi::SignerKeySignFn sign = azu::capi::signer_key_operation();
  if (sign == nullptr) return AZU_NTE_NO_KEY;
  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  BOOL caller_free = FALSE;
  if (!CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_CACHE_FLAG, nullptr, &prov, &spec, &caller_free)) {
    return CSP_GetLastError();
  }
  const DWORD e = sign(prov, spec, hash_alg, digest, n, sig);
  if (caller_free) CryptReleaseContext(prov, 0);
  return e;
}

// The pkey method's sign: OpenSSL asks the size first (no output buffer), then signs its digest.
int sign_through_container(EVP_PKEY_CTX* ctx, unsigned char* sig, size_t* siglen, const unsigned char* tbs,
                           size_t tbslen) {
  EVP_PKEY* key = EVP_PKEY_CTX_get0_pkey(ctx);
  KeyState* st = state_of(key);
  if (st == nullptr || siglen == nullptr) return 0;
  const int nid = EVP_PKEY_get_id(key);
  const size_t need = signature_size(nid);
  if (sig == nullptr) {
    *siglen = need;
    return 1;
  }
  DWORD e = *siglen < need ? AZU_ERROR_MORE_DATA : 0;
  std::vector<uint8_t> out;
  if (e == 0) e = sign_with_certificate_key(st->cert, hash_of(ctx, nid), tbs, tbslen, out);
  if (e == 0 && out.size() != need) e = AZU_NTE_BAD_SIGNATURE;
  st->status.store(e);
  if (e != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "The TLS client key did not sign: 0x%08x", e);
    CSP_SetLastError(e);
    return 0;
  }
  std::copy(out.begin(), out.end(), sig);
  *siglen = need;
  return 1;
}

int key_methods(ENGINE*, EVP_PKEY_METHOD** method, const int** nids, int nid) {
  if (method == nullptr) {
    *nids = kKeyNids;
    return static_cast<int>(kKeyTypes);
  }
  for (size_t i = 0; i < kKeyTypes; ++i) {
    if (kKeyNids[i] == nid) {
      *method = g_keys.methods[i];
      return *method != nullptr;
    }
  }
  *method = nullptr;
  return 0;
}

// Copies of the GOST engine's pkey methods with sign replaced.
bool make_methods(ENGINE* gost) {
  for (size_t i = 0; i < kKeyTypes; ++i) {
    const EVP_PKEY_METHOD* src = ENGINE_get_pkey_meth(gost, kKeyNids[i]);
    if (src == nullptr) return false;
    int id = 0, flags = 0;
    EVP_PKEY_meth_get0_info(&id, &flags, src);
    EVP_PKEY_METHOD* m = EVP_PKEY_meth_new(kKeyNids[i], flags);
    if (m == nullptr) return false;
    EVP_PKEY_meth_copy(m, src);
    int (*sign_init)(EVP_PKEY_CTX*) = nullptr;
    int (*sign)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t) = nullptr;
    EVP_PKEY_meth_get_sign(src, &sign_init, &sign);
    EVP_PKEY_meth_set_sign(m, sign_init, sign_through_container);
    g_keys.methods[i] = m;
  }
  return true;
}

void register_key_engine() {
  if (azu::crypto::ensure_gost_engine() != 0) return;
  ENGINE* gost = ENGINE_by_id("gost");
  ENGINE* e = gost ? ENGINE_new() : nullptr;
  const bool ok = e && make_methods(gost) && ENGINE_set_id(e, "azu-keys") &&
                  ENGINE_set_name(e, "the kit's TLS client key objects") && ENGINE_set_pkey_meths(e, key_methods) &&
                  ENGINE_add(e);
  ENGINE_free(gost);
  g_keys.slot = ok ? EVP_PKEY_get_ex_new_index(0, nullptr, nullptr, nullptr, free_state) : -1;
  if (ok && g_keys.slot >= 0) {
    g_keys.engine = e;  // lives for the process
  } else {
    ENGINE_free(e);
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "The key-object engine is not available: %s",
                  azu::crypto::openssl_error_queue().c_str());
  }
  ERR_clear_error();
}

ENGINE* key_engine() {
  std::call_once(g_keys_once, register_key_engine);
  return g_keys.engine;
}

bool is_key_type(int nid) {
  for (int k : kKeyNids)
    if (k == nid) return true;
  return false;
}

EVP_PKEY* public_key_of(PCCERT_CONTEXT cert) {
  const unsigned char* p = cert->pbCertEncoded;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded));
  EVP_PKEY* key = x ? X509_get_pubkey(x) : nullptr;
  X509_free(x);
  return key;
}

BOOL fail(DWORD e) {
  CSP_SetLastError(e);
  return FALSE;
}

}  // namespace

extern "C" {

BOOL AzuTlsClientKey(PCCERT_CONTEXT cert, EVP_PKEY** out) {
  if (out) *out = nullptr;
  if (cert == nullptr || out == nullptr || cert->pbCertEncoded == nullptr) return fail(AZU_E_INVALIDARG);
  ENGINE* e = key_engine();
  if (e == nullptr) return fail(AZU_NTE_FAIL);
  EVP_PKEY* key = public_key_of(cert);
  if (key == nullptr) {
    ERR_clear_error();
    return fail(AZU_NTE_BAD_KEY);
  }
  if (!is_key_type(EVP_PKEY_get_id(key))) {
    EVP_PKEY_free(key);
    return fail(AZU_NTE_NOT_SUPPORTED);
  }
  auto* st = new KeyState{CertDuplicateCertificateContext(cert)};
  if (EVP_PKEY_set1_engine(key, e) != 1 || EVP_PKEY_set_ex_data(key, g_keys.slot, st) != 1) {
    free_state(nullptr, st, nullptr, 0, 0, nullptr);
    EVP_PKEY_free(key);
    ERR_clear_error();
    return fail(AZU_NTE_FAIL);
  }
  *out = key;
  return TRUE;
}

DWORD AzuTlsClientKeyStatus(const EVP_PKEY* key) {
  const KeyState* st = state_of(key);
  return st ? st->status.load() : AZU_NTE_BAD_KEY;
}

}  // extern "C"
