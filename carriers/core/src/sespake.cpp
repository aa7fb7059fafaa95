// SESPAKE logins (RFC 8133) and the secure-messaging session keys derived from them, the verifier
// change and the counters check. The carrier runs side B; every intermediate secret is wiped.
#include <algorithm>
#include <cstring>
#include <string>

#include "azu/crypto/ec.h"
#include "azu/crypto/key_material.h"
#include "azu/crypto/mac.h"
#include "azu/crypto/session_key.h"
#include "azu/crypto/sespake.h"
#include "azu/status.h"
#include "azu/support/secure.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "kcar/auth.h"
#include "kcar/carrier.h"
#include "kcar/curves.h"
#include "kcar/keyset.h"
#include "kcar/manager.h"
#include "kcar/sespake.h"
#include "kcar/sm_cache.h"

namespace {

// Logs in to a carrier with a password-based key exchange and opens the protected session that
// follows. car_authentication_sespake runs exchange_once inside with_restore, which repeats it
// when the restore handler has dealt with a failure. An exchange first tries a cached session,
// then checks the counters, agrees on a shared key, confirms it both ways, and has derive_session
// turn it into keys for the session cache. car_change_password_sespake writes a new salt, index
// and password point under parameters picked by car_get_new_sespake_oid, then drops that role's
// session. cp->sm_session_id links the context to its session.
constexpr uint32_t kHmacStreebog = 0x8021u;
constexpr uint32_t kPointNeutral = 0x8010006Au;
constexpr uint32_t kMissing = AZU_NTE_FAIL;  // 0x80090020
constexpr uint32_t kNoIndex = 0x8009001Du;
constexpr uint32_t kRdrPartial = 0x252D0002u;
constexpr const char* kSboxZ = "1.2.643.7.1.2.5.1.1";
const uint8_t kIsoEncLabel[8] = {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00};
const uint8_t kIsoMacLabel[8] = {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00};

const PROV_FUNCTION_BLOCK* functions_of(PROV_CONTEXT* prov) { return prov != nullptr ? prov->functions : nullptr; }

// The nine provider functions the exchange and its session need.
bool has_sespake_functions(PROV_CONTEXT* prov) {
  const PROV_FUNCTION_BLOCK* f = functions_of(prov);
  // Checked before any counter is read or round is run, so a provider lacking one of them fails
  // without a started exchange.
  return f != nullptr && f->keyed_derivation && f->keyed_expansion && f->hmac && f->pbkdf2 && f->create_session_key &&
         f->duplicate_key && f->destroy_key && f->create_mac && f->destroy_mac;
}

uint32_t draw(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, uint8_t* buf, uint32_t len) {
  // The call's own generator wins over the provider's; generator_of makes the same choice, so
  // alpha comes from the same source as the transaction number, salt and index. prov must be
  // non-null.
  void* gen = ctx != nullptr && ctx->rng != nullptr ? ctx->rng : prov->random.gen;
  if (prov->random.generate == nullptr || gen == nullptr) return kMissing;
  return prov->random.generate(ctx, gen, buf, len, 0, nullptr, nullptr, nullptr) == 0 ? 0 : kMissing;
}

azu::crypto::PRSG* generator_of(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov) {
  return static_cast<azu::crypto::PRSG*>(ctx != nullptr && ctx->rng != nullptr ? ctx->rng : prov->random.gen);
}

// The points and scalars of one exchange, destroyed (and Q_PW's coordinates zeroed) on every path.
struct Exchange {
  ELLIPTIC_POINT* qpw = nullptr;
  ELLIPTIC_POINT* u1 = nullptr;
  ELLIPTIC_POINT* u2 = nullptr;
  KEY_MATERIAL* alpha = nullptr;
  azu::SecureBytes K;
  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    DestroyEllipticPoint(qpw);
    DestroyEllipticPoint(u1);
    DestroyEllipticPoint(u2);
    DestroyKeyMaterial(alpha);
  }
};

struct Round {
  TSupSysContext_* reader;
  uint32_t role;
  uint32_t transaction;
  // Keeps the reader's own status, since exchange_once needs it to tell a cancelled round from
  // other failures.
  uint32_t status = 0;
};

