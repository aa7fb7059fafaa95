// Virtual split containers on test carriers: a reader of its own kind (support flag 3, no storage:
// every folder and file call answers 50) shows a 2-of-3 container whose parts live on two
// removable test carriers. A fresh manager finds it by scanning the parts, lists it once, and
// rebuilds its key from the parts handed over; the cache's matching rule and its replacement and
// removal; a part of another split is refused; concurrent scans and writes; what an interrupted
// re-split leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "azu/crypto/ec.h"
#include "azu/status.h"
#include "kcar/enum_containers.h"
#include "kcar/extensions.h"
#include "kcar/keyset.h"
#include "kcar/lifecycle.h"
#include "kcar/split.h"
#include "kcar/virtual_split.h"
#include "kcont/split_header.h"
#include "kcar_test.h"
#include "testcar.h"

namespace {

using kcartest::Env;

const std::string kVirtual = "\\\\.\\TESTCAR3\\v";
const std::vector<std::string> kParts = {"\\\\.\\TESTCAR1\\a", "\\\\.\\TESTCAR2\\b", "\\\\.\\TESTCAR1\\c"};
constexpr uint32_t kIndexFlag = 0x100000u;
// The virtual reader after its parts' readers, all of carrier type TESTCAR: a part's unique name
// made of the type alone would open on the virtual reader; the scan's names are fully qualified.
const std::string kConfig = testcar::config({"TESTCAR1", "TESTCAR2", "TESTCAR3"});

bool storage_call(uint32_t code) {
  return (code >= READER_FUN_FOLDER_ENUM_OPEN && code <= READER_FUN_FOLDER_CLOSE) ||
         (code >= READER_FUN_FOLDER_CLEAR && code <= READER_FUN_FILE_UNLINK) ||
         (code >= READER_FUN_FILE_READ && code <= READER_FUN_FILE_LENGTH);
}

class vnk : public ::testing::Test {
 protected:
  void SetUp() override {
    env = std::make_unique<Env>(kConfig);
    testcar::reset();
    testcar::with("TESTCAR3", [](testcar::Carrier& c) {
      c.support_flags = 0x10;  // flag 3: a reader of virtual split containers
      c.universal_flags = 0;
      c.password_flags = 0x4;  // software-password containers, as a configured carrier holds
      c.no_storage = true;
    });
    for (const char* name : {"TESTCAR1", "TESTCAR2"})
      testcar::with(name, [&](testcar::Carrier& c) {
        c.universal_flags = 0x07;
        c.support_flags = 0x80;  // removable: a reader that may hold parts
        c.password_flags = 0x4;
        c.unique = std::string("U-") + name;
      });
    ASSERT_NE(nullptr, env->manager());
    c = env->call();
  }
  void TearDown() override {
    close_all();
    env.reset();
  }
  // A new manager over the same carriers, as another process would start.
  void restart() {
    close_all();
    env.reset();
    env = std::make_unique<Env>(kConfig);
    ASSERT_NE(nullptr, env->manager());
    c = env->call();
  }

  using Open = kcartest::Opened;
  Open open(const std::string& name, uint32_t flags) {
    Open o;
    kcartest::open_kept(*env, c, name, flags, opened, o, last);
    return o;
  }
  void close_all() { kcartest::close_kept(c, opened); }
  Open part(const std::string& name) {
    Open p = open(name, PROV_FLAG_NEWKEYSET);
    if (p.cp == nullptr) return open(name, 0);
    EXPECT_EQ(0u, kcartest::set_new_password(c, p.h, ""));
    return p;
  }
  std::vector<KCAR_CURRENT_PARAMS*> parts(const std::vector<std::string>& names) {
    std::vector<KCAR_CURRENT_PARAMS*> out;
    for (const std::string& n : names) out.push_back(part(n).cp);
    return out;
  }
  uint32_t sync(const Open& m, KCAR_CURRENT_PARAMS* p, uint32_t index) {
    if (!kcar_nk_sync(c, m.h, p, kIndexFlag | (index << 16))) return rGetLastError(c);
    return rGetLastError(c);
  }

