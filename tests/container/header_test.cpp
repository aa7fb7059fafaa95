// Header writing and reading through the stand-in core: round trips of both versions, every
// integrity and consistency refusal, and the version 4 signature checked by openssl.
#include <cstring>
#include <fstream>

#include "azu/asn1/der.h"
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "azu/crypto/ec.h"
#include "azu/crypto/engine.h"
#include "azu/crypto/engine_keys.h"
#include "helpers.h"
#include "kcar/services.h"
#include "kcont/asn1.h"
#include "kcont/format.h"
#include "kcont/header.h"
#include "kcont/password.h"
#include "test_support.h"

namespace {

using namespace ctest;
using namespace kcont;

// Owns the private key that make_set generates and lends to set.keys[0].priv. Copying is deleted
// because the destructor destroys the key, and two copies would destroy it twice.
struct KeySet {
  KCAR_SET_INFO set;
  KEY_MATERIAL* key = nullptr;
  KeySet() = default;
  KeySet(const KeySet&) = delete;
  ~KeySet() { DestroyKeyMaterial(key); }
};

// A password-protected key set with one GOST R 34.10-2012 exchange key.
void make_set(KeySet& ks, uint32_t version, bool b512 = false, const char* password = "pw-1") {
  // The steps below depend on each other: the fingerprint comes from the generated key, the
  // version 2 salt from the fingerprint, and the password MAC from the salt and the chosen
  // protection. A failed ASSERT leaves only this function, so a test goes on with a half-filled
  // set.
  KCAR_SET_INFO& s = ks.set;
  ALG_ID sig_alg = b512 ? CALG_GR3410_12_512 : CALG_GR3410_12_256;
  LPCRYPT_PARAMS curve = get_def_curve_params_by_algid(nullptr, sig_alg);
  ASSERT_NE(curve, nullptr);
  ASSERT_EQ(GenerateEllipticKeyMaterial(curve, exchange_alg_of(sig_alg), &ks.key), 0u);
  KCAR_KEY_RECORD& k = s.keys[0];
  // The record carries the exchange algorithm, while curve and hash parameters are looked up by
  // the signature algorithm of the same key size.
  k.alg = exchange_alg_of(sig_alg);
  k.key_spec = kKeySpecExchange;
  k.params = curve;
  // Borrowed from ks.key, which stays the owner.
  k.priv = ks.key;
  const uint8_t* pub = nullptr;
  size_t pub_len = 0;
  ASSERT_EQ(KeyMaterialPublicBytes(KeyMaterialGetPublic(ks.key), &pub, &pub_len), 0u);
  ASSERT_EQ(get_fp_from_pubkey(k.alg, pub, pub_len, k.fingerprint, 8), 0u);
  k.fingerprint_len = 8;
  s.header_version = version;
  // A null password clears both the password flag and the protection kind, and the MAC block at
  // the end is skipped.
  s.flags = KCAR_SET_BACKUP | (password ? KCAR_SET_PASSWORD : 0);
  s.protection_kind = password ? KCAR_PROTECTION_PASSWORD : 0;
  s.hash_params = get_def_hash_params_by_algid(nullptr, sig_alg);
  ASN1OBJID z = azu::asn1::oid("1.2.643.7.1.2.5.1.1");
  s.cipher_params = crypt_params_by_oid(CRYPT_PARAMS_CIPHER_28147, &z);
  // Must run before the password MAC is made, since s.protection is one of the inputs of
  // get_passwd_universal_mac.
  choose_protection_params(version, s.protection_kind, true, false, k.alg, nullptr, s.cipher_params, s.hash_params,
                           s.protection);
  if (version == 4) {
    s.password_salt_len = 8;
    // A fixed salt A0, A1 ... A7, independent of the key, so that the read-back value can be
    // compared.
    for (int i = 0; i < 8; ++i) s.password_salt[i] = static_cast<uint8_t>(0xA0 + i);
  } else {
    s.password_salt_len = 8;
    // In version 2 the eight fingerprint bytes serve as the salt, which is why the fingerprint has
    // to be ready by now.
    std::memcpy(s.password_salt, k.fingerprint, 8);
  }
  if (password) {
    Bytes mac;
    ASSERT_EQ(get_passwd_universal_mac(true, ByteView(s.password_salt, 8), s.protection, password, KCAR_TEXT_BYTES, mac),
              0u);
    // The length depends on the protection chosen for the version: RoundTripBothVersions finds 4
    // bytes in a version 2 header and 16 in a version 4 one.
    s.password_mac_len = static_cast<uint32_t>(mac.size());
    std::memcpy(s.password_mac, mac.data(), mac.size());
  }
}

// Formats the set and stores it as the header file of cp, then returns the same bytes for tests
// that edit or decode them. EXPECT is used because ASSERT cannot leave a function that returns a
// value.
Bytes write_header(KCAR_CURRENT_PARAMS* cp, const KCAR_SET_INFO& s) {
  Bytes h;
  EXPECT_EQ(format_header(nullptr, cp, s, h), 0u);
  EXPECT_EQ(car_file_write(nullptr, nullptr, cp, RDR_FILE_HEADER, h.data(), h.size()), 0u);
  return h;
}

uint32_t read(KCAR_CURRENT_PARAMS* cp, FKC_KC_READ& r) { return read_header_info(nullptr, nullptr, cp, r); }

struct ContainerHeader : FakeCase {};

TEST_F(ContainerHeader, RoundTripBothVersions) {
  struct Case { uint32_t version; bool b512; const char* prot; } cases[] = {
      {2, false, "1.2.643.2.2.22"}, {2, true, "1.2.643.2.2.22"},
      {4, false, "1.2.643.2.2.40.1.1.1"}, {4, true, "1.2.643.2.2.40.1.1.1"},
  };
  for (const auto& c : cases) {
    // The trace is the version followed by the key size flag: 41 is version 4 with the 512-bit
    // key, 20 is version 2 with the 256-bit one.
    SCOPED_TRACE(c.version * 10 + c.b512);
    // The same container name is used for each case, so the last case's header is dropped first.
    // This also ends the life of the earlier context, which is why cp is opened again below.
    kcar_fake::reset();
    KeySet ks;
    make_set(ks, c.version, c.b512);
    KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("c");
    write_header(cp, ks.set);
    FKC_KC_READ r;
    ASSERT_EQ(read(cp, r), 0u);
    EXPECT_EQ(r.header_version, c.version);
    EXPECT_EQ(r.flags, FKC_FLAG_BACKUP | FKC_FLAG_PASSWORD);
    EXPECT_EQ(r.keys[0].alg, ks.set.keys[0].alg);
    EXPECT_EQ(r.keys[0].key_spec, kKeySpecExchange);
    // Compares pointers: the reader has to arrive at the very parameter entry the set was made
    // with, not at an equal copy.
    EXPECT_EQ(r.keys[0].params, ks.set.keys[0].params);
    EXPECT_EQ(to_hex(r.keys[0].fingerprint, 8), to_hex(ks.set.keys[0].fingerprint, 8));
    EXPECT_EQ(r.protection_kind, KCAR_PROTECTION_PASSWORD);
    EXPECT_EQ(azu::asn1::oid_to_text(*r.protection.algorithm), c.prot);
    EXPECT_EQ(to_hex(r.password_salt, r.password_salt_len), to_hex(ks.set.password_salt, 8));
    // The length comes from the header and the expected length from the version, so a MAC of the
    // wrong size fails here as well as one with wrong bytes.
    EXPECT_EQ(to_hex(r.password_mac, r.password_mac_len), to_hex(ks.set.password_mac, c.version == 2 ? 4 : 16));
    free_header_info(r);
  }
}

TEST_F(ContainerHeader, PasswordCheckedAgainstTheHeader) {
  KeySet ks;
  make_set(ks, 4);
  KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("c");
  write_header(cp, ks.set);
  FKC_KC_READ r;
  ASSERT_EQ(read(cp, r), 0u);
  // PerformAuth and GetMyPassword take the context and no header record, so protection, algorithm,
  // salt and MAC are carried over by hand. This has to happen before free_header_info releases
  // what the read produced.
  cp->protection = r.protection;
  cp->keys[0].alg = r.keys[0].alg;
  std::memcpy(cp->password_salt, r.password_salt, 8);
  cp->password_salt_len = r.password_salt_len;
  std::memcpy(cp->password_mac, r.password_mac, 16);
  cp->password_mac_len = r.password_mac_len;
  free_header_info(r);
  kcar_fake::set_password("wrong");
  EXPECT_EQ(PerformAuth(nullptr, nullptr, cp, KCAR_POSITION_CONTAINER), kErrWrongPassword);
  KCAR_SAVED_PASSWORD* saved = nullptr;
  // A refused password must not be kept: after the failed check there is nothing to fetch. The
  // same call succeeds further down, once the right password has passed.
  EXPECT_EQ(GetMyPassword(nullptr, nullptr, cp, KCAR_POSITION_CONTAINER, &saved), kErrNotFound);
  kcar_fake::set_password("pw-1");
  ASSERT_EQ(PerformAuth(nullptr, nullptr, cp, KCAR_POSITION_CONTAINER), 0u);
  ASSERT_EQ(GetMyPassword(nullptr, nullptr, cp, KCAR_POSITION_CONTAINER, &saved), 0u);
  EXPECT_STREQ(saved->text, "pw-1");
  EXPECT_EQ(saved->text_form, KCAR_TEXT_BYTES);
  DeletePassword(nullptr, saved);
  // The scripted password is still the right one, so the refusal comes from the exhausted tries
  // alone.
  kcar_fake::set_tries(0);
  EXPECT_EQ(PerformAuth(nullptr, nullptr, cp, KCAR_POSITION_CONTAINER), kErrNoTries);
  // The tries are still 0 here, yet the expected answer is the cancel: it takes precedence over
  // the missing tries.
  kcar_fake::set_cancel(true);
  EXPECT_EQ(PerformAuth(nullptr, nullptr, cp, KCAR_POSITION_CONTAINER), kErrCancelled);
}

TEST_F(ContainerHeader, ByteFlipsAreCaught) {
  for (uint32_t version : {2u, 4u}) {
    KeySet ks;
    make_set(ks, version);
    // There is no reset between the versions, so each gets a container of its own.
    KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context(version == 2 ? "v2" : "v4");
    Bytes h = write_header(cp, ks.set);
    int kind = 0;
    size_t off = 0, len = 0;
    // Yields where the inner record lies in the header: off is its start and len its length, so
    // off + len - 3 is the third byte from its end.
    ASSERT_EQ(parse_header_universal(true, h.data(), h.size(), &kind, &off, &len), 0u);
    // Both flips have to be reported as an integrity failure, of the MAC in version 2 and of the
    // signature in version 4, rather than as a decoding error.
    const uint32_t expect = version == 2 ? kErrHeaderMac : kErrHeaderSignature;
    // A byte of the inner record's value, and the last byte (MAC or signature).
    for (size_t at : {off + len - 3, h.size() - 1}) {
      // Each flip starts from the untouched header, so one damaged byte is tested at a time.
      Bytes f = h;
      f[at] ^= 1;
      kcar_fake::put_file(cp->container_name, RDR_FILE_HEADER, f);
      FKC_KC_READ r;
      EXPECT_EQ(read(cp, r), expect) << version << " at " << at;
    }
  }
}

// Decodes a stored header, lets edit change it and encodes it again (MAC recomputed for version 2).
Bytes edit_v2(const Bytes& h, const std::function<void(ASN1GostKeyContainer&)>& edit, bool remac = true) {
  // The decoded record refers to memory of this context, so the context has to live until the
  // record is encoded again. The same goes for whatever buffers edit points the record at.
  Ctx ctx;
  ASN1GostKeyContainer k{};
  EXPECT_EQ(decode(ctx.get(), asn1D_GostKeyContainer, h, k), 0);
  edit(k);
  if (remac) {
    // The MAC covers the content record alone. Making it anew lets the reader get past the
    // integrity check and refuse the header for the edited field instead.
    Bytes content = encode(asn1E_GostKeyContainerContent, k.content);
    ASN1OBJID z = azu::asn1::oid("1.2.643.7.1.2.5.1.1");
    // Writes over the decoded MAC in place, so its length stays as it was.
    EXPECT_EQ(get_content_imito_1_2(crypt_params_by_oid(CRYPT_PARAMS_CIPHER_28147, &z), content, k.headerMac.data), 0u);
  }
  return encode(asn1E_GostKeyContainer, k);
}

// Changes a version 4 header without signing it again. An edit of tbsHeader therefore also breaks
// the signature, and a test that expects another status shows that the reader checks the field
// before the signature.
Bytes edit_v4(const Bytes& h, const std::function<void(ASN1VAdaKeyHeader&)>& edit) {
  Ctx ctx;
  ASN1VAdaKeyHeader k{};
  EXPECT_EQ(decode(ctx.get(), asn1D_VAdaKeyHeader, h, k), 0);
  edit(k);
  return encode(asn1E_VAdaKeyHeader, k);
}

TEST_F(ContainerHeader, VersionTwoRefusals) {
  KeySet ks;
  make_set(ks, 2);
  KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("c");
  Bytes h = write_header(cp, ks.set);
  // The edits below store pointers to these two arrays, so they must outlive the encoding in
  // edit_v2. The fingerprint is one byte longer than the eight that make_set uses.
  uint8_t fp9[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  uint8_t cert[3] = {0x30, 0x01, 0x00};
  struct Case { const char* name; std::function<void(ASN1GostKeyContainer&)> edit; uint32_t status; } cases[] = {
      {"version 1 type", [](ASN1GostKeyContainer& k) { k.content.containerType.algorithm = oid::private_keys_v1; }, kErrRefused},
      {"no type", [](ASN1GostKeyContainer& k) { k.content.present &= ~KC_GKC_CONTAINER_TYPE; }, kErrRefused},
      {"9-byte fingerprint", [&](ASN1GostKeyContainer& k) { k.content.primaryFingerprint = {9, fp9}; }, kErrBadContainer},
      {"no fingerprint", [](ASN1GostKeyContainer& k) { k.content.present &= ~KC_GKC_PRIMARY_FP; }, kErrBadContainer},
      {"certificate and link", [&](ASN1GostKeyContainer& k) {
         // An optional field is encoded when its bit in present is set, so both bits are needed to
         // get the certificate and the link into one header.
         k.content.present |= KC_GKC_PRIMARY_CERT | KC_GKC_PRIMARY_CERT_LINK;
         k.content.primaryCertificate = {3, cert};
         k.content.primaryCertificateLink.certificateLocation = "x";
         k.content.primaryCertificateLink.certificateMac.numocts = 4;
       }, kErrBadContainer},
      {"secondary name without flag 2", [](ASN1GostKeyContainer& k) {
         // The reader's support flag 2 is off during this loop. The end of the test covers the
         // opposite mismatch.
         k.content.present |= KC_GKC_SECONDARY_ENC_NAME;
         k.content.secondaryEncryptionContainerName = "other";
       }, kErrRefused},
      {"password without MAC", [](ASN1GostKeyContainer& k) { k.content.present &= ~KC_GKC_PASSWORD_MAC; }, kErrBadContainer},
  };
  for (const auto& c : cases) {
    // Each case edits the original header h, so the damage does not add up from case to case.
    kcar_fake::put_file("c", RDR_FILE_HEADER, edit_v2(h, c.edit));
    FKC_KC_READ r;
    EXPECT_EQ(read(cp, r), c.status) << c.name;
  }
  // The same bytes on a carrier that keeps the keys itself are only tried as version 4.
  kcar_fake::put_file("c", RDR_FILE_HEADER, h);
  cp->carrier_flags |= KCAR_CARRIER_KEYS_ON_CARD;
  FKC_KC_READ r;
  EXPECT_EQ(read(cp, r), kErrBadContainer);
  // Cleared again so that the last read is refused for the support flag and not for the carrier.
  cp->carrier_flags &= ~KCAR_CARRIER_KEYS_ON_CARD;
  // A header naming no secondary container, read through a reader with support flag 2.
  kcar_fake::set_support_flag(2, true);
  // The header and the reader have to agree: a secondary name without flag 2 was refused above,
  // and flag 2 without a name is refused here with the same status.
  EXPECT_EQ(read(cp, r), kErrRefused);
}

TEST_F(ContainerHeader, VersionFourRefusals) {
  KeySet ks;
  make_set(ks, 4);
  KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("c");
  Bytes h = write_header(cp, ks.set);
  // The edit keeps a pointer into this string, so it has to stay alive and unchanged until the
  // loop is done.
  std::string long_name(261, 'n');
  // The signature identifier is replaced by the digest identifier that a keyless header carries;
  // with a public key in the header that combination is refused. The container type case breaks
  // the signature too, but its own status wins.
  struct Case { const char* name; std::function<void(ASN1VAdaKeyHeader&)> edit; uint32_t status; } cases[] = {
      {"other container type",
       [](ASN1VAdaKeyHeader& k) { k.tbsHeader.containerType.algorithm = oid::private_keys_v2_full; }, kErrContainerType},
      {"name of 261 bytes", [&](ASN1VAdaKeyHeader& k) { k.tbsHeader.containerName = long_name.c_str(); }, kErrBadContainer},
      {"signature OID of another key", [](ASN1VAdaKeyHeader& k) { k.headerSignatureAlgorithm.algorithm = oid::streebog256; },
       kErrBadContainer},
      {"no signature", [](ASN1VAdaKeyHeader& k) { k.present &= ~KC_VKH_SIGNATURE; }, kErrBadContainer},
  };
  for (const auto& c : cases) {
    kcar_fake::put_file("c", RDR_FILE_HEADER, edit_v4(h, c.edit));
    FKC_KC_READ r;
    EXPECT_EQ(read(cp, r), c.status) << c.name;
  }
}

TEST_F(ContainerHeader, KeylessContainerCarriesADigest) {
  KeySet ks;
  make_set(ks, 4, false, nullptr);
  // The set still holds a complete key record. The flag alone makes the writer leave the public
  // key out and put a digest where the signature would go.
  ks.set.flags |= KCAR_SET_NO_KEYS;
  KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("c");
  Bytes h = write_header(cp, ks.set);
  Ctx ctx;
  ASN1VAdaKeyHeader k{};
  ASSERT_EQ(decode(ctx.get(), asn1D_VAdaKeyHeader, h, k), 0);
  EXPECT_EQ(k.headerSignatureAlgorithm.algorithm, oid::streebog256);
  // A 256-bit digest, that is 32 bytes, in the field that otherwise holds the signature.
  EXPECT_EQ(k.headerSignature.numbits, 256u);
  EXPECT_EQ(k.tbsHeader.primaryKeyInfo.publicKeyInfo.publicKey.numbits, 0u);
  // Five bits are numbered 0 to 4, so bit 5, which forces GOST protection, lies outside this
  // string.
  EXPECT_EQ(k.tbsHeader.attributes.numbits, 5u);
  FKC_KC_READ r;
  ASSERT_EQ(read(cp, r), 0u);
  EXPECT_TRUE(r.flags & FKC_FLAG_NO_KEYS);
  // 248 bits are 31 bytes, one short of the digest, and count as a failed integrity check. The
  // SHA-256 identifier leaves the length at 32 bytes, so there the algorithm itself is refused.
  struct Case { const char* name; std::function<void(ASN1VAdaKeyHeader&)> edit; uint32_t status; } cases[] = {
      {"31-byte digest", [](ASN1VAdaKeyHeader& x) { x.headerSignature.numbits = 248; }, kErrHeaderSignature},
      {"SHA-256 OID", [](ASN1VAdaKeyHeader& x) { x.headerSignatureAlgorithm.algorithm = azu::asn1::oid("2.16.840.1.101.3.4.2.1"); },
       kErrBadContainer},
  };
  for (const auto& c : cases) {
    kcar_fake::put_file("c", RDR_FILE_HEADER, edit_v4(h, c.edit));
    EXPECT_EQ(read(cp, r), c.status) << c.name;
  }
}

TEST_F(ContainerHeader, ShorterRewriteOverAStaleTail) {
  KeySet ks;
  // A version 4 header with a 512-bit key is longer than the version 2 header with a 256-bit key
  // that replaces it; the ASSERT_LT below makes sure the case really arises.
  make_set(ks, 4, true);
  KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("c");
  Bytes long_header = write_header(cp, ks.set);
  KeySet small;
  make_set(small, 2);
  Bytes h;
  ASSERT_EQ(format_header(nullptr, cp, small.set, h), 0u);
  ASSERT_LT(h.size(), long_header.size());
  // create_file is told both the size present and the size needed, and keeps the longer file. Were
  // the old header 600 bytes and the new one 250, the last 350 bytes would still be the old ones.
  uint64_t present = long_header.size();
  ASSERT_EQ(create_file(nullptr, nullptr, cp, RDR_FILE_HEADER, &present, h.size()), 0u);
  ASSERT_EQ(car_file_write(nullptr, nullptr, cp, RDR_FILE_HEADER, h.data(), h.size()), 0u);
  EXPECT_EQ(kcar_fake::file("c", RDR_FILE_HEADER)->size(), long_header.size());  // the tail stays
  FKC_KC_READ r;
  ASSERT_EQ(read(cp, r), 0u);
  EXPECT_EQ(r.header_version, 2u);
  // The reader has to take the length from the encoded header and not from the file, or the stale
  // tail would become part of raw_header.
  EXPECT_EQ(r.raw_header.size(), h.size());
  free_header_info(r);
}

TEST_F(ContainerHeader, FailingAlgorithmIdentifierFailsTheWrite) {
  KeySet ks;
  make_set(ks, 4);
  ks.set.keys[0].params = nullptr;  // no curve: no AlgorithmIdentifier can be made
  Bytes h;
  EXPECT_NE(format_header(nullptr, kcar_fake::open_context("c"), ks.set, h), 0u);
  // A failed write hands out no partial header.
  EXPECT_TRUE(h.empty());
  KeySet big;
  make_set(big, 2);
  // The same protection kind is accepted in a version 2 header and refused in a version 4 one, so
  // the two sets differ in nothing but the version.
  big.set.protection_kind = KCAR_PROTECTION_OTHER;
  EXPECT_EQ(format_header(nullptr, kcar_fake::open_context("c"), big.set, h), 0u);
  KeySet four;
  make_set(four, 4);
  four.set.protection_kind = KCAR_PROTECTION_OTHER;
  EXPECT_EQ(format_header(nullptr, kcar_fake::open_context("c"), four.set, h), kErrRefused);
}

TEST_F(ContainerHeader, VersionFourSignatureVerifiedByOpenssl) {
  for (bool b512 : {false, true}) {
    KeySet ks;
    make_set(ks, 4, b512);
    KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context(b512 ? "c512" : "c256");
    Bytes h = write_header(cp, ks.set);
    Ctx ctx;
    ASN1VAdaKeyHeader k{};
    ASSERT_EQ(decode(ctx.get(), asn1D_VAdaKeyHeader, h, k), 0);
    // The public key as SubjectPublicKeyInfo: the key's AlgorithmIdentifier and X || Y little-endian
    // in an OCTET STRING.
    const KCAR_KEY_RECORD& key = ks.set.keys[0];
    // The key record names the exchange algorithm, but openssl needs the signature algorithm to
    // verify with this key.
    ALG_ID sig_alg = b512 ? CALG_GR3410_12_512 : CALG_GR3410_12_256;
    std::vector<uint8_t> algid;
    ASSERT_EQ(b_2_AlgorithmIdentifier(nullptr, sig_alg, key.params, ks.set.hash_params, nullptr, 0, algid), 0u);
    const uint8_t* pub = nullptr;
    size_t pub_len = 0;
    ASSERT_EQ(KeyMaterialPublicBytes(KeyMaterialGetPublic(key.priv), &pub, &pub_len), 0u);
    Bytes spki = azu::asn1::encode_to_vector([&](azu::asn1::Writer& w) {
      return azu::asn1::put_wrapped(w, ASN1_TAG_SEQUENCE, [&] {
        // The coordinates are wrapped in an OCTET STRING before they go into the BIT STRING. For
        // the 256-bit key that is 64 bytes plus 2 of tag and length, 66 bytes or 528 bits; for the
        // 512-bit key 128 plus 3, 131 bytes or 1048 bits.
        Bytes inner = azu::asn1::encode_to_vector([&](azu::asn1::Writer& x) { return azu::asn1::put_octets(x, pub, pub_len); });
        // The writer fills its buffer from the end, so the fields are put in reverse: the BIT
        // STRING first, then the AlgorithmIdentifier that precedes it in the finished structure.
        AZU_ASN1_TRY(azu::asn1::put_bits(w, static_cast<uint32_t>(inner.size() * 8), inner.data()));
        return w.put(algid.data(), algid.size());
      });
    });
    azu::test::TempDir dir("kcont-v4sig");
    auto put = [&](const std::string& name, const uint8_t* p, size_t n) {
      // The stream is a temporary, closed at the end of the statement, so the file is complete
      // before openssl opens it.
      std::ofstream(dir.file(name), std::ios::binary).write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
    };
    size_t off = 0, len = 0;
    // The signed part is cut out of the stored header rather than encoded anew, so openssl sees
    // exactly the bytes that were written.
    ASSERT_EQ(parse_header_universal(false, h.data(), h.size(), nullptr, &off, &len), 0u);
    put("tbs", h.data() + off, len);
    Bytes sig(k.headerSignature.data, k.headerSignature.data + k.headerSignature.numbits / 8);
    std::reverse(sig.begin(), sig.end());  // r||s little-endian to s||r big-endian
    put("sig", sig.data(), sig.size());
    put("pub.der", spki.data(), spki.size());
    azu::test::ProcessOptions o;
    auto r = azu::test::run_program({"openssl", "dgst", "-engine", "gost", b512 ? "-md_gost12_512" : "-md_gost12_256",
                                     "-verify", dir.file("pub.der"), "-keyform", "DER", "-signature", dir.file("sig"),
                                     dir.file("tbs")}, o);
    // The verdict is read from the program's output; if the text is absent, the whole output goes
    // into the failure message.
    EXPECT_NE(r.out.find("Verified OK"), std::string::npos) << r.output();
  }
}

}  // namespace

namespace {

using namespace ctest;
using namespace kcont;

TEST(ContainerSplitParameters, Bounds) {
  const char* three[] = {"a", "b", "c"};
  // n is the number of parts, k how many are needed, and names the number of names given. The
  // accepted rows have k from 1 to n and exactly n names; {3, 4, 3} asks for more parts than
  // exist. The row with 65536 parts also has too few names.
  struct Case { int64_t n, k; uint32_t names; uint32_t status; } cases[] = {
      {3, 2, 3, 0}, {2, 2, 2, 0}, {3, 4, 3, kErrRefused}, {3, 0, 3, kErrRefused},
      {3, 2, 2, kErrRefused}, {0, 0, 0, kErrRefused}, {65536, 1, 3, kErrRefused},
  };
  for (const auto& c : cases) {
    // The encoder reads c.names entries of three, so no case may ask for more than three names.
    ASN1GostKeyPartInfo p{c.n, c.k, c.names, three};
    Bytes der = encode(asn1E_GostKeyPartInfo, p);
    std::vector<uint8_t> kept;
    EXPECT_EQ(unpack_auth_params_nk(der.data(), der.size(), kept), c.status) << c.n << "/" << c.k << "/" << c.names;
  }
}

}  // namespace

namespace {

TEST_F(ContainerHeader, VersionTwoSplitPart) {
  KeySet ks;
  make_set(ks, 2);
  KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("c");
  Bytes h = write_header(cp, ks.set);
  const char* names[] = {"p1", "p2"};
  ASN1GostKeyPartInfo part{2, 2, 2, names};
  Bytes pd = encode(asn1E_GostKeyPartInfo, part);
  kcar_fake::put_file("c", RDR_FILE_HEADER, edit_v2(h, [&](ASN1GostKeyContainer& k) {
    k.content.containerType.algorithm = oid::private_keys_v2_partof;
    // Without this bit the parameters would be left out of the encoding, which is the case refused
    // at the end of the test.
    k.content.containerType.present |= ASN1_ALGID_PARAMETERS;
    k.content.containerType.parameters = {static_cast<uint32_t>(pd.size()), pd.data()};
  }));
  FKC_KC_READ r;
  ASSERT_EQ(read(cp, r), 0u);
  EXPECT_EQ(r.protection_kind, KCAR_PROTECTION_SPLIT);
  // The part information comes back byte for byte as it was encoded. The split kind replaces the
  // password kind the set was made with.
  EXPECT_EQ(r.part_info, pd);
  free_header_info(r);
  // Starts again from h, not from the header with the part information, so the container type has
  // no parameters.
  kcar_fake::put_file("c", RDR_FILE_HEADER, edit_v2(h, [&](ASN1GostKeyContainer& k) {
    k.content.containerType.algorithm = oid::private_keys_v2_partof;
  }));
  EXPECT_EQ(read(cp, r), kErrRefused);
}

}  // namespace

namespace {

Bytes extensions_der(size_t value_len) {
  // The extension points into this buffer, so the list is encoded before the function returns.
  Bytes value(value_len, 0x05);
  ASN1Extension e{};
  e.extnID = oid::ext_intermediate_store;
  e.extnValue = {static_cast<uint32_t>(value.size()), value.data()};
  ASN1Extensions list{1, &e};
  return encode(asn1E_Extensions, list);
}

TEST_F(ContainerHeader, ExtensionsAndContentLimit) {
  for (uint32_t version : {2u, 4u}) {
    KeySet ks;
    make_set(ks, version);
    ks.set.extensions = extensions_der(3);
    // Each version gets its own container, as the fake is not reset in between.
    KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context(version == 2 ? "e2" : "e4");
    write_header(cp, ks.set);
    FKC_KC_READ r;
    ASSERT_EQ(read(cp, r), 0u) << version;
    EXPECT_EQ(r.extensions, ks.set.extensions);
    free_header_info(r);
  }
  // A version 1/2 content over 32000 bytes is refused; the version 4 header has no such limit.
  KeySet big;
  make_set(big, 2);
  // The value alone takes up 32000 bytes, so the extension's own framing and the other fields push
  // the content over the limit. With 31000 below, there are 1000 bytes left for them, which is
  // enough.
  big.set.extensions = extensions_der(32000);
  Bytes h;
  EXPECT_EQ(format_header(nullptr, kcar_fake::open_context("b"), big.set, h), kErrRefused);
  big.set.extensions = extensions_der(31000);
  EXPECT_EQ(format_header(nullptr, kcar_fake::open_context("b"), big.set, h), 0u);
}

TEST_F(ContainerHeader, PasswordKindWithoutPassword) {
  KeySet ks;
  make_set(ks, 4, false, nullptr);
  ks.set.protection_kind = KCAR_PROTECTION_PASSWORD;  // kind 1, flag 0x4 clear
  // make_set chose the protection for kind 0, so it has to be chosen again after the kind is
  // changed.
  choose_protection_params(4, KCAR_PROTECTION_PASSWORD, true, false, ks.set.keys[0].alg, nullptr, ks.set.cipher_params,
                           ks.set.hash_params, ks.set.protection);
  KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("c");
  Bytes h = write_header(cp, ks.set);
  Ctx ctx;
  ASN1VAdaKeyHeader k{};
  ASSERT_EQ(decode(ctx.get(), asn1D_VAdaKeyHeader, h, k), 0);
  ASSERT_TRUE(k.tbsHeader.present & KC_TBS_AUTH_INFO);
  ASN1VAdaSoftPassword pw{};
  // The password record sits undecoded inside authData, so the decoder is pointed at those bytes
  // and run a second time.
  xd_setp(ctx.get(), k.tbsHeader.authInfo.authData.data, k.tbsHeader.authInfo.authData.numocts);
  ASSERT_EQ(asn1D_VAdaSoftPassword(ctx.get(), &pw, ASN1_EXPLICIT, 0), 0);
  // make_set filled an eight-byte salt even without a password. The writer must leave it out,
  // while still naming the protection algorithm.
  EXPECT_EQ(pw.salt.numocts, 0u);
  EXPECT_EQ(pw.passwordMac.numocts, 0u);
  EXPECT_EQ(pw.protectionAlgorithm.algorithm, oid::auth_password_pbkdf2_russian);
  FKC_KC_READ r;
  ASSERT_EQ(read(cp, r), 0u);
  EXPECT_FALSE(r.flags & FKC_FLAG_PASSWORD);
  EXPECT_EQ(r.password_mac_len, 0u);
  free_header_info(r);
}

}  // namespace

namespace {

TEST_F(ContainerHeader, SecretKeysCarryDigests) {
  // The module's own identifiers name the secrets without a published one; a known length of a
  // variable-length secret goes into the parameters.
  struct Case { ALG_ID alg; const char* algid; const char* digest; uint32_t key_len = 0; } cases[] = {
      {CALG_AES_256, "2.16.840.1.101.3.4.1.42", "2.16.840.1.101.3.4.2.1"},
      {AZU_ALG_KUZNYECHIK, "1.2.643.7.1.1.5.2", "1.2.643.7.1.1.2.2"},
      {CALG_3DES_112, "1.2.643.2.2.37.5.1", "2.16.840.1.101.3.4.2.1"},
      {AZU_ALG_GENERIC_SECRET, "1.2.643.2.2.37.5.2", "2.16.840.1.101.3.4.2.1", 48},
      {AZU_ALG_GOST_GENERIC_SECRET, "1.2.643.2.2.37.5.3", "1.2.643.7.1.1.2.2"},
      {AZU_ALG_GOST_GENERIC_SECRET, "1.2.643.2.2.37.5.3", "1.2.643.7.1.1.2.2", 40},
      {AZU_ALG_HYBRID_SECRET, "1.2.643.2.2.37.5.4", "2.16.840.1.101.3.4.2.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    // Filled by hand, as make_set would generate an elliptic key; a secret key record needs no key
    // object here, just algorithm, length, flags and fingerprint.
    KCAR_SET_INFO set;
    set.header_version = 4;
    set.flags = KCAR_SET_BACKUP;
    set.keys[0].alg = c.alg;
    set.keys[0].key_len = c.key_len;
    set.keys[0].key_spec = kKeySpecSymmetric;
    set.keys[0].key_flags = kKeyFlagRewritable;
    for (int i = 0; i < 8; ++i) set.keys[0].fingerprint[i] = static_cast<uint8_t>(0xC0 + i);
    set.keys[0].fingerprint_len = 8;
    KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("s");
    Bytes h = write_header(cp, set);
    Ctx ctx;
    ASN1VAdaKeyHeader k{};
    ASSERT_EQ(decode(ctx.get(), asn1D_VAdaKeyHeader, h, k), 0);
    const ASN1VAdaKeyInfo& ki = k.tbsHeader.primaryKeyInfo;
    EXPECT_EQ(azu::asn1::oid_to_text(ki.privateKeyParameters.privateKeyAlgorithm.algorithm), c.algid);
    // The parameters appear exactly when the length is known: 48 and 40 put them in, 0 leaves them
    // out.
    EXPECT_EQ(c.key_len != 0, (ki.privateKeyParameters.privateKeyAlgorithm.present & ASN1_ALGID_PARAMETERS) != 0);
    // A secret has no public key; the field is 64 bits long, the size of the eight-byte
    // fingerprint set above.
    EXPECT_EQ(ki.publicKeyInfo.publicKey.numbits, 64u);
    EXPECT_EQ(azu::asn1::oid_to_text(k.headerSignatureAlgorithm.algorithm), c.digest);
    FKC_KC_READ r;
    ASSERT_EQ(read(cp, r), 0u);
    EXPECT_EQ(r.keys[0].alg, c.alg);
    EXPECT_EQ(r.keys[0].key_len, c.key_len);
    EXPECT_EQ(to_hex(r.keys[0].fingerprint, 8), "C0 C1 C2 C3 C4 C5 C6 C7");
    EXPECT_TRUE(r.keys[0].key_flags & kKeyFlagRewritable);
    free_header_info(r);
    if (c.alg == CALG_AES_256) {
      // With attribute bit 5 (GOST protection forced) the digest must be GOST R 34.11-2012 256-bit.
      auto forced = [&](bool streebog) {
        return edit_v4(h, [&](ASN1VAdaKeyHeader& x) {
          asn1_bits_set(&x.tbsHeader.attributes, 5);
          Bytes tbs = encode(asn1E_TBSRzKeyHeader, x.tbsHeader);
          // Static because the record keeps a pointer to the digest, and edit_v4 encodes the
          // record after this lambda has returned.
          static azu::crypto::Bytes d;
          azu::crypto::hash_data(streebog ? azu::crypto::hash_alg::streebog256 : azu::crypto::hash_alg::sha256, tbs, d);
          x.headerSignatureAlgorithm.algorithm = azu::asn1::oid(streebog ? "1.2.643.7.1.1.2.2" : "2.16.840.1.101.3.4.2.1");
          // Both digests are 32 bytes long, so the two variants differ in the algorithm and not in
          // the length.
          x.headerSignature = {256, d.data()};
        });
      };
      kcar_fake::put_file("s", RDR_FILE_HEADER, forced(true));
      EXPECT_EQ(read(cp, r), 0u);
      EXPECT_TRUE(r.flags & FKC_FLAG_GOST_FORCED);
      free_header_info(r);
      kcar_fake::put_file("s", RDR_FILE_HEADER, forced(false));
      // The digest matches the content, so the refusal is due to SHA-256 under the forced bit. The
      // same key with SHA-256 and without the bit was read successfully above.
      EXPECT_EQ(read(cp, r), kErrBadContainer);
    }
  }
}

}  // namespace

namespace {

// A key of the test PKI with its certificate (DER).
struct PkiKey {
  KEY_MATERIAL* key = nullptr;
  Bytes cert;
  // Failures are recorded with EXPECT, because ASSERT cannot be used in a constructor. They leave
  // key null or cert empty, so a test has to check both before using them.
  explicit PkiKey(const std::string& user) {
    // Needed before the PEM file is read, as OpenSSL can decode a GOST key only with the engine
    // loaded.
    EXPECT_EQ(azu::crypto::ensure_gost_engine(), 0u);
    FILE* f = fopen(azu::test::pki_file(user + ".key").c_str(), "r");
    EVP_PKEY* pk = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    EXPECT_NE(pk, nullptr);
    if (pk) {
      EXPECT_EQ(engine_pkey_to_material(pk, &key), 0u);
    }
    EVP_PKEY_free(pk);
    f = fopen(azu::test::pki_file(user + ".crt").c_str(), "r");
    X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    EXPECT_NE(x, nullptr);
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself and returns its length, or a
    // negative value on failure; the buffer is then released with OPENSSL_free. The OpenSSL free
    // calls here accept null, so the failure paths need no checks.
    int n = x ? i2d_X509(x, &der) : 0;
    if (n > 0) cert.assign(der, der + n);
    OPENSSL_free(der);
    X509_free(x);
  }
  PkiKey(const PkiKey&) = delete;
  ~PkiKey() { DestroyKeyMaterial(key); }
};

TEST_F(ContainerHeader, KeyCertificateGivesThePublicKey) {
  // A version 4 header carries the key's certificate instead of its public key; the reader takes
  // the public key from it and checks the header signature with it.
  KeySet ks;
  make_set(ks, 4);
  PkiKey pki("user256");
  ASSERT_TRUE(pki.key && !pki.cert.empty());
  KCAR_KEY_RECORD& k = ks.set.keys[0];
  KEY_MATERIAL_INFO info{};
  ASSERT_EQ(KeyMaterialGetInfo(pki.key, &info), 0u);
  // The generated key stays with ks.key; the record now borrows the key that pki owns. Curve,
  // certificate and fingerprint must be switched along with it, or the header would describe two
  // different keys.
  k.priv = pki.key;
  k.params = info.params;
  k.cert = pki.cert.data();
  k.cert_len = static_cast<uint32_t>(pki.cert.size());
  KEY_MATERIAL* pub = nullptr;
  ASSERT_EQ(public_from_private(pki.key, &pub), 0u);
  const uint8_t* xy = nullptr;
  size_t xy_len = 0;
  ASSERT_EQ(KeyMaterialPublicBytes(pub, &xy, &xy_len), 0u);
  // Copied because xy points into the key object that is destroyed on the next line.
  Bytes want(xy, xy + xy_len);
  DestroyKeyMaterial(pub);
  ASSERT_EQ(get_fp_from_pubkey(k.alg, want.data(), want.size(), k.fingerprint, 8), 0u);
  KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("c");
  Bytes h = write_header(cp, ks.set);
  Ctx ctx;
  ASN1VAdaKeyHeader v{};
  ASSERT_EQ(decode(ctx.get(), asn1D_VAdaKeyHeader, h, v), 0);
  // The header holds the certificate in place of the bare public key, so the key the reader
  // returns below can only have come from the certificate.
  EXPECT_EQ(v.tbsHeader.primaryKeyInfo.publicKeyInfo.t, KC_PKI_CERTIFICATE);
  FKC_KC_READ r;
  ASSERT_EQ(read(cp, r), 0u);
  EXPECT_EQ(r.keys[0].cert, pki.cert);
  ASSERT_NE(r.keys[0].pub, nullptr);
  ASSERT_EQ(KeyMaterialPublicBytes(r.keys[0].pub, &xy, &xy_len), 0u);
  EXPECT_EQ(Bytes(xy, xy + xy_len), want);
  free_header_info(r);
  // pki is declared after ks and so destroyed before it; clearing the pointer keeps ks from
  // holding a destroyed key.
  ks.set.keys[0].priv = nullptr;  // owned by pki
}

}  // namespace