uint32_t first_round(void* user, const uint8_t u1[128], uint32_t, uint8_t u2[128]) {
  auto* r = static_cast<Round*>(user);
  uint32_t s = rdr_sespake_first_step(r->reader, r->role, r->transaction, const_cast<uint8_t*>(u1), u2);
  // The partial status counts as success here, as in the second step, so the exchange goes on with
  // the carrier's reply.
  if (s == kRdrPartial) s = 0;
  r->status = s;
  return s;
}

uint32_t session_key(PROV_CONTEXT* prov, RZ_CALL_CTX_* ctx, uint32_t alg, azu::SecureBytes& bytes,
                     azu::crypto::SessionKey& out) {
  uint32_t r = prov->functions->create_session_key(ctx, prov, alg, bytes.data(), bytes.size(), &out);
  // The raw bytes are wiped whether or not the key was made, so the caller's buffer can't be used
  // again.
  support_secure_wipe(bytes.data(), bytes.size());
  return r != 0 ? kMissing : 0;
}

// A zero IV of the key's mode: half a block in the GOST counter modes, a block otherwise.
uint32_t zero_iv(azu::crypto::SessionKey& key) {
  size_t n = key.block_size();
  // Magma in ctr mode has an 8-byte block and gets a 4-byte IV; AES-256 keeps the full 16 bytes.
  // The last test gives GOST 28147 its 8 bytes in whichever mode the key is.
  if (key.mode() == azu::crypto::key_mode::ctr && key.alg() != azu::crypto::key_alg::aes256) n /= 2;
  if (key.alg() == azu::crypto::key_alg::gost28147) n = 8;
  return key.set_iv(azu::crypto::Bytes(n, 0)) == 0 ? 0 : kMissing;
}

uint32_t mac_object(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, uint32_t mac_alg, azu::crypto::SessionKey& mac_key,
                    KCAR_SM_SESSION& s) {
  uint32_t r = prov->functions->create_mac(ctx, prov, mac_alg, &mac_key, &s.mac_key);
  // mac_key is destroyed on success and failure alike, so callers must not use it afterwards.
  prov->functions->destroy_key(ctx, prov, &mac_key);
  return r != 0 ? kMissing : 0;
}

// The session of each secure-messaging type (0 to 3) from the shared key.
uint32_t derive_session(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CTX_STATE* st, const azu::SecureBytes& K,
                        KCAR_SM_SESSION& s) {
  azu::crypto::SessionKey mac_key;
  uint32_t r = 0;
  s.type = st->sm_mode;
  switch (st->sm_mode) {
    case 0: {
      static const char kLabel[] = "key expansion";
      const uint8_t seed[64] = {};
      azu::SecureBytes both(64, 0);
      if (prov->functions->keyed_expansion(ctx, prov, kHmacStreebog, K.data(), K.size(),
                                           reinterpret_cast<const uint8_t*>(kLabel), 13, seed, sizeof seed, 1,
                                           both.data(), both.size()) != 0)
        return kMissing;
      // One 64-byte expansion gives both keys: bytes 0 to 31 encrypt, bytes 32 to 63 authenticate.
      // Swapping the halves would leave host and carrier with different keys.
      azu::SecureBytes enc(both.begin(), both.begin() + 32), mac(both.begin() + 32, both.end());
      support_secure_wipe(both.data(), both.size());
      if ((r = session_key(prov, ctx, azu::crypto::key_alg::gost28147, enc, s.enc_key)) != 0 ||
          (r = session_key(prov, ctx, azu::crypto::key_alg::gost28147, mac, mac_key)) != 0)
        return r;
      if (s.enc_key.set_mode(azu::crypto::key_mode::cnt) != 0 || s.enc_key.set_sbox(kSboxZ) != 0 ||
          mac_key.set_sbox(kSboxZ) != 0 || zero_iv(s.enc_key) != 0)
        return kMissing;
      s.mac_len = 4;
      return mac_object(ctx, prov, azu::crypto::mac_alg::gost28147, mac_key, s);
    }
    case 1: {
      // The MAC algorithm follows the MAC cipher, and an unlisted cipher ends the derivation.
      // Magma gives an 8-byte MAC, GOST 28147 a 4-byte one.
      uint32_t mac_alg = st->sm_mac_cipher == azu::crypto::key_alg::magma      ? azu::crypto::mac_alg::gr3413
                         : st->sm_mac_cipher == azu::crypto::key_alg::gost28147 ? azu::crypto::mac_alg::gost28147
                                                                                 : 0;
      if (mac_alg == 0) return kMissing;
      if ((r = get_one_session_key_iso(ctx, prov, st->sm_cipher, st->sm_cipher_mode, K, kIsoEncLabel, s.enc_key)) != 0 ||
          (r = get_one_session_key_iso(ctx, prov, st->sm_mac_cipher, 0, K, kIsoMacLabel, mac_key)) != 0)
        return r;
      s.mac_len = mac_alg == azu::crypto::mac_alg::gr3413 ? 8 : 4;
      return mac_object(ctx, prov, mac_alg, mac_key, s);
    }
    case 2:
    case 3: {
      // Types 2 and 3 differ just in cipher and MAC: Magma with gr3413, or AES-256 with CMAC. Both
      // encrypt in ctr mode from a zero IV and use 8-byte MACs.
      const bool magma = st->sm_mode == 2;
      if ((r = derive_keys_material(ctx, prov, K, magma ? azu::crypto::key_alg::magma : azu::crypto::key_alg::aes256,
                                    s.enc_key, mac_key)) != 0)
        return r;
      if (s.enc_key.set_mode(azu::crypto::key_mode::ctr) != 0 || zero_iv(s.enc_key) != 0) return kMissing;
      s.mac_len = 8;
      return mac_object(ctx, prov, magma ? azu::crypto::mac_alg::gr3413 : azu::crypto::mac_alg::cmac, mac_key, s);
    }
    default:
      return kMissing;
  }
}