  // A new GOST R 34.10-2012 signature key written into the container: its public key (empty on
  // failure, status in last).
  std::vector<uint8_t> new_key(const Open& o) {
    LPCRYPT_PARAMS params = get_def_curve_params_by_algid(nullptr, CALG_GR3410_12_256);
    KEY_MATERIAL* key = nullptr;
    std::vector<uint8_t> out;
    if (GenerateEllipticKeyMaterial(params, CALG_GR3410_12_256, &key) != 0) return out;
    const uint8_t* b = nullptr;
    size_t n = 0;
    if (!kcar_set_material(c, o.h, o.cp, key, 0, params, CALG_GR3410_12_256, 2, nullptr, nullptr, 0))
      last = rGetLastError(c);
    else if (KeyMaterialPublicBytes(KeyMaterialGetPublic(key), &b, &n) == 0)
      out.assign(b, b + n);
    DestroyKeyMaterial(key);
    return out;
  }

  // The virtual container with a new GOST key, every part synchronised; its public key kept.
  void make_virtual() {
    Open m = open(kVirtual, PROV_FLAG_NEWKEYSET);
    ASSERT_NE(nullptr, m.cp) << std::hex << last;
    std::vector<KCAR_CURRENT_PARAMS*> ps = parts(kParts);
    ASSERT_TRUE(kcar_set_pin_nk(c, m.h, ps.data(), 3, 2, KCAR_SPLIT_VIRTUAL)) << std::hex << rGetLastError(c);
    original = new_key(m);
    ASSERT_FALSE(original.empty());
    for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(0u, sync(m, ps[i], i)) << i;
    close_all();
  }

  // The key of the virtual container rebuilt from the parts named (empty: refused, status in last).
  std::vector<uint8_t> rebuilt(const std::vector<std::string>& names) {
    Open m = open(kVirtual, 0);
    if (m.cp == nullptr) return {};
    std::vector<KCAR_CURRENT_PARAMS*> ps;
    for (const std::string& n : names) ps.push_back(open(n, 0).cp);
    ps.resize(3, nullptr);
    if (!kcar_set_pin_nk(c, m.h, ps.data(), 3, 2, KCAR_SPLIT_VIRTUAL)) {
      last = rGetLastError(c);
      return {};
    }
    return public_of(m);
  }
  std::vector<uint8_t> public_of(const Open& o) { return kcartest::public_key_of(c, o.h, o.cp, &last); }

  // The fully qualified names the enumeration lists.
  std::vector<std::string> listed() {
    KCAR_RDR_SLOT* slot = nullptr;
    EXPECT_EQ(0u, kcar_open_rdr_list(c, nullptr, nullptr, &slot));
    CONTAINER_HANDLE* h = env->p->handle(0);
    KCAR_ENUM_CONTAINERS* e = nullptr;
    uint32_t len = 0;
    std::vector<std::string> out;
    EXPECT_EQ(0u, kcar_enum_containers_open(c, h, slot, &e, &len, KCAR_FORM_FQCN));
    std::vector<char> buf(len + 1);
    for (uint32_t n = len; e != nullptr && kcar_enum_containers_next(c, e, buf.data(), &n) == 0; n = len)
      out.emplace_back(buf.data());
    kcar_enum_containers_close(c, e);
    kcar_close_rdr_list(c, slot);
    return out;
  }

