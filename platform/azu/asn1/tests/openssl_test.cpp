// Cross-checks with the openssl CLI: records made by the peer decode and re-encode byte for byte,
// and records we build are read back by the peer.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <string>

#include "azu/asn1/asn1.h"
#include "test_helpers.h"
#include "test_support.h"

namespace {

using namespace asn1test;
using azu::asn1::oid;
using azu::test::pki_file;
using azu::test::read_file;
using azu::test::run_openssl;
using azu::test::TempDir;
using azu::test::write_file;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes openssl_der(const std::vector<std::string>& args) {
  auto r = run_openssl(args);
  EXPECT_TRUE(r.ok()) << r.output();
  return bytes_of(r.out);
}

// The elements inside a constructed TLV, whole.
std::vector<Bytes> children(const uint8_t* p, size_t n) {
  std::vector<Bytes> out;
  azu::asn1::Arena arena;
  azu::asn1::Diag diag;
  azu::asn1::DecodeEnv env{&arena, &diag, false};
  azu::asn1::Reader r(p, n, &env);
  azu::asn1::Header h;
  EXPECT_EQ(r.peek(h), ASN1_OK);
  EXPECT_EQ(r.seq(h.tag, [&](azu::asn1::Reader& in) {
    while (!in.at_end()) {
      const uint8_t* e;
      size_t k;
      AZU_ASN1_TRY(in.raw(e, k));
      out.emplace_back(e, e + k);
    }
    return ASN1_OK;
  }), ASN1_OK);
  return out;
}
std::vector<Bytes> children(const Bytes& b) { return children(b.data(), b.size()); }

// The same element with its first octet (the tag) replaced.
Bytes retag(Bytes b, uint8_t tag) {
  b[0] = tag;
  return b;
}

TEST(OpensslPeer, SignedAttributesOfCmsSignFindTheMessageDigest) {
  TempDir dir;
  std::string data = dir.file("data.txt");
  write_file(data, "The quick brown fox jumps over the lazy dog\n");
  auto sign = run_openssl({"cms", "-sign", "-binary", "-in", data, "-signer", pki_file("user256.crt"), "-inkey",
                           pki_file("user256.key"), "-md", "md_gost12_256", "-outform", "DER", "-out",
                           dir.file("sig.der")});
  ASSERT_TRUE(sign.ok()) << sign.output();
  Bytes cms = bytes_of(read_file(dir.file("sig.der")));
  // ContentInfo { signedData, [0] SignedData { ..., signerInfos SET { SignerInfo {
  //   version, sid, digestAlgorithm, [0] IMPLICIT signedAttrs, ... } } } }
  Ctx ctx;
  ASN1ContentInfo ci{};
  ASSERT_EQ(decode(&ctx, asn1D_ContentInfo, cms, ci), ASN1_OK);
  EXPECT_EQ(azu::asn1::oid_to_text(ci.contentType), "1.2.840.113549.1.7.2");
  auto sd = children(ci.content.data, ci.content.numocts);
  ASSERT_GE(sd.size(), 4u);
  auto signer_infos = children(sd.back());
  ASSERT_EQ(signer_infos.size(), 1u);
  auto si = children(signer_infos[0]);
  ASSERT_GE(si.size(), 4u);
  ASSERT_EQ(si[3][0], 0xA0);
  Bytes signed_attrs = retag(si[3], 0x31);  // as a signature covers it: SET OF Attribute

  // What the hash-association code does: decode, take the first messageDigest value.
  ASN1CTXT c{};
  ASSERT_EQ(rtInitContext(&c), ASN1_OK);
  ASSERT_EQ(xd_setp(&c, signed_attrs.data(), signed_attrs.size()), ASN1_OK);
  ASN1SignedAttributes attrs{};
  ASSERT_EQ(asn1D_SignedAttributes(&c, &attrs, ASN1_EXPLICIT, 0), ASN1_OK);
  ASN1OBJID md = oid("1.2.840.113549.1.9.4");
  const ASN1Attribute* a = asn1_find_attribute(&attrs, &md);
  ASSERT_NE(a, nullptr);
  ASSERT_GE(a->attrValues.n, 1u);
  ASSERT_EQ(xd_setp(&c, a->attrValues.elem[0].data, a->attrValues.elem[0].numocts), ASN1_OK);
  ASN1DynOctStr value{};
  ASSERT_EQ(xd_octstr(&c, &value, ASN1_EXPLICIT, 0), ASN1_OK);
  Bytes digest(value.data, value.data + value.numocts);
  // The peer signed its attributes sorted: our writer gives the same bytes.
  EXPECT_EQ(to_hex(encode(asn1E_SignedAttributes, attrs)), to_hex(signed_attrs));
  rtFreeContext(&c);

  Bytes dgst = openssl_der({"dgst", "-md_gost12_256", "-binary", data});
  ASSERT_EQ(dgst.size(), 32u);
  EXPECT_EQ(to_hex(digest), to_hex(dgst));
  expect_prefixes_fail(asn1D_SignedAttributes, signed_attrs);

  // Our tree printer and the peer's parser see the same elements.
  std::string ours;
  ASSERT_EQ(azu::asn1::print_tree(cms.data(), cms.size(), ours), ASN1_OK);
  auto parsed = run_openssl({"asn1parse", "-inform", "DER", "-in", dir.file("sig.der")});
  ASSERT_TRUE(parsed.ok()) << parsed.output();
  EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'), std::count(parsed.out.begin(), parsed.out.end(), '\n'));
}

TEST(OpensslPeer, KekEnvelopedDataBothWays) {
  TempDir dir;
  const std::string kek_hex = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
  const std::string id_hex = "A1A2A3A4A5A6A7A8";
  std::string plain(1000, 'x');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('a' + i % 26);
  write_file(dir.file("plain"), plain);
  auto enc = run_openssl({"cms", "-encrypt", "-binary", "-in", dir.file("plain"), "-aes256", "-secretkey", kek_hex,
                          "-secretkeyid", id_hex, "-outform", "DER", "-out", dir.file("env.der")});
  ASSERT_TRUE(enc.ok()) << enc.output();
  Bytes theirs = bytes_of(read_file(dir.file("env.der")));
  Ctx ctx;
  ASN1ContentInfo ci{};
  ASSERT_EQ(decode(&ctx, asn1D_ContentInfo, theirs, ci), ASN1_OK);
  EXPECT_EQ(azu::asn1::oid_to_text(ci.contentType), "1.2.840.113549.1.7.3");
  Bytes env_der(ci.content.data, ci.content.data + ci.content.numocts);
  ASN1EnvelopedData env{};
  ASSERT_EQ(decode(&ctx, asn1D_EnvelopedData, env_der, env), ASN1_OK);
  ASSERT_EQ(env.recipientInfos.n, 1u);
  ASSERT_EQ(env.recipientInfos.elem[0].t, ASN1_RI_KEKRI);
  const ASN1KEKRecipientInfo& k = env.recipientInfos.elem[0].kekri;
  EXPECT_EQ(k.version, 4);
  EXPECT_EQ(to_hex(k.kekid.keyIdentifier.data, k.kekid.keyIdentifier.numocts), to_hex(hex(id_hex)));
  EXPECT_EQ(azu::asn1::oid_to_text(k.keyEncryptionAlgorithm.algorithm), "2.16.840.1.101.3.4.1.45");
  EXPECT_EQ(k.encryptedKey.numocts, 40u);
  const ASN1EncryptedContentInfo& eci = env.encryptedContentInfo;
  EXPECT_EQ(azu::asn1::oid_to_text(eci.contentEncryptionAlgorithm.algorithm), "2.16.840.1.101.3.4.1.42");
  xd_setp(&ctx, eci.contentEncryptionAlgorithm.parameters.data, eci.contentEncryptionAlgorithm.parameters.numocts);
  ASN1AES_IV iv{};
  ASSERT_EQ(asn1D_AES_IV(&ctx, &iv, ASN1_EXPLICIT, 0), ASN1_OK);
  EXPECT_EQ(eci.encryptedContent.numocts, 1008u);
  EXPECT_EQ(to_hex(encode(asn1E_EnvelopedData, env)), to_hex(env_der));
  EXPECT_EQ(to_hex(encode(asn1E_ContentInfo, ci)), to_hex(theirs));
  expect_prefixes_fail(asn1D_EnvelopedData, env_der);

  // Ours, read by the peer: a KEK recipient with an AES-256 wrapped content key and AES-256-CBC
  // content. (The peer unwraps only RFC 3394 keys in KEK recipients, not RFC 5649 ones.)
  Bytes kek = hex(kek_hex), cek(32), ivb(16);
  ASSERT_EQ(RAND_bytes(cek.data(), 32), 1);
  ASSERT_EQ(RAND_bytes(ivb.data(), 16), 1);
  auto crypt = [](const EVP_CIPHER* cipher, const Bytes& key, const uint8_t* iv, const Bytes& in) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    Bytes out(in.size() + 64);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), iv), 1);
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &n1, in.data(), static_cast<int>(in.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(c);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
  };
  Bytes wrapped = crypt(EVP_aes_256_wrap(), kek, nullptr, cek);
  Bytes content = crypt(EVP_aes_256_cbc(), cek, ivb.data(), bytes_of(plain));
  Bytes id = hex(id_hex);
  ASN1AES_IV aes_iv{16, {}};
  std::copy(ivb.begin(), ivb.end(), aes_iv.data);
  Bytes iv_der = encode(asn1E_AES_IV, aes_iv);
  ASN1RecipientInfo ri{};
  ri.t = ASN1_RI_KEKRI;
  ri.kekri.version = 4;
  ri.kekri.kekid.keyIdentifier = ASN1DynOctStr{static_cast<uint32_t>(id.size()), id.data()};
  ri.kekri.keyEncryptionAlgorithm.algorithm = oid("2.16.840.1.101.3.4.1.45");
  ri.kekri.encryptedKey = ASN1DynOctStr{static_cast<uint32_t>(wrapped.size()), wrapped.data()};
  ASN1EnvelopedData mine{};
  mine.version = 2;
  mine.recipientInfos = ASN1RecipientInfos{1, &ri};
  mine.encryptedContentInfo.contentType = oid("1.2.840.113549.1.7.1");
  mine.encryptedContentInfo.contentEncryptionAlgorithm.algorithm = oid("2.16.840.1.101.3.4.1.42");
  mine.encryptedContentInfo.contentEncryptionAlgorithm.present = ASN1_ALGID_PARAMETERS;
  mine.encryptedContentInfo.contentEncryptionAlgorithm.parameters =
      ASN1OpenType{static_cast<uint32_t>(iv_der.size()), iv_der.data()};
  mine.encryptedContentInfo.present = ASN1_ENCCI_CONTENT;
  mine.encryptedContentInfo.encryptedContent = ASN1DynOctStr{static_cast<uint32_t>(content.size()), content.data()};
  Bytes mine_env = encode(asn1E_EnvelopedData, mine);
  ASN1ContentInfo outer{};
  outer.contentType = oid("1.2.840.113549.1.7.3");
  outer.content = ASN1OpenType{static_cast<uint32_t>(mine_env.size()), mine_env.data()};
  write_file(dir.file("mine.der"), text_of(encode(asn1E_ContentInfo, outer)));
  auto dec = run_openssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", dir.file("mine.der"), "-secretkey",
                          kek_hex, "-secretkeyid", id_hex, "-out", dir.file("back")});
  ASSERT_TRUE(dec.ok()) << dec.output();
  EXPECT_EQ(read_file(dir.file("back")), plain);
}

