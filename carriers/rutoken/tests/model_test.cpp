// The card model's own checks against the openssl command line: for each parameter-set letter a
// public key, a signature and (for 256-bit keys) a VKO value, so a fault in the model cannot hide
// one in the module.
#include <gtest/gtest.h>

#include <string>

#include "cards/rutoken/gost_keys.h"
#include "test_support.h"

using vcard::Bytes;

// For each letter one generated key goes through three comparisons: its two PEM encodings, a
// signature, and for 32-byte keys an agreement value. The openssl steps work on files in one
// temporary directory, which each round overwrites.
TEST(CardModel, KeysSignaturesAndAgreementAgreeWithOpenssl) {
  azu::test::TempDir dir("rutoken-model");
  for (char letter : {'A', 'B', 'C', 'E', 'F', 'G', 'H'}) {
    SCOPED_TRACE(letter);
    vcard::rutoken::GostKey key = vcard::rutoken::generate(letter);
    ASSERT_EQ(key.pub.size(), 2 * vcard::rutoken::key_size(letter));
    EXPECT_EQ(vcard::rutoken::public_of(letter, key.priv), key.pub);
    azu::test::write_file(dir.file("key.pem"), vcard::rutoken::private_pem(key, false));
    azu::test::write_file(dir.file("pub.pem"), vcard::rutoken::public_pem(letter, key.pub));
    auto pub = azu::test::run_openssl({"pkey", "-in", dir.file("key.pem"), "-pubout"});
    ASSERT_TRUE(pub.ok()) << pub.output();
    EXPECT_EQ(pub.out, azu::test::read_file(dir.file("pub.pem")));
    Bytes hash(vcard::rutoken::key_size(letter), 0x5A);
    // A hash of equal bytes reads the same in both directions; the differing first byte makes a
    // wrong byte order show up.
    hash[0] = 0x01;
    Bytes rs = vcard::rutoken::sign(key, hash);
    EXPECT_TRUE(vcard::rutoken::verify(letter, key.pub, hash, rs));
    // The model takes the hash in the opposite byte order to the digest file given to openssl.
    Bytes digest(hash.rbegin(), hash.rend());
    // openssl expects the two halves of the signature the other way round, so a 64-byte value is
    // written as bytes 32 to 63 followed by bytes 0 to 31.
    size_t half = rs.size() / 2;
    Bytes sr(rs.begin() + static_cast<long>(half), rs.end());
    sr.insert(sr.end(), rs.begin(), rs.begin() + static_cast<long>(half));
    azu::test::write_file(dir.file("digest"), std::string(digest.begin(), digest.end()));
    azu::test::write_file(dir.file("sig"), std::string(sr.begin(), sr.end()));
    auto v = azu::test::run_openssl({"pkeyutl", "-verify", "-pubin", "-inkey", dir.file("pub.pem"), "-in",
                                     dir.file("digest"), "-sigfile", dir.file("sig")});
    EXPECT_TRUE(v.ok()) << v.output();
    if (vcard::rutoken::key_size(letter) != 32) continue;
    for (bool old : {false, true}) {
      // Letter E is checked only with the new form of the key encoding.
      if (old && letter == 'E') continue;
      vcard::rutoken::GostKey peer = vcard::rutoken::generate(letter);
      azu::test::write_file(dir.file("peer.pem"), vcard::rutoken::private_pem(peer, old));
      azu::test::write_file(dir.file("mine.pub"), vcard::rutoken::public_pem(letter, key.pub, old));
      // The two sides are crossed: openssl derives from the peer's private key and our public key,
      // the model from our private key and the peer's public one. Equal values therefore need both
      // halves to be right. The ukm is reversed between them, 01..08 here and 08..01 for the
      // model.
      auto d = azu::test::run_openssl({"pkeyutl", "-derive", "-inkey", dir.file("peer.pem"), "-peerkey",
                                       dir.file("mine.pub"), "-pkeyopt", "ukmhex:0102030405060708"});
      ASSERT_TRUE(d.ok()) << d.output();
      Bytes ours = vcard::rutoken::agree(key, peer.pub, vcard::from_hex("0807060504030201"), old);
      EXPECT_EQ(Bytes(d.out.begin(), d.out.end()), ours);
    }
  }
}