  std::unique_ptr<Env> env;
  RZ_CALL_CTX_* c = nullptr;
  std::vector<Open> opened;
  std::vector<uint8_t> original;
  uint32_t last = 0;
};

// A fresh manager lists the container once (three parts carry it), rebuilds its key from any two
// parts and refuses one; the virtual reader is never asked for a folder or a file.
TEST_F(vnk, FreshManagerFindsListsAndRebuilds) {
  make_virtual();
  restart();
  testcar::calls("TESTCAR3", true);
  const std::vector<std::string> names = listed();
  EXPECT_EQ(1, std::count(names.begin(), names.end(), kVirtual));
  EXPECT_EQ(original, rebuilt({kParts[0], kParts[1]})) << std::hex << last;
  close_all();
  EXPECT_EQ(original, rebuilt({kParts[2], kParts[1]})) << std::hex << last;
  close_all();
  EXPECT_TRUE(rebuilt({kParts[1]}).empty());
  EXPECT_EQ(AZU_NTE_BAD_KEY, last);
  close_all();
  for (const testcar::Call& call : testcar::calls("TESTCAR3"))
    EXPECT_FALSE(storage_call(call.code)) << std::hex << call.code << " " << call.arg;
}

// An extension written into the open virtual container goes into its header in the virtual store.
TEST_F(vnk, ExtensionWriteRefreshesTheHeader) {
  make_virtual();
  restart();
  Open m = open(kVirtual, 0);
  ASSERT_NE(nullptr, m.cp);
  std::vector<KCAR_CURRENT_PARAMS*> ps = {open(kParts[0], 0).cp, open(kParts[1], 0).cp, nullptr};
  ASSERT_TRUE(kcar_set_pin_nk(c, m.h, ps.data(), 3, 2, KCAR_SPLIT_VIRTUAL)) << std::hex << rGetLastError(c);
  const uint8_t value[] = {0x04, 0x01, 0x2A};
  const KCAR_EXTENSION_ITEM item{"1.2.643.2.2.37.3.13", 3, value};
  ASSERT_TRUE(kcar_set_extension(c, m.h, &item, 1)) << std::hex << rGetLastError(c);
  std::vector<uint8_t> header;
  ASSERT_EQ(0u, vnk_find_value(c, env->p->prov(), m.cp, false, "v", &header));
  FKC_KC_READ r;
  kcont::Nk2Split split;
  ASSERT_EQ(0u, kcont::make_and_check_nk2_virtual_key(c, nullptr, false, header.data(), header.size(), r, split, false));
  EXPECT_EQ(m.cp->extensions, r.extensions);
  EXPECT_FALSE(r.extensions.empty());
  free_header_info(r);
}

// A part handed over must carry the container's identifier, all 8 bytes of it; the container itself
// is no part of its own.
TEST_F(vnk, PartsOfAnotherSplitAreRefused) {
  make_virtual();
  restart();
  Open m = open(kVirtual, 0);
  ASSERT_NE(nullptr, m.cp);
  std::vector<KCAR_CURRENT_PARAMS*> ps = {open(kParts[0], 0).cp, nullptr, nullptr};
  uint32_t len = 0;
  ASSERT_TRUE(kcar_pin_info(c, m.h, &len, nullptr));  // the header read in: the identifier known
  m.cp->split_id[7] ^= 0x01;
  EXPECT_FALSE(kcar_set_pin_nk(c, m.h, ps.data(), 3, 2, KCAR_SPLIT_VIRTUAL));
  EXPECT_EQ(KCAR_WRONG_PIN, rGetLastError(c));
  m.cp->split_id[7] ^= 0x01;
  ps[0] = m.cp;
  EXPECT_FALSE(kcar_set_pin_nk(c, m.h, ps.data(), 3, 2, KCAR_SPLIT_VIRTUAL));
  EXPECT_EQ(KCAR_WRONG_PIN, rGetLastError(c));
  // More parts than a part's index can name are refused when the split is set.
  std::vector<KCAR_CURRENT_PARAMS*> many(17, nullptr);
  Open fresh = open("\\\\.\\TESTCAR3\\w", PROV_FLAG_NEWKEYSET);
  ASSERT_NE(nullptr, fresh.cp);
  EXPECT_FALSE(kcar_set_pin_nk(c, fresh.h, many.data(), 17, 2, KCAR_SPLIT_VIRTUAL));
  EXPECT_EQ(KCAR_WRONG_PIN, rGetLastError(c));
  EXPECT_TRUE(kcar_set_pin_nk(c, fresh.h, many.data(), 16, 2, KCAR_SPLIT_VIRTUAL)) << std::hex << rGetLastError(c);
}

// The matching rule, one entry per container whatever the parts found, replacement and removal.
TEST_F(vnk, CacheEntries) {
  KCAR_CONTEXT* mgr = env->manager();
  const VNK_ENTRY e{"S-1", "v", "TESTCAR", "TESTCAR3", false, {1}};
  struct Probe {
    const char* what;
    VNK_ENTRY probe;
    bool match;
  } probes[] = {
      {"the same", {"S-1", "v", "TESTCAR", "TESTCAR3", false, {}}, true},
      {"any carrier type", {"S-1", "v", "", "TESTCAR3", false, {}}, true},
      {"any reader, other case", {"S-1", "v", "testcar", "", false, {}}, true},
      {"a unique number", {"S-1", "v", "", "", true, {}}, false},
      {"another name", {"S-1", "V", "", "", false, {}}, false},
      {"no name", {"S-1", "", "", "", false, {}}, false},
      {"another reader", {"S-1", "v", "", "TESTCAR32", false, {}}, false},
  };
  for (const Probe& p : probes) EXPECT_EQ(p.match, vnk_matches(e, p.probe)) << p.what;
  // An open container on the virtual reader: not cached yet, then set, replaced, removed.
  Open w = open("\\\\.\\TESTCAR3\\w", PROV_FLAG_NEWKEYSET);
  ASSERT_NE(nullptr, w.cp) << std::hex << last;
  EXPECT_EQ(AZU_ERROR_FILE_NOT_FOUND, vnk_remove(c, w.cp));
  std::vector<uint8_t> value;
  ASSERT_EQ(0u, vnk_set(c, w.cp, {1, 2}));
  ASSERT_EQ(0u, vnk_find_value(c, env->p->prov(), w.cp, false, "w", &value));
  EXPECT_EQ((std::vector<uint8_t>{1, 2}), value);
  ASSERT_EQ(0u, vnk_set(c, w.cp, {3}));
  ASSERT_EQ(0u, vnk_find_value(c, env->p->prov(), w.cp, false, "w", &value));
  EXPECT_EQ(std::vector<uint8_t>{3}, value);
  // A part found again is kept as first found.
  VNK_ENTRY found{kstate(w.cp)->user_identity ? kstate(w.cp)->user_identity : "", "w", "TESTCAR", "TESTCAR3", false, {9}};
  ASSERT_EQ(0u, vnk_put_to_cache(c, mgr, true, found));
  ASSERT_EQ(0u, vnk_find_value(c, env->p->prov(), w.cp, false, "w", &value));
  EXPECT_EQ(std::vector<uint8_t>{3}, value);
  EXPECT_EQ(0u, vnk_remove(c, w.cp));
  EXPECT_EQ(AZU_ERROR_FILE_NOT_FOUND, vnk_remove(c, w.cp));
  EXPECT_EQ(AZU_ERROR_FILE_NOT_FOUND, vnk_find_value(c, env->p->prov(), w.cp, false, "w", nullptr));
}

// Without parts the reader lists nothing; a container with extensions but without the split
// header is no part.
TEST_F(vnk, NoPartsNoContainers) {
  Open plain = part("\\\\.\\TESTCAR1\\plain");
  ASSERT_NE(nullptr, plain.cp);
  ASSERT_FALSE(new_key(plain).empty()) << std::hex << last;
  const uint8_t value[] = {0x04, 0x01, 0x07};
  const KCAR_EXTENSION_ITEM items[] = {{"1.2.643.2.2.37.3.13", 3, value}, {"1.2.643.2.2.37.3.15", 3, value}};
  ASSERT_TRUE(kcar_set_extension(c, plain.h, items, 2)) << std::hex << rGetLastError(c);
  Open w = open("\\\\.\\TESTCAR3\\w", PROV_FLAG_NEWKEYSET);
  ASSERT_NE(nullptr, w.cp);
  VNK_ENTRY entry;
  EXPECT_EQ(AZU_NTE_BAD_KEYSET, get_vnk_from_part(c, env->p->prov(), plain.cp, 0, w.cp, entry));
  close_all();
  restart();
  Open v = open("\\\\.\\TESTCAR3\\w", PROV_FLAG_NEWKEYSET);
  ASSERT_NE(nullptr, v.cp);
  VNK_ENUM* e = nullptr;
  ASSERT_EQ(0u, vnk_enum_open(c, env->p->prov(), v.cp, &e));
  char name[8];
  EXPECT_EQ(0u, vnk_enum_name_length(e));
  EXPECT_EQ(AZU_ERROR_NO_MORE_ITEMS, vnk_enum_next(e, name));
  vnk_enum_close(e);
}

// Two threads scanning for the container and listing it while a third keeps replacing its entry.
TEST_F(vnk, ScansAndWritesTogether) {
  make_virtual();
  restart();
  Open v = open(kVirtual, 0);
  ASSERT_NE(nullptr, v.cp);
  std::vector<uint8_t> header;
  ASSERT_EQ(0u, vnk_find_value(c, env->p->prov(), v.cp, false, "v", &header));
  std::atomic<int> bad{0};
  std::atomic<bool> stop{false};
  auto scanner = [&] {
    RZ_CALL_CTX_ own;
    rInitCallCtx(&own, env->p->prov(), nullptr, 0);
    for (int i = 0; i < 3; ++i) {
      VNK_ENUM* e = nullptr;
      if (vnk_enum_open(&own, env->p->prov(), v.cp, &e) != 0 || vnk_enum_name_length(e) != 1) ++bad;
      vnk_enum_close(e);
      if (vnk_find_value(&own, env->p->prov(), v.cp, true, "v", nullptr) != 0) ++bad;
    }
  };
  std::thread writer([&] {
    RZ_CALL_CTX_ own;
    rInitCallCtx(&own, env->p->prov(), nullptr, 0);
    while (!stop) {
      if (vnk_set(&own, v.cp, header) != 0) ++bad;
    }
  });
  std::thread a(scanner), b(scanner);
  a.join();
  b.join();
  stop = true;
  writer.join();
  EXPECT_EQ(0, bad.load());
}

// A re-split interrupted after one part. A part that holds a share already is not rewritten with
// a share of another split (its key may only be written again with the same key): the re-split
// goes into new parts, and the old ones keep the old split. A later scan takes the header of the
// first part it meets (readers in list order, folders in name order; "0n" comes first on its
// reader): when that is the re-split part, the old parts are refused and the new one alone is too
// few, so the key is out of reach until k new parts are written; when it is an old part, two old
// parts rebuild the old key and the new part is refused. Both happen, one on each reader.
TEST_F(vnk, InterruptedResplit) {
  std::set<bool> seen;
  for (const char* new_part : {"\\\\.\\TESTCAR1\\0n", "\\\\.\\TESTCAR2\\0n"}) {
    SCOPED_TRACE(new_part);
    TearDown();
    SetUp();
    make_virtual();
    restart();
    {
      Open m = open(kVirtual, 0);
      ASSERT_NE(nullptr, m.cp);
      std::vector<KCAR_CURRENT_PARAMS*> ps = {open(kParts[0], 0).cp, open(kParts[1], 0).cp, nullptr};
      ASSERT_TRUE(kcar_set_pin_nk(c, m.h, ps.data(), 3, 2, KCAR_SPLIT_VIRTUAL)) << std::hex << rGetLastError(c);
      ASSERT_TRUE(kcar_change_pin_nk(c, m.h, nullptr, 3, 2, KCAR_SPLIT_VIRTUAL)) << std::hex << rGetLastError(c);
      // An old part is not given the new split's share: it keeps the old one and the old header.
      EXPECT_EQ(AZU_NTE_BAD_KEYSET, sync(m, ps[0], 0));
      ASSERT_EQ(0u, sync(m, part(new_part).cp, 0));
    }
    restart();
    // The first part a scan meets.
    std::string first;
    for (const std::string& n : listed())
      if (first.empty() && (n == new_part || std::find(kParts.begin(), kParts.end(), n) != kParts.end())) first = n;
    const bool new_first = first == new_part;
    seen.insert(new_first);
    const std::vector<uint8_t> old_pair = rebuilt({kParts[1], kParts[2]});
    if (new_first) {
      EXPECT_TRUE(old_pair.empty());
      EXPECT_EQ(KCAR_WRONG_PIN, last);
    } else {
      EXPECT_EQ(original, old_pair) << std::hex << last;
    }
    close_all();
    // The re-split part with an old one: another identifier on one side or the other.
    EXPECT_TRUE(rebuilt({new_part, kParts[2]}).empty());
    EXPECT_EQ(KCAR_WRONG_PIN, last);
    close_all();
  }
  EXPECT_EQ(2u, seen.size());
}

}  // namespace
