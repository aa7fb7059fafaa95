// Key sets on the test carrier: new and replaced keys, the order of the container files, a failed
// write that keeps the old container whole, the staging rules and the provider's key copies.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "azu/crypto/ec.h"
#include "azu/crypto/random.h"
#include "azu/status.h"
#include "carriers/abi.h"
#include "kcar/auth.h"
#include "kcar/carrier.h"
#include "kcar/choice.h"
#include "kcar/container_load.h"
#include "kcar/keyset.h"
#include "kcar/lifecycle.h"
#include "kcar/services.h"
#include "kcar/signature.h"
#include "kcar_test.h"
#include "kcont/load.h"
#include "testcar.h"

namespace {

using kcartest::Env;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSig = 2, kExch = 1;

struct KeyEnv {
  Env env;
  explicit KeyEnv(uint32_t level = 1, uint32_t flags = 0) : env(testcar::config({"TESTCAR1"}), level, flags) {
    testcar::reset();
    testcar::with("TESTCAR1", [](testcar::Carrier& c) {
      c.password_flags = 0x4;
      c.data[0]["s1.000"][3] = Bytes(16, 0);
      c.data[0]["s2.000"][3] = Bytes(16, 0);
    });
    EXPECT_NE(nullptr, env.manager());
  }
  RZ_CALL_CTX_* c() { return env.call(); }

