// Shared fixtures of the PKCS #11 carrier suites: a fresh home whose configuration binds one
// library through the Cryptoki section, the test token's configuration, its control entry, the
// reader layer opened on one reader, and the GOST engine for checks.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "azu/support/home.h"
#include "azu/support/loader.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "p11/pkcs11_std.h"
#include "test_support.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace p11test {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kUser = 0x20;
constexpr uint32_t kAdmin = 0x10;

inline std::string lib_dir() {
  const char* d = getenv("P11_LIB_DIR");
  return d != nullptr ? d : azu::test::binary_dir() + "/lib";
}
inline std::string token_lib(const std::string& name = "libp11token.so") { return lib_dir() + "/" + name; }

inline std::string cryptoki_section(const std::string& lib, const std::string& extra = "",
                                    const std::string& name = "Cryptoki") {
  return "[CONFIG\\KeyDevices\\" + name + "]\nDLL = string:\"librdrpkcs11.so\"\nGroup = long:1\n" + extra +
         "[CONFIG\\KeyDevices\\" + name + "\\PNP Cryptoki\\Default]\npkcs11_dll = string:\"" + lib + "\"\n";
}

inline const char kGostSlot[] =
    "[slot 1]\ndescription = VelmoTest GOST\nmodel = VT-1\nserial = 0A1B2C3D\nuser_pin = 12345678\n"
    "so_pin = 87654321\nuser_tries = 3\n";

// One slot of the test token's configuration: a GOST token of that description, with more lines.
inline std::string slot_conf(int n, const std::string& description, const std::string& extra = "") {
  return "[slot " + std::to_string(n) + "]\ndescription = " + description + "\nmodel = VT-1\nserial = 0A1B2C3" +
         std::to_string(n) + "\nuser_pin = 12345678\nso_pin = 87654321\nuser_tries = 3\n" + extra;
}

// A home, a token configuration (slots text plus state and log in the home) and the library bound
// through the configuration.
struct Rig {
  azu::test::TempHome home;
  std::unique_ptr<azu::test::ScopedEnv> env;
  TSupSysList_* list = nullptr;
  std::vector<TSupSysContext_*> held;
  std::string lib;