// One exchange; the status goes to the restore loop.
uint32_t exchange_once(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, const KCAR_PASSWORD_ENTRY* entry) {
  KCAR_CTX_STATE* st = kstate(cp);
  const uint32_t code = entry->code;
  const uint32_t role = code & 0xF0u;
  if (uint32_t r = car_capture_reader(ctx, prov, cp)) return r;
  if (!has_sespake_functions(prov)) return kMissing;
  // A cached session for this code and text saves a whole exchange; just the session state and id
  // are set.
  if (is_exist_sm_context(ctx, prov, cp, code, entry->text)) {
    if (uint32_t r = car_set_sm_state(cp, 1, code)) return r;
    cp->sm_session_id = code;
    return 0;
  }
  // The old session is taken down in full before a new exchange: the cache first, then the
  // reader's state, then the login.
  delete_sm_context_from_cache(ctx, cp);
  if (cp->reader != nullptr) rdr_set_sm_state(cp->reader, 0, 0);
  if (uint32_t r = car_logout(ctx, prov, cp)) return r;

  uint32_t counters[3] = {}, present = 0;
  if (uint32_t r = rdr_get_sespake_counters(cp->reader, role, counters, &present)) return r;
  // One exhausted counter is enough to stop before any round is run: 5, 0 and 9 give
  // KCAR_PIN_BLOCKED.
  if (present && (counters[0] == 0 || counters[1] == 0 || counters[2] == 0)) return KCAR_PIN_BLOCKED;

  uint32_t paramset = 0, cofactor = 0, prehash = 0;
  uint8_t salt[16] = {}, index = 0;
  if (uint32_t r = rdr_get_sespake_full(cp->reader, role, &paramset, salt, &index, &cofactor, &prehash)) return r;
  LPCRYPT_PARAMS params = IDg_2_LPCRYPT_PARAMS(prov, paramset, 0);
  if (params == nullptr || params->curve == nullptr) return kMissing;
  // The carrier keeps the salt in the opposite byte order to the one used here.
  // car_change_password_sespake reverses it after computing the point and before writing it, so
  // the two places must stay in step.
  std::reverse(salt, salt + sizeof salt);
  const uint32_t len = params->curve->coord_len;

  Exchange x;
  uint32_t r = create_Qpw(entry->text, std::strlen(entry->text), prehash ? 1 : 0, params, salt, sizeof salt, index, &x.qpw);
  if (r == 0) r = create_alpha(generator_of(ctx, prov), params, &x.alpha);
  if (r == 0) r = create_u1(params, x.alpha, x.qpw, &x.u1);
  // AZU_ERROR_INVALID_PARAMETER becomes kMissing, which with_restore returns at once; left as it
  // was, it would go to the restore handler and might be tried again.
  if (r != 0) return r == AZU_ERROR_INVALID_PARAMETER ? kMissing : r;

  uint8_t tid[4];
  if ((r = draw(ctx, prov, tid, sizeof tid)) != 0) return r;
  // The four drawn bytes form the transaction number low byte first: 01 02 03 04 gives 0x04030201.
  // Both steps must send the same value.
  Round round{cp->reader, role, static_cast<uint32_t>(tid[0]) | static_cast<uint32_t>(tid[1]) << 8 |
                                    static_cast<uint32_t>(tid[2]) << 16 | static_cast<uint32_t>(tid[3]) << 24};
  const uint32_t form = (st->fkc_options & 0x80u) ? params->curve->representation : ELLIPTIC_FORM_WEIERSTRASS;
  r = perform_step1_sespake(x.u1, form, first_round, &round, &x.u2);
  // A round that the reader reports as cancelled is answered as a wrong password, which
  // with_restore doesn't retry.
  if (r != 0) return round.status == KCAR_CANCELLED ? KCAR_WRONG_PIN : r;

  // A neutral Q_A ends the exchange before any confirmation leaves (RFC 8133).
  int neutral = 0;
  r = make_sespake_key(params, cofactor ? 1 : 0, x.qpw, x.u2, x.alpha, x.K, &neutral);
  if (neutral) return kPointNeutral;
  if (r != 0) return r;

  uint8_t mac_a[32], mac_b[32], want[32];
  // The host's confirmation is made with party number 1 and sent first; the carrier's reply is
  // then compared with one computed for party number 2. Both cover the same key, index, salt and
  // points, so a wrong password shows up here as a mismatch.
  r = compute_sespake_hmac(1, x.K, index, salt, sizeof salt, x.u1, x.u2, len, mac_a);
  if (r == 0) {
    r = rdr_sespake_second_step(cp->reader, role, round.transaction, mac_a, mac_b);
    if (r == kRdrPartial) r = 0;
  }
  if (r == 0) r = compute_sespake_hmac(2, x.K, index, salt, sizeof salt, x.u1, x.u2, len, want);
  if (r == 0 && CmpMemory(want, mac_b, sizeof want) != 0) r = KCAR_WRONG_PIN;
  // Runs on success and failure, before the return below, so no confirmation value stays on the
  // stack.
  support_secure_wipe(mac_a, sizeof mac_a);
  support_secure_wipe(mac_b, sizeof mac_b);
  support_secure_wipe(want, sizeof want);
  if (r != 0) return r;

  KCAR_SM_SESSION session;
  // The session is built after the carrier has proved that it holds the key. If derivation or
  // caching fails, sm_session_id isn't set to the new code.
  if ((r = derive_session(ctx, prov, st, x.K, session)) != 0) return r;
  if ((r = add_sm_to_cache(ctx, prov, cp, code, entry->text, prehash, session.type, std::move(session))) != 0) return r;
  cp->sm_session_id = code;
  return car_set_sm_state(cp, 1, code);
}