  struct Open {
    CONTAINER_HANDLE* h = nullptr;
    KCAR_CURRENT_PARAMS* cp = nullptr;
  };
  uint32_t open(const char* name, uint32_t flags, Open& o) {
    o.h = env.p->handle(flags);
    RZ_CALL_CTX_* call = c();
    if (!kcar_open(call, o.h, name, flags, &o.cp)) return rGetLastError(call);
    o.h->carrier = o.cp;
    return (flags & PROV_FLAG_NEWKEYSET) ? kcartest::set_new_password(call, o.h) : 0;
  }
  void close(Open& o) {
    if (o.cp != nullptr) kcar_close(c(), o.h, o.cp);
    o.cp = nullptr;
  }
  // Writes a fresh key of the algorithm (on the curve given, else its default) into the open container.
  uint32_t put_key(Open& o, ALG_ID alg, uint32_t spec, Bytes* pub = nullptr, uint32_t key_flags = 0,
                   LPCRYPT_PARAMS curve = nullptr) {
    LPCRYPT_PARAMS params = curve != nullptr ? curve : get_def_curve_params_by_algid(nullptr, alg);
    KEY_MATERIAL* key = nullptr;
    if (GenerateEllipticKeyMaterial(params, alg, &key) != 0) return AZU_NTE_FAIL;
    if (pub != nullptr) {
      const uint8_t* p = nullptr;
      size_t n = 0;
      KeyMaterialPublicBytes(KeyMaterialGetPublic(key), &p, &n);
      pub->assign(p, p + n);
    }
    RZ_CALL_CTX_* call = c();
    int ok = kcar_set_material(call, o.h, o.cp, key, key_flags, params, alg, spec, nullptr, nullptr, 0);
    DestroyKeyMaterial(key);
    return ok ? 0 : rGetLastError(call);
  }
  uint32_t create(const char* name, ALG_ID alg, uint32_t spec, Bytes* pub = nullptr) {
    Open o;
    if (uint32_t r = open(name, PROV_FLAG_NEWKEYSET, o)) return r;
    uint32_t r = put_key(o, alg, spec, pub);
    close(o);
    return r;
  }
  // Opens the container afresh and checks that its key of that key spec signs for the public key.
  ::testing::AssertionResult signs_for(const char* name, uint32_t spec, const Bytes& pub) {
    Open o;
    if (uint32_t r = open(name, 0, o)) return ::testing::AssertionFailure() << "open 0x" << std::hex << r;
    KEY_MATERIAL* priv = nullptr;
    KEY_MATERIAL* pk = nullptr;
    RZ_CALL_CTX_* call = c();
    if (!kcar_get_material_with_public(call, o.h, o.cp, &priv, &pk, spec)) {
      uint32_t r = rGetLastError(call);
      close(o);
      return ::testing::AssertionFailure() << "key 0x" << std::hex << r;
    }
    KEY_MATERIAL_INFO info{};
    KeyMaterialGetInfo(priv, &info);
    const size_t coord = info.params->curve->coord_len;
    Bytes digest(coord, 0x5A), sig(2 * coord);
    size_t sig_len = sig.size();
    uint32_t s = create_signature_internal(call, info.params, env.p->prov()->random.gen, digest.data(), coord, priv,
                                           sig.data(), &sig_len, true);
    uint32_t v = check_signature_internal(call, info.params, digest.data(), coord, pub.data(), pub.size(), sig.data(),
                                          sig_len, true);
    const uint8_t* q = nullptr;
    size_t qn = 0;
    const bool same_pub = pk != nullptr && KeyMaterialPublicBytes(pk, &q, &qn) == 0 && Bytes(q, q + qn) == pub;
    DestroyKeyMaterial(priv);
    DestroyKeyMaterial(pk);
    close(o);
    if (s != 0 || v != 0 || !same_pub)
      return ::testing::AssertionFailure() << "sign 0x" << std::hex << s << " verify 0x" << v << " same key " << same_pub;
    return ::testing::AssertionSuccess();
  }
  std::map<uint32_t, Bytes> files(const std::string& folder) {
    return testcar::with("TESTCAR1", [&](testcar::Carrier& car) { return car.data[0][folder]; });
  }
  // The container's folder on the carrier.
  std::string folder_of(const std::string& name) {
    return testcar::with("TESTCAR1", [&](testcar::Carrier& car) {
      for (auto& [folder, f] : car.data[0])
        if (f.count(RDR_FILE_NAME) && std::string(f[RDR_FILE_NAME].begin(), f[RDR_FILE_NAME].end()).find(name) != std::string::npos)
          return folder;
      return std::string();
    });
  }
};

// The files opened for writing, in order (the logged argument is "number:flags").
std::vector<uint32_t> written_files() {
  std::vector<uint32_t> out;
  for (const testcar::Call& call : testcar::calls("TESTCAR1")) {
    if (call.code != READER_FUN_FILE_OPEN) continue;
    const size_t colon = call.arg.find(':');
    const uint32_t number = std::stoul(call.arg.substr(0, colon));
    const uint32_t flags = std::stoul(call.arg.substr(colon + 1));
    if ((flags & 2) && (out.empty() || out.back() != number)) out.push_back(number);
  }
  return out;
}

TEST(keyset, NewContainerWritesItsFilesInOrderAndSigns) {
  KeyEnv t;
  testcar::with("TESTCAR1", [](testcar::Carrier& c) { c.universal_flags |= 0x04u; });
  testcar::calls("TESTCAR1", true);
  Bytes pub;
  ASSERT_EQ(0u, t.create("alpha", CALG_GR3410_12_256, kSig, &pub));
  // On a carrier that makes its folders: the name file first as zeros (the folder reads as an
  // unfinished creation), the name last.
  const std::vector<uint32_t> order{RDR_FILE_NAME,     RDR_FILE_HEADER, RDR_FILE_PRIMARY, RDR_FILE_MASKS,
                                    RDR_FILE_PRIMARY2, RDR_FILE_MASKS2, RDR_FILE_NAME};
  EXPECT_EQ(order, written_files());
  EXPECT_TRUE(t.signs_for("alpha", kSig, pub));
}

// A folder whose name file is zeros while its marker lock is held is a creation in progress: the
// free-folder search of another creation waits for the lock, looks again, and leaves the folder
// that was finished meanwhile whole.
TEST(keyset, FreeFolderSearchWaitsForALiveCreationsMarker) {
  KeyEnv t;
  // The marker is a carrier's that makes its own folders.
  testcar::with("TESTCAR1", [](testcar::Carrier& c) { c.universal_flags |= 0x04; });
  Bytes pub;
  ASSERT_EQ(0u, t.create("alpha", CALG_GR3410_12_256, kSig, &pub));
  const std::string folder = t.folder_of("alpha");
  ASSERT_FALSE(folder.empty());
  const auto whole = t.files(folder);
  KeyEnv::Open o;
  ASSERT_EQ(0u, t.open("alpha", 0, o));
  const std::string lock_name = kcar_folder_mark_lock_name(get_current_reader_name(o.cp), folder.c_str());
  t.close(o);
  ubi_mutex_t live = nullptr;
  ASSERT_EQ(0u, ubi_mutex_open(&live, lock_name.c_str(),
                               t.env.manager()->no_file_mutexes ? UBI_MUTEX_PROCESS_LOCAL : UBI_MUTEX_SYSTEM));
  ASSERT_EQ(0u, ubi_mutex_lock(live));
  testcar::with("TESTCAR1", [&](testcar::Carrier& c) {
    Bytes& name = c.data[0][folder][RDR_FILE_NAME];
    name.assign(name.size(), 0);
  });
  std::atomic<bool> done{false};
  uint32_t created = 1;
  std::thread other([&] {
    created = t.create("beta", CALG_GR3410_12_256, kSig);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done) << "the search did not wait for the marker";
  testcar::with("TESTCAR1", [&](testcar::Carrier& c) { c.data[0][folder] = whole; });
  ubi_mutex_close(live);
  other.join();
  EXPECT_EQ(0u, created);
  EXPECT_EQ(whole, t.files(folder));
  EXPECT_TRUE(t.signs_for("alpha", kSig, pub));
  EXPECT_NE(folder, t.folder_of("beta"));
}

// On fixed folders a zeroed name file is a free folder, so the name is written once, first: a
// creation cut short after it is listed under its name and can be deleted by it.
TEST(keyset, NewContainerOnFixedFoldersWritesItsNameFirst) {
  KeyEnv t;
  testcar::calls("TESTCAR1", true);
  Bytes pub;
  ASSERT_EQ(0u, t.create("alpha", CALG_GR3410_12_256, kSig, &pub));
  const std::vector<uint32_t> order{RDR_FILE_NAME, RDR_FILE_HEADER, RDR_FILE_PRIMARY, RDR_FILE_MASKS,
                                    RDR_FILE_PRIMARY2, RDR_FILE_MASKS2};
  EXPECT_EQ(order, written_files());
  EXPECT_TRUE(t.signs_for("alpha", kSig, pub));
}

// A write that fails at masks.key puts back what it replaced: the old key files and header stay,
// so the container still loads and its old key signs.
TEST(keyset, FailedMasksWriteKeepsTheOldContainer) {
  KeyEnv t;
  Bytes old_pub;
  ASSERT_EQ(0u, t.create("alpha", CALG_GR3410_12_256, kSig, &old_pub));
  const std::string folder = t.folder_of("alpha");
  ASSERT_FALSE(folder.empty());
  const auto before = t.files(folder);
  KeyEnv::Open o;
  ASSERT_EQ(0u, t.open("alpha", 0, o));
  testcar::Fault f{testcar::Fault::Status, 0x70u};
  // masks.key opened for writing ("number:flags", read and write 3) fails: an existing container
  // is rewritten second copy first, then the header, then the first copy, so the second copy,
  // header.key and primary.key are written by then.
  f.arg_prefix = "1:3";
  testcar::fault("TESTCAR1", READER_FUN_FILE_OPEN, f);
  testcar::calls("TESTCAR1", true);
  EXPECT_EQ(0x70u, t.put_key(o, CALG_GR3410_12_256, kSig));
  const std::vector<uint32_t> touched{RDR_FILE_PRIMARY2, RDR_FILE_MASKS2, RDR_FILE_HEADER, RDR_FILE_PRIMARY,
                                      RDR_FILE_MASKS};
  const std::vector<uint32_t> written = written_files();
  ASSERT_GE(written.size(), touched.size());
  EXPECT_EQ(touched, std::vector<uint32_t>(written.begin(), written.begin() + long(touched.size())));
  t.close(o);
  EXPECT_EQ(before, t.files(folder));
  EXPECT_TRUE(t.signs_for("alpha", kSig, old_pub));
}

// The password a new container is given protects its keys: a fresh context refuses another one
// and takes it, and the key then signs.
TEST(keyset, NewContainersPasswordProtectsItsKeys) {
  KeyEnv t;
  KeyEnv::Open o;
  ASSERT_EQ(0u, t.open("alpha", PROV_FLAG_NEWKEYSET, o));
  RZ_CALL_CTX_* c = t.c();
  ASSERT_EQ(0u, kcartest::set_new_password(c, o.h, "pw-1"));
  Bytes pub;
  ASSERT_EQ(0u, t.put_key(o, CALG_GR3410_12_256, kSig, &pub));
  t.close(o);
  ASSERT_EQ(0u, t.open("alpha", 0, o));
  c = t.c();
  EXPECT_EQ(KCAR_WRONG_PIN, kcartest::set_new_password(c, o.h, "pw-2"));
  c = t.c();
  EXPECT_EQ(0u, kcartest::set_new_password(c, o.h, "pw-1"));
  KEY_MATERIAL* priv = nullptr;
  c = t.c();
  EXPECT_TRUE(kcar_get_material_with_public(c, o.h, o.cp, &priv, nullptr, kSig)) << std::hex << rGetLastError(c);
  DestroyKeyMaterial(priv);
  t.close(o);
}

// A new container protected by another open container's key: the protection takes the cache's
// reference to the other context outside the new context's operation mutex (the cache ranks
// above it; taken inside, the lock-rank check stops the process), and a key is written under the
// other container's exchange key.
TEST(keyset, NewContainerProtectedByAnotherContainersKey) {
  KeyEnv t;
  ASSERT_EQ(0u, t.create("protector", 0xAA46u, kExch));
  KeyEnv::Open p, o;
  ASSERT_EQ(0u, t.open("protector", 0, p));
  bool backup = false;
  kcar_op_lock(p.cp);
  ASSERT_EQ(0u, kcont::load_exportable_container(t.c(), t.env.p->prov(), p.cp, backup));
  kcar_release_context(p.cp);
  o.h = t.env.p->handle(PROV_FLAG_NEWKEYSET);
  RZ_CALL_CTX_* c = t.c();
  ASSERT_TRUE(kcar_open(c, o.h, "alpha", PROV_FLAG_NEWKEYSET, &o.cp)) << std::hex << rGetLastError(c);
  o.h->carrier = o.cp;
  c = t.c();
  ASSERT_TRUE(kcar_set_pin_enc(c, o.h, p.cp)) << std::hex << rGetLastError(c);
  EXPECT_EQ(KCAR_PROTECTION_CONTAINER, o.cp->protection_kind);
  EXPECT_NE(nullptr, o.cp->encryption_carrier);
  EXPECT_EQ(0u, t.put_key(o, CALG_GR3410_12_256, kSig));
  t.close(o);
  t.close(p);
}

TEST(keyset, SecondKeyMustBeTheSignatureKeysPartner) {
  KeyEnv t;
  Bytes sig_pub, exch_pub;
  ASSERT_EQ(0u, t.create("alpha", CALG_GR3410_12_256, kSig, &sig_pub));
  KeyEnv::Open o;
  ASSERT_EQ(0u, t.open("alpha", 0, o));
  EXPECT_EQ(AZU_NTE_BAD_ALGID, t.put_key(o, 0xAA42u, kExch));
  EXPECT_EQ(nullptr, o.cp->set_info);
  EXPECT_EQ(0u, t.put_key(o, 0xAA46u, kExch, &exch_pub));
  t.close(o);
  EXPECT_TRUE(t.signs_for("alpha", kSig, sig_pub));
  EXPECT_TRUE(t.signs_for("alpha", kExch, exch_pub));
}

// Keys whose header names no cipher set (the 512-bit curves, tc26-256-A) as well as the others:
// the container reopens in a fresh context, takes the partner key, and both keys sign.
TEST(keyset, ContainerOfEachGostKeyReopensAndSigns) {
  static const ASN1OBJID tc26_256_a = azu::asn1::oid("1.2.643.7.1.2.1.1.1");
  const struct {
    const char* name;
    ALG_ID sig, exch;
    const ASN1OBJID* curve;
  } cases[] = {
      {"256", CALG_GR3410_12_256, AZU_ALG_DH_GR3410_12_256, nullptr},
      {"256 tc26-A", CALG_GR3410_12_256, AZU_ALG_DH_GR3410_12_256, &tc26_256_a},
      {"512", CALG_GR3410_12_512, AZU_ALG_DH_GR3410_12_512, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    KeyEnv t;
    LPCRYPT_PARAMS curve = tc.curve != nullptr ? crypt_params_curve_by_oid(tc.curve) : nullptr;
    Bytes sig_pub, exch_pub;
    KeyEnv::Open o;
    ASSERT_EQ(0u, t.open("alpha", PROV_FLAG_NEWKEYSET, o));
    ASSERT_EQ(0u, t.put_key(o, tc.sig, kSig, &sig_pub, 0, curve));
    t.close(o);
    ASSERT_TRUE(t.signs_for("alpha", kSig, sig_pub));
    ASSERT_EQ(0u, t.open("alpha", 0, o));
    EXPECT_EQ(0u, t.put_key(o, tc.exch, kExch, &exch_pub, 0, curve));
    t.close(o);
    EXPECT_TRUE(t.signs_for("alpha", kSig, sig_pub));
    EXPECT_TRUE(t.signs_for("alpha", kExch, exch_pub));
  }
}

TEST(keyset, ReplacedKeyIsTheNewOne) {
  KeyEnv t;
  ASSERT_EQ(0u, t.create("alpha", CALG_GR3410_12_256, kSig));
  KeyEnv::Open o;
  ASSERT_EQ(0u, t.open("alpha", 0, o));
  Bytes new_pub;
  ASSERT_EQ(0u, t.put_key(o, CALG_GR3410_12_256, kSig, &new_pub));
  // Another algorithm cannot replace it.
  EXPECT_EQ(AZU_NTE_BAD_ALGID, t.put_key(o, CALG_GR3410_12_512, kSig));
  t.close(o);
  EXPECT_TRUE(t.signs_for("alpha", kSig, new_pub));
}

TEST(keyset, SecondKeySetOnAContextIsBusy) {
  KeyEnv t;
  ASSERT_EQ(0u, t.create("alpha", CALG_GR3410_12_256, kSig));
  KeyEnv::Open o;
  ASSERT_EQ(0u, t.open("alpha", 0, o));
  kcar_op_lock(o.cp);
  ASSERT_EQ(0u, MakeSameSetInfo(t.c(), o.h->prov, o.cp, o.cp->header_version, false));
  KCAR_SET_INFO* first = o.cp->set_info;
  first->write_flags |= 0x1000u;
  EXPECT_EQ(KCAR_STATUS_SET_BUSY, MakeSameSetInfo(t.c(), o.h->prov, o.cp, 4, true));
  EXPECT_EQ(first, o.cp->set_info);
  EXPECT_EQ(0x1000u, first->write_flags & 0x1000u);
  DeleteSetInfo(t.c(), o.cp);
  kcar_release_context(o.cp);
  t.close(o);
}

// A user-protected key needs the write window: a silent handle is refused before any file is
// written.
TEST(keyset, ProtectedKeyThroughASilentHandleWritesNothing) {
  KeyEnv t(1, PROV_FLAG_SILENT);
  testcar::calls("TESTCAR1", true);
  KeyEnv::Open o;
  ASSERT_EQ(0u, t.open("alpha", PROV_FLAG_NEWKEYSET, o));
  LPCRYPT_PARAMS params = get_def_curve_params_by_algid(nullptr, CALG_GR3410_12_256);
  KEY_MATERIAL* key = nullptr;
  ASSERT_EQ(0u, GenerateEllipticKeyMaterial(params, CALG_GR3410_12_256, &key));
  RZ_CALL_CTX_* call = t.c();
  EXPECT_FALSE(kcar_set_material(call, o.h, o.cp, key, KCAR_KEY_USER_PROTECTED, params, CALG_GR3410_12_256, kSig,
                                 nullptr, nullptr, 0));
  EXPECT_EQ(AZU_NTE_SILENT_CONTEXT, rGetLastError(call));
  DestroyKeyMaterial(key);
  t.close(o);
  for (uint32_t n : written_files()) EXPECT_NE(RDR_FILE_PRIMARY, n);
}

// A container above the provider's security level: refused for a silent handle.
TEST(keyset, ContainerAboveTheProvidersLevelIsRefusedSilently) {
  KeyEnv t(1, PROV_FLAG_SILENT);
  ASSERT_EQ(0u, t.create("alpha", CALG_GR3410_12_256, kSig));
  KeyEnv::Open o;
  ASSERT_EQ(0u, t.open("alpha", 0, o));
  kcar_op_lock(o.cp);
  ASSERT_TRUE(synchronize_container_info_ex(t.c(), o.h->prov, o.cp, 0));
  o.cp->container_level = 2;
  azu::test::TraceCapture trace;
  EXPECT_EQ(AZU_NTE_BAD_KEYSET, MakeSameSetInfo(t.c(), o.h->prov, o.cp, o.cp->header_version, false));
  EXPECT_TRUE(trace.contains("Wrong container security level: too high or too low for the provider"));
  EXPECT_EQ(nullptr, o.cp->set_info);
  kcar_release_context(o.cp);
  t.close(o);
}

TEST(keyset, ProviderCopiesFollowTheMaskRule) {
  KeyEnv t;
  ASSERT_EQ(0u, t.create("alpha", CALG_GR3410_12_256, kSig));
  KeyEnv::Open o;
  ASSERT_EQ(0u, t.open("alpha", 0, o));
  KEY_MATERIAL* priv = nullptr;
  KEY_MATERIAL* pub = nullptr;
  ASSERT_TRUE(kcar_get_material_with_public(t.c(), o.h, o.cp, &priv, &pub, kSig));
  KEY_MATERIAL_INFO info{};
  KeyMaterialGetInfo(priv, &info);
  EXPECT_EQ(KEY_MATERIAL_MASK_MUL, info.mode);
  EXPECT_NE(nullptr, pub);
  DestroyKeyMaterial(priv);
  DestroyKeyMaterial(pub);
  // No exchange key in this container.
  RZ_CALL_CTX_* call = t.c();
  EXPECT_FALSE(kcar_get_material_with_public(call, o.h, o.cp, &priv, &pub, kExch));
  EXPECT_EQ(AZU_NTE_NO_KEY, rGetLastError(call));
  t.close(o);
}

}  // namespace
