// The RSA public-key codecs of carriers: the DER a card key's modulus and exponent encode to, and
// the 1032-byte record slot 14 decodes a DER key into, against keys made by the openssl CLI.
#include <cstring>

#include "helpers.h"
#include "kcont/callbacks.h"
#include "kcont/format.h"
#include "kcont/keys.h"

namespace {

using namespace ctest;
using namespace kcont;

struct RsaCodecs : FakeCase {
  RZ_CALL_CTX_ call{};
  CARRIER_PROVIDER_INFO info() {
    CARRIER_PROVIDER_INFO i{};
    i.call_ctx = &call;
    return i;
  }
  // The RSAPublicKey DER of a fresh key of the size, made by openssl.
  Bytes openssl_public(int bits) {
    azu::test::TempDir dir;
    const std::string key = dir.file("k.pem"), pub = dir.file("p.der");
    auto made = azu::test::run_openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt",
                                        "rsa_keygen_bits:" + std::to_string(bits), "-out", key});
    EXPECT_TRUE(made.ok()) << made.output();
    auto out = azu::test::run_openssl({"rsa", "-in", key, "-RSAPublicKey_out", "-outform", "DER", "-out", pub});
    EXPECT_TRUE(out.ok()) << out.output();
    std::string der = azu::test::read_file(pub);
    return Bytes(der.begin(), der.end());
  }
  Bytes encode(const Bytes& modulus_le, uint32_t e) {
    uint8_t* der = nullptr;
    size_t len = 0;
    EXPECT_EQ(0u, rsa_pubkey_to_asn1_blob(&call, modulus_le.data(), modulus_le.size(), e, &len, &der));
    Bytes out(der, der + len);
    rFreeMemory(&call, der);
    return out;
  }
};

// openssl's DER decodes into the record, and the record's modulus and exponent encode back to
// the same bytes.
TEST_F(RsaCodecs, RecordAndDerRoundTripWithOpenssl) {
  for (int bits : {1024, 2048}) {
    Bytes der = openssl_public(bits);
    ASSERT_FALSE(der.empty());
    Bytes record(kRsaPublicRecordSize, 0xEE);
    size_t size = record.size();
    ASSERT_EQ(0u, Carrier_DecodeAsn1blob(info(), 0, der.data(), der.size(), record.data(), &size)) << bits;
    EXPECT_EQ(kRsaPublicRecordSize, size);
    uint32_t e = 0, n_len = 0;
    std::memcpy(&e, record.data(), 4);
    std::memcpy(&n_len, record.data() + 4, 4);
    EXPECT_EQ(65537u, e);
    ASSERT_EQ(static_cast<uint32_t>(bits / 8), n_len);
    EXPECT_EQ(0u, record[8 + n_len]) << "the record's unused tail is zero";
    Bytes modulus(record.begin() + 8, record.begin() + 8 + n_len);
    EXPECT_NE(0u, modulus.back() & 0x80) << "least significant byte first: the top bit is last";
    EXPECT_EQ(der, encode(modulus, e)) << bits;
  }
}

TEST_F(RsaCodecs, DecoderSizesAndRefusals) {
  Bytes der = encode(Bytes(128, 0x81), 3);
  size_t size = 0;
  uint8_t record[kRsaPublicRecordSize];
  EXPECT_EQ(0u, Carrier_DecodeAsn1blob(info(), 0, der.data(), der.size(), record, &size));
  EXPECT_EQ(kRsaPublicRecordSize, size);
  size = kRsaPublicRecordSize - 1;
  EXPECT_EQ(kErrMoreData, Carrier_DecodeAsn1blob(info(), 0, der.data(), der.size(), record, &size));
  EXPECT_EQ(kRsaPublicRecordSize, size);
  size = 0;
  EXPECT_EQ(0u, Carrier_DecodeAsn1blob(info(), 0, der.data(), der.size(), nullptr, &size));
  EXPECT_EQ(kRsaPublicRecordSize, size);

  // A modulus the record cannot hold, an exponent wider than its word, bytes that are no key, a
  // trailing byte, flags and a missing call context.
  Bytes too_long = encode(Bytes(1025, 0x81), 3);
  Bytes wide_e = hex("30 0C 02 02 00 C1 02 06 01 00 00 00 00 01");
  Bytes trailing = der;
  trailing.push_back(0);
  struct Case {
    const char* what;
    CARRIER_PROVIDER_INFO call;
    uint32_t flags;
    Bytes bytes;
  };
  CARRIER_PROVIDER_INFO none{};
  const Case cases[] = {
      {"modulus of 1025 bytes", info(), 0, too_long},
      {"exponent of 40 bits", info(), 0, wide_e},
      {"no key", info(), 0, hex("04 02 01 02")},
      {"trailing byte", info(), 0, trailing},
      {"empty", info(), 0, {}},
      {"flags", info(), 1, der},
      {"no call context", none, 0, der},
  };
  for (const Case& c : cases) {
    size = sizeof record;
    EXPECT_EQ(kErrInvalidParameter, Carrier_DecodeAsn1blob(c.call, c.flags, c.bytes.data(), c.bytes.size(), record, &size))
        << c.what;
  }
  // A 1024-byte modulus with a leading zero byte still fits.
  Bytes full(1024, 0x81);
  size = sizeof record;
  Bytes der_full = encode(full, 65537);
  EXPECT_EQ(0u, Carrier_DecodeAsn1blob(info(), 0, der_full.data(), der_full.size(), record, &size));
}

TEST_F(RsaCodecs, EncoderRefusesMissingParts) {
  const uint8_t n[4] = {1, 2, 3, 4};
  uint8_t* der = nullptr;
  size_t len = 0;
  EXPECT_EQ(kErrInvalidParameter, rsa_pubkey_to_asn1_blob(&call, n, 0, 3, &len, &der));
  EXPECT_EQ(kErrInvalidParameter, rsa_pubkey_to_asn1_blob(&call, nullptr, 4, 3, &len, &der));
  EXPECT_EQ(kErrInvalidParameter, rsa_pubkey_to_asn1_blob(&call, n, 4, 0, &len, &der));
  EXPECT_EQ(nullptr, der);
}

}  // namespace
