// Password units, the iterated and PBKDF2 derivations, protection sets and check values.
#include "kcont/password.h"

#include <cstring>
#include <cwchar>

#include "azu/crypto/aes.h"
#include "azu/crypto/gost2015.h"
#include "azu/crypto/gost89.h"
#include "azu/support/codepage.h"
#include "fixed_values.h"
#include "kcont/format.h"

namespace kcont {

using azu::SecureBytes;
using azu::crypto::Bytes;
using azu::crypto::Hash;
namespace hash_alg = azu::crypto::hash_alg;

namespace {

constexpr char kDerivationConstant[] = "QARVOL513.482907136.MTPKZSXAB.RJ";
constexpr uint8_t kZero16[16] = {};

void push_unit(SecureBytes& out, uint32_t u) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

// Windows-1251 bytes as characters; false when a byte has no character.
bool units_from_1251(const uint8_t* p, size_t n, SecureBytes& out) {
  for (size_t i = 0; i < n; ++i) {
    char c = static_cast<char>(p[i]);
    wchar_t w[2] = {};
    if (p[i] == 0x98) return false;  // the one byte the code page leaves undefined
    if (MultiByteToWideChar(CP_1251, 0, &c, 1, w, 1) != 1) return false;
    push_unit(out, static_cast<uint32_t>(w[0]) & 0xFFFFu);
  }
  return true;
}

// UTF-8 to Windows-1251 bytes, ending at the first character the code page lacks.
uint32_t from_utf8(const char* text, SecureBytes& out) {
  size_t n = std::strlen(text);
  int wn = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(n), nullptr, 0);
  if (wn <= 0 || wn > static_cast<int>(kMaxPasswordBytes)) return kErrWrongPassword;
  std::vector<wchar_t, azu::WipingAllocator<wchar_t>> wide(static_cast<size_t>(wn));
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, static_cast<int>(n), wide.data(), wn) != wn)
    return kErrWrongPassword;
  for (wchar_t wc : wide) {
    char b = 0;
    int used = 0;
    if (WideCharToMultiByte(CP_1251, 0, &wc, 1, &b, 1, nullptr, &used) != 1 || used) break;
    out.push_back(static_cast<uint8_t>(b));
  }
  return 0;
}

// The provider's code page to UTF-8: on a UTF-8 locale a copy.
uint32_t from_acp(const char* text, SecureBytes& out) {
  size_t n = std::strlen(text);
  if (n > kMaxPasswordBytes) return kErrWrongPassword;
  if (support_current_encoding_is_utf8()) {
    out.assign(text, text + n);
  } else {
    int wn = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(n), nullptr, 0);
    if (wn <= 0) return kErrWrongPassword;
    std::vector<wchar_t, azu::WipingAllocator<wchar_t>> wide(static_cast<size_t>(wn));
    MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(n), wide.data(), wn);
    int bn = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wn, nullptr, 0, nullptr, nullptr);
    if (bn <= 0) return kErrWrongPassword;
    out.resize(static_cast<size_t>(bn));
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wn, reinterpret_cast<char*>(out.data()), bn, nullptr, nullptr);
  }
  if (out.empty() || out.size() > kMaxPasswordBytes) return kErrWrongPassword;
  return 0;
}

uint32_t hash_parts(uint32_t alg, const char* set, std::initializer_list<ByteView> parts, SecureBytes& out) {
  Hash h;
  if (Hash::create(alg, h, set)) return 0x8009000Cu;
  for (ByteView p : parts)
    if (!p.empty() && h.update(p)) return 0x8009000Cu;
  out.assign(h.length(), 0);
  return h.final(azu::crypto::MutableBytes(out.data(), out.size())) ? 0x8009000Cu : 0;
}

bool is_streebog_set(LPCRYPT_PARAMS set) {
  return set && set->oid && (*set->oid == oid::streebog256 || *set->oid == oid::streebog512);
}

}  // namespace

uint32_t password_units(const char* text, uint32_t form, SecureBytes& units, bool& absent) {
  units.clear();
  absent = false;
  bool known = false;
  for (uint32_t f : kEncodingIndexes) known = known || f == form;
  if (!known) return kErrInternal;
  if (!text || !*text) {
    absent = true;
    return 0;
  }
  size_t n = std::strlen(text);
  if (n > kMaxPasswordBytes) return kErrWrongPassword;
  SecureBytes conv;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
  if (form == KCAR_TEXT_ACP_BYTES || form == KCAR_TEXT_ACP_WIDE) {
    if (uint32_t st = from_acp(text, conv)) return st;
    bytes = conv.data();
    n = conv.size();
  } else if (form == KCAR_TEXT_UTF8_BYTES || form == KCAR_TEXT_UTF8_WIDE) {
    if (uint32_t st = from_utf8(text, conv)) return st;
    bytes = conv.data();
    n = conv.size();
  }
  if (n == 0) return kErrWrongPassword;
  if (form == KCAR_TEXT_WIDE_1251 || form == KCAR_TEXT_ACP_WIDE || form == KCAR_TEXT_UTF8_WIDE) {
    if (!units_from_1251(bytes, n, units)) {
      units.clear();
      return kErrWrongPassword;
    }
  } else {
    for (size_t i = 0; i < n; ++i) push_unit(units, bytes[i]);
  }
  return 0;
}

