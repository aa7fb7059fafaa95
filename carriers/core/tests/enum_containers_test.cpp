// The container enumeration over two test carriers (one reader connected per step): the name
// forms, the information bytes of 0x400, the provider-type filter of 0x100, the one-reader
// restriction of a handle opened on a carrier, carriers without folders, size queries that do not
// advance and records that do not fit; and the container extensions written, replaced, removed
// and enumerated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "azu/crypto/ec.h"
#include "azu/status.h"
#include "carriers/abi.h"
#include "kcar/curves.h"
#include "kcar/enum_containers.h"
#include "kcar/extensions.h"
#include "kcar/keyset.h"
#include "kcar/lifecycle.h"
#include "kcar_test.h"
#include "testcar.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Records = std::vector<std::string>;

constexpr uint32_t kSig = 2;

struct Cars {
  kcartest::Env env;
  KCAR_RDR_SLOT* slot = nullptr;
  Cars() : env(testcar::config({"TESTCAR1", "TESTCAR2"})) {
    testcar::reset();
    for (const char* name : {"TESTCAR1", "TESTCAR2"})
      testcar::with(name, [&](testcar::Carrier& c) {
        c.password_flags = 0x4;
        c.unique = std::string("U-") + name;
        // Free folders for new containers.
        for (const char* f : {"f1.000", "f2.000", "f3.000"}) c.data[0][f][3] = Bytes(16, 0);
      });
    EXPECT_NE(nullptr, env.manager());
    EXPECT_EQ(0u, kcar_open_rdr_list(env.call(), nullptr, nullptr, &slot));
  }
  ~Cars() { kcar_close_rdr_list(env.call(), slot); }

  // A container with one signature key of the algorithm (key flags as the provider gives them).
  void create(const char* name, ALG_ID alg, uint32_t key_flags = 0) {
    CONTAINER_HANDLE* h = env.p->handle(PROV_FLAG_NEWKEYSET);
    RZ_CALL_CTX_* c = env.call();
    KCAR_CURRENT_PARAMS* cp = nullptr;
    ASSERT_TRUE(kcar_open(c, h, name, PROV_FLAG_NEWKEYSET, &cp)) << std::hex << rGetLastError(c);
    h->carrier = cp;
    ASSERT_EQ(0u, kcartest::set_new_password(c, h));
    LPCRYPT_PARAMS params = get_def_curve_params_by_algid(nullptr, alg);
    KEY_MATERIAL* key = nullptr;
    ASSERT_EQ(0u, GenerateEllipticKeyMaterial(params, alg, &key));
    EXPECT_TRUE(kcar_set_material(c, h, cp, key, key_flags, params, alg, kSig, nullptr, nullptr, 0))
        << std::hex << rGetLastError(c);
    DestroyKeyMaterial(key);
    kcar_close(c, h, cp);
    h->carrier = nullptr;
  }

  // Every record of the flags on the handle, in the order handed out; end gets the last status.
  Records all(uint32_t flags, CONTAINER_HANDLE* h = nullptr, uint32_t* end = nullptr) {
    if (h == nullptr) h = env.p->handle(0);
    KCAR_ENUM_CONTAINERS* e = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(0u, kcar_enum_containers_open(env.call(), h, slot, &e, &len, flags));
    EXPECT_EQ(kcar_enum_containers_get_maxlen(flags), len);
    Records out;
    for (;;) {
      std::string buf(len, '\0');
      uint32_t n = len;
      const uint32_t r = kcar_enum_containers_next(env.call(), e, buf.data(), &n);
      if (r != 0) {
        if (end != nullptr) *end = r;
        break;
      }
      // The texts up to the last zero byte, then the information bytes.
      size_t at = 0;
      for (int i = 0; i < ((flags & KCAR_FORM_UNIQUE) ? 2 : 1); ++i) at += std::strlen(buf.c_str() + at) + 1;
      if (flags & KCAR_ENUM_INFORMATION) at += 2;
      out.push_back(buf.substr(0, at));
    }
    kcar_enum_containers_close(env.call(), e);
    return out;
  }
};

Records sorted(Records r) {
  std::sort(r.begin(), r.end());
  return r;
}