// A drawn index whose point Q_ind the kit has for the curve (RFC 8133 publishes Q_1 only): the
// draws go on while they name a point that is not known, within the same 30 tries.
uint32_t known_index(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, LPCRYPT_PARAMS params, uint8_t* index) {
  for (int i = 0; i < 30; ++i) {
    if (uint32_t r = get_new_ind(ctx, prov, 30, index)) return r;
    ELLIPTIC_POINT* q = nullptr;
    if (sespake_point_Qind(params, *index, &q) == 0) {
      DestroyEllipticPoint(q);
      return 0;
    }
  }
  return kNoIndex;
}

// The restore pattern around one step: a failure goes to the restore handler, whose 0 runs the
// step again; a status the handler cannot take is the answer.
template <typename Step>
uint32_t with_restore(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, Step step) {
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = step()) == 0) return 0;
    // Repeating doesn't help with these statuses, and a repeated wrong password could use up the
    // carrier's counters, so they skip the handler.
    if (r == KCAR_PIN_BLOCKED || r == KCAR_WRONG_PIN || r == kPointNeutral || r == kMissing || r == kNoIndex) return r;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return kMissing;
}

}  // namespace

uint32_t get_one_session_key_iso(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, uint32_t alg, uint32_t mode,
                                 const azu::SecureBytes& K, const uint8_t label[8], azu::crypto::SessionKey& out) {
  if (prov == nullptr || prov->functions == nullptr || prov->functions->hmac == nullptr) return kMissing;
  azu::SecureBytes bytes(32, 0);
  size_t n = bytes.size();
  // The label is what separates the two keys: the encryption and MAC labels differ in their fifth
  // byte, so one shared key yields two different results. A length other than 32 is refused.
  if (prov->functions->hmac(ctx, prov, kHmacStreebog, K.data(), K.size(), label, 8, bytes.data(), &n) != 0 || n != 32) {
    support_secure_wipe(bytes.data(), bytes.size());
    return kMissing;
  }
  if (uint32_t r = session_key(prov, ctx, alg, bytes, out)) return r;
  if (mode != 0 && out.set_mode(mode) != 0) return kMissing;
  if (alg == azu::crypto::key_alg::gost28147 && out.set_sbox(kSboxZ) != 0) return kMissing;
  // An ecb key takes no IV, so zero_iv is skipped for it. With mode 0 the key keeps the mode it
  // was created with.
  return out.mode() == azu::crypto::key_mode::ecb ? 0 : zero_iv(out);
}

