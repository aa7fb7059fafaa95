// The container records: golden encodings both ways, size rules, missing and extra elements,
// the attribute bits and the "extensions.key" layout.
#include <cstring>

#include "helpers.h"
#include "kcont/asn1.h"
#include "kcont/format.h"

namespace {

using namespace ctest;
using namespace kcont;

Bytes bits_der(const ASN1NamedBits& b) {
  return azu::asn1::encode_to_vector([&](azu::asn1::Writer& w) { return azu::asn1::put_bits(w, b.numbits, b.data); });
}
// The contents of a BIT STRING element (unused-bits octet and data).
std::string bits_content(const ASN1NamedBits& b) {
  Bytes d = bits_der(b);
  return to_hex(d.data() + 2, d.size() - 2);
}

TEST(ContainerRecords, ObjectIdentifiersEncodeAsPublished) {
  struct Case { const ASN1OBJID* oid; const char* der; } cases[] = {
      {&oid::private_keys_v2_full, "06 08 2A 85 03 02 02 25 02 01"},
      {&oid::private_keys_v4, "06 07 2A 85 03 02 02 25 04"},
      {&oid::auth_password, "06 07 2A 85 03 02 02 28 01"},
      {&oid::auth_password_pbkdf2_russian, "06 09 2A 85 03 02 02 28 01 01 01"},
  };
  for (const auto& c : cases) {
    Bytes d = azu::asn1::encode_to_vector([&](azu::asn1::Writer& w) { return azu::asn1::put_oid(w, *c.oid); });
    EXPECT_EQ(to_hex(d), c.der);
  }
  EXPECT_EQ(azu::asn1::oid_to_text(oid::private_keys_v2_partof), "1.2.643.2.2.37.2.2");
  EXPECT_EQ(azu::asn1::oid_to_text(oid::auth_password_pbkdf2_foreign), "1.2.643.2.2.40.1.1.2");
  EXPECT_EQ(azu::asn1::oid_to_text(oid::auth_encryption_cont), "1.2.643.2.2.40.2");
  EXPECT_EQ(azu::asn1::oid_to_text(oid::auth_shared_v2), "1.2.643.2.2.40.4");
}

TEST(ContainerRecords, ContainerAttributeBits) {
  EXPECT_EQ(bits_content(container_attributes_v12(kSetPassword)), "07 80");
  EXPECT_EQ(bits_content(container_attributes_v12(kSetPassword | kSetBackup)), "06 C0");
  EXPECT_EQ(bits_content(container_attributes_v12(kSetPassword | kSetNoKeys)), "05 A0");
  EXPECT_EQ(bits_content(container_attributes_v4(kSetPassword | kSetBackup)), "03 C0");
  EXPECT_EQ(bits_content(container_attributes_v4(kSetPassword)), "03 80");
}

TEST(ContainerRecords, KeyAttributeTable) {
  struct Case { uint32_t flags; uint32_t spec; const char* content; uint32_t read_flags; uint32_t read_spec; } cases[] = {
      {kKeyFlagExportable, kKeySpecExchange, "05 A0", kKeyFlagExportable, kKeySpecExchange},
      {0, kKeySpecSignature, "00", 0, kKeySpecSignature},
      {0, kKeySpecBoth, "04 30", 0, kKeySpecBoth},
      {kKeyFlagAgreement, kKeySpecSignature, "02 04", kKeyFlagAgreement, kKeySpecSignature},
      {kKeyFlagAgreement, kKeySpecExchange, "05 20", 0, kKeySpecExchange},  // no bit 5 for exchange keys
      {kKeyFlagUserProtected | kKeyFlag8000, kKeySpecSignature, "01 42", kKeyFlagUserProtected | kKeyFlag8000,
       kKeySpecSignature},
      {0, kKeySpecSymmetric, "00 21", 0, kKeySpecExchange},                  // bit 2 and bit 7
      {kKeyFlagRewritable, kKeySpecSymmetric, "05 20", 0, kKeySpecExchange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ASN1NamedBits b{};
    set_private_key_attribute(b, c.flags, c.spec);
    EXPECT_EQ(bits_content(b), c.content);
    uint32_t f = 99, s = 99;
    ASSERT_TRUE(get_private_key_attribute(b, f, s));
    EXPECT_EQ(f, c.read_flags);
    EXPECT_EQ(s, c.read_spec);
  }
  // Bits 2 and 5 together: an exchange key without the agreement flag.
  ASN1NamedBits b25{};
  asn1_bits_set(&b25, 2);
  asn1_bits_set(&b25, 5);
  uint32_t f = 0, s = 0;
  ASSERT_TRUE(get_private_key_attribute(b25, f, s));
  EXPECT_EQ(f, 0u);
  EXPECT_EQ(s, kKeySpecExchange);
  // Bit 3 without bit 2 is refused and leaves the key spec alone.
  ASN1NamedBits b3{};
  asn1_bits_set(&b3, 3);
  s = 77;
  EXPECT_FALSE(get_private_key_attribute(b3, f, s));
  EXPECT_EQ(s, 77u);
  // The symmetric rewritable bit.
  ASN1NamedBits sym{};
  set_private_key_attribute(sym, 0, kKeySpecSymmetric);
  uint32_t flags = 0;
  EXPECT_TRUE(get_symmetric_key_rewritable_attribute(sym, flags));
  EXPECT_EQ(flags, 0u);
  ASN1NamedBits rew{};
  set_private_key_attribute(rew, kKeyFlagRewritable, kKeySpecSymmetric);
  EXPECT_FALSE(get_symmetric_key_rewritable_attribute(rew, flags));
  EXPECT_EQ(flags, kKeyFlagRewritable);
}

TEST(ContainerRecords, GoldenSmallRecords) {
  ASN1VAdaPrivateKeysLengthParams lp{256, 256};
  EXPECT_EQ(to_hex(encode(asn1E_VAdaPrivateKeysLengthParams, lp)), "30 08 02 02 01 00 02 02 01 00");

  ASN1GostPrivateDefaultContainer def{"abc"};
  EXPECT_EQ(to_hex(encode(asn1E_GostPrivateDefaultContainer, def)), "30 05 0C 03 61 62 63");

  ASN1GostKeyContainerName name{};
  name.containerName = "abc";
  EXPECT_EQ(to_hex(encode(asn1E_GostKeyContainerName, name)), "30 05 16 03 61 62 63");

  ASN1GostPrivateCertificateStore empty{};
  EXPECT_EQ(to_hex(encode(asn1E_GostPrivateCertificateStore, empty)), "31 00");

  const char* names[] = {"a", "b"};
  ASN1GostKeyPartInfo part{2, 2, 2, names};
  EXPECT_EQ(to_hex(encode(asn1E_GostKeyPartInfo, part)), "30 0E 02 01 02 02 01 02 30 06 16 01 61 16 01 62");

  // And back.
  Ctx ctx;
  ASN1VAdaPrivateKeysLengthParams lp2{};
  ASSERT_EQ(decode(ctx.get(), asn1D_VAdaPrivateKeysLengthParams, hex("30 08 02 02 01 00 02 02 01 00"), lp2), 0);
  EXPECT_EQ(lp2.primaryKeyBits, 256);
  EXPECT_EQ(lp2.secondaryKeyBits, 256);
  ASN1GostPrivateDefaultContainer def2{};
  ASSERT_EQ(decode(ctx.get(), asn1D_GostPrivateDefaultContainer, hex("30 05 0C 03 61 62 63"), def2), 0);
  EXPECT_STREQ(def2.utf8String, "abc");
  ASN1GostKeyContainerName name2{};
  ASSERT_EQ(decode(ctx.get(), asn1D_GostKeyContainerName, hex("30 05 16 03 61 62 63"), name2), 0);
  EXPECT_STREQ(name2.containerName, "abc");
  ASN1GostPrivateCertificateStore empty2{};
  ASSERT_EQ(decode(ctx.get(), asn1D_GostPrivateCertificateStore, hex("31 00"), empty2), 0);
  EXPECT_EQ(empty2.n, 0u);
  EXPECT_EQ(empty2.elem, nullptr);
  ASN1GostKeyPartInfo part2{};
  ASSERT_EQ(decode(ctx.get(), asn1D_GostKeyPartInfo, hex("30 0E 02 01 02 02 01 02 30 06 16 01 61 16 01 62"), part2), 0);
  ASSERT_EQ(part2.n, 2u);
  EXPECT_STREQ(part2.containers[1], "b");
}

TEST(ContainerRecords, NameRecordKeepsForeignTrailingElements) {
  // utf8Name and an unknown trailing INTEGER, as another system may write them.
  Bytes der = hex("30 0D 16 03 61 62 63 80 01 78 02 03 01 02 03");
  Ctx ctx;
  ASN1GostKeyContainerName n{};
  ASSERT_EQ(decode(ctx.get(), asn1D_GostKeyContainerName, der, n), 0);
  EXPECT_STREQ(n.containerName, "abc");
  EXPECT_TRUE(n.present & KC_GKN_UTF8_NAME);
  ASSERT_EQ(n.extElem.n, 1u);
  EXPECT_EQ(to_hex(encode(asn1E_GostKeyContainerName, n)), to_hex(der));
}

TEST(ContainerRecords, DefaultContainerCharacterCount) {
  std::string cyr;
  for (int i = 0; i < 64; ++i) cyr += "\xD0\x96";  // 64 Cyrillic letters, 128 bytes
  ASN1GostPrivateDefaultContainer ok{cyr.c_str()};
  int st = 0;
  Bytes d = encode(asn1E_GostPrivateDefaultContainer, ok, &st);
  EXPECT_EQ(st, 0);
  std::string long_name(65, 'x');
  ASN1GostPrivateDefaultContainer too_long{long_name.c_str()};
  ASN1GostPrivateDefaultContainer empty{""};
  for (auto* rec : {&too_long, &empty}) {
    Ctx ctx;
    xe_setp(ctx.get(), nullptr, 0);
    EXPECT_EQ(asn1E_GostPrivateDefaultContainer(ctx.get(), rec, ASN1_EXPLICIT), ASN1_E_CONSTRAINT);
    EXPECT_STREQ(rtGetErrorField(ctx.get()), "pvalue->utf8String");
  }
  Ctx ctx;
  ASN1GostPrivateDefaultContainer back{};
  EXPECT_EQ(decode(ctx.get(), asn1D_GostPrivateDefaultContainer, hex("30 02 0C 00"), back), ASN1_E_CONSTRAINT);
}

TEST(ContainerRecords, SizeRules) {
  uint8_t key[64] = {};
  // Gost_Private_EncryptedKey: key 32 or 64 bytes, macKey exactly 4.
  struct EkCase { uint32_t key_len; uint32_t mac_len; int status; const char* field; } ek_cases[] = {
      {32, 4, 0, ""}, {64, 4, 0, ""}, {33, 4, ASN1_E_CONSTRAINT, "pvalue->numocts"},
      {32, 3, ASN1_E_CONSTRAINT, "pvalue->macKey.numocts"},
  };
  for (const auto& c : ek_cases) {
    ASN1Gost_Private_EncryptedKey ek{};
    ek.encryptedKey = {c.key_len, key};
    ek.macKey.numocts = c.mac_len;
    Ctx ctx;
    xe_setp(ctx.get(), nullptr, 0);
    int n = asn1E_Gost_Private_EncryptedKey(ctx.get(), &ek, ASN1_EXPLICIT);
    EXPECT_EQ(n < 0 ? n : 0, c.status) << c.key_len << "/" << c.mac_len;
    if (c.status) {
      EXPECT_STREQ(rtGetErrorField(ctx.get()), c.field);
    }
  }
  // The decoder applies the same rules.
  Bytes ek3 = hex("30 27 04 20" + std::string(64, '0') + "04 03 01 02 03");
  Ctx ctx;
  ASN1Gost_Private_EncryptedKey ekd{};
  EXPECT_EQ(decode(ctx.get(), asn1D_Gost_Private_EncryptedKey, ek3, ekd), ASN1_E_CONSTRAINT);
  EXPECT_STREQ(rtGetErrorField(ctx.get()), "pvalue->macKey.numocts");
  EXPECT_EQ(rtGetErrorLength(ctx.get()), 3);

  // randomStatus of GostPrivateMasks: 12 to 16; 11 is a constraint, 17 does not fit.
  auto masks = [](size_t rs) {
    return hex("30 " + to_hex(Bytes{static_cast<uint8_t>(2 + 32 + 2 + rs + 2 + 4)}) + " 04 20" + std::string(64, '0') +
               " 04 " + to_hex(Bytes{static_cast<uint8_t>(rs)}) + std::string(rs * 2, '1') + " 04 04 01 02 03 04");
  };
  struct MCase { size_t rs; int status; } m_cases[] = {
      {11, ASN1_E_CONSTRAINT}, {12, 0}, {16, 0}, {17, ASN1_E_STRING_OVERFLOW}};
  for (const auto& c : m_cases) {
    Ctx mctx;
    ASN1GostPrivateMasks m{};
    EXPECT_EQ(decode(mctx.get(), asn1D_GostPrivateMasks, masks(c.rs), m), c.status) << c.rs;
  }
  // A 3-byte Gost28147-89-MAC elsewhere is accepted.
  Ctx mctx;
  ASN1GostPrivateMasks m{};
  Bytes three = hex("30 35 04 20" + std::string(64, '0') + " 04 0C" + std::string(24, '1') + " 04 03 01 02 03");
  EXPECT_EQ(decode(mctx.get(), asn1D_GostPrivateMasks, three, m), 0);
  EXPECT_EQ(m.masksMac.numocts, 3u);

  // Attribute strings take at most one content byte.
  Ctx actx;
  ASN1VAdaPrivateKeyParameters p{};
  EXPECT_EQ(decode(actx.get(), asn1D_VAdaPrivateKeyParameters, hex("30 04 03 02 00 80"), p), 0);
  EXPECT_EQ(p.attributes.data[0], 0x80);
  EXPECT_NE(decode(actx.get(), asn1D_VAdaPrivateKeyParameters, hex("30 05 03 03 00 80 00"), p), 0);
}

ASN1TBSRzKeyHeader sample_tbs(uint8_t* point) {
  ASN1TBSRzKeyHeader t{};
  t.present = KC_TBS_CONTAINER_TYPE | KC_TBS_PRIMARY_KEY;
  t.containerType.algorithm = oid::private_keys_v4;
  t.containerName = "";
  t.attributes = container_attributes_v4(kSetPassword | kSetBackup);
  t.containerLevel = 1;
  t.primaryKeyInfo.privateKeyParameters.present = KC_PKP_ATTRIBUTES;
  set_private_key_attribute(t.primaryKeyInfo.privateKeyParameters.attributes, 0, kKeySpecExchange);
  t.primaryKeyInfo.publicKeyInfo.t = KC_PKI_PUBLIC_KEY;
  t.primaryKeyInfo.publicKeyInfo.publicKey = {512, point};
  return t;
}

TEST(ContainerRecords, VersionFourHeaderLayout) {
  uint8_t point[64];
  for (int i = 0; i < 64; ++i) point[i] = static_cast<uint8_t>(i);
  ASN1VAdaKeyHeader h{};
  h.tbsHeader = sample_tbs(point);
  h.present = KC_VKH_SIG_ALG | KC_VKH_SIGNATURE;
  h.headerSignatureAlgorithm.algorithm = oid::streebog256;
  uint8_t sig[32] = {1};
  h.headerSignature = {256, sig};
  Bytes der = encode(asn1E_VAdaKeyHeader, h);
  ASSERT_FALSE(der.empty());
  // containerType comes first in the tbsHeader, without parameters.
  std::string text = to_hex(der);
  EXPECT_NE(text.find("A0 09 06 07 2A 85 03 02 02 25 04 0C 00 03 02 03 C0"), std::string::npos) << text;

  Ctx ctx;
  ASN1VAdaKeyHeader back{};
  ASSERT_EQ(decode(ctx.get(), asn1D_VAdaKeyHeader, der, back), 0);
  EXPECT_EQ(back.tbsHeader.containerType.algorithm, oid::private_keys_v4);
  EXPECT_FALSE(back.tbsHeader.containerType.present & ASN1_ALGID_PARAMETERS);
  EXPECT_EQ(back.tbsHeader.primaryKeyInfo.publicKeyInfo.publicKey.numbits, 512u);
  EXPECT_EQ(back.tbsHeader.containerLevel, 1);
  // The stored tbsHeader bytes are located inside the outer SEQUENCE.
  Bytes tbs = encode(asn1E_TBSRzKeyHeader, h.tbsHeader);
  ASSERT_EQ(back.tbs_der.numocts, tbs.size());
  EXPECT_EQ(0, std::memcmp(back.tbs_der.data, tbs.data(), tbs.size()));
  // The copy is a deep copy.
  ASN1VAdaKeyHeader copy{};
  ASSERT_EQ(asn1Copy_VAdaKeyHeader(ctx.get(), &back, &copy), 0);
  EXPECT_EQ(to_hex(encode(asn1E_VAdaKeyHeader, copy)), text);
}

TEST(ContainerRecords, RefusedStructures) {
  uint8_t point[64] = {};
  Bytes tbs = encode(asn1E_TBSRzKeyHeader, sample_tbs(point));
  // One element after secondaryEncryptionContainerName: too many elements.
  Bytes extra = tbs;
  extra.insert(extra.end(), {0x85, 0x01, 0x61, 0x02, 0x01, 0x05});
  extra[1] = static_cast<uint8_t>(extra[1] + 6);
  Ctx ctx;
  ASN1TBSRzKeyHeader t{};
  EXPECT_EQ(decode(ctx.get(), asn1D_TBSRzKeyHeader, extra, t), ASN1_E_TOO_MANY);
  // A public-key choice with tag [2] is refused.
  ASN1VAdaKeyInfo ki{};
  EXPECT_EQ(decode(ctx.get(), asn1D_VAdaKeyInfo, hex("30 06 30 00 A2 02 03 00"), ki), ASN1_E_INVALID_CHOICE);
  // A missing required element.
  ASN1VAdaSoftPassword pw{};
  EXPECT_EQ(decode(ctx.get(), asn1D_VAdaSoftPassword, hex("30 0B 30 09 06 07 2A 85 03 02 02 28 01"), pw), ASN1_E_MISSING);
  ASN1GostKeyPartInfo part{};
  EXPECT_EQ(decode(ctx.get(), asn1D_GostKeyPartInfo, hex("30 06 02 01 02 02 01 02"), part), ASN1_E_MISSING);
}

TEST(ContainerRecords, VersionTwoContentLevelDefault) {
  ASN1GostKeyContainerContent c{};
  c.present = KC_GKC_CONTAINER_TYPE | KC_GKC_PASSWORD_MAC | KC_GKC_PRIMARY_FP;
  c.containerType.algorithm = oid::private_keys_v2_full;
  c.attributes = container_attributes_v12(kSetPassword | kSetBackup);
  c.primaryKeyParameters.present = KC_PKP_ATTRIBUTES;
  set_private_key_attribute(c.primaryKeyParameters.attributes, 0, kKeySpecExchange);
  c.passwordMac = {4, {1, 2, 3, 4}};
  uint8_t fp[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  c.primaryFingerprint = {8, fp};
  c.containerLevel = 1;
  ASN1GostKeyContainer k{};
  k.content = c;
  k.headerMac = {4, {5, 6, 7, 8}};
  Bytes der = encode(asn1E_GostKeyContainer, k);
  Bytes content = encode(asn1E_GostKeyContainerContent, c);
  EXPECT_EQ(to_hex(content).find("02 01 01"), std::string::npos);  // no INTEGER for level 1
  Ctx ctx;
  ASN1GostKeyContainer back{};
  ASSERT_EQ(decode(ctx.get(), asn1D_GostKeyContainer, der, back), 0);
  EXPECT_EQ(back.content.containerLevel, 1);
  EXPECT_EQ(back.content_der.numocts, content.size());
  EXPECT_EQ(0, std::memcmp(back.content_der.data, content.data(), content.size()));
  c.containerLevel = 3;
  EXPECT_NE(to_hex(encode(asn1E_GostKeyContainerContent, c)).find("02 01 03"), std::string::npos);
}

TEST(ContainerRecords, CertificateListSortedOnWritingKeptOnReading) {
  Bytes a = hex("30 03 02 01 03"), b = hex("30 03 02 01 01"), c = hex("30 04 02 02 01 00");
  ASN1OpenType elems[3] = {{5, a.data()}, {5, b.data()}, {6, c.data()}};
  ASN1GostPrivateCertificateStore s{3, elems};
  Bytes der = encode(asn1E_GostPrivateCertificateStore, s);
  EXPECT_EQ(to_hex(der), "31 10 30 03 02 01 01 30 03 02 01 03 30 04 02 02 01 00");
  Bytes unsorted = hex("31 10 30 04 02 02 01 00 30 03 02 01 03 30 03 02 01 01");
  Ctx ctx;
  ASN1GostPrivateCertificateStore back{};
  ASSERT_EQ(decode(ctx.get(), asn1D_GostPrivateCertificateStore, unsorted, back), 0);
  ASSERT_EQ(back.n, 3u);
  EXPECT_EQ(to_hex(back.elem[0].data, back.elem[0].numocts), "30 04 02 02 01 00");
}

TEST(ContainerRecords, ExtensionsFile) {
  std::vector<FileExtension> in{{"1.2.3", false, {0x05, 0x00}}};
  Bytes file;
  ASSERT_EQ(build_extensions_file(in, file), 0u);
  EXPECT_EQ(to_hex(file), "0D 00 00 00 00 02 00 00 00 05 00 31 2E 32 2E 33 00");
  std::vector<FileExtension> out;
  ASSERT_EQ(parse_extensions_file(file.data(), file.size(), out), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].oid_text, "1.2.3");
  EXPECT_EQ(out[0].value, (Bytes{0x05, 0x00}));
  EXPECT_EQ(parse_extensions_file(nullptr, 0, out), 0u);
  EXPECT_TRUE(out.empty());

  struct Case { const char* name; Bytes file; } bad[] = {
      {"three bytes", hex("0D 00 00")},
      {"runs past the end", hex("0E 00 00 00 00 02 00 00 00 05 00 31 2E 32 2E 33 00")},
      {"L below V + 6", hex("07 00 00 00 00 02 00 00 00 05 00")},
      {"no NUL at the end", hex("0D 00 00 00 00 02 00 00 00 05 00 31 2E 32 2E 33 33")},
      {"not an OID", hex("0B 00 00 00 00 02 00 00 00 05 00 78 00")},
      {"bytes left over", hex("0D 00 00 00 00 02 00 00 00 05 00 31 2E 32 2E 33 00 01 02")},
      {"NUL inside the identifier", hex("0D 00 00 00 00 02 00 00 00 05 00 31 00 32 2E 33 00")},
  };
  for (const auto& c : bad) EXPECT_EQ(parse_extensions_file(c.file.data(), c.file.size(), out), kErrBadContainer) << c.name;
}

}  // namespace

namespace {

using namespace ctest;
using namespace kcont;

TEST(ContainerRecords, SplitContainerRecordsKeepTrailingElements) {
  const char* names[] = {"a", "b", "c"};
  uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASN1GostVirtualKeyPartInfo vp{};
  vp.containerName = "split";
  vp.partInfo = {3, 2, 3, names};
  vp.containerId = {8, id};
  vp.partIndex = 1;
  Bytes der = encode(asn1E_GostVirtualKeyPartInfo, vp);
  der.insert(der.end(), {0x05, 0x00});  // an element another system appended
  der[1] = static_cast<uint8_t>(der[1] + 2);
  Ctx ctx;
  ASN1GostVirtualKeyPartInfo back{};
  ASSERT_EQ(decode(ctx.get(), asn1D_GostVirtualKeyPartInfo, der, back), 0);
  EXPECT_STREQ(back.containerName, "split");
  EXPECT_EQ(back.partIndex, 1);
  ASSERT_EQ(back.extElem.n, 1u);
  EXPECT_EQ(to_hex(encode(asn1E_GostVirtualKeyPartInfo, back)), to_hex(der));

  ASN1VAdaVirtualKeyHeader h{};
  h.tbsHeader.attributes.numbits = 6;
  h.tbsHeader.attributes.data[0] = 0x80;
  h.tbsHeader.containerLevel = 1;
  h.tbsHeader.authInfo.authType.algorithm = oid::auth_shared_v2;
  h.tbsHeader.authInfo.authData = {static_cast<uint32_t>(der.size()), der.data()};
  h.present = KC_VKH_SIG_ALG | KC_VKH_SIGNATURE;
  h.headerSignatureAlgorithm.algorithm = oid::streebog256;
  uint8_t d[32] = {};
  h.headerSignature = {256, d};
  Bytes hd = encode(asn1E_VAdaVirtualKeyHeader, h);
  EXPECT_EQ(to_hex(hd).substr(0, 30).find("80 02 02 80"), 12u) << to_hex(hd);  // [0] attributes, 6 bits
  ASN1VAdaVirtualKeyHeader hb{};
  ASSERT_EQ(decode(ctx.get(), asn1D_VAdaVirtualKeyHeader, hd, hb), 0);
  EXPECT_EQ(hb.tbsHeader.attributes.numbits, 6u);
  EXPECT_EQ(hb.tbsHeader.authInfo.authType.algorithm, oid::auth_shared_v2);
}

}  // namespace