TEST(enum, ContainersInEveryNameForm) {
  Cars t;
  t.create("\\\\.\\TESTCAR1\\a1", CALG_GR3410_12_256);
  t.create("\\\\.\\TESTCAR2\\b1", CALG_GR3410_12_256);
  t.create("\\\\.\\TESTCAR1\\a2", CALG_GR3410_12_256);
  uint32_t end = 0;
  EXPECT_EQ((Records{std::string("a1\0", 3), std::string("a2\0", 3), std::string("b1\0", 3)}),
            sorted(t.all(0, nullptr, &end)));
  EXPECT_EQ(AZU_ERROR_NO_MORE_ITEMS, end);
  EXPECT_EQ((Records{std::string("\\\\.\\TESTCAR1\\a1\0", 16), std::string("\\\\.\\TESTCAR1\\a2\0", 16),
                     std::string("\\\\.\\TESTCAR2\\b1\0", 16)}),
            sorted(t.all(KCAR_FORM_FQCN)));
  // 0x08 with 0x10: the fully qualified unique name, then the fully qualified plain name.
  Records both = t.all(KCAR_FORM_UNIQUE | KCAR_FORM_FQCN);
  ASSERT_EQ(3u, both.size());
  for (const std::string& r : both) {
    const std::string unique = r.c_str();
    const std::string plain = r.c_str() + unique.size() + 1;
    EXPECT_EQ(0u, unique.rfind("\\\\.\\TESTCAR", 0)) << unique;
    EXPECT_NE(std::string::npos, unique.find("U-TESTCAR")) << unique;
    EXPECT_EQ(0u, plain.rfind("\\\\.\\TESTCAR", 0)) << plain;
  }
  // One reader is connected per step: the first record connects one carrier alone.
  testcar::calls("TESTCAR1", true);
  testcar::calls("TESTCAR2", true);
  KCAR_ENUM_CONTAINERS* e = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(0u, kcar_enum_containers_open(t.env.call(), t.env.p->handle(0), t.slot, &e, &len, 0));
  std::string buf(len, '\0');
  uint32_t n = len;
  ASSERT_EQ(0u, kcar_enum_containers_next(t.env.call(), e, buf.data(), &n));
  auto connects = [](const char* name) {
    std::vector<uint32_t> c = testcar::codes(name);
    return std::count(c.begin(), c.end(), READER_FUN_CONNECT_CARRIER);
  };
  EXPECT_EQ(1, connects("TESTCAR1") + connects("TESTCAR2"));
  kcar_enum_containers_close(t.env.call(), e);
}

// On a carrier whose folders are the container names, the unique name the enumeration hands out
// (its folder and the name's CRC) opens that container, and a CRC of another name does not.
TEST(enum, UniqueNamesOfACarrierNamingFoldersByContainerOpen) {
  Cars t;
  testcar::with("TESTCAR2", [](testcar::Carrier& c) {
    c.universal_flags = 0x07;
    c.data.clear();
  });
  t.create("\\\\.\\TESTCAR2\\b1", CALG_GR3410_12_256);
  t.create("\\\\.\\TESTCAR2\\b2", CALG_GR3410_12_256);
  Records both = t.all(KCAR_FORM_UNIQUE | KCAR_FORM_FQCN);
  ASSERT_EQ(2u, both.size());
  for (const std::string& r : both) {
    const std::string unique = r.c_str();
    const std::string plain = r.c_str() + unique.size() + 1;
    const std::string name = plain.substr(plain.rfind('\\') + 1);
    SCOPED_TRACE(unique);
    EXPECT_NE(std::string::npos, unique.find("\\" + name + "\\")) << "the folder is the name";
    RZ_CALL_CTX_* c = t.env.call();
    CONTAINER_HANDLE* h = t.env.p->handle(0);
    KCAR_CURRENT_PARAMS* cp = nullptr;
    ASSERT_TRUE(kcar_open(c, h, unique.c_str(), 0, &cp)) << std::hex << rGetLastError(c);
    EXPECT_STREQ(name.c_str(), kstate(cp)->names->name);
    kcar_close(c, h, cp);
    std::string wrong = unique;
    wrong[wrong.size() - 1] = wrong.back() == '0' ? '1' : '0';
    c = t.env.call();
    EXPECT_FALSE(kcar_open(c, t.env.p->handle(0), wrong.c_str(), 0, &cp));
  }
}