uint32_t EvaluatePassWord(ByteView units, bool absent, ByteView salt, LPCRYPT_PARAMS hash_set, SecureBytes& key) {
  return iterated_derive(absent ? ByteView{} : units, salt, hash_set, absent ? 2 : 2000, key);
}

uint32_t iterated_derive(ByteView p, ByteView salt, LPCRYPT_PARAMS hash_set, uint32_t rounds, SecureBytes& key) {
  const bool streebog = is_streebog_set(hash_set);
  const uint32_t alg = streebog ? hash_alg::streebog256 : hash_alg::gostr3411_94;
  const char* set = streebog || !hash_set ? nullptr : hash_set->oid_text;
  SecureBytes h0, c(reinterpret_cast<const uint8_t*>(kDerivationConstant),
                    reinterpret_cast<const uint8_t*>(kDerivationConstant) + 32);
  if (uint32_t st = hash_parts(alg, set, {salt, p}, h0)) return st;
  const size_t pad = streebog ? 64 : 32;
  SecureBytes ipad(pad), opad(pad), next;
  for (uint32_t i = 0; i < rounds; ++i) {
    for (size_t j = 0; j < pad; ++j) {
      uint8_t b = j < 32 ? c[j] : 0;
      ipad[j] = b ^ 0x36;
      opad[j] = b ^ 0x5C;
    }
    if (uint32_t st = hash_parts(alg, set, {ipad, h0, opad, h0}, next)) return st;
    c.swap(next);
  }
  for (size_t j = 0; j < 32; ++j) {
    ipad[j] = c[j] ^ 0x36;
    opad[j] = c[j] ^ 0x5C;
  }
  SecureBytes t;
  if (uint32_t st = hash_parts(alg, set, {ByteView(ipad.data(), 32), salt, ByteView(opad.data(), 32), p}, t))
    return st;
  return hash_parts(alg, set, {t}, key);
}

uint32_t EvaluatePBKDF2Password(ByteView units, bool absent, ByteView salt, ALG_ID cipher_alg, SecureBytes& key) {
  if (salt.size() < 8) return kErrInvalidParameter;
  uint32_t prf = hash_alg::sha256;
  size_t len = 32;
  if (cipher_alg == AZU_ALG_SECRET_512) {
    prf = hash_alg::streebog512;
    len = 64;
  } else if (cipher_alg == AZU_ALG_KUZNYECHIK) {
    prf = hash_alg::streebog256;
  }
  static const uint8_t zero = 0;
  ByteView pw = absent ? ByteView(&zero, 1) : units;
  key.assign(len, 0);
  uint32_t st = azu::crypto::pbkdf2(prf, pw, salt, absent ? 2 : 2000, azu::crypto::MutableBytes(key.data(), len));
  if (st) {
    key.clear();
    return st;
  }
  return 0;
}

uint32_t EvaluateTxtPassWord(const char* text, uint32_t form, ByteView salt, LPCRYPT_PARAMS hash_set, SecureBytes& key) {
  SecureBytes units;
  bool absent = false;
  if (uint32_t st = password_units(text, form, units, absent)) return st;
  return EvaluatePassWord(units, absent, salt, hash_set, key);
}

uint32_t EvaluatePBKDF2TxtPassWord(const char* text, uint32_t form, ByteView salt, ALG_ID cipher_alg,
                                   SecureBytes& key) {
  SecureBytes units;
  bool absent = false;
  if (uint32_t st = password_units(text, form, units, absent)) return st;
  return EvaluatePBKDF2Password(units, absent, salt, cipher_alg, key);
}

// ---- Protection sets ----

bool is_foreign_alg(ALG_ID a) {
  switch (a) {
    case CALG_ECDSA: case AZU_ALG_EDDSA: case CALG_RSA_SIGN: case CALG_RSA_KEYX: case CALG_ECDH: case CALG_RC4:
    case CALG_DES: case CALG_RC2: case CALG_3DES: case CALG_3DES_112: case CALG_AES_128: case CALG_AES_192:
    case CALG_AES_256: case AZU_ALG_GENERIC_SECRET: case AZU_ALG_HYBRID_SECRET:
      return true;
    default:
      return false;
  }
}