TEST(OpensslPeer, Pbkdf2ParamsOfPkcs8) {
  // hmacWithSHA1 is left out by the peer (the DEFAULT); hmacWithSHA256 is written with NULL.
  for (const char* prf : {"hmacWithSHA1", "hmacWithSHA256"}) {
    SCOPED_TRACE(prf);
    Bytes p8 = openssl_der({"pkcs8", "-topk8", "-in", pki_file("rsa.key"), "-v2", "aes-256-cbc", "-v2prf", prf,
                            "-passout", "pass:secret", "-outform", "DER"});
    auto top = children(p8);
    ASSERT_EQ(top.size(), 2u);
    Ctx ctx;
    ASN1AlgorithmIdentifier pbes2{};
    ASSERT_EQ(decode(&ctx, asn1D_AlgorithmIdentifier, top[0], pbes2), ASN1_OK);
    EXPECT_EQ(azu::asn1::oid_to_text(pbes2.algorithm), "1.2.840.113549.1.5.13");
    auto parts = children(pbes2.parameters.data, pbes2.parameters.numocts);
    ASSERT_EQ(parts.size(), 2u);
    ASN1AlgorithmIdentifier kdf{}, encs{};
    ASSERT_EQ(decode(&ctx, asn1D_AlgorithmIdentifier, parts[0], kdf), ASN1_OK);
    ASSERT_EQ(decode(&ctx, asn1D_AlgorithmIdentifier, parts[1], encs), ASN1_OK);
    EXPECT_EQ(azu::asn1::oid_to_text(kdf.algorithm), "1.2.840.113549.1.5.12");
    Bytes params(kdf.parameters.data, kdf.parameters.data + kdf.parameters.numocts);
    ASN1PBKDF2_params p{};
    ASSERT_EQ(decode(&ctx, asn1D_PBKDF2_params, params, p), ASN1_OK);
    EXPECT_EQ(p.salt_t, ASN1_PBKDF2_SALT_SPECIFIED);
    EXPECT_GE(p.iterationCount, 1);
    EXPECT_EQ(azu::asn1::oid_to_text(p.prf.algorithm),
              std::string(prf) == "hmacWithSHA1" ? "1.2.840.113549.2.7" : "1.2.840.113549.2.9");
    EXPECT_TRUE(asn1_algid_has_null_parameters(&p.prf));
    EXPECT_EQ(to_hex(encode(asn1E_PBKDF2_params, p)), to_hex(params));
    expect_prefixes_fail(asn1D_PBKDF2_params, params);
    ASN1AES_IV iv{};
    Bytes iv_der(encs.parameters.data, encs.parameters.data + encs.parameters.numocts);
    EXPECT_EQ(decode(&ctx, asn1D_AES_IV, iv_der, iv), ASN1_OK);
  }
}