TEST(enum, InformationBytesAndTheProviderTypeFilter) {
  Cars t;
  t.create("\\\\.\\TESTCAR1\\x1", CALG_GR3410_12_256, 0x1);  // exportable
  t.create("\\\\.\\TESTCAR1\\x2", CALG_GR3410_12_256);
  t.create("\\\\.\\TESTCAR2\\old", CALG_GR3410EL);             // a 2001 key: not the harness's type 80
  // 0x400: 2 for a container in a folder, then bit 0 for the keys' permission bit 0x0001.
  EXPECT_EQ((Records{std::string("old\0\x02\x00", 6), std::string("x1\0\x02\x01", 5),
                     std::string("x2\0\x02\x00", 5)}),
            sorted(t.all(KCAR_ENUM_INFORMATION)));
  EXPECT_EQ((Records{std::string("x1\0", 3), std::string("x2\0", 3)}), sorted(t.all(KCAR_ENUM_PROVIDER_TYPE)));
  // The configuration decides when it is set.
  t.env.manager()->provider_type_filter = 0;
  EXPECT_EQ(3u, t.all(KCAR_ENUM_PROVIDER_TYPE).size());
  t.env.manager()->provider_type_filter = 1;
  EXPECT_EQ(2u, t.all(0).size());
}

TEST(enum, AHandleOnACarrierListsThatReaderAlone) {
  Cars t;
  t.create("\\\\.\\TESTCAR1\\a1", CALG_GR3410_12_256);
  t.create("\\\\.\\TESTCAR2\\b1", CALG_GR3410_12_256);
  CONTAINER_HANDLE* h = t.env.p->handle(0);
  KCAR_CURRENT_PARAMS* cp = nullptr;
  RZ_CALL_CTX_* c = t.env.call();
  ASSERT_TRUE(kcar_open(c, h, "\\\\.\\TESTCAR2", 0x80u, &cp)) << std::hex << rGetLastError(c);
  h->carrier = cp;
  EXPECT_EQ((Records{std::string("\\\\.\\TESTCAR2\\b1\0", 16)}), t.all(KCAR_FORM_FQCN, h));
  kcar_close(c, h, cp);
  h->carrier = nullptr;
}

TEST(enum, CarriersWithoutFoldersHoldOneContainerPerApplet) {
  Cars t;
  t.create("\\\\.\\TESTCAR1\\a1", CALG_GR3410_12_256);
  // Both applets of TESTCAR2 hold that container's files in their root.
  auto files = testcar::with("TESTCAR1", [](testcar::Carrier& c) { return c.data[0]["f1.000"]; });
  testcar::with("TESTCAR2", [&](testcar::Carrier& c) {
    c.universal_flags = 0;
    c.applets = 2;
    c.data.clear();
    c.data[0][""] = c.data[1][""] = files;
  });
  EXPECT_EQ((Records{std::string("\\\\.\\TESTCAR1\\a1\0", 16), std::string("\\\\.\\TESTCAR2\\a1\0", 16),
                     std::string("\\\\.\\TESTCAR2\\a1\0", 16)}),
            sorted(t.all(KCAR_FORM_FQCN)));
}

