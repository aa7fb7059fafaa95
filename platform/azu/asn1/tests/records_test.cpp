// Codecs of the published records: samples round-trip byte for byte, copies re-encode the same,
// every truncated prefix fails, and the records' own rules hold.
#include <gtest/gtest.h>

#include <cstring>

#include "azu/asn1/asn1.h"
#include "test_helpers.h"

namespace {

using namespace asn1test;
using azu::asn1::oid;

const uint8_t kNullParams[2] = {0x05, 0x00};

// Encodes rec, compares with want (when given), decodes, re-encodes, copies and sweeps prefixes.
template <class T>
Bytes check_codec(int (*enc)(ASN1CTXT*, const T*, int), int (*dec)(ASN1CTXT*, T*, int, int),
                  int (*copy)(ASN1CTXT*, const T*, T*), const T& rec, const char* want = nullptr) {
  int st = 0;
  Bytes der = encode(enc, rec, &st);
  EXPECT_EQ(st, ASN1_OK);
  if (want) {
    EXPECT_EQ(to_hex(der), to_hex(hex(want)));
  }
  Ctx ctx;
  T back{};
  EXPECT_EQ(decode(&ctx, dec, der, back), ASN1_OK);
  EXPECT_EQ(to_hex(encode(enc, back)), to_hex(der));
  T dup{};
  EXPECT_EQ(copy(&ctx, &back, &dup), ASN1_OK);
  EXPECT_EQ(copy(&ctx, &dup, &dup), ASN1_OK);
  EXPECT_EQ(to_hex(encode(enc, dup)), to_hex(der));
  expect_prefixes_fail(dec, der);
  return der;
}

#define CHECK_CODEC(T, rec, ...) check_codec<ASN1##T>(asn1E_##T, asn1D_##T, asn1Copy_##T, rec, ##__VA_ARGS__)

ASN1DynOctStr str(const Bytes& b) { return ASN1DynOctStr{static_cast<uint32_t>(b.size()), b.data()}; }

ASN1AlgorithmIdentifier algid(const char* text, bool null_params = false) {
  ASN1AlgorithmIdentifier a{};
  a.algorithm = oid(text);
  if (null_params) asn1_algid_set_null_parameters(&a);
  return a;
}

TEST(Records, AlgorithmIdentifierKeepsAbsentAndNullApart) {
  Bytes absent = CHECK_CODEC(AlgorithmIdentifier, algid("2.16.840.1.101.3.4.2.1"),
                             "30 0B 06 09 60 86 48 01 65 03 04 02 01");
  Bytes null = CHECK_CODEC(AlgorithmIdentifier, algid("2.16.840.1.101.3.4.2.1", true),
                           "30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00");
  Ctx ctx;
  ASN1AlgorithmIdentifier a{}, b{};
  ASSERT_EQ(decode(&ctx, asn1D_AlgorithmIdentifier, absent, a), ASN1_OK);
  ASSERT_EQ(decode(&ctx, asn1D_AlgorithmIdentifier, null, b), ASN1_OK);
  EXPECT_EQ(a.present, 0u);
  EXPECT_FALSE(asn1_algid_has_null_parameters(&a));
  EXPECT_TRUE(asn1_algid_has_null_parameters(&b));
  // Parameters of any type are kept whole.
  ASN1AlgorithmIdentifier g = algid("1.2.643.7.1.1.1.1");
  Bytes params = hex("30 13 06 07 2A 85 03 02 02 23 01 06 08 2A 85 03 07 01 01 02 02");
  g.present = ASN1_ALGID_PARAMETERS;
  g.parameters = ASN1OpenType{static_cast<uint32_t>(params.size()), params.data()};
  CHECK_CODEC(AlgorithmIdentifier, g);
  // Too many elements, no OID, not one TLV as parameters.
  ASN1AlgorithmIdentifier x{};
  EXPECT_EQ(decode(&ctx, asn1D_AlgorithmIdentifier, hex("30 07 06 01 2A 05 00 05 00"), x), ASN1_E_TOO_MANY);
  EXPECT_EQ(decode(&ctx, asn1D_AlgorithmIdentifier, hex("30 00"), x), ASN1_E_MISSING);
  g.parameters.numocts = 3;
  int st;
  encode(asn1E_AlgorithmIdentifier, g, &st);
  EXPECT_EQ(st, ASN1_E_BAD_VALUE);
}

TEST(Records, ExtensionsAndKeyUsage) {
  Bytes eku_der = hex("30 0A 06 08 2B 06 01 05 05 07 03 08");
  ASN1OBJID purposes[] = {oid("1.3.6.1.5.5.7.3.8")};
  ASN1ExtKeyUsageSyntax eku{1, purposes};
  CHECK_CODEC(ExtKeyUsageSyntax, eku, "30 0A 06 08 2B 06 01 05 05 07 03 08");
  ASN1Extension ext[2] = {};
  ext[0].extnID = oid("2.5.29.37");
  ext[0].critical = 1;
  ext[0].extnValue = str(eku_der);
  Bytes other = hex("04 02 05 00");
  ext[1].extnID = oid("1.2.643.2.2.37.3.1");
  ext[1].extnValue = str(other);
  ASN1Extensions list{2, ext};
  Bytes der = CHECK_CODEC(Extensions, list,
                          "30 2A 30 16 06 03 55 1D 25 01 01 FF 04 0C 30 0A 06 08 2B 06 01 05 05 07 03 08"
                          " 30 10 06 08 2A 85 03 02 02 25 03 01 04 04 04 02 05 00");
  // An explicit FALSE written by someone else is read as not critical.
  Ctx ctx;
  ASN1Extension e{};
  ASSERT_EQ(decode(&ctx, asn1D_Extension, hex("30 0A 06 03 55 1D 25 01 01 00 04 00"), e), ASN1_OK);
  EXPECT_EQ(e.critical, 0);
  // SIZE (1..MAX): an empty list or purpose list is not written.
  ASN1Extensions none{0, nullptr};
  int st;
  encode(asn1E_Extensions, none, &st);
  EXPECT_EQ(st, ASN1_E_CONSTRAINT);
  ASN1ExtKeyUsageSyntax empty{};
  EXPECT_EQ(decode(&ctx, asn1D_ExtKeyUsageSyntax, hex("30 00"), empty), ASN1_E_CONSTRAINT);
}

TEST(Records, SubjectPublicKeyInfoAndUsagePeriod) {
  ASN1SubjectPublicKeyInfo spki{};
  spki.algorithm = algid("1.2.643.7.1.1.1.1");
  Bytes params = hex("30 13 06 07 2A 85 03 02 02 23 01 06 08 2A 85 03 07 01 01 02 02");
  spki.algorithm.present = ASN1_ALGID_PARAMETERS;
  spki.algorithm.parameters = ASN1OpenType{static_cast<uint32_t>(params.size()), params.data()};
  Bytes key(66, 0x11);
  key[0] = 0x04;
  key[1] = 0x40;
  spki.subjectPublicKey = ASN1DynBitStr{66 * 8, key.data()};
  CHECK_CODEC(SubjectPublicKeyInfo, spki);
  ASN1PrivateKeyUsagePeriod p{};
  p.present = ASN1_PKUP_NOT_BEFORE | ASN1_PKUP_NOT_AFTER;
  p.notBefore = ASN1DateTime{2024, 1, 2, 3, 4, 5, 0};
  p.notAfter = ASN1DateTime{2025, 1, 2, 3, 4, 5, 250000000};
  CHECK_CODEC(PrivateKeyUsagePeriod, p,
              "30 25 80 0F 32 30 32 34 30 31 30 32 30 33 30 34 30 35 5A"
              " 81 12 32 30 32 35 30 31 30 32 30 33 30 34 30 35 2E 32 35 5A");
  p.present = ASN1_PKUP_NOT_AFTER;
  CHECK_CODEC(PrivateKeyUsagePeriod, p);
  Ctx ctx;
  ASN1SubjectPublicKeyInfo s{};
  EXPECT_EQ(decode(&ctx, asn1D_SubjectPublicKeyInfo, hex("30 05 30 03 06 01 2A"), s), ASN1_E_MISSING);
}

TEST(Records, GostParameters) {
  ASN1GostR3410_PublicKeyParameters k{};
  k.publicKeyParamSet = oid("1.2.643.7.1.2.1.1.1");
  CHECK_CODEC(GostR3410_PublicKeyParameters, k, "30 0B 06 09 2A 85 03 07 01 02 01 01 01");
  k.publicKeyParamSet = oid("1.2.643.2.2.35.1");
  k.digestParamSet = oid("1.2.643.2.2.30.1");
  k.encryptionParamSet = oid("1.2.643.2.2.31.1");
  k.present = ASN1_GOSTKEY_DIGEST | ASN1_GOSTKEY_ENCRYPTION;
  CHECK_CODEC(GostR3410_PublicKeyParameters, k,
              "30 1B 06 07 2A 85 03 02 02 23 01 06 07 2A 85 03 02 02 1E 01 06 07 2A 85 03 02 02 1F 01");
  k.present = ASN1_GOSTKEY_ENCRYPTION;  // an encryption set needs a digest set before it
  int st;
  encode(asn1E_GostR3410_PublicKeyParameters, k, &st);
  EXPECT_EQ(st, ASN1_E_MISSING);
  Ctx ctx;
  ASN1GostR3410_PublicKeyParameters four{};
  EXPECT_EQ(decode(&ctx, asn1D_GostR3410_PublicKeyParameters,
                   hex("30 10 06 02 2A 03 06 02 2A 03 06 02 2A 03 06 02 2A 03"), four),
            ASN1_E_TOO_MANY);
  ASN1Gost28147_89_Parameters g{};
  g.iv = ASN1Gost28147_89_IV{8, {1, 2, 3, 4, 5, 6, 7, 8}};
  g.encryptionParamSet = oid("1.2.643.7.1.2.5.1.1");
  CHECK_CODEC(Gost28147_89_Parameters, g,
              "30 15 04 08 01 02 03 04 05 06 07 08 06 09 2A 85 03 07 01 02 05 01 01");
  ASN1Gost28147_89_MAC mac{4, {9, 8, 7, 6}};
  CHECK_CODEC(Gost28147_89_MAC, mac, "04 04 09 08 07 06");
  ASN1Gost28147_89_IV iv{8, {1, 2, 3, 4, 5, 6, 7, 8}};
  CHECK_CODEC(Gost28147_89_IV, iv, "04 08 01 02 03 04 05 06 07 08");
  // Implicit: contents of a given length at the cursor.
  Bytes raw = hex("01 02 03");
  xd_setp(&ctx, raw.data(), raw.size());
  ASN1Gost28147_89_MAC m3{};
  EXPECT_EQ(asn1D_Gost28147_89_MAC(&ctx, &m3, ASN1_IMPLICIT, 3), ASN1_OK);
  EXPECT_EQ(m3.numocts, 3u);
}

// Two attributes given out of order: the SET OF is sorted on writing and read in file order.
ASN1Attribute attribute(const char* type, const Bytes& value) {
  ASN1Attribute a{};
  a.attrType = oid(type);
  auto* v = new ASN1OpenType{static_cast<uint32_t>(value.size()), value.data()};
  a.attrValues = ASN1OpenTypeList{1, v};
  return a;
}

TEST(Records, AttributesSortedOnWriteKeptOnRead) {
  Bytes digest = hex("04 04 DE AD BE EF");
  Bytes ctype = hex("06 09 2A 86 48 86 F7 0D 01 07 01");
  ASN1Attribute attrs[2] = {attribute("1.2.840.113549.1.9.4", digest), attribute("1.2.840.113549.1.9.3", ctype)};
  ASN1SignedAttributes set{2, attrs};
  Bytes der = CHECK_CODEC(SignedAttributes, set,
                          "31 2F 30 13 06 09 2A 86 48 86 F7 0D 01 09 04 31 06 04 04 DE AD BE EF"
                          " 30 18 06 09 2A 86 48 86 F7 0D 01 09 03 31 0B 06 09 2A 86 48 86 F7 0D 01 07 01");
  (void)der;
  for (auto& a : attrs) delete a.attrValues.elem;
  // Read in file order.
  Bytes unsorted = hex("31 2A 30 12 06 09 2A 86 48 86 F7 0D 01 09 04 31 05 04 03 01 02 03"
                       " 30 14 06 09 2A 86 48 86 F7 0D 01 09 03 31 07 06 05 2A 03 04 05 06");
  Ctx ctx;
  ASN1SignedAttributes got{};
  ASSERT_EQ(decode(&ctx, asn1D_SignedAttributes, unsorted, got), ASN1_OK);
  ASSERT_EQ(got.n, 2u);
  ASN1OBJID md = oid("1.2.840.113549.1.9.4");
  EXPECT_TRUE(got.elem[0].attrType == md);
  EXPECT_EQ(asn1_find_attribute(&got, &md), &got.elem[0]);
  // SIZE (1..MAX)
  ASN1SignedAttributes none{};
  EXPECT_EQ(decode(&ctx, asn1D_SignedAttributes, hex("31 00"), none), ASN1_E_CONSTRAINT);
}

TEST(Records, ContentInfoAndEncapsulatedContent) {
  Bytes inner = hex("04 03 61 62 63");
  ASN1ContentInfo ci{};
  ci.contentType = oid("1.2.840.113549.1.7.1");
  ci.content = ASN1OpenType{static_cast<uint32_t>(inner.size()), inner.data()};
  CHECK_CODEC(ContentInfo, ci, "30 12 06 09 2A 86 48 86 F7 0D 01 07 01 A0 05 04 03 61 62 63");
  ASN1EncapsulatedContentInfo eci{};
  eci.eContentType = oid("1.2.840.113549.1.15.3.1");
  CHECK_CODEC(EncapsulatedContentInfo, eci, "30 0C 06 0A 2A 86 48 86 F7 0D 01 0F 03 01");
  Bytes token = hex("30 03 02 01 00");
  eci.present = ASN1_ECI_CONTENT;
  eci.eContent = str(token);
  CHECK_CODEC(EncapsulatedContentInfo, eci,
              "30 15 06 0A 2A 86 48 86 F7 0D 01 0F 03 01 A0 07 04 05 30 03 02 01 00");
}

struct Cms {
  Bytes keyid = hex("01 02 03 04 05 06 07 08");
  Bytes wrapped = Bytes(40, 0x77);
  Bytes iv = hex("04 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
  Bytes content = Bytes(48, 0x33);
  Bytes ktri = hex("30 03 02 01 00");
  ASN1RecipientInfo ri[2] = {};
  ASN1EncryptedContentInfo eci{};
  Cms() {
    ri[0].t = ASN1_RI_KEKRI;
    ri[0].kekri.version = 4;
    ri[0].kekri.kekid.keyIdentifier = str(keyid);
    ri[0].kekri.keyEncryptionAlgorithm = algid("2.16.840.1.101.3.4.1.48");  // id-aes256-wrap-pad
    ri[0].kekri.encryptedKey = str(wrapped);
    ri[1].t = ASN1_RI_KTRI;
    ri[1].other = ASN1OpenType{static_cast<uint32_t>(ktri.size()), ktri.data()};
    eci.contentType = oid("1.2.840.113549.1.7.1");
    eci.contentEncryptionAlgorithm = algid("2.16.840.1.101.3.4.1.42");
    eci.contentEncryptionAlgorithm.present = ASN1_ALGID_PARAMETERS;
    eci.contentEncryptionAlgorithm.parameters = ASN1OpenType{static_cast<uint32_t>(iv.size()), iv.data()};
    eci.present = ASN1_ENCCI_CONTENT;
    eci.encryptedContent = str(content);
  }
};

TEST(Records, EnvelopedDataWithKekRecipient) {
  Cms c;
  ASN1EnvelopedData env{};
  env.version = 2;
  env.recipientInfos = ASN1RecipientInfos{2, c.ri};
  env.encryptedContentInfo = c.eci;
  Bytes der = CHECK_CODEC(EnvelopedData, env);
  Ctx ctx;
  ASN1EnvelopedData back{};
  ASSERT_EQ(decode(&ctx, asn1D_EnvelopedData, der, back), ASN1_OK);
  ASSERT_EQ(back.recipientInfos.n, 2u);
  // Sorted: the ktri SEQUENCE (30) comes before the kekri [2] (A2).
  EXPECT_EQ(back.recipientInfos.elem[0].t, ASN1_RI_KTRI);
  const ASN1KEKRecipientInfo& k = back.recipientInfos.elem[1].kekri;
  EXPECT_EQ(k.version, 4);
  EXPECT_EQ(to_hex(k.kekid.keyIdentifier.data, k.kekid.keyIdentifier.numocts), to_hex(c.keyid));
  EXPECT_EQ(back.encryptedContentInfo.encryptedContent.numocts, 48u);
  ASN1AES_IV aes{};
  xd_setp(&ctx, back.encryptedContentInfo.contentEncryptionAlgorithm.parameters.data,
          back.encryptedContentInfo.contentEncryptionAlgorithm.parameters.numocts);
  ASSERT_EQ(asn1D_AES_IV(&ctx, &aes, ASN1_EXPLICIT, 0), ASN1_OK);
  EXPECT_EQ(aes.data[15], 0x0F);
  // A recipient alternative that CMS does not define.
  ASN1RecipientInfo bad{};
  EXPECT_EQ(decode(&ctx, asn1D_RecipientInfo, hex("A5 00"), bad), ASN1_E_INVALID_CHOICE);
  bad.t = 9;
  int st;
  encode(asn1E_RecipientInfo, bad, &st);
  EXPECT_EQ(st, ASN1_E_INVALID_CHOICE);
  // With the date of the key identifier and unprotected attributes.
  c.ri[0].kekri.kekid.present = ASN1_KEKID_DATE;
  c.ri[0].kekri.kekid.date = ASN1DateTime{2024, 5, 6, 7, 8, 9, 0};
  Bytes v = hex("04 01 00");
  ASN1Attribute a = attribute("1.2.3.4", v);
  env.present = ASN1_ENV_UNPROTECTED;
  env.unprotectedAttrs = ASN1SignedAttributes{1, &a};
  CHECK_CODEC(EnvelopedData, env);
  delete a.attrValues.elem;
}

TEST(Records, AuthenticatedDataKeepsWhatTheMacCovers) {
  Cms c;
  Bytes token = hex("30 03 02 01 00");
  Bytes md = hex("04 20 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F");
  Bytes ct = hex("06 09 2A 86 48 86 F7 0D 01 07 01");
  ASN1Attribute attrs[2] = {attribute("1.2.840.113549.1.9.4", md), attribute("1.2.840.113549.1.9.3", ct)};
  Bytes mac(32, 0x44);
  ASN1AuthenticatedData ad{};
  ad.version = 0;
  ad.recipientInfos = ASN1RecipientInfos{1, c.ri};
  ad.macAlgorithm = algid("1.2.840.113549.2.9", true);
  ad.present = ASN1_AUTH_DIGEST_ALG | ASN1_AUTH_ATTRS;
  ad.digestAlgorithm = algid("2.16.840.1.101.3.4.2.1");
  ad.encapContentInfo.eContentType = oid("1.2.840.113549.1.15.3.1");
  ad.encapContentInfo.present = ASN1_ECI_CONTENT;
  ad.encapContentInfo.eContent = str(token);
  ad.authAttrs = ASN1SignedAttributes{2, attrs};
  ad.mac = str(mac);
  Bytes der = CHECK_CODEC(AuthenticatedData, ad);
  Ctx ctx;
  ASN1AuthenticatedData back{};
  ASSERT_EQ(decode(&ctx, asn1D_AuthenticatedData, der, back), ASN1_OK);
  EXPECT_EQ(back.present, ASN1_AUTH_DIGEST_ALG | ASN1_AUTH_ATTRS);
  EXPECT_TRUE(asn1_algid_has_null_parameters(&back.macAlgorithm));
  EXPECT_EQ(back.digestAlgorithm.present, 0u);
  // authAttrsDer is the SET OF as the MAC covers it: the same bytes the attribute encoder makes.
  Bytes set = encode(asn1E_SignedAttributes, ad.authAttrs);
  EXPECT_EQ(to_hex(back.authAttrsDer.data, back.authAttrsDer.numocts), to_hex(set));
  for (auto& a : attrs) delete a.attrValues.elem;
}

TEST(Records, Pbkdf2ParamsDefaultPrf) {
  Bytes salt = hex("01 02 03 04 05 06 07 08");
  ASN1PBKDF2_params p{};
  p.salt_t = ASN1_PBKDF2_SALT_SPECIFIED;
  p.salt_specified = str(salt);
  p.iterationCount = 1991;
  p.prf = algid("1.2.840.113549.2.9", true);  // hmacWithSHA256, NULL
  CHECK_CODEC(PBKDF2_params, p,
              "30 1C 04 08 01 02 03 04 05 06 07 08 02 02 07 C7 30 0C 06 08 2A 86 48 86 F7 0D 02 09 05 00");
  // No prf: hmacWithSHA1 with NULL parameters, left out again on writing.
  Ctx ctx;
  ASN1PBKDF2_params d{};
  ASSERT_EQ(decode(&ctx, asn1D_PBKDF2_params, hex("30 10 04 08 01 02 03 04 05 06 07 08 02 01 01 02 01 20"), d),
            ASN1_OK);
  EXPECT_TRUE(d.prf.algorithm == oid("1.2.840.113549.2.7"));
  EXPECT_TRUE(asn1_algid_has_null_parameters(&d.prf));
  EXPECT_EQ(d.keyLength, 32);
  EXPECT_EQ(to_hex(encode(asn1E_PBKDF2_params, d)), "30 10 04 08 01 02 03 04 05 06 07 08 02 01 01 02 01 20");
  // hmacWithSHA1 without parameters is not the default value: it is written.
  d.prf.present = 0;
  EXPECT_EQ(encode(asn1E_PBKDF2_params, d).size(), 2u + 16u + 12u);
  // iterationCount (1..MAX), keyLength (1..MAX)
  ASN1PBKDF2_params z{};
  EXPECT_EQ(decode(&ctx, asn1D_PBKDF2_params, hex("30 0D 04 08 01 02 03 04 05 06 07 08 02 01 00"), z),
            ASN1_E_CONSTRAINT);
  EXPECT_STREQ(rtGetErrorField(&ctx), "pvalue->iterationCount");
  EXPECT_EQ(decode(&ctx, asn1D_PBKDF2_params, hex("30 10 04 08 01 02 03 04 05 06 07 08 02 01 01 02 01 00"), z),
            ASN1_E_CONSTRAINT);
  EXPECT_EQ(decode(&ctx, asn1D_PBKDF2_params, hex("30 0A 04 08 01 02 03 04 05 06 07 08"), z), ASN1_E_MISSING);
  EXPECT_EQ(decode(&ctx, asn1D_PBKDF2_params, hex("30 03 02 01 01"), z), ASN1_E_INVALID_CHOICE);
  // Salt from another source.
  ASN1PBKDF2_params o{};
  o.salt_t = ASN1_PBKDF2_SALT_OTHER;
  o.salt_otherSource = algid("1.2.3.4");
  o.iterationCount = 2;
  o.present = ASN1_PBKDF2_KEY_LENGTH;
  o.keyLength = 16;
  asn1_pbkdf2_default_prf(&o.prf);
  CHECK_CODEC(PBKDF2_params, o, "30 0D 30 05 06 03 2A 03 04 02 01 02 02 01 10");
}

TEST(Records, RsaPublicKeyAndAesIv) {
  Bytes n = hex("00 C3 5A 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
  Bytes e = hex("01 00 01");
  ASN1RSAPublicKey k{{static_cast<uint32_t>(n.size()), n.data()}, {3, e.data()}};
  CHECK_CODEC(RSAPublicKey, k, "30 19 02 12 00 C3 5A 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 02 03 01 00 01");
  ASN1AES_IV iv{16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
  CHECK_CODEC(AES_IV, iv);
  iv.numocts = 12;
  int st;
  encode(asn1E_AES_IV, iv, &st);
  EXPECT_EQ(st, ASN1_E_CONSTRAINT);
}

// A token as the foreign key format writes it: one password entry, an elliptic-curve private key
// and an RSA private key whose values are direct-protected EnvelopedData, and a secret key.
struct Token {
  Cms cms;
  Bytes salt = hex("11 22 33 44 55 66 77 88");
  Bytes keyid = hex("01 02 03 04 05 06 07 08");
  Bytes id = Bytes(32, 0xAB);
  Bytes pbkdf2;
  Bytes unknown = hex("02 01 05");  // a userConsent written after the extension marker
  ASN1KeyManagementInfoEntry km{};
  ASN1PrivateKeyType keys[2] = {};
  ASN1SecretKeyType secret{};
  ASN1PKCS15Objects objects[2] = {};
  ASN1OpenType ext{};
  ASN1PKCS15Token token{};

  ASN1CommonObjectAttributes coa() {
    ASN1CommonObjectAttributes c{};
    c.present = ASN1_COA_FLAGS;
    asn1_bits_set(&c.flags, ASN1_P15_OBJ_PRIVATE);
    return c;
  }
  ASN1CommonKeyAttributes cka(std::initializer_list<uint32_t> usage) {
    ASN1CommonKeyAttributes k{};
    k.iD = str(id);
    for (uint32_t u : usage) asn1_bits_set(&k.usage, u);
    k.native = 0;
    return k;
  }
  ASN1ObjectValue value() {
    ASN1ObjectValue v{};
    v.t = ASN1_OBJVAL_DIRECT_PROTECTED;
    v.directProtected.version = 2;
    v.directProtected.recipientInfos = ASN1RecipientInfos{1, cms.ri};
    v.directProtected.encryptedContentInfo = cms.eci;
    return v;
  }
  Token() {
    ASN1PBKDF2_params p{};
    p.salt_t = ASN1_PBKDF2_SALT_SPECIFIED;
    p.salt_specified = str(salt);
    p.iterationCount = 1991;
    p.prf = algid("1.2.840.113549.2.9", true);
    pbkdf2 = encode(asn1E_PBKDF2_params, p);
    km.keyId = str(keyid);
    km.keyInfo_t = ASN1_KEYINFO_PASSWORD;
    km.passwordInfo.algId = algid("1.2.840.113549.1.5.12");
    km.passwordInfo.algId.present = ASN1_ALGID_PARAMETERS;
    km.passwordInfo.algId.parameters = ASN1OpenType{static_cast<uint32_t>(pbkdf2.size()), pbkdf2.data()};
    token.present = ASN1_P15TOKEN_KEYMGMT;
    token.keyManagementInfo = ASN1KeyManagementInfo{1, &km};

    keys[0].t = ASN1_PKTYPE_EC;
    keys[0].privateECKey.commonObjectAttributes = coa();
    ext = ASN1OpenType{static_cast<uint32_t>(unknown.size()), unknown.data()};
    keys[0].privateECKey.commonObjectAttributes.extElem = ASN1OpenTypeList{1, &ext};
    keys[0].privateECKey.classAttributes = cka({ASN1_P15_USAGE_SIGN});
    keys[0].privateECKey.typeAttributes.value = value();
    keys[1].t = ASN1_PKTYPE_RSA;
    keys[1].privateRSAKey.commonObjectAttributes = coa();
    keys[1].privateRSAKey.classAttributes =
        cka({ASN1_P15_USAGE_DECRYPT, ASN1_P15_USAGE_SIGN, ASN1_P15_USAGE_SIGN_RECOVER, ASN1_P15_USAGE_UNWRAP});
    keys[1].privateRSAKey.typeAttributes.value = value();
    keys[1].privateRSAKey.typeAttributes.modulusLength = 2048;
    objects[0].t = ASN1_P15_PRIVATE_KEYS;
    objects[0].privateKeys = ASN1PrivateKeys{ASN1_POO_OBJECTS, 2, keys, {}};

    secret.t = ASN1_SKTYPE_GENERIC;
    secret.genericSecretKey.commonObjectAttributes = coa();
    secret.genericSecretKey.classAttributes = cka({ASN1_P15_USAGE_ENCRYPT, ASN1_P15_USAGE_DECRYPT, ASN1_P15_USAGE_WRAP,
                                                   ASN1_P15_USAGE_UNWRAP});
    secret.genericSecretKey.typeAttributes.value = value();
    objects[1].t = ASN1_P15_SECRET_KEYS;
    objects[1].secretKeys = ASN1SecretKeys{ASN1_POO_OBJECTS, 1, &secret, {}};
    token.version = 0;
    token.n = 2;
    token.pkcs15Objects = objects;
  }
};

TEST(Records, Pkcs15TokenRoundTripKeepsUnknownTrailingElements) {
  Token t;
  Bytes der = CHECK_CODEC(PKCS15Token, t.token);
  Ctx ctx;
  ASN1PKCS15Token back{};
  ASSERT_EQ(decode(&ctx, asn1D_PKCS15Token, der, back), ASN1_OK);
  ASSERT_EQ(back.keyManagementInfo.n, 1u);
  EXPECT_EQ(back.keyManagementInfo.elem[0].keyInfo_t, ASN1_KEYINFO_PASSWORD);
  ASSERT_EQ(back.n, 2u);
  const ASN1PrivateKeys& pk = back.pkcs15Objects[0].privateKeys;
  ASSERT_EQ(pk.n, 2u);
  const ASN1PrivateECKeyObject& ec = pk.elem[0].privateECKey;
  EXPECT_EQ(pk.elem[0].t, ASN1_PKTYPE_EC);
  EXPECT_TRUE(asn1_bits_test(&ec.commonObjectAttributes.flags, ASN1_P15_OBJ_PRIVATE));
  ASSERT_EQ(ec.commonObjectAttributes.extElem.n, 1u);
  EXPECT_EQ(to_hex(ec.commonObjectAttributes.extElem.elem[0].data, 3), "02 01 05");
  EXPECT_EQ(ec.classAttributes.native, 0);
  EXPECT_TRUE(asn1_bits_test(&ec.classAttributes.usage, ASN1_P15_USAGE_SIGN));
  EXPECT_EQ(ec.classAttributes.usage.numbits, 3u);
  EXPECT_EQ(ec.typeAttributes.value.t, ASN1_OBJVAL_DIRECT_PROTECTED);
  EXPECT_EQ(ec.typeAttributes.value.directProtected.recipientInfos.elem[0].kekri.version, 4);
  EXPECT_EQ(pk.elem[1].privateRSAKey.typeAttributes.modulusLength, 2048);
  EXPECT_EQ(back.pkcs15Objects[1].secretKeys.elem[0].t, ASN1_SKTYPE_GENERIC);
  // native left out means TRUE.
  ASN1CommonKeyAttributes k{};
  ASSERT_EQ(decode(&ctx, asn1D_CommonKeyAttributes, hex("30 06 04 01 01 03 01 00"), k), ASN1_OK);
  EXPECT_EQ(k.native, 1);
  // Object lists the kit does not read (certificates [4]) and unknown alternatives are kept whole.
  Bytes other = hex("30 0C 02 01 00 30 07 A4 05 30 03 02 01 07");
  ASN1PKCS15Token o{};
  ASSERT_EQ(decode(&ctx, asn1D_PKCS15Token, other, o), ASN1_OK);
  EXPECT_EQ(o.pkcs15Objects[0].t, 4);
  EXPECT_EQ(to_hex(encode(asn1E_PKCS15Token, o)), to_hex(other));
  // An EC private value.
  ASN1PKCS15ECPrivateKey priv{};
  Bytes v = hex("00 FF 01");
  priv.value = ASN1BigInt{3, v.data()};
  CHECK_CODEC(PKCS15ECPrivateKey, priv, "02 03 00 FF 01");
  // An RSA private value with modulus, public and private exponent; the others left out.
  ASN1PKCS15RSAPrivateKey rsa{};
  Bytes n = hex("00 C5"), e = hex("01 00 01"), d = hex("07");
  rsa.present = 1u << ASN1_P15RSA_MODULUS | 1u << ASN1_P15RSA_PUBLIC_EXPONENT | 1u << ASN1_P15RSA_PRIVATE_EXPONENT;
  rsa.part[ASN1_P15RSA_MODULUS] = ASN1BigInt{2, n.data()};
  rsa.part[ASN1_P15RSA_PUBLIC_EXPONENT] = ASN1BigInt{3, e.data()};
  rsa.part[ASN1_P15RSA_PRIVATE_EXPONENT] = ASN1BigInt{1, d.data()};
  CHECK_CODEC(PKCS15RSAPrivateKey, rsa, "30 0C 80 02 00 C5 81 03 01 00 01 82 01 07");
}

TEST(Records, TrailingElementsOfClosedRecordsAreRefused) {
  Ctx ctx;
  struct Case { const char* der; int status; } cases[] = {
      {"30 0E 06 03 55 1D 25 01 01 FF 04 00 04 02 00 00", ASN1_E_TOO_MANY},
      {"30 06 06 01 2A 01 01 FF", ASN1_E_MISSING},
      {"30 05 04 03 55 1D 25", ASN1_E_BAD_TAG},
  };
  for (const auto& c : cases) {
    ASN1Extension e{};
    EXPECT_EQ(decode(&ctx, asn1D_Extension, hex(c.der), e), c.status) << c.der;
  }
}

TEST(Records, ImplicitDecodeOfIndefiniteContents) {
  // The contents of an AlgorithmIdentifier with indefinite-length parameters, ended by 00 00.
  Bytes b = hex("06 03 2A 03 04 30 80 05 00 00 00 00 00");
  Ctx ctx;
  xd_setp(&ctx, b.data(), b.size());
  ASN1AlgorithmIdentifier a{};
  ASSERT_EQ(asn1D_AlgorithmIdentifier(&ctx, &a, ASN1_IMPLICIT, ASN1_INDEFINITE_LENGTH), ASN1_OK);
  EXPECT_EQ(xd_getpos(&ctx), b.size());
  EXPECT_EQ(a.parameters.numocts, 6u);
  // Such parameters are never written back: the writer makes definite lengths only.
  int st;
  encode(asn1E_AlgorithmIdentifier, a, &st);
  EXPECT_EQ(st, ASN1_E_BAD_VALUE);
}

}  // namespace
