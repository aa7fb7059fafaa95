// The card side's triple DES and MACs against the openssl CLI (single DES stages through the
// legacy provider), so that the secure-messaging peers are not wrong in the same way as the code
// they test.
#include <gtest/gtest.h>

#include "cards/peer/des3.h"
#include "test_support.h"

namespace {

using vcard::Bytes;

// openssl enc over data, the key and IV in hex; the output bytes.
Bytes cli(const std::vector<std::string>& cipher_args, const std::string& key, const Bytes& data,
          const std::string& iv = "") {
  azu::test::TempDir dir;
  const std::string in = dir.file("in");
  azu::test::write_file(in, std::string(data.begin(), data.end()));
  std::vector<std::string> argv{"openssl", "enc"};
  argv.insert(argv.end(), cipher_args.begin(), cipher_args.end());
  argv.insert(argv.end(), {"-K", key, "-nopad", "-in", in});
  if (!iv.empty()) argv.insert(argv.end(), {"-iv", iv});
  const auto r = azu::test::run_program(argv);
  EXPECT_TRUE(r.ok()) << r.output();
  return Bytes(r.out.begin(), r.out.end());
}

Bytes last_block(const Bytes& b) { return Bytes(b.end() - 8, b.end()); }

const std::string kK1 = "0123456789ABCDEF", kK2 = "FEDCBA9876543210", kK3 = "89ABCDEF01234567";
const std::vector<std::string> kLegacy{"-provider", "legacy", "-provider", "default"};

std::vector<std::string> with_legacy(std::vector<std::string> args) {
  args.insert(args.end(), kLegacy.begin(), kLegacy.end());
  return args;
}

}  // namespace

TEST(SmPeerCrypto, TripleDesAndMacsAgreeWithTheCli) {
  const Bytes key24 = vcard::from_hex(kK1 + kK2 + kK3), key16 = vcard::from_hex(kK1 + kK2);
  const Bytes iv = vcard::from_hex("0102030405060708");
  for (size_t len : {0, 7, 8, 25}) {
    SCOPED_TRACE(len);
    Bytes data(len);
    for (size_t i = 0; i < len; ++i) data[i] = uint8_t(0x30 + i);
    const Bytes padded = vcard::des3::pad_m2(data);
    EXPECT_EQ(padded.size(), (len / 8 + 1) * 8);
    EXPECT_EQ(vcard::des3::cbc(true, key24, iv, padded),
              cli({"-des-ede3-cbc"}, kK1 + kK2 + kK3, padded, "0102030405060708"));
    // A 16-byte key is K1 K2 K1.
    EXPECT_EQ(vcard::des3::cbc(true, key16, {}, padded),
              cli({"-des-ede3-cbc"}, kK1 + kK2 + kK1, padded, std::string(16, '0')));
    EXPECT_EQ(vcard::des3::full_mac(key24, padded),
              last_block(cli({"-des-ede3-cbc"}, kK1 + kK2 + kK3, padded, std::string(16, '0'))));
    // Retail MAC: single DES CBC under K1, then D(K2) and E(K3) of the last block.
    const Bytes stage1 = last_block(cli(with_legacy({"-des-cbc"}), kK1, padded, std::string(16, '0')));
    const Bytes stage2 = cli(with_legacy({"-d", "-des-ecb"}), kK2, stage1);
    EXPECT_EQ(vcard::des3::retail_mac(key24, padded), cli(with_legacy({"-des-ecb"}), kK3, stage2));
    const auto back = vcard::des3::unpad_m2(vcard::des3::cbc(false, key24, iv, vcard::des3::cbc(true, key24, iv, padded)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, data);
  }
  // Method 1 leaves whole blocks alone; the retail MAC of nothing is the zero block through
  // D(K2), E(K3).
  EXPECT_TRUE(vcard::des3::pad_m1({}).empty());
  EXPECT_EQ(vcard::des3::pad_m1(Bytes(9, 1)).size(), 16u);
  const Bytes zero_stage2 = cli(with_legacy({"-d", "-des-ecb"}), kK2, Bytes(8, 0));
  EXPECT_EQ(vcard::des3::retail_mac(key24, {}), cli(with_legacy({"-des-ecb"}), kK3, zero_stage2));
  EXPECT_FALSE(vcard::des3::unpad_m2(Bytes(8, 0)).has_value());
}