TEST(enum, SizeQueriesDoNotAdvanceAndAShortBufferKeepsTheRecord) {
  Cars t;
  t.create("\\\\.\\TESTCAR1\\a1", CALG_GR3410_12_256);
  t.create("\\\\.\\TESTCAR1\\a2", CALG_GR3410_12_256);
  KCAR_ENUM_CONTAINERS* e = nullptr;
  uint32_t len = 0;
  ASSERT_EQ(0u, kcar_enum_containers_open(t.env.call(), t.env.p->handle(0), t.slot, &e, &len, KCAR_ENUM_INFORMATION));
  EXPECT_EQ(849u, len);
  Records got;
  for (int i = 0; i < 2; ++i) {
    uint32_t q = 0;
    EXPECT_EQ(0u, kcar_enum_containers_next(t.env.call(), e, nullptr, &q));
    EXPECT_EQ(849u, q);
    char small[3];
    uint32_t n = sizeof small;
    EXPECT_EQ(AZU_ERROR_MORE_DATA, kcar_enum_containers_next(t.env.call(), e, small, &n));
    EXPECT_EQ(849u, n);
    std::string buf(n, '\0');
    ASSERT_EQ(0u, kcar_enum_containers_next(t.env.call(), e, buf.data(), &n));
    got.emplace_back(buf.c_str());
  }
  uint32_t n = len;
  std::string buf(len, '\0');
  EXPECT_EQ(AZU_ERROR_NO_MORE_ITEMS, kcar_enum_containers_next(t.env.call(), e, buf.data(), &n));
  kcar_enum_containers_close(t.env.call(), e);
  EXPECT_EQ((Records{"a1", "a2"}), sorted(got));
}

}  // namespace

namespace {

struct Ext {
  std::string oid;
  Bytes value;
  bool operator==(const Ext& o) const { return oid == o.oid && value == o.value; }
};

// The extensions of the container, in their order, through the extension enumeration.
std::vector<Ext> extensions_of(Cars& t, const char* name) {
  CONTAINER_HANDLE* h = t.env.p->handle(0);
  RZ_CALL_CTX_* c = t.env.call();
  KCAR_CURRENT_PARAMS* cp = nullptr;
  EXPECT_TRUE(kcar_open(c, h, name, 0, &cp)) << std::hex << rGetLastError(c);
  h->carrier = cp;
  std::vector<Ext> out;
  KCAR_ENUM_EXTENSIONS* e = kcar_enum_extensions_open(c, h);
  EXPECT_NE(KCAR_ENUM_EXTENSIONS_FAILED, e);
  if (e != nullptr && e != KCAR_ENUM_EXTENSIONS_FAILED) {
    for (;;) {
      ASN1OBJID oid{};
      uint32_t n = 0;
      if (!kcar_enum_extensions_next(c, e, &oid, &n, nullptr)) break;  // the length, not advancing
      Bytes value(n);
      if (n != 0) {
        uint32_t shorter = n - 1;
        if (n > 1) {
          EXPECT_FALSE(kcar_enum_extensions_next(c, e, &oid, &shorter, value.data()));
          EXPECT_EQ(AZU_ERROR_MORE_DATA, rGetLastError(c));
        }
        EXPECT_TRUE(kcar_enum_extensions_next(c, e, &oid, &n, value.data()));
      }
      out.push_back({azu::asn1::oid_to_text(oid), value});
    }
    EXPECT_EQ(AZU_ERROR_NO_MORE_ITEMS, rGetLastError(c));
    kcar_enum_extensions_close(e);
  }
  kcar_close(c, h, cp);
  h->carrier = nullptr;
  return out;
}

uint32_t set_extensions(Cars& t, const char* name, const std::vector<KCAR_EXTENSION_ITEM>& items) {
  CONTAINER_HANDLE* h = t.env.p->handle(0);
  RZ_CALL_CTX_* c = t.env.call();
  KCAR_CURRENT_PARAMS* cp = nullptr;
  if (!kcar_open(c, h, name, 0, &cp)) return rGetLastError(c);
  h->carrier = cp;
  const bool ok = kcar_set_extension(c, h, items.data(), static_cast<uint32_t>(items.size()));
  const uint32_t r = ok ? 0 : rGetLastError(c);
  kcar_close(c, h, cp);
  h->carrier = nullptr;
  return r;
}

TEST(enum, ExtensionsAreReplacedAtTheEndRemovedAndKeptWithTheKeys) {
  Cars t;
  t.create("\\\\.\\TESTCAR1\\e1", CALG_GR3410_12_256);
  EXPECT_TRUE(extensions_of(t, "\\\\.\\TESTCAR1\\e1").empty());
  const Bytes v1{0x04, 0x01, 0xAA}, v2{0x05, 0x00}, v3{0x30, 0x03, 0x02, 0x01, 0x07};
  ASSERT_EQ(0u, set_extensions(t, "\\\\.\\TESTCAR1\\e1",
                               {{"1.2.643.2.2.37.3.2", 3, v1.data()}, {"1.2.643.2.2.37.3.3", 2, v2.data()}}));
  EXPECT_EQ((std::vector<Ext>{{"1.2.643.2.2.37.3.2", v1}, {"1.2.643.2.2.37.3.3", v2}}),
            extensions_of(t, "\\\\.\\TESTCAR1\\e1"));
  // The same identifier again: one extension, with the new value, at the end.
  ASSERT_EQ(0u, set_extensions(t, "\\\\.\\TESTCAR1\\e1", {{"1.2.643.2.2.37.3.2", 5, v3.data()}}));
  EXPECT_EQ((std::vector<Ext>{{"1.2.643.2.2.37.3.3", v2}, {"1.2.643.2.2.37.3.2", v3}}),
            extensions_of(t, "\\\\.\\TESTCAR1\\e1"));
  // Without a value it goes; removing the last leaves no list.
  ASSERT_EQ(0u, set_extensions(t, "\\\\.\\TESTCAR1\\e1", {{"1.2.643.2.2.37.3.3", 0, nullptr}}));
  EXPECT_EQ((std::vector<Ext>{{"1.2.643.2.2.37.3.2", v3}}), extensions_of(t, "\\\\.\\TESTCAR1\\e1"));
  ASSERT_EQ(0u, set_extensions(t, "\\\\.\\TESTCAR1\\e1", {{"1.2.643.2.2.37.3.2", 0, nullptr}}));
  EXPECT_TRUE(extensions_of(t, "\\\\.\\TESTCAR1\\e1").empty());
  // A bad identifier changes nothing; the key is still there after every rewrite.
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, set_extensions(t, "\\\\.\\TESTCAR1\\e1", {{"1..2", 2, v2.data()}}));
  EXPECT_EQ(1u, t.all(KCAR_ENUM_PROVIDER_TYPE).size());
}