TEST(OpensslPeer, PublicKeysOfTheTestPki) {
  for (const char* user : {"user2001", "user256", "user512"}) {
    SCOPED_TRACE(user);
    auto pem = run_openssl({"x509", "-in", pki_file(std::string(user) + ".crt"), "-pubkey", "-noout"});
    ASSERT_TRUE(pem.ok()) << pem.output();
    azu::test::ProcessOptions opts;
    opts.input = pem.out;
    auto der = run_openssl({"pkey", "-pubin", "-outform", "DER"}, opts);
    ASSERT_TRUE(der.ok()) << der.output();
    Bytes spki_der = bytes_of(der.out);
    Ctx ctx;
    ASN1SubjectPublicKeyInfo spki{};
    ASSERT_EQ(decode(&ctx, asn1D_SubjectPublicKeyInfo, spki_der, spki), ASN1_OK);
    EXPECT_EQ(azu::asn1::oid_to_text(spki.algorithm.algorithm).rfind("1.2.643.", 0), 0u);
    Bytes params(spki.algorithm.parameters.data, spki.algorithm.parameters.data + spki.algorithm.parameters.numocts);
    ASN1GostR3410_PublicKeyParameters gp{};
    ASSERT_EQ(decode(&ctx, asn1D_GostR3410_PublicKeyParameters, params, gp), ASN1_OK);
    EXPECT_EQ(azu::asn1::oid_to_text(gp.publicKeyParamSet).rfind("1.2.643.", 0), 0u);
    EXPECT_EQ(to_hex(encode(asn1E_GostR3410_PublicKeyParameters, gp)), to_hex(params));
    EXPECT_EQ(to_hex(encode(asn1E_SubjectPublicKeyInfo, spki)), to_hex(spki_der));
    expect_prefixes_fail(asn1D_SubjectPublicKeyInfo, spki_der);
    // The key itself: an OCTET STRING of x LE || y LE.
    size_t coord = std::string(user) == "user512" ? 64 : 32;
    Bytes key(spki.subjectPublicKey.data, spki.subjectPublicKey.data + spki.subjectPublicKey.numbits / 8);
    ASN1DynOctStr point{};
    xd_setp(&ctx, key.data(), key.size());
    ASSERT_EQ(xd_octstr(&ctx, &point, ASN1_EXPLICIT, 0), ASN1_OK);
    EXPECT_EQ(point.numocts, 2 * coord);
  }
  // RSA: RSAPublicKey from the peer, and its modulus.
  Bytes rsa = openssl_der({"rsa", "-in", pki_file("rsa.key"), "-RSAPublicKey_out", "-outform", "DER"});
  Ctx ctx;
  ASN1RSAPublicKey k{};
  ASSERT_EQ(decode(&ctx, asn1D_RSAPublicKey, rsa, k), ASN1_OK);
  EXPECT_EQ(to_hex(encode(asn1E_RSAPublicKey, k)), to_hex(rsa));
  auto mod = run_openssl({"rsa", "-in", pki_file("rsa.key"), "-noout", "-modulus"});
  ASSERT_TRUE(mod.ok());
  std::string m = to_hex(k.modulus.data + 1, k.modulus.numocts - 1);
  m.erase(std::remove(m.begin(), m.end(), ' '), m.end());
  EXPECT_EQ("Modulus=" + m + "\n", mod.out);
  EXPECT_EQ(to_hex(k.publicExponent.data, k.publicExponent.numocts), "01 00 01");
}