bool is_secret_alg(ALG_ID a) {
  if (a == CALG_RC4 || a == AZU_ALG_G28147 || a == AZU_ALG_MAGMA || a == AZU_ALG_KUZNYECHIK ||
      a == AZU_ALG_GOST_GENERIC_SECRET)
    return true;
  return is_foreign_alg(a) && (a & 0xE000u) == 0x6000u;
}

void make_russian_pbkdf2_protection_params(KCAR_PROTECTION_PARAMS& out) {
  out = {&oid::auth_password_pbkdf2_russian, 16, crypt_params_default(CRYPT_PARAMS_KUZNYECHIK),
         crypt_params_default(CRYPT_PARAMS_STREEBOG_256)};
}

void make_foreign_pbkdf2_protection_params(KCAR_PROTECTION_PARAMS& out) {
  out = {&oid::auth_password_pbkdf2_foreign, 16, nullptr, nullptr};
}

void make_gost_force_protection_params(KCAR_PROTECTION_PARAMS& out) {
  out = {&oid::cipher_kuznyechik, 16, crypt_params_default(CRYPT_PARAMS_KUZNYECHIK),
         crypt_params_default(CRYPT_PARAMS_STREEBOG_256)};
}

void make_pbkdf2_protection_params(ALG_ID key_alg, KCAR_PROTECTION_PARAMS& out) {
  if (is_foreign_alg(key_alg)) make_foreign_pbkdf2_protection_params(out);
  else make_russian_pbkdf2_protection_params(out);
}

void make_protection_params(ALG_ID key_alg, LPCRYPT_PARAMS key_cipher, LPCRYPT_PARAMS container_cipher,
                            LPCRYPT_PARAMS container_hash, KCAR_PROTECTION_PARAMS& out) {
  LPCRYPT_PARAMS set = is_secret_alg(key_alg) ? key_cipher : container_cipher;
  out.cipher_params = set;
  out.hash_params = container_hash;
  if (is_foreign_alg(key_alg)) {
    out.algorithm = &oid::aes256_ccm;
    out.check_len = 4;
  } else if (set && set->kind == CRYPT_PARAMS_KUZNYECHIK) {
    out.algorithm = &oid::cipher_kuznyechik;
    out.check_len = 16;
  } else if (set && set->kind == CRYPT_PARAMS_MAGMA) {
    out.algorithm = &oid::cipher_magma;
    out.check_len = 8;
  } else {
    out.algorithm = &oid::gost28147_mac;
    out.check_len = 4;
  }
}

bool is_pbkdf2_protection(const KCAR_PROTECTION_PARAMS& p) {
  return p.algorithm && (*p.algorithm == oid::auth_password_pbkdf2_russian ||
                         *p.algorithm == oid::auth_password_pbkdf2_foreign);
}

void choose_protection_params(uint32_t header_version, uint32_t protection_kind, bool soft_password_position,
                              bool support_flag0, ALG_ID key_alg, LPCRYPT_PARAMS key_cipher,
                              LPCRYPT_PARAMS container_cipher, LPCRYPT_PARAMS container_hash,
                              KCAR_PROTECTION_PARAMS& out) {
  bool pbkdf2 = (header_version == 4 && protection_kind == KCAR_PROTECTION_PASSWORD && soft_password_position &&
                 !support_flag0) ||
                key_alg == AZU_ALG_GOST_GENERIC_SECRET;
  if (pbkdf2) make_pbkdf2_protection_params(key_alg, out);
  else make_protection_params(key_alg, key_cipher, container_cipher, container_hash, out);
}

// ---- MACs and check values ----

ALG_ID cipher_of_set(LPCRYPT_PARAMS set) {
  if (set && set->kind == CRYPT_PARAMS_KUZNYECHIK) return AZU_ALG_KUZNYECHIK;
  if (set && set->kind == CRYPT_PARAMS_MAGMA) return AZU_ALG_MAGMA;
  return AZU_ALG_G28147;
}

uint32_t get_imito_4(ByteView key, ALG_ID cipher_alg, LPCRYPT_PARAMS cipher_params, ByteView data, ByteView data2,
                     Bytes& out) {
  if (key.size() != 32) return kErrInvalidParameter;
  if (cipher_alg == AZU_ALG_G28147) {
    const char* sbox = cipher_params && crypt_params_is_28147(cipher_params) ? cipher_params->oid_text
                                                                             : azu::crypto::gost89_sbox::arc31_1_a;
    azu::crypto::Gost89Mac mac;
    if (azu::crypto::Gost89Mac::create(key, sbox, mac)) return kErrInternal;
    if ((!data.empty() && mac.update(data)) || (!data2.empty() && mac.update(data2))) return kErrInternal;
    out.assign(4, 0);
    return mac.final(azu::crypto::MutableBytes(out.data(), 4)) ? kErrInternal : 0;
  }
  if (cipher_alg != AZU_ALG_MAGMA && cipher_alg != AZU_ALG_KUZNYECHIK) return 0x80090008u;
  auto alg = cipher_alg == AZU_ALG_MAGMA ? azu::crypto::BlockAlg::magma : azu::crypto::BlockAlg::kuznyechik;
  azu::crypto::Omac mac;
  if (azu::crypto::Omac::create(alg, key, mac)) return kErrInternal;
  if ((!data.empty() && mac.update(data)) || (!data2.empty() && mac.update(data2))) return kErrInternal;
  out.assign(mac.length(), 0);
  return mac.final(azu::crypto::MutableBytes(out.data(), out.size())) ? kErrInternal : 0;
}

