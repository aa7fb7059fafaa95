// The stand-in of the key carrier core's services for the container suites.
#include "kcar_fake.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "azu/asn1/der.h"
#include "kcar/services.h"
#include "kcont/format.h"
#include "kcont/password.h"
#include "kcont/header.h"
#include "kcont/keys.h"
#include "kcont/names.h"
#include "azu/crypto/ec.h"
#include "azu/crypto/ecdsa.h"
#include "azu/crypto/oids.h"
#include "azu/crypto/random.h"

namespace kcar_fake {
namespace {

constexpr size_t kMove = 7;

struct State {
  std::mutex mu;
  std::string dir;  // empty: memory
  std::map<std::string, std::map<uint32_t, std::vector<uint8_t>>> mem;
  uint32_t support[4] = {};
  uint32_t universal = 0;
  std::optional<std::string> password;
  bool cancel = false;
  uint32_t tries = 10;
  uint32_t auth_calls = 0;
  uint64_t calls = 0;
  int captures = 0;
  std::vector<std::unique_ptr<KCAR_CURRENT_PARAMS>> contexts;
  std::vector<std::unique_ptr<std::string>> names;
  std::map<KCAR_CURRENT_PARAMS*, KCAR_SAVED_PASSWORD> saved;
  std::vector<uint32_t> writes;
  std::map<uint32_t, uint32_t> reads;
  std::vector<Fill> fills;
  ALG_ID new_alg = CALG_GR3410_12_256;
  uint32_t new_version = 4;
  LPCRYPT_PARAMS new_curve = nullptr;
  KCAR_CURRENT_PARAMS* new_protecting = nullptr;
  std::vector<uint8_t> new_part;
  std::map<uint32_t, uint32_t> unlink_failures;
  std::vector<std::unique_ptr<KCAR_SET_INFO>> sets;
  std::map<uint32_t, std::unique_ptr<KCAR_SM_SESSION>> sessions;
  std::map<uint32_t, bool> session_global;
  bool lock_fails = false;
  int locks_held = 0;
  uint32_t lock_calls = 0;
};

State& st() {
  static State s;
  return s;
}

std::string path_of(const std::string& container, uint32_t id) {
  return st().dir + "/" + container + "/" + rdr_file_name(id);
}

bool load(const std::string& c, uint32_t id, std::vector<uint8_t>& out) {
  State& s = st();
  if (s.dir.empty()) {
    auto it = s.mem.find(c);
    if (it == s.mem.end()) return false;
    auto f = it->second.find(id);
    if (f == it->second.end()) return false;
    out = f->second;
    return true;
  }
  std::ifstream in(path_of(c, id), std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void store(const std::string& c, uint32_t id, const std::vector<uint8_t>& bytes) {
  State& s = st();
  if (s.dir.empty()) {
    s.mem[c][id] = bytes;
    return;
  }
  std::filesystem::create_directories(s.dir + "/" + c);
  std::string p = path_of(c, id), tmp = p + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::filesystem::rename(tmp, p);
}

bool remove_file(const std::string& c, uint32_t id) {
  State& s = st();
  if (s.dir.empty()) {
    auto it = s.mem.find(c);
    return it != s.mem.end() && it->second.erase(id) > 0;
  }
  std::error_code ec;
  return std::filesystem::remove(path_of(c, id), ec);
}

const char* name_of(KCAR_CURRENT_PARAMS* cp) { return cp && cp->container_name ? cp->container_name : ""; }

// One reader call: moves at most 7 bytes; every third call answers 0x252D0002 with the bytes left.
uint32_t reader_move(std::vector<uint8_t>& file, uint64_t off, uint8_t* buf, const uint8_t* src, uint64_t& len) {
  State& s = st();
  ++s.calls;
  uint64_t n = std::min<uint64_t>(len, kMove);
  if (src) {
    if (file.size() < off + n) file.resize(off + n);
    std::memcpy(file.data() + off, src, n);
  } else {
    if (off > file.size()) n = 0;
    n = std::min<uint64_t>(n, file.size() - std::min<uint64_t>(off, file.size()));
    std::memcpy(buf, file.data() + off, n);
  }
  len -= n;  // out: the bytes left
  return s.calls % 3 == 0 ? RDR_STATUS_PARTIAL : 0;
}

// The core's loop: repeat reader calls until the whole range is moved.
uint32_t move_range(std::vector<uint8_t>& file, uint64_t off, uint8_t* buf, const uint8_t* src, uint64_t len) {
  uint64_t done = 0;
  while (done < len) {
    uint64_t want = len - done;
    uint64_t left = want;
    uint32_t rc = reader_move(file, off + done, buf ? buf + done : nullptr, src ? src + done : nullptr, left);
    if (rc != 0 && rc != RDR_STATUS_PARTIAL) return rc;
    if (left == want) return 0x80090020u;  // nothing moved
    done += want - left;
  }
  return 0;
}

}  // namespace

void reset() {
  State& s = st();
  std::lock_guard<std::mutex> g(s.mu);
  for (auto& [cp, pw] : s.saved) {
    if (pw.text) {
      azu::crypto::wipe(pw.text, std::strlen(pw.text));
      delete[] pw.text;
    }
  }
  s.saved.clear();
  s.dir.clear();
  s.mem.clear();
  std::memset(s.support, 0, sizeof s.support);
  s.universal = 0;
  s.password.reset();
  s.cancel = false;
  s.tries = 10;
  s.auth_calls = 0;
  s.calls = 0;
  s.captures = 0;
  for (auto& cp : s.contexts) {
    for (auto& k : cp->keys) free_key_info(k);
    azu::crypto::DestroyPRSGenerator(cp->prsg);
  }
  s.contexts.clear();
  s.names.clear();
  s.writes.clear();
  s.reads.clear();
  s.fills.clear();
  s.new_alg = CALG_GR3410_12_256;
  s.new_version = 4;
  s.new_curve = nullptr;
  s.new_protecting = nullptr;
  s.new_part.clear();
  s.unlink_failures.clear();
  s.sets.clear();
  s.sessions.clear();
  s.session_global.clear();
  s.lock_fails = false;
  s.locks_held = 0;
  s.lock_calls = 0;
}

KCAR_SM_SESSION* add_session(uint32_t id, bool process_wide) {
  auto& p = st().sessions[id];
  p = std::make_unique<KCAR_SM_SESSION>();
  st().session_global[id] = process_wide;
  return p.get();
}
void set_cache_lock_failure(bool fail) { st().lock_fails = fail; }
int cache_locks_held() { return st().locks_held; }
uint32_t cache_lock_calls() { return st().lock_calls; }

std::vector<uint32_t> write_order() { return st().writes; }
uint32_t reads_of(uint32_t id) { return st().reads[id]; }
std::vector<Fill> fills() { return st().fills; }
void clear_logs() {
  st().writes.clear();
  st().reads.clear();
  st().fills.clear();
}
void set_unlink_failure(uint32_t id, uint32_t status) { st().unlink_failures[id] = status; }
void set_new_protecting(KCAR_CURRENT_PARAMS* protecting) { st().new_protecting = protecting; }
void set_new_part(std::vector<uint8_t> part_info) { st().new_part = std::move(part_info); }
uint32_t write_new_container(KCAR_CURRENT_PARAMS* cp, uint32_t header_version) {
  if (uint32_t rc = MakeSameSetInfo(nullptr, nullptr, cp, header_version, true)) return rc;
  uint32_t rc = SetContainer(nullptr, nullptr, cp);
  DeleteSetInfo(nullptr, cp);
  return rc;
}
void set_new_key(ALG_ID alg, uint32_t version, LPCRYPT_PARAMS curve) {
  st().new_alg = alg;
  st().new_version = version;
  st().new_curve = curve;
}

void use_folder(const std::string& dir) {
  st().dir = dir;
  std::filesystem::create_directories(dir);
}
void set_support_flag(uint32_t flag, bool on) {
  if (flag < 4) st().support[flag] = on ? 1 : 0;
}
void set_universal_flags(uint32_t flags) { st().universal = flags; }
void set_password(std::optional<std::string> text) { st().password = std::move(text); }
void set_cancel(bool cancel) { st().cancel = cancel; }
void set_tries(uint32_t tries) { st().tries = tries; }
uint32_t auth_calls() { return st().auth_calls; }

std::optional<std::vector<uint8_t>> file(const std::string& container, uint32_t id) {
  std::vector<uint8_t> b;
  if (!load(container, id, b)) return std::nullopt;
  return b;
}
void put_file(const std::string& container, uint32_t id, const std::vector<uint8_t>& bytes) {
  store(container, id, bytes);
}
uint64_t io_calls() { return st().calls; }

KCAR_CURRENT_PARAMS* open_context(const std::string& container) {
  State& s = st();
  s.names.push_back(std::make_unique<std::string>(container));
  auto cp = std::make_unique<KCAR_CURRENT_PARAMS>();
  cp->container_name = s.names.back()->data();
  cp->carrier_flags = KCAR_CARRIER_FOLDERS;
  cp->universal_flags = s.universal;
  s.contexts.push_back(std::move(cp));
  return s.contexts.back().get();
}

RZ_CALL_CTX_* call() { return nullptr; }
void* prov() { return nullptr; }

void capture(KCAR_CURRENT_PARAMS* cp) {
  ++st().captures;
  cp->reader_captured = true;
}
bool balanced() { return st().captures == 0; }

}  // namespace kcar_fake

using namespace kcar_fake;

// ---- The core's services ----

uint32_t car_file_length(RZ_CALL_CTX_*, void*, KCAR_CURRENT_PARAMS* cp, uint32_t id, uint64_t* length) {
  if (!cp || !length || !rdr_file_name(id)) return 87;
  std::vector<uint8_t> f;
  if (!load(name_of(cp), id, f)) return 2;
  *length = f.size();
  return 0;
}

uint32_t car_file_unlink(RZ_CALL_CTX_*, void*, KCAR_CURRENT_PARAMS* cp, uint32_t id) {
  if (!cp || !rdr_file_name(id)) return 87;
  auto f = st().unlink_failures.find(id);
  if (f != st().unlink_failures.end() && f->second) return f->second;
  return remove_file(name_of(cp), id) ? 0 : 2;
}

uint32_t car_read_linear_file(RZ_CALL_CTX_* ctx, void*, KCAR_CURRENT_PARAMS* cp, uint32_t id, int mem_class,
                              uint8_t** bytes, size_t* length) {
  if (!cp || !bytes || !length || !rdr_file_name(id)) return 87;
  std::vector<uint8_t> f;
  if (!load(name_of(cp), id, f)) return 2;
  ++st().reads[id];
  uint8_t* out = static_cast<uint8_t*>(rAllocMemory(ctx, f.size() ? f.size() : 1, mem_class));
  if (!out) return 0x8009000Eu;
  if (uint32_t rc = move_range(f, 0, out, nullptr, f.size())) {
    rFreeMemory(ctx, out);
    return rc;
  }
  azu::crypto::wipe(f.data(), f.size());
  *bytes = out;
  *length = f.size();
  return 0;
}

uint32_t car_read_encoded_file(RZ_CALL_CTX_* ctx, void*, KCAR_CURRENT_PARAMS* cp, uint32_t id, ASN1CTXT*,
                               int mem_class, uint8_t** bytes, size_t* length) {
  if (!cp || !bytes || !length || !rdr_file_name(id)) return 87;
  std::vector<uint8_t> f;
  if (!load(name_of(cp), id, f)) return 2;
  ++st().reads[id];
  uint8_t head[6] = {};
  uint64_t hn = std::min<uint64_t>(sizeof head, f.size());
  if (uint32_t rc = move_range(f, 0, head, nullptr, hn)) return rc;
  azu::asn1::Header h;
  if (azu::asn1::parse_header(head, hn, h, false, false) != 0) return kcont::kErrBadContainer;
  uint64_t total = h.header_len + h.content_len;
  if (total > f.size()) return kcont::kErrBadContainer;
  uint8_t* out = static_cast<uint8_t*>(rAllocMemory(ctx, total, mem_class));
  if (!out) return 0x8009000Eu;
  if (uint32_t rc = move_range(f, 0, out, nullptr, total)) {
    rFreeMemory(ctx, out);
    return rc;
  }
  azu::crypto::wipe(f.data(), f.size());
  *bytes = out;
  *length = total;
  return 0;
}

uint32_t car_file_write(RZ_CALL_CTX_*, void*, KCAR_CURRENT_PARAMS* cp, uint32_t id, const uint8_t* data,
                        size_t len) {
  if (!cp || (!data && len) || !rdr_file_name(id)) return 87;
  std::vector<uint8_t> f;
  load(name_of(cp), id, f);
  if (uint32_t rc = move_range(f, 0, nullptr, data, len)) return rc;
  store(name_of(cp), id, f);
  azu::crypto::wipe(f.data(), f.size());
  st().writes.push_back(id);
  return 0;
}

uint32_t create_file(RZ_CALL_CTX_*, void*, KCAR_CURRENT_PARAMS* cp, uint32_t id, const uint64_t* present,
                     uint64_t new_len) {
  if (!cp || !rdr_file_name(id)) return 87;
  std::vector<uint8_t> f;
  bool exists = load(name_of(cp), id, f);
  uint64_t have = present ? *present : f.size();
  if (exists && have >= new_len) return 0;  // a longer file keeps its tail
  remove_file(name_of(cp), id);
  store(name_of(cp), id, std::vector<uint8_t>(new_len, 0));
  return 0;
}

uint32_t car_file_fill(RZ_CALL_CTX_*, void*, KCAR_CURRENT_PARAMS* cp, uint32_t id, uint8_t fill,
                       const uint64_t* length) {
  if (!cp || !rdr_file_name(id)) return 87;
  std::vector<uint8_t> f;
  if (!load(name_of(cp), id, f)) return 2;
  uint64_t n = length ? std::min<uint64_t>(*length, f.size()) : f.size();
  st().fills.push_back({id, fill, n});
  std::vector<uint8_t> pattern(n, fill);
  if (uint32_t rc = move_range(f, 0, nullptr, pattern.data(), n)) return rc;
  store(name_of(cp), id, f);
  return 0;
}

// The stand-in keeps no virtual split containers.
uint32_t vnk_load(RZ_CALL_CTX_*, void*, KCAR_CURRENT_PARAMS* cp) { return cp ? kcont::kErrBadContainer : 87; }

uint32_t PerformAuth(RZ_CALL_CTX_*, void*, KCAR_CURRENT_PARAMS* cp, uint32_t) {
  State& s = st();
  ++s.auth_calls;
  if (!cp) return 87;
  if (s.cancel) return kcont::kErrCancelled;
  if (!s.password) return 0;  // nothing to authenticate with: the caller finds no password
  if (s.tries == 0) return kcont::kErrNoTries;
  KCAR_SAVED_PASSWORD pw;
  std::string text = *s.password;
  pw.text = text.data();
  bool gost = !kcont::is_foreign_alg(cp->keys[0].alg);
  uint32_t rc = kcont::check_passwd_universal_mac(gost, cp->protection,
                                                  kcont::ByteView(cp->password_salt, cp->password_salt_len), pw,
                                                  kcont::ByteView(cp->password_mac, cp->password_mac_len));
  if (rc) {
    --s.tries;
    azu::crypto::wipe(text.data(), text.size());
    return rc;
  }
  KCAR_SAVED_PASSWORD& saved = s.saved[cp];
  if (saved.text) {
    azu::crypto::wipe(saved.text, std::strlen(saved.text));
    delete[] saved.text;
  }
  saved.text = new char[text.size() + 1];
  std::memcpy(saved.text, text.c_str(), text.size() + 1);
  saved.text_form = pw.text_form;
  azu::crypto::wipe(text.data(), text.size());
  return 0;
}

uint32_t GetMyPassword(RZ_CALL_CTX_*, void*, KCAR_CURRENT_PARAMS* cp, uint32_t, KCAR_SAVED_PASSWORD** out) {
  State& s = st();
  if (!cp || !out) return 87;
  auto it = s.saved.find(cp);
  if (it == s.saved.end() || !it->second.text) return 2;
  auto* r = new KCAR_SAVED_PASSWORD;
  size_t n = std::strlen(it->second.text);
  r->text = new char[n + 1];
  std::memcpy(r->text, it->second.text, n + 1);
  r->text_form = it->second.text_form;
  *out = r;
  return 0;
}

void DeletePassword(RZ_CALL_CTX_*, KCAR_SAVED_PASSWORD* r) {
  if (!r) return;
  if (r->text) {
    azu::crypto::wipe(r->text, std::strlen(r->text));
    delete[] r->text;
  }
  delete r;
}

void car_release_reader(KCAR_CURRENT_PARAMS* cp) {
  if (!cp || !cp->reader_captured) return;
  cp->reader_captured = false;
  --st().captures;
}

extern "C" uint32_t rdr_get_support_flag(TSupSysContext_*, uint32_t bit, int* flag) {
  if (!flag) return 87;
  if (bit >= 4) return 50;
  *flag = static_cast<int>(st().support[bit]);
  return 0;
}

extern "C" uint32_t rdr_get_universal_flags(TSupSysContext_*, uint32_t* out) {
  if (!out) return 87;
  *out = st().universal;
  return 0;
}

// GOST R 34.10 signatures are r || s little-endian; ECDSA signatures (gost false) r || s
// big-endian, each of the curve's coordinate length, as the core gives them.
uint32_t sign_header_on_card(RZ_CALL_CTX_*, KCAR_CURRENT_PARAMS*, const KCAR_SET_INFO&, const uint8_t*, size_t,
                             const uint8_t*, size_t, uint8_t*, size_t*) {
  return 0x80090029u;
}

uint32_t sign_rsa_header_on_card(RZ_CALL_CTX_*, KCAR_CURRENT_PARAMS*, const KCAR_SET_INFO&, const uint8_t*, size_t,
                                 std::vector<uint8_t>&) {
  return 0x80090029u;
}

uint32_t read_fkc_header_info(RZ_CALL_CTX_*, void*, KCAR_CURRENT_PARAMS*, FKC_KC_READ&) { return 0x80090029u; }

uint32_t create_signature_internal(RZ_CALL_CTX_*, LPCRYPT_PARAMS params, void*, const uint8_t* digest,
                                   size_t digest_len, const KEY_MATERIAL* priv, uint8_t* sig, size_t* sig_len,
                                   bool gost) {
  if (!params || !params->curve || !digest || !priv || !sig_len) return 87;
  const size_t len = params->curve->coord_len;
  if (!sig || *sig_len < 2 * len) {
    *sig_len = 2 * len;
    return sig ? 234u : 0u;
  }
  if (gost) {
    std::vector<uint8_t> be;
    if (uint32_t rc = gost3410_sign_digest(priv, digest, digest_len, be)) return rc;
    for (size_t i = 0; i < be.size(); ++i) sig[i] = be[be.size() - 1 - i];  // s||r big-endian -> r||s little-endian
    *sig_len = be.size();
    return 0;
  }
  uint32_t words[ELLIPTIC_HASH_WORDS];
  EllipticHashToWords(digest, digest_len, words);
  std::vector<uint8_t> q(len, 0);
  for (size_t i = 0; i < len && i / 4 < params->q32.count; ++i) q[i] = static_cast<uint8_t>(params->q32.words[i / 4] >> (8 * (i % 4)));
  azu::SecureBytes k(len), first(len), second(len);
  uint32_t rc = 0x80090020u;
  for (int attempt = 0; attempt < 7 && rc == 0x80090020u; ++attempt) {
    if (azu::crypto::CreateUserKeyData(nullptr, q.data(), len, k.data())) return 0x80090020u;
    rc = EllipticSignECDSA(params, words, digest_len, priv, k.data(), len, first.data(), second.data());
  }
  if (rc) return rc;
  std::memcpy(sig, second.data(), len);
  std::memcpy(sig + len, first.data(), len);
  *sig_len = 2 * len;
  return 0;
}

uint32_t check_signature_internal(RZ_CALL_CTX_*, LPCRYPT_PARAMS params, const uint8_t* hash, size_t hash_len,
                                  const uint8_t* pub, size_t pub_len, const uint8_t* sig, size_t sig_len,
                                  bool gost_order) {
  if (!params || !params->curve || !hash || !pub || !sig) return 87;
  if (gost_order) {
    std::vector<uint8_t> be(sig, sig + sig_len);
    std::reverse(be.begin(), be.end());
    uint32_t rc = gost3410_verify_digest(params, pub, pub_len, hash, hash_len, be.data(), be.size());
    return rc == 0 ? 0 : 0x80090003u;
  }
  const size_t len = params->curve->coord_len;
  if (sig_len != 2 * len || pub_len != 2 * len) return 0x80090003u;
  ELLIPTIC_POINT* point = nullptr;
  if (CreateEllipticPoint_32(params, pub, len, pub + len, len, &point)) return 0x80090003u;
  uint32_t words[ELLIPTIC_HASH_WORDS];
  EllipticHashToWords(hash, hash_len, words);
  uint32_t rc = EllipticVerifyECDSA(params, words, hash_len, point, sig + len, sig);
  DestroyEllipticPoint(point);
  return rc == 0 ? 0 : 0x80090003u;
}

// ---- Key-set information and container writes, as the core makes them ----

namespace {
// A new Ed25519 signature key: a random seed under the XOR rule with its encoded public key.
uint32_t new_eddsa_key(KCAR_KEY_INFO& k) {
  uint8_t seed[32];
  KEY_MATERIAL* pub = nullptr;
  if (azu::crypto::system_random(seed, sizeof seed) ||
      CreateKeyMaterial(seed, sizeof seed, KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_XOR, nullptr, &k.priv) ||
      kcont::get_public_material_from_private(AZU_ALG_EDDSA, k.priv, &pub)) {
    azu::crypto::wipe(seed, sizeof seed);
    return 0x80090020u;
  }
  azu::crypto::wipe(seed, sizeof seed);
  KeyMaterialSetAlgorithm(k.priv, AZU_ALG_EDDSA);
  KeyMaterialSetPublic(k.priv, pub);
  k.alg = AZU_ALG_EDDSA;
  k.key_spec = kcont::kKeySpecSignature;
  k.params = nullptr;
  return 0;
}

// A new secret key of the cipher's key length under the rule the loaders give it, with its params
// set; its check value is the head of the SHA-256 of the key (the stand-in's own).
uint32_t new_secret_key(KCAR_KEY_INFO& k, ALG_ID alg) {
  const bool gost = alg == AZU_ALG_G28147 || alg == AZU_ALG_MAGMA || alg == AZU_ALG_KUZNYECHIK;
  size_t len = alg == CALG_AES_128 || alg == CALG_3DES_112 ? 16
               : alg == CALG_DES                           ? 8
               : alg == CALG_3DES || alg == CALG_AES_192   ? 24
               : alg == AZU_ALG_HYBRID_SECRET              ? 64
                                                           : 32;
  LPCRYPT_PARAMS params = alg == AZU_ALG_KUZNYECHIK ? crypt_params_default(CRYPT_PARAMS_KUZNYECHIK)
                          : alg == AZU_ALG_MAGMA    ? crypt_params_default(CRYPT_PARAMS_MAGMA)
                          : alg == AZU_ALG_G28147   ? crypt_params_by_oid(CRYPT_PARAMS_CIPHER_28147, &id_tc26_gost_28147_paramSetISO)
                                                    : nullptr;
  const uint32_t mode = alg == AZU_ALG_G28147 || alg == AZU_ALG_MAGMA ? KEY_MATERIAL_MASK_ADD32 : KEY_MATERIAL_MASK_XOR;
  azu::SecureBytes key(len);
  azu::crypto::Bytes check;
  if ((gost && !params) || azu::crypto::system_random(key.data(), key.size()) ||
      azu::crypto::hash_data(azu::crypto::hash_alg::sha256, key, check) ||
      CreateKeyMaterial(key.data(), key.size(), KEY_MATERIAL_KIND_PRIVATE, mode, params, &k.priv))
    return 0x80090020u;
  KeyMaterialSetAlgorithm(k.priv, alg);
  k.alg = alg;
  k.key_spec = kcont::kKeySpecSymmetric;
  k.params = params;
  std::memcpy(k.fingerprint, check.data(), 8);
  k.fingerprint_len = 8;
  return 0;
}

// A new 2048-bit RSA exchange key.
uint32_t new_rsa_key(KCAR_KEY_INFO& k) {
  azu::crypto::RsaPrivateKey key;
  KEY_MATERIAL* pub = nullptr;
  if (azu::crypto::RsaGenerateKey(2048, 0, key) || kcont::rsa_key_material(key, &k.priv) ||
      kcont::rsa_public_material(k.priv, &pub))
    return 0x80090020u;
  KeyMaterialSetPublic(k.priv, pub);
  k.alg = CALG_RSA_KEYX;
  k.key_spec = kcont::kKeySpecExchange;
  k.params = nullptr;
  return 0;
}

// A new exchange key of a curve signature algorithm on the given curve, else the algorithm's default
// curve (P-256 for ECDSA).
uint32_t new_curve_key(KCAR_KEY_INFO& k, ALG_ID sig, LPCRYPT_PARAMS curve) {
  if (!curve)
    curve = sig == CALG_ECDSA ? crypt_params_by_oid(CRYPT_PARAMS_CURVE_OTHER, &prime256v1)
                              : get_def_curve_params_by_algid(nullptr, sig);
  if (!curve) return 0x80090020u;
  ALG_ID exch = kcont::exchange_alg_of(sig);
  if (GenerateEllipticKeyMaterial(curve, exch, &k.priv)) return 0x80090020u;
  k.alg = exch;
  k.key_spec = kcont::kKeySpecExchange;
  k.params = curve;
  return 0;
}
}  // namespace

uint32_t MakeSameSetInfo(RZ_CALL_CTX_* ctx, void*, KCAR_CURRENT_PARAMS* cp, uint32_t header_version,
                         bool new_container) {
  State& s = st();
  if (!cp) return 87;
  auto set = std::make_unique<KCAR_SET_INFO>();
  set->header_version = header_version;
  set->container_level = cp->container_level;
  set->prsg = cp->prsg;
  if (new_container) {
    ALG_ID sig = s.new_alg;
    free_key_info(cp->keys[0]);
    if (uint32_t rc = sig == AZU_ALG_EDDSA ? new_eddsa_key(cp->keys[0])
                      : sig == CALG_RSA_SIGN ? new_rsa_key(cp->keys[0])
                      : kcont::is_secret_alg(sig) ? new_secret_key(cp->keys[0], sig)
                                                  : new_curve_key(cp->keys[0], sig, s.new_curve))
      return rc;
    const uint8_t* pub = nullptr;
    size_t pub_len = 0;
    if (!kcont::is_secret_alg(sig)) {  // a secret key's check value is made with the key
      KeyMaterialPublicBytes(KeyMaterialGetPublic(cp->keys[0].priv), &pub, &pub_len);
      kcont::get_fp_from_pubkey(cp->keys[0].alg, pub, pub_len, cp->keys[0].fingerprint, 8);
      cp->keys[0].fingerprint_len = 8;
    }
    cp->hash_params = get_def_hash_params_by_algid(nullptr, sig);
    ASN1OBJID z = azu::asn1::oid("1.2.643.7.1.2.5.1.1");
    cp->cipher_params = crypt_params_by_oid(CRYPT_PARAMS_CIPHER_28147, &z);
    if (kcont::is_secret_alg(sig)) {
      // As the header reader takes them: the key's own set, Streebog-256 for the GOST secrets.
      cp->cipher_params = cp->keys[0].params;
      cp->hash_params = kcont::is_foreign_alg(sig) ? nullptr : crypt_params_default(CRYPT_PARAMS_STREEBOG_256);
    }
    const bool by_container = s.new_protecting != nullptr;
    cp->protection_kind = by_container ? KCAR_PROTECTION_CONTAINER
                          : s.new_part.empty() ? KCAR_PROTECTION_PASSWORD : KCAR_PROTECTION_SPLIT;
    cp->part_info = s.new_part;
    cp->encryption_carrier = s.new_protecting;
    cp->container_flags = KCAR_CONTAINER_ALWAYS | KCAR_CONTAINER_BACKUP |
                          (s.password && !by_container ? KCAR_CONTAINER_PASSWORD : 0);
    int flag0 = 0;
    bool support0 = rdr_get_support_flag(cp->reader, 0, &flag0) == 0 && flag0;
    kcont::choose_protection_params(header_version, cp->protection_kind, true, support0, cp->keys[0].alg, cp->keys[0].params,
                                    cp->cipher_params, cp->hash_params, cp->protection);
    cp->header_version = header_version;
    if (s.password && !by_container) {
      // A freshly typed password is kept in text form 2.
      KCAR_SAVED_PASSWORD& saved = s.saved[cp];
      saved.text = new char[s.password->size() + 1];
      std::memcpy(saved.text, s.password->c_str(), s.password->size() + 1);
      saved.text_form = KCAR_TEXT_BYTES;
    }
  }
  set->flags = ((cp->container_flags & KCAR_CONTAINER_BACKUP) ? KCAR_SET_BACKUP : 0) |
               ((cp->container_flags & KCAR_CONTAINER_PASSWORD) ? KCAR_SET_PASSWORD : 0) |
               (cp->keys[1].key_spec ? KCAR_SET_SECOND_KEY : 0) |
               ((cp->state & KCAR_STATE_HAS_KEYS) || new_container ? 0 : KCAR_SET_NO_KEYS);
  set->protection_kind = cp->protection_kind;
  set->encryption_carrier = cp->encryption_carrier;
  set->extensions = cp->extensions;
  set->secondary_encryption_carrier = cp->secondary_encryption_carrier;
  set->secondary_encryption_counter = cp->secondary_encryption_counter;
  std::memcpy(set->secondary_encryption_seed, cp->secondary_encryption_seed, 64);
  set->encryption_counter = cp->encryption_counter;
  std::memcpy(set->encryption_seed, cp->encryption_seed, 64);
  set->protection = cp->protection;
  set->cipher_params = cp->cipher_params;
  set->hash_params = cp->hash_params;
  for (int i = 0; i < 2; ++i) {
    const KCAR_KEY_INFO& k = cp->keys[i];
    KCAR_KEY_RECORD& r = set->keys[i];
    r.alg = k.alg;
    r.key_spec = k.key_spec;
    r.key_flags = k.key_flags & 0xFFFFu;
    r.params = k.params;
    r.priv = k.priv;
    r.pub = k.pub;
    std::memcpy(r.fingerprint, k.fingerprint, sizeof r.fingerprint);
    r.fingerprint_len = k.fingerprint_len;
    r.key_len = k.key_len;
  }
  std::memcpy(set->password_salt, cp->password_salt, sizeof set->password_salt);
  set->password_salt_len = cp->password_salt_len;
  std::memcpy(set->password_mac, cp->password_mac, sizeof set->password_mac);
  set->password_mac_len = cp->password_mac_len;
  set->part_info = cp->part_info;
  if (new_container) {
    set->write_flags = KCAR_WRITE_NEW;
    if (!set->part_info.empty()) set->flags |= KCAR_SET_REBUILD_PARTS;
  }
  (void)ctx;
  cp->set_info = set.get();
  s.sets.push_back(std::move(set));
  return 0;
}

void DeleteSetInfo(RZ_CALL_CTX_*, KCAR_CURRENT_PARAMS* cp) {
  if (!cp || !cp->set_info) return;
  State& s = st();
  for (auto it = s.sets.begin(); it != s.sets.end(); ++it)
    if (it->get() == cp->set_info) {
      s.sets.erase(it);
      break;
    }
  cp->set_info = nullptr;
}

namespace {
uint32_t write_whole(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t id, const std::vector<uint8_t>& b) {
  uint64_t present = 0;
  bool exists = car_file_length(ctx, hprov, cp, id, &present) == 0;
  if (uint32_t rc = create_file(ctx, hprov, cp, id, exists ? &present : nullptr, b.size())) return rc;
  return car_file_write(ctx, hprov, cp, id, b.data(), b.size());
}
}  // namespace

uint32_t SetContainer(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp) {
  if (!cp || !cp->set_info) return 87;
  KCAR_SET_INFO& set = *cp->set_info;
  KCAR_SAVED_PASSWORD* pw = nullptr;
  GetMyPassword(ctx, hprov, cp, KCAR_POSITION_CONTAINER, &pw);
  const bool gost = !kcont::is_foreign_alg(set.keys[0].alg);
  if (set.write_flags & KCAR_WRITE_NEW) {
    if (set.header_version == 4) {
      set.password_salt_len = 8;
      if (azu::crypto::system_random(set.password_salt, 8)) return 0x80090020u;
    } else {
      set.password_salt_len = 8;
      std::memcpy(set.password_salt, set.keys[0].fingerprint, 8);
    }
    if (set.flags & KCAR_SET_PASSWORD) {
      azu::crypto::Bytes mac;
      uint32_t rc = kcont::get_passwd_universal_mac(gost, azu::crypto::ByteView(set.password_salt, set.password_salt_len),
                                                    set.protection, pw ? pw->text : nullptr,
                                                    pw ? pw->text_form : KCAR_TEXT_BYTES, mac);
      if (rc) {
        DeletePassword(ctx, pw);
        return rc;
      }
      std::memcpy(set.password_mac, mac.data(), mac.size());
      set.password_mac_len = static_cast<uint32_t>(mac.size());
    }
  }
  // Each write of keys under a protecting container takes the next key counter; a counter of 0 or
  // above 0x3FFFFFF restarts at 1 with a new seed.
  if (set.protection_kind == KCAR_PROTECTION_CONTAINER && !(set.flags & KCAR_SET_NO_KEYS)) {
    if (set.encryption_counter == 0 || set.encryption_counter > 0x3FFFFFFu) {
      if (azu::crypto::system_random(set.encryption_seed, 64)) return 0x80090020u;
      set.encryption_counter = 1;
    } else {
      ++set.encryption_counter;
    }
  }
  if (set.secondary_encryption_carrier && !(set.flags & KCAR_SET_NO_KEYS)) {
    if (set.secondary_encryption_counter == 0 || set.secondary_encryption_counter > 0x3FFFFFFu) {
      if (azu::crypto::system_random(set.secondary_encryption_seed, 64)) return 0x80090020u;
      set.secondary_encryption_counter = 1;
    } else {
      ++set.secondary_encryption_counter;
    }
  }
  std::vector<uint8_t> name, header, k1, m1, k2, m2;
  uint32_t rc = kcont::format_name(cp, name);
  if (!rc) rc = kcont::format_header(ctx, cp, set, header);
  const bool keys = !(set.flags & KCAR_SET_NO_KEYS);
  if (!rc && keys) rc = kcont::format_master(ctx, cp, set, pw, k1, m1);
  if (!rc && keys) rc = kcont::format_master(ctx, cp, set, pw, k2, m2);
  DeletePassword(ctx, pw);
  if (rc) return rc;
  if (keys && (k1.size() != k2.size() || m1.size() != m2.size())) return 0x80090020u;
  if ((rc = write_whole(ctx, hprov, cp, RDR_FILE_NAME, name))) return rc;
  if ((rc = write_whole(ctx, hprov, cp, RDR_FILE_HEADER, header))) return rc;
  if (keys) {
    if ((rc = write_whole(ctx, hprov, cp, RDR_FILE_PRIMARY, k1))) return rc;
    if ((rc = write_whole(ctx, hprov, cp, RDR_FILE_MASKS, m1))) return rc;
    if ((rc = write_whole(ctx, hprov, cp, RDR_FILE_PRIMARY2, k2))) return rc;
    if ((rc = write_whole(ctx, hprov, cp, RDR_FILE_MASKS2, m2))) return rc;
  }
  cp->encryption_counter = set.encryption_counter;
  cp->secondary_encryption_counter = set.secondary_encryption_counter;
  std::memcpy(cp->secondary_encryption_seed, set.secondary_encryption_seed, 64);
  std::memcpy(cp->encryption_seed, set.encryption_seed, 64);
  if (set.write_flags & KCAR_WRITE_NEW) {
    std::memcpy(cp->password_salt, set.password_salt, sizeof cp->password_salt);
    cp->password_salt_len = set.password_salt_len;
    std::memcpy(cp->password_mac, set.password_mac, sizeof cp->password_mac);
    cp->password_mac_len = set.password_mac_len;
  }
  cp->state = (cp->state | KCAR_STATE_FOLDER | (keys ? KCAR_STATE_HAS_KEYS : 0)) & ~(KCAR_STATE_NEW | KCAR_STATE_SYNCHRONISED);
  return 0;
}

KCAR_SM_SESSION* get_sm_from_cache_unlocked(RZ_CALL_CTX_*, KCAR_CURRENT_PARAMS*, uint32_t id) {
  auto it = st().sessions.find(id);
  return it == st().sessions.end() ? nullptr : it->second.get();
}

bool has_global_sm_cache(KCAR_CURRENT_PARAMS*, uint32_t id) {
  auto it = st().session_global.find(id);
  return it != st().session_global.end() && it->second;
}

uint32_t sm_cache_lock_shared(KCAR_CURRENT_PARAMS*) {
  ++st().lock_calls;
  if (st().lock_fails) return 170u;
  ++st().locks_held;
  return 0;
}

void sm_cache_unlock_shared(KCAR_CURRENT_PARAMS*) { --st().locks_held; }

void DeleteMyPassword(RZ_CALL_CTX_*, KCAR_CURRENT_PARAMS* cp, uint32_t) {
  State& s = st();
  auto it = s.saved.find(cp);
  if (it == s.saved.end()) return;
  if (it->second.text) {
    azu::crypto::wipe(it->second.text, std::strlen(it->second.text));
    delete[] it->second.text;
  }
  s.saved.erase(it);
}
