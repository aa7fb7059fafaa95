// The PIN-pad: its length-prefixed container files, its OID list, keys made with the device's
// attributes, hashing on the token and the confirmed signature (the device's transaction with its
// markers, the request's hash held against the data shown), and the device's checksum and data kinds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "azu/support/registry.h"
#include "cards/openssl_gost.h"
#include "rig.h"
#include "test_support.h"

namespace rt = carriers::rutoken;
using vcard::Bytes;

namespace {

size_t count_with(const vcard::Transcript& t, const std::string& prefix) {
  size_t n = 0;
  for (const auto& e : t.exchanges()) n += vcard::to_hex(e.command).rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

class PinPad : public ::testing::Test {
 protected:
  void SetUp() override {
    support_registry_put_long("\\config\\parameters\\EnableNativeTokenCryptMode", 1);
    support_registry_put_string("\\config\\KeyCarriers\\RutokenPinPad\\Default\\folders", "0A00\\0B00");
  }

  // A PIN-pad with a signature key (curve A, GOST R 34.10-2012 256) in container "pp"; its point.
  Bytes with_key(rttest::Rig& rig, uint32_t* number = nullptr) {
    EXPECT_EQ(rig.select(1), 0u);
    EXPECT_EQ(rig.login("12345678"), 0u);
    EXPECT_EQ(rig.folder_open("pp", true), 0u);
    uint8_t pub[128] = {};
    TReaderFkcKeyGen g{};
    g.algid = 2;
    g.pubkey = pub;
    g.v3 = 2;
    g.v4 = 2;
    EXPECT_EQ(rig.call(READER_FUN_NEW_KEY, &g), 0u);
    if (number != nullptr) *number = g.value;
    Bytes point(pub, pub + 32);
    point.insert(point.end(), pub + 64, pub + 96);
    return point;
  }

  // HASH_INIT, DATA and GETVAL of data; the hash object and its value.
  void* hash_on_token(rttest::Rig& rig, const std::string& data, Bytes& value) {
    TReaderInfoHashInit init{0x8021, nullptr};
    EXPECT_EQ(rig.call(READER_FUN_HASH_INIT, &init), 0u);
    TReaderInfoHashData d{init.handle, data.size(), reinterpret_cast<const uint8_t*>(data.data()), 0};
    EXPECT_EQ(rig.call(READER_FUN_HASH_DATA, &d), 0u);
    EXPECT_EQ(d.taken, data.size());
    TReaderInfoHashVal v{init.handle, 32, {}};
    EXPECT_EQ(rig.call(READER_FUN_HASH_GETVAL, &v), 0u);
    value.assign(v.value, v.value + v.length);
    return init.handle;
  }

  uint32_t sign(rttest::Rig& rig, void* hash, const Bytes& digest, Bytes& rs) {
    Bytes number(digest.rbegin(), digest.rend());  // the hash crosses big-endian
    uint8_t r[64] = {}, s[64] = {};
    TReaderFkcSignInfo info{1, number.data(), number.size(), r, 0, s, 0, hash, 2};
    uint32_t st = rig.call(READER_FUN_SIGNATURE, &info);
    rs.assign(r, r + info.sig1_len);
    rs.insert(rs.end(), s, s + info.sig2_len);
    return st;
  }

  azu::test::TempHome home_;
};

}  // namespace

TEST_F(PinPad, AConfirmedSignatureCoversTheDataTheDeviceShows) {
  azu::test::TempDir dir("rutoken-pinpad");
  rttest::Rig rig("pinpad,user-pin=12345678,display=" + dir.file("shown"), rutokenpinpad_media_get_table());
  uint32_t number = 9;
  const Bytes point = with_key(rig, &number);
  EXPECT_EQ(number, 0u);  // the keys the container held before
  EXPECT_EQ(rig.context()->slots[1].confirm, 1u);
  std::string doc;
  for (int i = 1; i <= 100; ++i) doc += "pay " + std::to_string(i) + "\n";  // 2 chained pieces and a last
  Bytes value;
  void* h = hash_on_token(rig, doc, value);
  EXPECT_EQ(value, vcard::ossl::digest("md_gost12_256", reinterpret_cast<const uint8_t*>(doc.data()), doc.size()));
  // A second value is the same and leaves one copy of the data to sign.
  TReaderInfoHashVal again{h, 32, {}};
  ASSERT_EQ(rig.call(READER_FUN_HASH_GETVAL, &again), 0u);
  EXPECT_EQ(rig.context()->pinpad_data.current.data.size(), doc.size());
  rig.host().transcript().clear();
  Bytes rs;
  ASSERT_EQ(sign(rig, h, value, rs), 0u);
  EXPECT_TRUE(vcard::rutoken::verify('A', point, Bytes(value.rbegin(), value.rend()), rs));
  EXPECT_EQ(azu::test::read_file(dir.file("shown")), doc);
  // MSE, start, three pieces and the signature, each protected command behind its marker.
  const vcard::Transcript& t = rig.host().transcript();
  EXPECT_EQ(count_with(t, "8064"), 1u);
  EXPECT_EQ(count_with(t, "102A9080FF"), doc.size() / 255);
  EXPECT_EQ(count_with(t, "002A9080"), 1u);
  EXPECT_EQ(count_with(t, "8066"), doc.size() / 255 + 2);
  EXPECT_EQ(rig.call(READER_FUN_HASH_DESTROY, h), 0u);

  // The next signing asks with the first one's hash over other data: refused before the device.
  Bytes other_value;
  void* h2 = hash_on_token(rig, "another document", other_value);
  rig.host().transcript().clear();
  EXPECT_EQ(sign(rig, nullptr, value, rs), 0x80090002u);
  EXPECT_EQ(count_with(rig.host().transcript(), "8064"), 0u);
  // With its own hash the current data signs.
  ASSERT_EQ(sign(rig, nullptr, other_value, rs), 0u);
  EXPECT_TRUE(vcard::rutoken::verify('A', point, Bytes(other_value.rbegin(), other_value.rend()), rs));
  rig.call(READER_FUN_HASH_DESTROY, h2);
}

TEST_F(PinPad, RefusalsAndTheEndOfTheTransaction) {
  rttest::Rig rig("pinpad,user-pin=12345678,confirm=no", rutokenpinpad_media_get_table());
  with_key(rig);
  Bytes rs;
  // No data on the device.
  EXPECT_EQ(sign(rig, nullptr, Bytes(32, 1), rs), 0x80091007u);
  Bytes value;
  void* h = hash_on_token(rig, "pay 1", value);
  rig.host().transcript().clear();
  EXPECT_EQ(sign(rig, h, value, rs), 0x8010006Eu);  // the user declined on the device
  EXPECT_EQ(count_with(rig.host().transcript(), "80650100"), 1u);
  // Data beyond the buffer and after the value are refused.
  std::string big(8193, 'x');
  TReaderInfoHashData d{h, big.size(), reinterpret_cast<const uint8_t*>(big.data()), 0};
  EXPECT_EQ(rig.call(READER_FUN_HASH_DATA, &d), SUPSYS_ERR_INVALID_PARAMETER);
  rig.call(READER_FUN_HASH_DESTROY, h);
  TReaderInfoHashInit fresh{0x8021, nullptr};
  ASSERT_EQ(rig.call(READER_FUN_HASH_INIT, &fresh), 0u);
  TReaderInfoHashData over{fresh.handle, big.size(), reinterpret_cast<const uint8_t*>(big.data()), 0};
  EXPECT_EQ(rig.call(READER_FUN_HASH_DATA, &over), 4336u);
  EXPECT_EQ(over.taken, 0u);
  TReaderInfoHashInit unknown{0x8003, nullptr};
  EXPECT_EQ(rig.call(READER_FUN_HASH_INIT, &unknown), 0x80090029u);
  rig.call(READER_FUN_HASH_DESTROY, fresh.handle);
}

TEST_F(PinPad, FilesOidsAndSettings) {
  rttest::Rig rig("pinpad,user-pin=12345678,properties=none,version=18", rutokenpinpad_media_get_table());
  with_key(rig);
  EXPECT_EQ(rig.file_open(0, true, "header.key"), 87u);
  ASSERT_EQ(rig.file_open(0, true, "certificate_sig.key"), 0u);
  TReaderInfoValue64 len{};
  ASSERT_EQ(rig.call(READER_FUN_FILE_LENGTH, &len), 0u);
  EXPECT_EQ(len.value, 10238u);
  ASSERT_EQ(rig.write("certificate"), 0u);
  TReaderInfoValue64 size{11};
  ASSERT_EQ(rig.call(READER_FUN_FILE_CHSIZE, &size), 0u);
  ASSERT_EQ(rig.call(READER_FUN_FILE_LENGTH, &len), 0u);
  EXPECT_EQ(len.value, 11u);
  std::string back;
  ASSERT_EQ(rig.read(back, 11), 0u);
  EXPECT_EQ(back, "certificate");
  TReaderInfoValue64 huge{10239};
  EXPECT_EQ(rig.call(READER_FUN_FILE_CHSIZE, &huge), 0x80090023u);
  EXPECT_EQ(huge.value, 10238u);
  // The OID list of a token without extra support: four OIDs, 68 bytes.
  TSupSysInfoText none{0, nullptr};
  ASSERT_EQ(rig.call(READER_FUN_GET_OIDS, &none), 0u);
  EXPECT_EQ(none.length, 68u);
  std::vector<char> buf(69);
  TSupSysInfoText oids{68, buf.data()};
  ASSERT_EQ(rig.call(READER_FUN_GET_OIDS, &oids), 0u);
  EXPECT_EQ(std::string(buf.data()), "1.2.643.2.2.35.1");
  TSupSysInfoText small{67, buf.data()};
  EXPECT_EQ(rig.call(READER_FUN_GET_OIDS, &small), 234u);
  // Visualisation settings: "NoVisualSign" makes keys without the confirmation attribute.
  TReaderInfoValue32 set{1};
  ASSERT_EQ(rig.call(READER_FUN_SET_HW_STORE_FLAGS, &set), 0u);
  TReaderInfoValue32 get{0};
  ASSERT_EQ(rig.call(READER_FUN_GET_HW_STORE_FLAGS, &get), 0u);
  EXPECT_EQ(get.value, 1u);
  ASSERT_EQ(rig.folder_open("plain", true), 0u);
  uint8_t pub[128] = {};
  TReaderFkcKeyGen g{};
  g.algid = 2;
  g.pubkey = pub;
  g.v3 = 2;
  g.v4 = 2;
  ASSERT_EQ(rig.call(READER_FUN_NEW_KEY, &g), 0u);
  EXPECT_EQ(rig.context()->slots[1].confirm, 0u);
  TReaderInfoHashInit init{0x8021, nullptr};
  EXPECT_EQ(rig.call(READER_FUN_HASH_INIT, &init), 0x80090029u);  // no key to confirm
}

TEST(PinPadDevice, ChecksumAndDataKinds) {
  EXPECT_EQ(rt::pinpad_checksum(reinterpret_cast<const uint8_t*>("abc"), 3), 0x00616263u);
  struct Case {
    const char* name;
    Bytes data;
    uint8_t kind;
  } cases[] = {
      {"raw", {'p', 'a', 'y'}, 1},
      {"signed attributes", {0x31, 0x03, 0x02, 0x01, 0x00}, 2},
      {"request body", {0x30, 0x07, 0x02, 0x01, 0x00, 0x30, 0x02, 0x31, 0x00}, 3},
      {"a sequence of something else", {0x30, 0x03, 0x02, 0x01, 0x00}, 5},
      {"a length past the end", {0x30, 0x09, 0x02, 0x01, 0x00, 0x30, 0x02, 0x31, 0x00}, 5},
      {"an empty marker sequence",
       {0x30, 0x82, 0x00, 0x0A, 0x04, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(rt::pinpad_data_kind(k.data), k.kind);
  }
}