  explicit Rig(const std::string& slots = kGostSlot, const std::string& faults = "") {
    support_load_library();
    std::string conf = slots + "\nstate = " + home.file("t.state") + "\nlog = " + home.file("t.log") + "\n";
    if (!faults.empty()) conf += "[faults]\n" + faults;
    azu::test::write_file(home.file("t.conf"), conf);
    env = std::make_unique<azu::test::ScopedEnv>("P11TOKEN_CONFIG", home.file("t.conf").c_str());
  }
  ~Rig() {
    for (TSupSysContext_* c : held) {
      rdr_unlock(c);
      supsys_context_free(c);
    }
    if (list != nullptr) supsys_unregister_all(list, 1);
  }
  uint32_t start(const std::string& library = token_lib(), const std::string& extra = "") {
    lib = library;
    azu::test::write_config(cryptoki_section(library, extra));
    return start_raw();
  }
  uint32_t start_raw() {
    uint32_t st = rdr_register_start(&list);
    if (st != 0) return st;
    return rdr_register_all(list);
  }
  // The reader's context, locked, connected and on applet 0.
  TSupSysContext_* open(const std::string& reader = "VelmoTest GOST") {
    TSupSysContext_* c = nullptr;
    EXPECT_EQ(supsys_parse_internal_name(list, reader.c_str(), &c), 0u) << reader;
    if (c == nullptr) return nullptr;
    held.push_back(c);
    EXPECT_EQ(rdr_lock(c, nullptr), 0u);
    uint32_t applets = 0;
    EXPECT_EQ(rdr_connect_carrier(c, &applets), 0u);
    uint32_t st = rdr_select_applet(c, 0);
    EXPECT_TRUE(st == 0 || st == 50) << std::hex << st;
    return c;
  }
  // The token's call log, one line a call.
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::ifstream in(home.file("t.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  size_t count(const std::string& fn) const {
    size_t n = 0;
    for (const auto& l : log())
      if (l.rfind(fn + " ", 0) == 0) ++n;
    return n;
  }
  long control(const std::string& command) const {
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return -100;
    auto* f = reinterpret_cast<long (*)(const char*)>(dlsym(h, "p11token_control"));
    long r = f != nullptr ? f(command.c_str()) : -101;
    dlclose(h);
    return r;
  }
  // How many objects of the slot match the template (a session of the test's own, logged in as the
  // user with the PIN when given).
  long objects(CK_SLOT_ID slot, std::vector<CK_ATTRIBUTE> t, const char* pin = "12345678") const {
    auto h = handles(slot, std::move(t), pin);
    return h.empty() ? 0 : h[0] == 0 ? -1 : static_cast<long>(h.size());
  }
  // The handles of the slot's objects matching the template ({0} when the library is not at hand).
  std::vector<CK_OBJECT_HANDLE> handles(CK_SLOT_ID slot, std::vector<CK_ATTRIBUTE> t, const char* pin = "12345678") const {
    auto get = sym<CK_RV (*)(CK_FUNCTION_LIST**)>("C_GetFunctionList");
    CK_FUNCTION_LIST* f = nullptr;
    if (get == nullptr || get(&f) != CKR_OK) return {0};
    CK_SESSION_HANDLE s = 0;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return {0};
    if (pin != nullptr) f->C_Login(s, CKU_USER, (CK_UTF8CHAR*)pin, strlen(pin));
    std::vector<CK_OBJECT_HANDLE> out;
    if (f->C_FindObjectsInit(s, t.data(), t.size()) == CKR_OK) {
      CK_OBJECT_HANDLE h[512];
      CK_ULONG got = 0;
      f->C_FindObjects(s, h, 512, &got);
      out.assign(h, h + got);
      f->C_FindObjectsFinal(s);
    }
    f->C_CloseSession(s);
    return out;
  }
  CK_FUNCTION_LIST* functions() const {
    auto get = sym<CK_RV (*)(CK_FUNCTION_LIST**)>("C_GetFunctionList");
    CK_FUNCTION_LIST* f = nullptr;
    if (get != nullptr) get(&f);
    return f;
  }
  template <typename Fn>
  Fn sym(const char* name) const {
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    Fn f = h != nullptr ? reinterpret_cast<Fn>(dlsym(h, name)) : nullptr;
    if (h != nullptr) dlclose(h);
    return f;
  }
};

// The folder names the reader enumerates (none when the enumeration does not open).
inline std::vector<std::string> folder_names(TSupSysContext_* c) {
  TRdrFolderEnum* e = nullptr;
  size_t longest = 0;
  std::vector<std::string> names;
  if (rdr_folder_enum_open(c, &e, &longest, nullptr, 0) != 0) return names;
  std::string b(longest + 1, '\0');
  while (rdr_folder_enum_next(e, b.data()) == 0) names.emplace_back(b.c_str());
  rdr_folder_enum_close(e);
  return names;
}

// A folder opened (created) and a key made in it through the reader layer.
inline uint32_t make_key(TSupSysContext_* c, const std::string& name, uint32_t algid, const char* oid,
                         unsigned char* point /* 128 */, uint32_t key_spec = 2, uint32_t derive = 0) {
  uint32_t st = rdr_folder_open(c, 1, name.c_str());
  if (st != 0) return st;
  uint32_t value = 0;
  return rdr_crypt_simple_key_gen(c, algid, oid, 0, key_spec, derive, algid, nullptr, 0, 0x3F, &value, point);
}

// ---- the GOST engine for checks ----

inline ENGINE* gost() {
  static ENGINE* e = [] {
    ENGINE* x = ENGINE_by_id("gost");
    if (x != nullptr && !ENGINE_init(x)) x = nullptr;
    if (x != nullptr) ENGINE_register_pkey_asn1_meths(x);
    return x;
  }();
  return e;
}

inline int nid_of(const char* oid) { return OBJ_txt2nid(oid); }

// A key of the engine; with a point (X at 0, Y at 64, most significant byte first) its public key.
inline EVP_PKEY* gost_key(int key_nid, int param_nid, const unsigned char* point = nullptr, size_t coord = 32) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(key_nid, gost());
  EVP_PKEY* pkey = nullptr;
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 ||
      EVP_PKEY_CTX_ctrl(ctx, -1, -1, EVP_PKEY_ALG_CTRL + 1, param_nid, nullptr) <= 0 ||
      EVP_PKEY_keygen(ctx, &pkey) <= 0) {
    EVP_PKEY_CTX_free(ctx);
    return nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  if (point != nullptr) {
    auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(pkey));
    BIGNUM* x = BN_bin2bn(point, static_cast<int>(coord), nullptr);
    BIGNUM* y = BN_bin2bn(point + 64, static_cast<int>(coord), nullptr);
    EC_KEY_set_private_key(ec, nullptr);
    EXPECT_EQ(EC_KEY_set_public_key_affine_coordinates(ec, x, y), 1);
    BN_free(x);
    BN_free(y);
  }
  return pkey;
}

// The point of an engine key, most significant byte first, X at 0 and Y at 64.
inline void point_of(EVP_PKEY* pkey, unsigned char* point, size_t coord) {
  auto* ec = static_cast<EC_KEY*>(EVP_PKEY_get0(pkey));
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  EC_POINT_get_affine_coordinates(EC_KEY_get0_group(ec), EC_KEY_get0_public_key(ec), x, y, nullptr);
  memset(point, 0, 128);
  BN_bn2binpad(x, point, static_cast<int>(coord));
  BN_bn2binpad(y, point + 64, static_cast<int>(coord));
  BN_free(x);
  BN_free(y);
}

inline Bytes digest(int md_nid, const Bytes& data) {
  const EVP_MD* md = md_nid == NID_sha1 ? EVP_sha1() : ENGINE_get_digest(gost(), md_nid);
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EXPECT_NE(md, nullptr);
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out.data(), &n, md, gost()) != 1) return {};
  out.resize(n);
  return out;
}

inline bool verify(EVP_PKEY* pub, const Bytes& hash, const Bytes& sig) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, gost());
  bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) > 0 &&
            EVP_PKEY_verify(ctx, sig.data(), sig.size(), hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

inline Bytes random_bytes(size_t n, unsigned seed = 7) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed * 17 + (i >> 7)) & 0xFF);
  return b;
}

}  // namespace p11test