uint32_t derive_keys_material(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, const azu::SecureBytes& K, uint32_t alg,
                              azu::crypto::SessionKey& enc, azu::crypto::SessionKey& mac) {
  // Both outputs must be empty on entry, so a live key isn't overwritten.
  if (enc.valid() || mac.valid() || prov == nullptr || prov->functions == nullptr ||
      prov->functions->keyed_derivation == nullptr)
    return kMissing;
  const uint8_t seed[32] = {};
  // Derives one 32-byte key. 18 is the length of each label without its end byte, so a changed
  // label needs a changed number.
  auto one = [&](const char* label, azu::crypto::SessionKey& out) {
    azu::SecureBytes m(32, 0);
    if (prov->functions->keyed_derivation(ctx, prov, kHmacStreebog, K.data(), K.size(),
                                          reinterpret_cast<const uint8_t*>(label), 18, seed, sizeof seed, 4, m.data(),
                                          m.size()) != 0) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "kdf_divers_material_fun fail");
      support_secure_wipe(m.data(), m.size());
      return kMissing;
    }
    if (session_key(prov, ctx, alg, m, out) != 0) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "create_session_key_fun fail");
      return kMissing;
    }
    return 0u;
  };
  uint32_t r = one("enc key derivation", enc);
  if (r == 0) r = one("mac key derivation", mac);
  if (r != 0) {
    // Either both keys come out or neither does: a failed MAC key also clears the finished
    // encryption key.
    enc = azu::crypto::SessionKey();
    mac = azu::crypto::SessionKey();
  }
  return r;
}

