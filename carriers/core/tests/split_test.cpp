// Split containers on test carriers: a password-protected GOST container converted to 2-of-3 split
// protection rebuilds its key from any two parts and refuses one part; a write failing at any part
// or at the main header leaves the main container byte for byte as it was, still opening with its
// password; a silent handle and wrong parts are refused before anything is written; a symmetric
// key rebuilt and checked by its check value; the split information record; a split container
// rewritten under a password deletes its parts only with consent and after the write.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "azu/crypto/ec.h"
#include "azu/crypto/hash.h"
#include "azu/crypto/key_material.h"
#include "azu/status.h"
#include "azu/support/loader.h"
#include "kcar/keyset.h"
#include "kcar/lifecycle.h"
#include "kcar/split.h"
#include "kcar_test.h"
#include "rzui/records.h"
#include "testcar.h"

namespace {

using kcartest::Env;

const char* const kCarriers[] = {"TESTCAR1", "TESTCAR2", "TESTCAR3", "TESTCAR4"};
constexpr uint32_t kNoCache = 0x00400000u;

using Files = std::map<uint32_t, std::map<std::string, std::map<uint32_t, std::vector<uint8_t>>>>;

// The files a carrier keeps (folders without files left out).
Files files_of(const char* car) {
  Files all = testcar::with(car, [](testcar::Carrier& c) { return c.data; });
  for (auto& applet : all)
    for (auto f = applet.second.begin(); f != applet.second.end();) f = f->second.empty() ? applet.second.erase(f) : std::next(f);
  return all;
}

// Removes a container's folder from the carrier, as taking the carrier away from its part would.
void drop(const char* car, const std::string& folder) {
  testcar::with(car, [&](testcar::Carrier& c) { c.data[0].erase(folder); });
}

void clear_parts() {
  for (const char* name : {"TESTCAR2", "TESTCAR3", "TESTCAR4"})
    testcar::with(name, [](testcar::Carrier& car) { car.data.clear(); });
}

class split : public ::testing::Test {
 protected:
  void SetUp() override {
    env = std::make_unique<Env>(testcar::config({"TESTCAR1", "TESTCAR2", "TESTCAR3", "TESTCAR4"}));
    testcar::reset();
    // Carriers that make their own folders, have unique numbers and keep no virtual split containers.
    for (const char* name : kCarriers)
      testcar::with(name, [&](testcar::Carrier& c) {
        c.universal_flags = 0x07;
        c.support_flags = 0xC0;  // removable, with unique numbers that tell the parts apart
        c.password_flags = 0x4;
        c.unique = std::string("U-") + name;
      });
    ASSERT_NE(nullptr, env->manager());
    c = env->call();
    make_main();
  }
  void TearDown() override {
    close_all();
    env.reset();
  }

  using Open = kcartest::Opened;
  Open open(const std::string& name, uint32_t flags) {
    Open o;
    uint32_t status = 0;
    EXPECT_TRUE(kcartest::open_kept(*env, c, name, flags, opened, o, status)) << name << std::hex << " 0x" << status;
    return o;
  }
  void close_all() { kcartest::close_kept(c, opened); }

  // \\.\TESTCAR1\m with a new GOST R 34.10-2012 key under the password "pw-1"; its public key kept.
  void make_main() {
    Open m = open(main_name, PROV_FLAG_NEWKEYSET);
    ASSERT_NE(nullptr, m.cp);
    ASSERT_EQ(0u, kcartest::set_new_password(c, m.h, "pw-1"));
    LPCRYPT_PARAMS params = get_def_curve_params_by_algid(nullptr, CALG_GR3410_12_256);
    KEY_MATERIAL* key = nullptr;
    ASSERT_EQ(0u, GenerateEllipticKeyMaterial(params, CALG_GR3410_12_256, &key));
    ASSERT_TRUE(kcar_set_material(c, m.h, m.cp, key, 0, params, CALG_GR3410_12_256, 2, nullptr, nullptr, 0));
    DestroyKeyMaterial(key);
    original = public_of(m);
    ASSERT_FALSE(original.empty());
    close_all();
  }

  // The public key that the container's private key gives (empty when it cannot be had).
  std::vector<uint8_t> public_of(const Open& o) { return kcartest::public_key_of(c, o.h, o.cp, &last); }

  // Opens the main container in a context of its own, gives it the password when asked to, and
  // reads its key.
  std::vector<uint8_t> fresh_public(const char* password = nullptr) {
    Open m = open(main_name, kNoCache);
    if (m.cp == nullptr) return {};
    if (password != nullptr) {
      const KCAR_PIN_RECORD pin{0, password};
      EXPECT_TRUE(kcar_set_pin(c, m.h, &pin, 0));
    }
    return public_of(m);
  }

