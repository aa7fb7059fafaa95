// Software signatures against the openssl CLI with the GOST engine, both ways, on the test PKI keys.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <memory>
#include <string>
#include <vector>

#include "azu/crypto/ecdsa.h"
#include "azu/crypto/engine.h"
#include "azu/crypto/engine_keys.h"
#include "azu/crypto/key_material.h"
#include "azu/crypto/oids.h"
#include "azu/crypto/random.h"
#include "azu/status.h"
#include "kcar/services.h"
#include "kcar/signature.h"
#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes rev(const uint8_t* p, size_t n) { return Bytes(std::reverse_iterator(p + n), std::reverse_iterator(p)); }

TEST(signature, GostBothWaysWithOpenssl) {
  ASSERT_EQ(azu::crypto::ensure_gost_engine(), AZU_OK);
  azu::test::TempDir dir("kcar-sig");
  RZ_CALL_CTX_ ctx;
  rInitCallCtx(&ctx, nullptr, nullptr, 0);
  for (std::string user : {"user256", "user512"}) {
    SCOPED_TRACE(user);
    FILE* f = fopen(azu::test::pki_file(user + ".key").c_str(), "r");
    ASSERT_NE(f, nullptr);
    Pkey pk(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    fclose(f);
    ASSERT_TRUE(pk);
    KEY_MATERIAL* key = nullptr;
    ASSERT_EQ(engine_pkey_to_material(pk.get(), &key), AZU_OK);
    KEY_MATERIAL_INFO info;
    KeyMaterialGetInfo(key, &info);
    LPCRYPT_PARAMS params = info.params;
    size_t len = params->curve->coord_len;
    Bytes xy;
    ASSERT_EQ(engine_pkey_public(pk.get(), xy), AZU_OK);
    Bytes digest(params->curve->hash_len);
    azu::crypto::system_random(digest.data(), digest.size());

    // Ours, verified by openssl (which takes s || r big-endian).
    Bytes sig(2 * len);
    size_t sig_len = sig.size();
    ASSERT_EQ(0u, create_signature_internal(&ctx, params, nullptr, digest.data(), digest.size(), key, sig.data(),
                                            &sig_len, true));
    ASSERT_EQ(2 * len, sig_len);
    Bytes be = rev(sig.data() + len, len);
    Bytes r_be = rev(sig.data(), len);
    be.insert(be.end(), r_be.begin(), r_be.end());
    azu::test::write_file(dir.file("digest"), std::string(digest.begin(), digest.end()));
    azu::test::write_file(dir.file("ours.sig"), std::string(be.begin(), be.end()));
    auto pub = azu::test::run_openssl({"x509", "-in", azu::test::pki_file(user + ".crt"), "-pubkey", "-noout"});
    ASSERT_TRUE(pub.ok()) << pub.output();
    azu::test::write_file(dir.file("pub.pem"), pub.out);
    auto verify = azu::test::run_openssl({"pkeyutl", "-verify", "-pubin", "-inkey", dir.file("pub.pem"), "-in",
                                          dir.file("digest"), "-sigfile", dir.file("ours.sig")});
    EXPECT_TRUE(verify.ok()) << verify.output();
    EXPECT_EQ(0u, check_signature_internal(&ctx, params, digest.data(), digest.size(), xy.data(), xy.size(),
                                           sig.data(), sig.size(), true));

    // Theirs, verified here.
    auto sign = azu::test::run_openssl({"pkeyutl", "-sign", "-inkey", azu::test::pki_file(user + ".key"), "-in",
                                        dir.file("digest"), "-out", dir.file("theirs.sig")});
    ASSERT_TRUE(sign.ok()) << sign.output();
    std::string theirs = azu::test::read_file(dir.file("theirs.sig"));
    ASSERT_EQ(2 * len, theirs.size());
    const auto* t = reinterpret_cast<const uint8_t*>(theirs.data());
    Bytes ours_form = rev(t + len, len);  // r
    Bytes s_le = rev(t, len);
    ours_form.insert(ours_form.end(), s_le.begin(), s_le.end());
    EXPECT_EQ(0u, check_signature_internal(&ctx, params, digest.data(), digest.size(), xy.data(), xy.size(),
                                           ours_form.data(), ours_form.size(), true));
    ours_form[3] ^= 1;
    EXPECT_EQ(AZU_NTE_BAD_KEY, check_signature_internal(&ctx, params, digest.data(), digest.size(), xy.data(),
                                                        xy.size(), ours_form.data(), ours_form.size(), true));
    // One byte short is refused before any curve arithmetic (even with a bogus key).
    Bytes bogus(xy.size(), 0);
    EXPECT_EQ(AZU_NTE_BAD_KEY, check_signature_internal(&ctx, params, digest.data(), digest.size(), bogus.data(),
                                                        bogus.size(), sig.data(), sig.size() - 1, true));
    // A point off the curve is refused.
    Bytes off = xy;
    off[0] ^= 1;
    EXPECT_EQ(AZU_NTE_BAD_KEY, check_signature_internal(&ctx, params, digest.data(), digest.size(), off.data(),
                                                        off.size(), sig.data(), sig.size(), true));
    DestroyKeyMaterial(key);
  }
  rDoneCallCtx(&ctx);
}

TEST(signature, EcdsaTakesTheCallersHashEncodingOnly) {
  // A verification that retried with the reversed hash would accept two different digests.
  RZ_CALL_CTX_ ctx;
  rInitCallCtx(&ctx, nullptr, nullptr, 0);
  LPCRYPT_PARAMS params = crypt_params_curve_by_oid(&prime256v1);
  ASSERT_NE(nullptr, params);
  KEY_MATERIAL* key = nullptr;
  ASSERT_EQ(0u, GenerateEllipticKeyMaterial(params, CALG_ECDSA, &key));
  KEY_MATERIAL* pubm = nullptr;
  ASSERT_EQ(0u, public_from_private(key, &pubm));
  // The public point's coordinates from the base point multiple.
  ELLIPTIC_POINT* q = nullptr;
  ASSERT_EQ(0u, EllipticPointMulMaterial(params, nullptr, key, &q));
  Bytes xy(64);
  ASSERT_EQ(0u, GetEllipticPointCoordinates(q, 0, xy.data(), xy.data() + 32));
  DestroyEllipticPoint(q);
  Bytes digest(32);
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i + 1);
  Bytes sig(64);
  size_t sig_len = sig.size();
  ASSERT_EQ(0u, create_signature_internal(&ctx, params, nullptr, digest.data(), digest.size(), key, sig.data(),
                                          &sig_len, false));
  EXPECT_EQ(0u, check_signature_internal(&ctx, params, digest.data(), digest.size(), xy.data(), xy.size(), sig.data(),
                                         sig.size(), false));
  Bytes reversed(digest.rbegin(), digest.rend());
  EXPECT_EQ(AZU_NTE_BAD_KEY, check_signature_internal(&ctx, params, reversed.data(), reversed.size(), xy.data(),
                                                      xy.size(), sig.data(), sig.size(), false));
  EXPECT_EQ(0u, check_signature_internal_ex(&ctx, params, reversed.data(), reversed.size(), xy.data(), xy.size(),
                                            sig.data(), sig.size(), false, true));
  DestroyKeyMaterial(pubm);
  DestroyKeyMaterial(key);
  rDoneCallCtx(&ctx);
}

}  // namespace