uint32_t get_new_ind(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, uint32_t tries, uint8_t* index) {
  if (prov == nullptr || index == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  for (uint32_t i = 0; i < tries; ++i) {
    uint8_t b = 0;
    if (draw(ctx, prov, &b, 1) != 0) return kMissing;
    // Zero is redrawn instead of mapped to another index, which keeps 1, 2 and 3 equally likely,
    // with 64 byte values each. 0x14 gives 0 and is drawn again; 0x17 gives 3.
    if ((b & 3u) != 0) {
      *index = b & 3u;
      return 0;
    }
  }
  return kNoIndex;
}

uint32_t car_authentication_sespake(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                    const KCAR_PASSWORD_ENTRY* entry) {
  if (kstate(cp) == nullptr || entry == nullptr || prov == nullptr || cp->reader == nullptr)
    return AZU_ERROR_INVALID_PARAMETER;
  return with_restore(ctx, prov, cp, [&] { return exchange_once(ctx, prov, cp, entry); });
}

uint32_t car_get_new_sespake_oid(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t role,
                                 LPCRYPT_PARAMS* out) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (prov == nullptr || st == nullptr || out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t ids[50] = {};
  size_t count = 0;
  uint32_t r = with_restore(ctx, prov, cp, [&] {
    if (uint32_t c = car_capture_reader(ctx, prov, cp)) return c;
    // count goes in as the capacity of ids and comes back as the number found, so each retry must
    // set it to 50 again.
    count = 50;
    return rdr_get_sespake_algids(cp->reader, role & 0xF0u, ids, &count);
  });
  if (r != 0) return r;
  KCAR_SM_LIST offered{ids, count}, preferred{}, banned{};
  init_prefer_list(st->manager, &preferred, (st->fkc_options & 0x80u) ? 1 : 0);
  init_ban_list(st->manager, &banned);
  return find_suitable_crypt_params(ctx, &preferred, &banned, &offered, out);
}

uint32_t car_change_password_sespake(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                     const KCAR_PASSWORD_ENTRY* fresh, int reauthenticate) {
  if (kstate(cp) == nullptr || fresh == nullptr || prov == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  const uint32_t role = fresh->code & 0xF0u;
  LPCRYPT_PARAMS params = nullptr;
  if (uint32_t r = car_get_new_sespake_oid(ctx, prov, cp, role, &params)) return r;
  const ASN1OBJID* oid = nullptr;
  uint32_t rdr_id = 0;
  if (params == nullptr || params->curve == nullptr || ec_str_to_oid(params->oid_text, &oid) != 0 ||
      ec_oid_to_rdr_id(oid, &rdr_id) != 0)
    return kMissing;
  const uint32_t form = (kstate(cp)->fkc_options & 0x80u) ? params->curve->representation : ELLIPTIC_FORM_WEIERSTRASS;
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    // Salt, index and point are made anew on each attempt, so nothing from a failed write is used
    // again.
    uint8_t salt[16], index = 0, point[KCAR_POINT_SIZE] = {};
    ELLIPTIC_POINT* qpw = nullptr;
    r = draw(ctx, prov, salt, sizeof salt);
    if (r == 0) r = known_index(ctx, prov, params, &index);
    if (r == 0) r = create_Qpw(fresh->text, std::strlen(fresh->text), 0, params, salt, sizeof salt, index, &qpw);
    if (r == 0 && form != ELLIPTIC_FORM_WEIERSTRASS) r = ChangeEllipticPointType(qpw, form);
    if (r == 0) r = convert_point_to_rdr(qpw, form, point, nullptr);
    DestroyEllipticPoint(qpw);
    std::reverse(salt, salt + sizeof salt);
    if (r == 0) r = car_capture_reader(ctx, prov, cp);
    if (r == 0) r = rdr_set_sespake_full(cp->reader, role, rdr_id, salt, index, point);
    support_secure_wipe(point, sizeof point);
    support_secure_wipe(salt, sizeof salt);
    if (r == 0) break;
    if (r == kMissing || r == kNoIndex) return r;
    // Without reauthenticate, a status that kcar_is_restore_auth_code recognises goes back to the
    // caller instead of to the handler.
    if (!reauthenticate && kcar_is_restore_auth_code(r)) return r;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  // Reached with an error only when the attempts ran out.
  if (r != 0) return kMissing;
  // The session belonged to the old password.
  if (cp->sm_session_id != 0 && (cp->sm_session_id & 0xF0u) == (fresh->code & 0xF0u)) drop_sm(ctx, prov, cp);
  return 0;
}

uint32_t change_sespake_password_if_necessary(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp,
                                              uint32_t code) {
  uint32_t counters[3] = {}, present = 0;
  if (uint32_t r = car_get_sespake_counters(ctx, prov, cp, code & 0xF0u, counters, &present)) return r;
  // The third counter isn't looked at. Counts 4, 4 and 0 return quietly; 3, 200 and 9 go on to the
  // warning.
  if (!present || (counters[0] > 3 && counters[1] > 3)) return 0;
  SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "Authentication counters are about to expire Please, change password to reset them.");
  // The change is an offer: silent mode, a false answer from change_expiring_sespake_password or a
  // cancelled window returns 0, so the caller sees no error.
  if (kcar_is_silent(prov, cp)) return 0;
  if (!change_expiring_sespake_password(ctx, prov)) return 0;
  uint32_t r = change_password_wnd(ctx, prov, cp, 0, code);
  return r == KCAR_CANCELLED ? 0 : r;
}