  // New parts on TESTCAR2-4 without passwords; the converted main container.
  std::vector<KCAR_CURRENT_PARAMS*> new_parts(uint32_t n = 3) {
    std::vector<KCAR_CURRENT_PARAMS*> parts;
    for (uint32_t i = 0; i < n; ++i) {
      Open p = open(std::string("\\\\.\\") + kCarriers[1 + i % 3] + "\\p" + std::to_string(i + 1), PROV_FLAG_NEWKEYSET);
      EXPECT_EQ(0u, kcartest::set_new_password(c, p.h, ""));
      parts.push_back(p.cp);
    }
    return parts;
  }
  uint32_t convert(const Open& m, std::vector<KCAR_CURRENT_PARAMS*> parts, uint32_t k) {
    if (kcar_change_pin_nk(c, m.h, parts.data(), static_cast<uint32_t>(parts.size()), k, KCAR_SPLIT_PARTS)) return 0;
    return rGetLastError(c);
  }
  Open main_with_password(uint32_t flags = 0) {
    Open m = open(main_name, flags | kNoCache);
    const KCAR_PIN_RECORD pin{0, "pw-1"};
    EXPECT_TRUE(kcar_set_pin(c, m.h, &pin, 0));
    return m;
  }

  std::unique_ptr<Env> env;
  RZ_CALL_CTX_* c = nullptr;
  std::vector<Open> opened;
  std::vector<uint8_t> original;
  uint32_t last = 0;
  const std::string main_name = "\\\\.\\TESTCAR1\\m";
};

// Two of three parts rebuild the key; one part alone is refused, nothing left to open by name.
TEST_F(split, RebuildsFromAnyTwoPartsAndRefusesOne) {
  Open m = main_with_password();
  ASSERT_EQ(0u, convert(m, new_parts(), 2));
  close_all();
  EXPECT_EQ(original, fresh_public()) << std::hex << last;
  close_all();
  // Part 1 gone: parts 2 and 3 still rebuild.
  drop("TESTCAR2", "p1");
  EXPECT_EQ(original, fresh_public()) << std::hex << last;
  close_all();
  drop("TESTCAR3", "p2");
  EXPECT_TRUE(fresh_public().empty());
  EXPECT_EQ(KCAR_WRONG_PIN, last);
}

// A threshold of 1: every part alone holds the key.
TEST_F(split, ThresholdOneRebuildsFromAnySinglePart) {
  Open m = main_with_password();
  ASSERT_EQ(0u, convert(m, new_parts(2), 1));
  close_all();
  drop("TESTCAR2", "p1");
  EXPECT_EQ(original, fresh_public()) << std::hex << last;
}

// A part that holds another split's share rebuilds a key that fails the header's fingerprint.
TEST_F(split, ForeignShareFailsTheFingerprint) {
  Open m = main_with_password();
  ASSERT_EQ(0u, convert(m, new_parts(), 3));
  close_all();
  const Files kept = files_of("TESTCAR2");
  // Split again the same way: the first part's new share does not belong with the old ones.
  testcar::with("TESTCAR1", [](testcar::Carrier& car) { car.data.clear(); });
  clear_parts();
  make_main();
  Open m2 = main_with_password();
  ASSERT_EQ(0u, convert(m2, new_parts(), 3));
  close_all();
  testcar::with("TESTCAR2", [&](testcar::Carrier& car) { car.data = kept; });
  EXPECT_TRUE(fresh_public().empty());
  EXPECT_EQ(AZU_NTE_BAD_KEY, last);
}

// A write failing at part 1, at part 2 or at the main header leaves the main container as it was:
// the same files, the old password, the old key.
TEST_F(split, FailedConversionKeepsTheContainer) {
  struct Case {
    const char* carrier;
    const char* what;
  };
  for (const Case& t : {Case{"TESTCAR2", "part 1"}, Case{"TESTCAR3", "part 2"}, Case{"TESTCAR1", "main header"}}) {
    SCOPED_TRACE(t.what);
    const Files before = files_of("TESTCAR1");
    Open m = main_with_password();
    std::vector<KCAR_CURRENT_PARAMS*> parts = new_parts();
    testcar::fault(t.carrier, READER_FUN_FILE_WRITE, testcar::Fault{testcar::Fault::Status, AZU_ERROR_WRITE_FAULT});
    EXPECT_NE(0u, convert(m, parts, 2));
    close_all();
    testcar::with(t.carrier, [](testcar::Carrier& car) { car.faults.clear(); });
    EXPECT_EQ(before, files_of("TESTCAR1"));
    EXPECT_EQ(original, fresh_public("pw-1")) << std::hex << last;
    close_all();
    clear_parts();
  }
}

// Refused before anything is written: a silent handle, the container as its own part, a part
// given twice, a threshold above the part count.
TEST_F(split, RefusalsWriteNothing) {
  struct Case {
    const char* what;
    uint32_t flags;
    int parts;  // 3 new parts; -1 the main itself as part 2; -2 part 1 twice
    uint32_t k;
    uint32_t status;
  };
  const Case cases[] = {
      {"silent", PROV_FLAG_SILENT, 3, 2, AZU_NTE_SILENT_CONTEXT},
      {"main as part", 0, -1, 2, AZU_SCARD_E_INVALID_CHV},
      {"part twice", 0, -2, 2, KCAR_WRONG_PIN},
      {"k above n", 0, 3, 4, KCAR_WRONG_PIN},
      {"k of 0", 0, 3, 0, KCAR_WRONG_PIN},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    Open m = main_with_password(t.flags);
    std::vector<KCAR_CURRENT_PARAMS*> parts = new_parts();
    if (t.parts == -1) parts[1] = m.cp;
    if (t.parts == -2) parts[2] = parts[0];
    std::map<std::string, Files> before;
    for (const char* name : kCarriers) before[name] = files_of(name);
    EXPECT_EQ(t.status, convert(m, parts, t.k));
    close_all();
    for (const char* name : kCarriers) EXPECT_EQ(before[name], files_of(name)) << name;
    clear_parts();
  }
  EXPECT_EQ(original, fresh_public("pw-1")) << std::hex << last;
}

// The split information: the PIN type, zero bytes 1-3, n and k, the names, the identifier, and a
// tail of zeros up to the announced length (names and identifier plus 15).
TEST_F(split, RecordOfTwoNamedPartsWithIdentifier) {
  NK_AUTH_PARAMS p;
  p.n = 2;
  p.k = 2;
  p.has_names = true;
  p.names = {"ab", "c"};
  const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint32_t len = 0;
  ASSERT_EQ(0u, nk_info(&p, id, &len, nullptr));
  ASSERT_EQ(3u + 2u + 8u + 15u, len);
  std::vector<uint8_t> buf(len, 0xEE);
  uint32_t small = len - 1;
  EXPECT_EQ(AZU_ERROR_MORE_DATA, nk_info(&p, id, &small, buf.data()));
  EXPECT_EQ(len, small);
  ASSERT_EQ(0u, nk_info(&p, id, &len, buf.data()));
  const std::vector<uint8_t> want = {10, 0, 0, 0, 2, 0, 2, 0, 'a', 'b', 0, 'c', 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                     0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(want, buf);
  p.has_names = false;
  ASSERT_EQ(0u, nk_info(&p, nullptr, &len, nullptr));
  EXPECT_EQ(15u, len);
}

// The provider's key hash of a symmetric key (the harness's provider has none): Streebog-256 of the
// key, after a salt byte, so that a test can change what the check value should be.
uint8_t g_key_hash_salt = 0;
uint32_t key_hash(RZ_CALL_CTX_*, void*, void* key, unsigned char* out, size_t* out_len) {
  azu::SecureBytes k;
  if (UnmaskKeyMaterial(static_cast<KEY_MATERIAL*>(key), k) != 0) return AZU_NTE_BAD_KEY;
  k.insert(k.begin(), g_key_hash_salt);
  azu::crypto::Bytes d;
  if (azu::crypto::hash_data(azu::crypto::hash_alg::streebog256, azu::crypto::ByteView(k.data(), k.size()), d) != 0 ||
      *out_len < d.size())
    return AZU_NTE_FAIL;
  std::memcpy(out, d.data(), d.size());
  *out_len = d.size();
  return 0;
}

// A 28147-89 key split 2 of 3 rebuilds from any two parts, the same key as written; a rebuilt key
// whose check value differs from the stored one is refused.
TEST_F(split, SymmetricKeyIsCheckedByItsCheckValue) {
  PROV_FUNCTION_BLOCK block = *env->p->prov()->functions;
  block.symmetric_key_hash = key_hash;
  env->p->prov()->functions = &block;
  g_key_hash_salt = 0;
  const std::string name = "\\\\.\\TESTCAR1\\s";
  std::vector<uint8_t> value(32);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(0x11 * i + 3);
  {
    Open s = open(name, PROV_FLAG_NEWKEYSET);
    ASSERT_EQ(0u, kcartest::set_new_password(c, s.h, "pw-1"));
    KEY_MATERIAL* key = nullptr;
    ASSERT_EQ(0u, CreateKeyMaterial(value.data(), value.size(), KEY_MATERIAL_KIND_PRIVATE, KEY_MATERIAL_MASK_ADD32,
                                    nullptr, &key));
    LPCRYPT_PARAMS cipher = get_def_cipher_params_by_algid(nullptr, 0x661Eu);
    ASSERT_TRUE(kcar_set_material(c, s.h, s.cp, key, 0, cipher, 0x661Eu, 1, nullptr, nullptr, 0))
        << std::hex << rGetLastError(c);
    DestroyKeyMaterial(key);
    close_all();
    Open again = open(name, kNoCache);
    const KCAR_PIN_RECORD pin{0, "pw-1"};
    ASSERT_TRUE(kcar_set_pin(c, again.h, &pin, 0));
    ASSERT_EQ(0u, convert(again, new_parts(), 2));
    close_all();
  }
  auto rebuilt = [&]() {
    Open s = open(name, kNoCache);
    KEY_MATERIAL* priv = nullptr;
    KEY_MATERIAL* pub = nullptr;
    azu::SecureBytes k;
    last = 0;
    if (s.cp == nullptr || !kcar_get_material_with_public(c, s.h, s.cp, &priv, &pub, 1)) last = rGetLastError(c);
    else UnmaskKeyMaterial(priv, k);
    DestroyKeyMaterial(priv);
    DestroyKeyMaterial(pub);
    close_all();
    return std::vector<uint8_t>(k.begin(), k.end());
  };
  EXPECT_EQ(value, rebuilt()) << std::hex << last;
  drop("TESTCAR2", "p1");
  EXPECT_EQ(value, rebuilt()) << std::hex << last;
  g_key_hash_salt = 1;
  EXPECT_TRUE(rebuilt().empty());
  EXPECT_EQ(AZU_NTE_BAD_KEY, last);
  g_key_hash_salt = 0;
}

// The user's answer to a message window (0: agreed).
uint32_t g_message_answer = 0;
uint32_t answer_message(const CRYPTOAPI_MESSAGE_WND_CONFIG*) { return g_message_answer; }

// True while any of TESTCAR2-4 keeps a file of a part.
bool parts_present() {
  for (const char* name : {"TESTCAR2", "TESTCAR3", "TESTCAR4"})
    for (const auto& applet : files_of(name))
      if (!applet.second.empty()) return true;
  return false;
}

// A split container given the password "pw-2": with consent its parts go after the container is
// written; a refusal or a failed write keeps them; more than five parts are refused before anything
// is written. The container opens with the new password, or as the split container it still is.
TEST_F(split, PasswordRewriteDeletesThePartsOnlyAfterTheWrite) {
  ASSERT_EQ(0u, support_register_symbol("RZDisplayMessageEx", reinterpret_cast<void*>(&answer_message)));
  struct Case {
    const char* what;
    uint32_t parts;
    uint32_t answer;
    bool write_fails;
    uint32_t status;
    bool parts_kept;
  };
  const Case cases[] = {
      {"consent", 3, 0, false, 0, false},
      {"refusal", 3, AZU_SCARD_W_CANCELLED_BY_USER, false, 0, true},
      {"failed write", 3, 0, true, AZU_ERROR_WRITE_FAULT, true},
      {"six parts", 6, 0, false, AZU_NTE_BAD_KEYSET, true},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.what);
    g_message_answer = t.answer;
    {
      Open m = main_with_password();
      ASSERT_EQ(0u, convert(m, new_parts(t.parts), 2));
      close_all();
    }
    std::map<std::string, Files> before;
    for (const char* name : kCarriers) before[name] = files_of(name);
    Open m = open(main_name, kNoCache);
    if (t.write_fails)
      testcar::fault("TESTCAR1", READER_FUN_FILE_WRITE, testcar::Fault{testcar::Fault::Status, AZU_ERROR_WRITE_FAULT});
    const KCAR_PIN_RECORD pin{0, "pw-2"};
    const bool changed = kcar_change_pin(c, m.h, &pin) != 0;
    EXPECT_EQ(t.status, changed ? 0u : rGetLastError(c)) << std::hex << rGetLastError(c);
    close_all();
    testcar::with("TESTCAR1", [](testcar::Carrier& car) { car.faults.clear(); });
    EXPECT_EQ(t.parts_kept, parts_present());
    if (t.parts_kept) {
      for (const char* name : {"TESTCAR2", "TESTCAR3", "TESTCAR4"}) EXPECT_EQ(before[name], files_of(name)) << name;
    }
    if (t.status == 0) {
      EXPECT_EQ(original, fresh_public("pw-2")) << std::hex << last;
    } else {
      EXPECT_EQ(before["TESTCAR1"], files_of("TESTCAR1"));
      EXPECT_EQ(original, fresh_public()) << std::hex << last;
    }
    close_all();
    clear_parts();
    testcar::with("TESTCAR1", [](testcar::Carrier& car) { car.data.clear(); });
    make_main();
  }
}

}  // namespace