TEST(OpensslPeer, ExtensionsOfTheTsaCertificate) {
  Bytes cert = openssl_der({"x509", "-in", pki_file("tsa.crt"), "-outform", "DER"});
  auto tbs = children(children(cert)[0]);
  const Bytes* ext_field = nullptr;
  for (const auto& f : tbs)
    if (f[0] == 0xA3) ext_field = &f;
  ASSERT_NE(ext_field, nullptr);
  Bytes exts_der = children(*ext_field)[0];  // [3] EXPLICIT Extensions
  Ctx ctx;
  ASN1Extensions exts{};
  ASSERT_EQ(decode(&ctx, asn1D_Extensions, exts_der, exts), ASN1_OK);
  EXPECT_EQ(to_hex(encode(asn1E_Extensions, exts)), to_hex(exts_der));
  ASN1OBJID eku_id = oid("2.5.29.37");
  const ASN1Extension* eku = nullptr;
  for (uint32_t i = 0; i < exts.n; ++i)
    if (exts.elem[i].extnID == eku_id) eku = &exts.elem[i];
  ASSERT_NE(eku, nullptr);
  EXPECT_EQ(eku->critical, 1);
  Bytes value(eku->extnValue.data, eku->extnValue.data + eku->extnValue.numocts);
  ASN1ExtKeyUsageSyntax purposes{};
  ASSERT_EQ(decode(&ctx, asn1D_ExtKeyUsageSyntax, value, purposes), ASN1_OK);
  ASSERT_EQ(purposes.n, 1u);
  EXPECT_EQ(azu::asn1::oid_to_text(purposes.elem[0]), "1.3.6.1.5.5.7.3.8");
  expect_prefixes_fail(asn1D_Extensions, exts_der);
}

}  // namespace