TEST(enum, AddExtensionToListKeepsTheOldListOnACallbackFailure) {
  KCAR_EXTENSIONS* list = nullptr;
  const Bytes v{0x01};
  const KCAR_EXTENSION_ITEM a{"1.2.3.4", 1, v.data()};
  ASSERT_EQ(0u, AddExtensionToList(nullptr, &a, 1, &list, no_update_extensions_callback, nullptr));
  ASSERT_NE(nullptr, list);
  auto refuse = [](KCAR_EXTENSIONS*, void*, const ASN1OBJID*, const std::vector<uint8_t>*, const KCAR_EXTENSION_ITEM*,
                   bool*, std::vector<uint8_t>*) -> uint32_t { return AZU_NTE_FAIL; };
  KCAR_EXTENSIONS* changed = nullptr;
  const KCAR_EXTENSION_ITEM b{"1.2.3.5", 1, v.data()};
  EXPECT_EQ(AZU_NTE_FAIL, AddExtensionToList(list, &b, 1, &changed, refuse, nullptr));
  EXPECT_EQ(nullptr, changed);
  EXPECT_EQ(1u, list->items.size());
  bool keep = true;
  std::vector<uint8_t> out;
  EXPECT_EQ(AZU_ERROR_INVALID_PARAMETER, no_update_extensions_callback(nullptr, nullptr, nullptr, nullptr, &a, &keep, &out));
  // A list in the DER the container keeps, and back.
  std::vector<uint8_t> der;
  ASSERT_EQ(0u, kcar_extensions_der(list, der));
  KCAR_EXTENSIONS* copy = nullptr;
  ASSERT_EQ(0u, CopyExtensionsStruct(der, &copy));
  ASSERT_EQ(1u, copy->items.size());
  EXPECT_EQ(v, copy->items[0].value);
  DeleteExtensionsStruct(copy);
  DeleteExtensionsStruct(list);
  EXPECT_EQ(AZU_NTE_BAD_KEYSET, CopyExtensionsStruct(Bytes{0x30, 0x05, 0x30}, &copy));
}

}  // namespace