uint32_t get_passwd_cmac(ByteView salt, const char* text, Bytes& out) {
  if (salt.empty() || !text || !*text) return kErrInvalidParameter;
  SecureBytes s(salt.begin(), salt.end());
  s.insert(s.end(), kCheckSaltExtension, kCheckSaltExtension + 16);
  SecureBytes key(32);
  ByteView pw(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  if (uint32_t st = azu::crypto::pbkdf2(hash_alg::sha256, pw, s, 1991, azu::crypto::MutableBytes(key.data(), 32)))
    return st;
  uint8_t mac[16];
  uint32_t st = azu::crypto::aes256_cmac(key, ByteView(kZero16, 16), azu::crypto::MutableBytes(mac, 16));
  if (st) return st;
  out.assign(mac, mac + 4);
  azu::crypto::wipe(mac, sizeof mac);
  return 0;
}

uint32_t get_passwd_universal_mac(bool gost_key, ByteView salt, const KCAR_PROTECTION_PARAMS& protection,
                                  const char* text, uint32_t form, Bytes& out) {
  out.clear();
  if (!protection.algorithm) return kErrInvalidParameter;
  const bool russian = *protection.algorithm == oid::auth_password_pbkdf2_russian;
  if (russian || *protection.algorithm == oid::auth_password_pbkdf2_foreign) {
    if (!text || salt.size() < 8 || salt.size() > 24) return kErrInvalidParameter;
    SecureBytes s(salt.begin(), salt.end());
    s.insert(s.end(), kCheckSaltExtension + (salt.size() - 8), kCheckSaltExtension + 16);
    SecureBytes key;
    if (uint32_t st = EvaluatePBKDF2TxtPassWord(text, form, s, russian ? AZU_ALG_KUZNYECHIK : CALG_AES_256, key))
      return st;
    if (russian) return get_imito_4(key, AZU_ALG_KUZNYECHIK, protection.cipher_params, ByteView(kZero16, 16), {}, out);
    out.assign(16, 0);
    return azu::crypto::aes256_cmac(key, ByteView(kZero16, 16), azu::crypto::MutableBytes(out.data(), 16));
  }
  if (!gost_key) return get_passwd_cmac(salt, text, out);
  SecureBytes key;
  if (uint32_t st = EvaluateTxtPassWord(text, form, salt, protection.hash_params, key)) return st;
  return get_imito_4(key, cipher_of_set(protection.cipher_params), protection.cipher_params, ByteView(kZero16, 16), {},
                     out);
}

uint32_t check_passwd_universal_mac(bool gost_key, const KCAR_PROTECTION_PARAMS& protection, ByteView salt,
                                    KCAR_SAVED_PASSWORD& password, ByteView stored) {
  const size_t n = protection.check_len;
  if (!is_pbkdf2_protection(protection) && !gost_key) {
    Bytes mac;
    uint32_t st = get_passwd_cmac(salt, password.text, mac);
    if (st) return st;
    if (stored.size() < mac.size() || !azu::crypto::equal_ct(mac, stored.first(mac.size()))) return kErrWrongPassword;
    return 0;
  }
  if (n == 0 || stored.size() < n) return kErrWrongPassword;
  for (uint32_t form : kEncodingIndexes) {
    Bytes mac;
    if (get_passwd_universal_mac(gost_key, salt, protection, password.text, form, mac) || mac.size() < n) continue;
    if (azu::crypto::equal_ct(ByteView(mac.data(), n), stored.first(n))) {
      password.text_form = form;
      return 0;
    }
  }
  return kErrWrongPassword;
}

uint32_t get_content_imito_1_2(LPCRYPT_PARAMS cipher_params, ByteView data, uint8_t out[4]) {
  if (data.empty()) return kErrInvalidParameter;
  const char* sbox = cipher_params && crypt_params_is_28147(cipher_params) ? cipher_params->oid_text
                                                                           : azu::crypto::gost89_sbox::arc31_1_a;
  if (azu::crypto::gost89_mac(ByteView(kHeaderMacKey, 32), sbox, data, azu::crypto::MutableBytes(out, 4)))
    return kErrBadKeyFile;
  return 0;
}

}  // namespace kcont
