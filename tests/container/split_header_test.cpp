// The split-container header a virtual split container's parts carry: built from the container's
// context, read back and checked, and installed into another context of the same container.
#include <cstring>
#include <functional>
#include <string>

#include "azu/crypto/ec.h"
#include "helpers.h"
#include "kcont/asn1.h"
#include "kcont/format.h"
#include "kcont/header.h"
#include "kcont/split_header.h"

namespace {

using namespace ctest;
using namespace kcont;

const uint8_t kId[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// A split record of n and k with the names given (none: an empty list).
Bytes part_info(int64_t n, int64_t k, std::vector<const char*> names) {
  ASN1GostKeyPartInfo p{};
  p.totalParts = n;
  p.requiredParts = k;
  p.n = static_cast<uint32_t>(names.size());
  p.containers = names.empty() ? nullptr : names.data();
  return encode(asn1E_GostKeyPartInfo, p);
}

// The context of a virtual split container "vc" with a GOST R 34.10-2012 signature key (none
// with keyless: only the key's description).
struct Split {
  KCAR_CURRENT_PARAMS cp;
  std::string name = "vc";
  explicit Split(const Bytes& parts, bool keyless = false) {
    LPCRYPT_PARAMS curve = get_def_curve_params_by_algid(nullptr, CALG_GR3410_12_256);
    KCAR_KEY_INFO& k = cp.keys[0];
    k.alg = CALG_GR3410_12_256;
    k.key_spec = kKeySpecSignature;
    k.params = curve;
    cp.hash_params = get_def_hash_params_by_algid(nullptr, CALG_GR3410_12_256);
    ASN1OBJID z = azu::asn1::oid("1.2.643.7.1.2.5.1.1");
    cp.cipher_params = crypt_params_by_oid(CRYPT_PARAMS_CIPHER_28147, &z);
    if (!keyless) {
      EXPECT_EQ(GenerateEllipticKeyMaterial(curve, k.alg, &k.priv), 0u);
      EXPECT_EQ(DuplicateKeyMaterialAndRemask(KeyMaterialGetPublic(k.priv), nullptr, &k.pub), 0u);
      const uint8_t* pub = nullptr;
      size_t len = 0;
      EXPECT_EQ(KeyMaterialPublicBytes(k.pub, &pub, &len), 0u);
      EXPECT_EQ(get_fp_from_pubkey(k.alg, pub, len, k.fingerprint, 8), 0u);
      k.fingerprint_len = 8;
      cp.state |= KCAR_STATE_HAS_KEYS;
    }
    cp.protection_kind = KCAR_PROTECTION_OTHER;
    cp.part_info = parts;
    std::memcpy(cp.split_id, kId, 8);
    cp.has_split_id = true;
    cp.container_name = name.data();
  }
  ~Split() { free_key_info(cp.keys[0]); }
  Bytes header(uint32_t index) {
    Bytes out;
    EXPECT_EQ(format_nk2_extension(nullptr, &cp, index, out), 0u);
    return out;
  }
};

struct Read {
  FKC_KC_READ r;
  Nk2Split split;
  uint32_t status = 0;
  Read(const Bytes& h, bool index_wanted) {
    status = make_and_check_nk2_virtual_key(nullptr, nullptr, false, h.data(), h.size(), r, split, index_wanted);
  }
  ~Read() { free_header_info(r); }
};

struct ContainerSplitHeader : FakeCase {};

TEST_F(ContainerSplitHeader, PartIndexRoundTrips) {
  Split s(part_info(5, 3, {"p1", "p2", "p3", "p4", "p5"}));
  Read two(s.header(2), true);
  ASSERT_EQ(two.status, 0u);
  EXPECT_EQ(two.split.index, 2);
  EXPECT_EQ(two.split.n, 5u);
  EXPECT_EQ(two.split.k, 3u);
  EXPECT_EQ(Bytes(two.split.id, two.split.id + 8), Bytes(kId, kId + 8));
  EXPECT_EQ(two.r.container_name, "vc");
  EXPECT_EQ(two.r.protection_kind, KCAR_PROTECTION_SPLIT);
  EXPECT_EQ(two.r.header_version, 4u);
  // The public key read back verifies what the container's key signs.
  two.r.keys[0].priv = s.cp.keys[0].priv;
  expect_key_signs(two.r.keys[0], true);
  two.r.keys[0].priv = nullptr;
  // An index of n is refused by a reader that asks for the index, not by one that does not.
  EXPECT_EQ(Read(s.header(5), true).status, kErrBadContainer);
  EXPECT_EQ(Read(s.header(5), false).status, 0u);
}

TEST_F(ContainerSplitHeader, MissingPartNamesMakeKindFour) {
  for (const Bytes& parts : {part_info(2, 2, {}), part_info(2, 2, {"p1", ""})}) {
    Split s(parts);
    Read r(s.header(0), true);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(r.r.protection_kind, KCAR_PROTECTION_OTHER);
  }
}

TEST_F(ContainerSplitHeader, KeylessHeaderCarriesADigest) {
  Split s(part_info(2, 1, {}), true);
  Bytes h = s.header(1);
  Ctx ctx;
  ASN1VAdaVirtualKeyHeader v{};
  ASSERT_EQ(decode(ctx.get(), asn1D_VAdaVirtualKeyHeader, h, v), 0);
  EXPECT_EQ(v.headerSignatureAlgorithm.algorithm, oid::streebog256);
  EXPECT_EQ(v.headerSignature.numbits, 256u);
  EXPECT_EQ(v.tbsHeader.attributes.numbits, 6u);
  Read r(h, true);
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(r.r.flags & FKC_FLAG_NO_KEYS, FKC_FLAG_NO_KEYS);
}

// Re-encodes the header with its split record changed (the signature left as it was).
Bytes with_split_record(const Bytes& h, const std::function<void(ASN1GostVirtualKeyPartInfo&)>& edit) {
  Ctx ctx, inner;
  ASN1VAdaVirtualKeyHeader v{};
  EXPECT_EQ(decode(ctx.get(), asn1D_VAdaVirtualKeyHeader, h, v), 0);
  ASN1GostVirtualKeyPartInfo info{};
  Bytes auth(v.tbsHeader.authInfo.authData.data, v.tbsHeader.authInfo.authData.data + v.tbsHeader.authInfo.authData.numocts);
  EXPECT_EQ(decode(inner.get(), asn1D_GostVirtualKeyPartInfo, auth, info), 0);
  edit(info);
  Bytes changed = encode(asn1E_GostVirtualKeyPartInfo, info);
  v.tbsHeader.authInfo.authData = {static_cast<uint32_t>(changed.size()), changed.data()};
  return encode(asn1E_VAdaVirtualKeyHeader, v);
}

TEST_F(ContainerSplitHeader, Refusals) {
  Split s(part_info(3, 2, {"p1", "p2", "p3"}));
  const Bytes h = s.header(1);
  const std::string long_name(261, 'n');
  Bytes flipped = h;
  flipped.back() ^= 0x01;
  struct Case {
    const char* what;
    Bytes header;
    uint32_t status;
  } cases[] = {
      {"seven-byte identifier", with_split_record(h, [](ASN1GostVirtualKeyPartInfo& i) { i.containerId.numocts = 7; }),
       kErrBadContainer},
      // A damaged header, as the version 4 reader says of a long name: not a memory shortage.
      {"261-byte name", with_split_record(h, [&](ASN1GostVirtualKeyPartInfo& i) { i.containerName = long_name.c_str(); }),
       kErrBadContainer},
      {"k above n", with_split_record(h, [](ASN1GostVirtualKeyPartInfo& i) { i.partInfo.requiredParts = 4; }),
       kErrBadContainer},
      {"another name, same signature", with_split_record(h, [](ASN1GostVirtualKeyPartInfo& i) { i.containerName = "vd"; }),
       kErrHeaderSignature},
      {"flipped signature byte", flipped, kErrHeaderSignature},
      {"not a sequence of a sequence", hex("30 03 02 01 00"), kErrBadContainer},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.header, false).status, c.status) << c.what;
  // A 260-byte name is a name.
  s.name.assign(260, 'n');
  s.cp.container_name = s.name.data();
  EXPECT_EQ(Read(s.header(0), false).status, 0u);
}

TEST_F(ContainerSplitHeader, InstalledIntoTheContainersContext) {
  Split s(part_info(3, 2, {}));
  const Bytes h = s.header(2);
  KCAR_CURRENT_PARAMS* other = kcar_fake::open_context("vd");
  other->container_name = const_cast<char*>("vd");
  EXPECT_EQ(nk2_make_header(nullptr, nullptr, other, false, h.data(), h.size()), kErrBadContainer);
  EXPECT_FALSE(other->state & KCAR_STATE_SYNCHRONISED);
  KCAR_CURRENT_PARAMS* same = kcar_fake::open_context("vc");
  same->container_name = const_cast<char*>("vc");
  ASSERT_EQ(nk2_make_header(nullptr, nullptr, same, false, h.data(), h.size()), 0u);
  EXPECT_TRUE(same->state & KCAR_STATE_SYNCHRONISED);
  EXPECT_TRUE(same->state & KCAR_STATE_HAS_KEYS);
  EXPECT_EQ(same->protection_kind, KCAR_PROTECTION_OTHER);
  EXPECT_EQ(same->header_version, 4u);
  EXPECT_TRUE(same->has_split_id);
  EXPECT_EQ(Bytes(same->split_id, same->split_id + 8), Bytes(kId, kId + 8));
  EXPECT_EQ(same->part_info, s.cp.part_info);
  EXPECT_EQ(Bytes(same->keys[0].fingerprint, same->keys[0].fingerprint + 8),
            Bytes(s.cp.keys[0].fingerprint, s.cp.keys[0].fingerprint + 8));
  // A silent reader of a key that asks the user before use is told so.
  KCAR_CURRENT_PARAMS* silent = kcar_fake::open_context("vc2");
  silent->container_name = const_cast<char*>("vc");
  s.cp.keys[0].key_flags = 0x2u;
  const Bytes asks = s.header(0);
  EXPECT_EQ(nk2_make_header(nullptr, nullptr, silent, true, asks.data(), asks.size()), kErrSilent);
}

}  // namespace
