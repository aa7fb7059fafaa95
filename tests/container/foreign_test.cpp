// The foreign key format of ECDSA and RSA containers: the CMS and PKCS #15 records as written, the
// refusals of the reader and the GOST 28147-89 layer under a protecting container.
#include <algorithm>
#include <cstring>

#include "azu/asn1/cms.h"
#include "azu/asn1/pkcs.h"
#include "azu/asn1/pkcs15.h"
#include "azu/crypto/hash.h"
#include "azu/crypto/oids.h"
#include "helpers.h"
#include "kcar/services.h"
#include "kcont/asn1.h"
#include "kcont/format.h"
#include "kcont/keys.h"
#include "kcont/load.h"

namespace {

using namespace ctest;
using namespace kcont;

struct ForeignFormat : FakeCase {
  // A version 4 container (ECDSA unless told) on a reader that reports support flag 0: the foreign
  // format for the foreign keys. status: what the write gives.
  void create(const std::string& name, std::optional<std::string> password = std::string("pw-1"),
              KCAR_CURRENT_PARAMS* protecting = nullptr, ALG_ID alg = CALG_ECDSA, bool flag0 = true,
              uint32_t status = 0) {
    kcar_fake::set_support_flag(0, flag0);
    kcar_fake::set_password(password);
    kcar_fake::set_new_key(alg, 4);
    kcar_fake::set_new_protecting(protecting);
    KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context(name);
    cp->state = KCAR_STATE_NEW;
    EXPECT_EQ(kcar_fake::write_new_container(cp, 4), status);
    kcar_fake::set_new_protecting(nullptr);
  }
  KCAR_CURRENT_PARAMS* synchronised(const std::string& name, std::optional<std::string> typed) {
    kcar_fake::set_password(std::move(typed));
    KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context(name);
    cp->state = KCAR_STATE_FOLDER;
    EXPECT_EQ(synchronize_container_info(kcar_fake::call(), kcar_fake::prov(), cp), 0u);
    return cp;
  }
};

// The AuthenticatedData inside the ContentInfo of a key file.
void decode_auth_data(Ctx& ctx, const Bytes& file, ASN1AuthenticatedData& ad) {
  ASN1ContentInfo ci{};
  ASSERT_EQ(decode(ctx.get(), asn1D_ContentInfo, file, ci), 0);
  EXPECT_TRUE(ci.contentType == id_ct_authData);
  ASSERT_EQ(decode(ctx.get(), asn1D_AuthenticatedData, Bytes(ci.content.data, ci.content.data + ci.content.numocts), ad), 0);
}

Bytes sha256(const uint8_t* p, size_t n) {
  azu::crypto::Bytes d;
  EXPECT_EQ(azu::crypto::hash_data(azu::crypto::hash_alg::sha256, azu::crypto::ByteView(p, n), d), 0u);
  return Bytes(d.begin(), d.end());
}

bool has_null_params(const ASN1AlgorithmIdentifier& a) { return asn1_algid_has_null_parameters(&a) != 0; }

// rsaEncryption with NULL parameters, as the [0] privateKeyAlgorithm of a key description.
const uint8_t kRsaAlgid[] = {0xA0, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

TEST_F(ForeignFormat, RecordsAsWritten) {
  for (bool with_password : {true, false}) {
    SCOPED_TRACE(with_password);
    kcar_fake::reset();
    create("c", with_password ? std::optional<std::string>("pw-1") : std::nullopt);
    Ctx ctx;
    ASN1AuthenticatedData ad{};
    decode_auth_data(ctx, *kcar_fake::file("c", RDR_FILE_PRIMARY), ad);
    EXPECT_EQ(ad.version, 0);
    EXPECT_FALSE(ad.present & (ASN1_AUTH_ORIGINATOR | ASN1_AUTH_UNAUTH_ATTRS));
    ASSERT_EQ(ad.recipientInfos.n, 1u);
    const ASN1KEKRecipientInfo& mac_ri = ad.recipientInfos.elem[0].kekri;
    EXPECT_EQ(ad.recipientInfos.elem[0].t, ASN1_RI_KEKRI);
    EXPECT_EQ(mac_ri.version, 4);
    EXPECT_EQ(mac_ri.kekid.keyIdentifier.numocts, 8u);
    EXPECT_TRUE(mac_ri.keyEncryptionAlgorithm.algorithm == id_aes256_wrap_pad);
    EXPECT_FALSE(mac_ri.keyEncryptionAlgorithm.present & ASN1_ALGID_PARAMETERS);
    EXPECT_EQ(mac_ri.encryptedKey.numocts, 48u);  // a 40-byte MAC key wrapped with padding
    EXPECT_TRUE(ad.macAlgorithm.algorithm == id_hmacWithSHA256 && has_null_params(ad.macAlgorithm));
    ASSERT_TRUE(ad.present & ASN1_AUTH_DIGEST_ALG);
    EXPECT_TRUE(ad.digestAlgorithm.algorithm == id_sha256);
    EXPECT_FALSE(ad.digestAlgorithm.present & ASN1_ALGID_PARAMETERS);
    EXPECT_TRUE(ad.encapContentInfo.eContentType == pkcs15_ct_PKCS15Token);
    const ASN1DynOctStr& content = ad.encapContentInfo.eContent;
    // The content-type attribute says id-data; the message digest is the token's SHA-256.
    const ASN1Attribute* type = asn1_find_attribute(&ad.authAttrs, &id_contentType);
    const ASN1Attribute* digest = asn1_find_attribute(&ad.authAttrs, &id_messageDigest);
    ASSERT_TRUE(type && digest);
    EXPECT_EQ(to_hex(type->attrValues.elem[0].data, type->attrValues.elem[0].numocts), "06 09 2A 86 48 86 F7 0D 01 07 01");
    Bytes want = sha256(content.data, content.numocts);
    EXPECT_EQ(Bytes(digest->attrValues.elem[0].data + 2, digest->attrValues.elem[0].data + 34), want);
    EXPECT_EQ(ad.mac.numocts, 32u);

    ASN1PKCS15Token token{};
    ASSERT_EQ(decode(ctx.get(), asn1D_PKCS15Token, Bytes(content.data, content.data + content.numocts), token), 0);
    EXPECT_EQ(token.version, 0);
    ASSERT_EQ(token.keyManagementInfo.n, 1u);
    const ASN1KeyManagementInfoEntry& km = token.keyManagementInfo.elem[0];
    EXPECT_EQ(km.keyInfo_t, ASN1_KEYINFO_PASSWORD);
    EXPECT_EQ(Bytes(km.keyId.data, km.keyId.data + 8),
              Bytes(mac_ri.kekid.keyIdentifier.data, mac_ri.kekid.keyIdentifier.data + 8));
    EXPECT_FALSE(km.passwordInfo.present & ASN1_PWDINFO_HINT);
    EXPECT_TRUE(km.passwordInfo.algId.algorithm == id_PBKDF2);
    ASN1PBKDF2_params kdf{};
    const ASN1OpenType& kp = km.passwordInfo.algId.parameters;
    ASSERT_EQ(decode(ctx.get(), asn1D_PBKDF2_params, Bytes(kp.data, kp.data + kp.numocts), kdf), 0);
    EXPECT_EQ(kdf.salt_specified.numocts, 8u);
    EXPECT_EQ(kdf.iterationCount, with_password ? 1991 : 1);
    EXPECT_FALSE(kdf.present & ASN1_PBKDF2_KEY_LENGTH);
    EXPECT_TRUE(kdf.prf.algorithm == id_hmacWithSHA256 && has_null_params(kdf.prf));

    ASSERT_EQ(token.n, 1u);
    ASSERT_EQ(token.pkcs15Objects[0].t, ASN1_P15_PRIVATE_KEYS);
    ASSERT_EQ(token.pkcs15Objects[0].privateKeys.n, 1u);
    const ASN1PrivateKeyType& key = token.pkcs15Objects[0].privateKeys.elem[0];
    ASSERT_EQ(key.t, ASN1_PKTYPE_EC);
    const ASN1PrivateECKeyObject& ec = key.privateECKey;
    EXPECT_EQ(asn1_bits_test(&ec.commonObjectAttributes.flags, ASN1_P15_OBJ_PRIVATE), 1);
    EXPECT_EQ(ec.classAttributes.usage.numbits, 3u);  // {sign} alone
    EXPECT_EQ(asn1_bits_test(&ec.classAttributes.usage, ASN1_P15_USAGE_SIGN), 1);
    EXPECT_EQ(ec.classAttributes.native, 0);
    // The identifier is the SHA-256 of the public key the header holds.
    KCAR_CURRENT_PARAMS* cp = synchronised("c", std::nullopt);
    const uint8_t* pub = nullptr;
    size_t pub_len = 0;
    ASSERT_EQ(KeyMaterialPublicBytes(cp->keys[0].pub, &pub, &pub_len), 0u);
    EXPECT_EQ(Bytes(ec.classAttributes.iD.data, ec.classAttributes.iD.data + ec.classAttributes.iD.numocts),
              sha256(pub, pub_len));
    const ASN1ObjectValue& v = ec.typeAttributes.value;
    ASSERT_EQ(v.t, ASN1_OBJVAL_DIRECT_PROTECTED);
    EXPECT_EQ(v.directProtected.version, 2);
    ASSERT_EQ(v.directProtected.recipientInfos.n, 1u);
    EXPECT_EQ(v.directProtected.recipientInfos.elem[0].kekri.version, 4);
    EXPECT_EQ(v.directProtected.recipientInfos.elem[0].kekri.encryptedKey.numocts, 40u);  // 32 bytes wrapped
    const ASN1EncryptedContentInfo& eci = v.directProtected.encryptedContentInfo;
    EXPECT_TRUE(eci.contentType == id_data);
    EXPECT_TRUE(eci.contentEncryptionAlgorithm.algorithm == id_aes256_CBC);
    EXPECT_EQ(eci.contentEncryptionAlgorithm.parameters.numocts, 18u);  // OCTET STRING of the 16-byte IV
    EXPECT_EQ(eci.encryptedContent.numocts % 16, 0u);

    ASN1ForeignPrivateMasks m{};
    ASSERT_EQ(decode(ctx.get(), asn1D_ForeignPrivateMasks, *kcar_fake::file("c", RDR_FILE_MASKS), m), 0);
    EXPECT_EQ(m.seed.numocts, 32u);
    EXPECT_EQ(m.randomStatus.numocts, 12u);
    EXPECT_EQ(m.statusMac.numocts, 16u);
    EXPECT_EQ(m.present, 0u);
  }
}

TEST_F(ForeignFormat, LoadedKeySignsAndIsRewrittenAndDestroyed) {
  create("c");
  KCAR_CURRENT_PARAMS* cp = synchronised("c", "pw-1");
  bool backup = true;
  ASSERT_EQ(load_exportable_container(kcar_fake::call(), kcar_fake::prov(), cp, backup), 0u);
  ASSERT_NE(cp->keys[0].priv, nullptr);
  EXPECT_TRUE(cp->keys[0].loaded_copy);  // a loaded copy like those of the other formats
  expect_key_signs(cp->keys[0], false);
  clear_unmasked_keys_info(cp);
  // A load rewrites the files under new randomness and leaves no key behind.
  Bytes before = *kcar_fake::file("c", RDR_FILE_PRIMARY);
  cp = synchronised("c", "pw-1");
  ASSERT_EQ(car_load_remask_keys(kcar_fake::call(), kcar_fake::prov(), cp), 0u);
  EXPECT_EQ(cp->keys[0].priv, nullptr);
  EXPECT_NE(*kcar_fake::file("c", RDR_FILE_PRIMARY), before);
  cp = synchronised("c", "pw-1");
  EXPECT_EQ(load_master(kcar_fake::call(), kcar_fake::prov(), cp, false), 0u);
  clear_unmasked_keys_info(cp);
}

// Flips the byte after the first occurrence of marker in the file.
void flip_after(const std::string& name, uint32_t id, const Bytes& marker) {
  Bytes f = *kcar_fake::file(name, id);
  auto at = std::search(f.begin(), f.end(), marker.begin(), marker.end());
  ASSERT_NE(at, f.end());
  at[static_cast<long>(marker.size())] ^= 1;
  kcar_fake::put_file(name, id, f);
}

TEST_F(ForeignFormat, ReaderRefusals) {
  struct Case {
    const char* name;
    void (*damage)();
    uint32_t status;
    bool before_password;  // refused before the password is asked
  } cases[] = {
      {"altered MAC", [] {
         Bytes f = *kcar_fake::file("c", RDR_FILE_PRIMARY);
         f.back() ^= 1;  // the MAC is the last element
         kcar_fake::put_file("c", RDR_FILE_PRIMARY, f);
       }, 0x80090002u, false},
      {"altered message digest", [] { flip_after("c", RDR_FILE_PRIMARY, hex("2A 86 48 86 F7 0D 01 09 04 31 22 04 20")); },
       kErrInternal, false},
      {"another content type", [] { flip_after("c", RDR_FILE_PRIMARY, hex("06 0A 2A 86 48 86 F7 0D 01 0F 03")); },
       kErrBadKeyFile, true},
      {"flipped random status", [] { flip_after("c", RDR_FILE_MASKS, hex("04 0C")); }, kErrRefused, true},
      {"15-byte status MAC", [] {
         Ctx ctx;
         ASN1ForeignPrivateMasks m{};
         Bytes f = *kcar_fake::file("c", RDR_FILE_MASKS);
         ASSERT_EQ(decode(ctx.get(), asn1D_ForeignPrivateMasks, f, m), 0);
         m.statusMac.numocts = 15;
         kcar_fake::put_file("c", RDR_FILE_MASKS, encode(asn1E_ForeignPrivateMasks, m));
       }, kErrRefused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kcar_fake::reset();
    create("c");
    c.damage();
    KCAR_CURRENT_PARAMS* cp = synchronised("c", "pw-1");
    uint32_t calls = kcar_fake::auth_calls();
    EXPECT_EQ(load_master(kcar_fake::call(), kcar_fake::prov(), cp, false), c.status);
    EXPECT_EQ(cp->keys[0].priv, nullptr);
    if (c.before_password) {
      EXPECT_EQ(kcar_fake::auth_calls(), calls);
      EXPECT_EQ(cp->prsg, nullptr);  // the generator is not seeded from refused masks
    }
  }
}

TEST_F(ForeignFormat, RsaKeyObjectAndHeader) {
  create("c", "pw-1", nullptr, CALG_RSA_SIGN);
  // The header: rsaEncryption with NULL parameters, the DER public key, the modulus length kept in
  // the upper key-flag bits and the low modulus bytes, least significant first, as fingerprint.
  KCAR_CURRENT_PARAMS* cp = synchronised("c", "pw-1");
  EXPECT_EQ(cp->keys[0].alg, CALG_RSA_KEYX);
  EXPECT_EQ(cp->keys[0].key_flags >> 16, 2048u);
  const uint8_t* pub = nullptr;
  size_t pub_len = 0;
  ASSERT_EQ(KeyMaterialPublicBytes(cp->keys[0].pub, &pub, &pub_len), 0u);
  azu::crypto::RsaPublicKey rsa;
  ASSERT_EQ(rsa_public_of(azu::crypto::ByteView(pub, pub_len), rsa), 0u);
  Bytes low(rsa.n.rbegin(), rsa.n.rbegin() + 8);
  EXPECT_EQ(Bytes(cp->keys[0].fingerprint, cp->keys[0].fingerprint + 8), low);
  Bytes header = *kcar_fake::file("c", RDR_FILE_HEADER);
  EXPECT_NE(std::search(header.begin(), header.end(), std::begin(kRsaAlgid), std::end(kRsaAlgid)), header.end());
  // The key object: RSA usage, the modulus length and the public key's SHA-256 as identifier.
  Ctx ctx;
  ASN1AuthenticatedData ad{};
  decode_auth_data(ctx, *kcar_fake::file("c", RDR_FILE_PRIMARY), ad);
  ASN1PKCS15Token token{};
  const ASN1DynOctStr& e = ad.encapContentInfo.eContent;
  ASSERT_EQ(decode(ctx.get(), asn1D_PKCS15Token, Bytes(e.data, e.data + e.numocts), token), 0);
  ASSERT_EQ(token.pkcs15Objects[0].privateKeys.elem[0].t, ASN1_PKTYPE_RSA);
  const ASN1PrivateRSAKeyObject& o = token.pkcs15Objects[0].privateKeys.elem[0].privateRSAKey;
  EXPECT_EQ(o.typeAttributes.modulusLength, 2048);
  for (uint32_t bit : {ASN1_P15_USAGE_DECRYPT, ASN1_P15_USAGE_SIGN, ASN1_P15_USAGE_SIGN_RECOVER, ASN1_P15_USAGE_UNWRAP})
    EXPECT_EQ(asn1_bits_test(&o.classAttributes.usage, bit), 1) << bit;
  EXPECT_EQ(o.classAttributes.usage.numbits, 6u);
  EXPECT_EQ(Bytes(o.classAttributes.iD.data, o.classAttributes.iD.data + o.classAttributes.iD.numocts), sha256(pub, pub_len));
  ASSERT_EQ(load_master(kcar_fake::call(), kcar_fake::prov(), cp, false), 0u);
  clear_unmasked_keys_info(cp);
}

TEST_F(ForeignFormat, KeysOutsideItsObjectsAreRefused) {
  // The token holds elliptic-curve and RSA private keys and secret keys; an Ed25519 key is written
  // only in the new format.
  create("c", "pw-1", nullptr, AZU_ALG_EDDSA, true, kErrBadContainer);
  EXPECT_FALSE(kcar_fake::file("c", RDR_FILE_HEADER).has_value());
}

TEST_F(ForeignFormat, LayerUnderAProtectingContainer) {
  // The protecting container: a GOST container whose exchange key is loaded.
  create("p", "pw-p", nullptr, CALG_GR3410_12_256, false);
  KCAR_CURRENT_PARAMS* p = synchronised("p", "pw-p");
  bool backup = false;
  ASSERT_EQ(load_exportable_container(kcar_fake::call(), kcar_fake::prov(), p, backup), 0u);
  create("c", std::nullopt, p);
  Ctx ctx;
  ASN1ForeignPrivateMasks m{};
  ASSERT_EQ(decode(ctx.get(), asn1D_ForeignPrivateMasks, *kcar_fake::file("c", RDR_FILE_MASKS), m), 0);
  EXPECT_EQ(m.present, KC_FPM_ENC_IV);
  EXPECT_EQ(m.encryptionIv.numocts, 8u);
  // The token is stored encrypted: it is no PKCS #15 token as it stands.
  ASN1AuthenticatedData ad{};
  decode_auth_data(ctx, *kcar_fake::file("c", RDR_FILE_PRIMARY), ad);
  ASN1PKCS15Token token{};
  const ASN1DynOctStr& e = ad.encapContentInfo.eContent;
  EXPECT_NE(decode(ctx.get(), asn1D_PKCS15Token, Bytes(e.data, e.data + e.numocts), token), 0);
  // Without the protecting container's key nothing loads; with it the key loads.
  KCAR_CURRENT_PARAMS* cp = synchronised("c", std::nullopt);
  EXPECT_EQ(cp->protection_kind, KCAR_PROTECTION_CONTAINER);
  EXPECT_EQ(load_master(kcar_fake::call(), kcar_fake::prov(), cp, false), kErrWrongPassword);
  cp->encryption_carrier = p;
  ASSERT_EQ(car_load_remask_keys(kcar_fake::call(), kcar_fake::prov(), cp), 0u);
  cp = synchronised("c", std::nullopt);
  cp->encryption_carrier = p;
  EXPECT_EQ(load_master(kcar_fake::call(), kcar_fake::prov(), cp, false), 0u);
  clear_unmasked_keys_info(cp);
  clear_unmasked_keys_info(p);
}

}  // namespace
