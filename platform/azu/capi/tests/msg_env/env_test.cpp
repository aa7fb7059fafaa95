// Enveloped messages: our encoder read by the openssl CLI, the CLI's messages of every cipher
// read by our decoder under any slicing, the readiness of the header, the decrypt control's
// failures and the callbacks' rules. The recipients' private keys sit in the test double that
// stands in for the provider core.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <functional>
#include <random>
#include <stdexcept>

#include "../kit_util.h"
#include "azu/capi/capi_msg.h"
#include "recipient_keys/recipient_keys.h"

namespace {

using kit::Bytes;
using azu::test::pki_file;
using azu::test::run_openssl;
using azu::test::TempDir;

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr const char* kGost89 = "1.2.643.2.2.21";
constexpr const char* kMagma = "1.2.643.7.1.1.5.1.1";
constexpr const char* kKuz = "1.2.643.7.1.1.5.2.1";

Bytes random_data(size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed + static_cast<unsigned>(n));
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen());
  return b;
}

azu::testdoubles::RecipientKeys& keys() {
  static azu::testdoubles::RecipientKeys k;
  return k;
}
HCRYPTPROV key_of(const std::string& name) {
  static std::map<std::string, HCRYPTPROV> handles;
  auto it = handles.find(name);
  if (it != handles.end()) return it->second;
  return handles[name] = keys().add(pki_file(name + ".key"));
}

// What a stream callback saw.
struct Sink {
  Bytes data;
  int calls = 0;
  int finals = 0;
  bool answer = true;
  bool throw_now = false;
  std::function<void()> on_call;
  static BOOL cb(const void* arg, BYTE* p, DWORD n, BOOL final) {
    auto* s = static_cast<Sink*>(const_cast<void*>(arg));
    if (s->throw_now) throw std::runtime_error("Error fwrite");
    ++s->calls;
    if (s->finals) ADD_FAILURE() << "a call after the final one";
    s->data.insert(s->data.end(), p, p + n);
    if (final) ++s->finals;
    if (s->on_call) s->on_call();
    return s->answer;
  }
};

// Our message for the recipients, the data given in updates of chunk bytes.
Bytes encrypt(const char* oid, const std::vector<std::string>& certs, const Bytes& data, size_t chunk = 65536) {
  std::vector<kit::Cert> owned;
  std::vector<PCERT_INFO> infos;
  for (const auto& c : certs) {
    owned.push_back(kit::cert(c + ".crt"));
    infos.push_back(owned.back()->pCertInfo);
  }
  CMSG_ENVELOPED_ENCODE_INFO info{};
  info.cbSize = sizeof info;
  info.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(oid);
  info.cRecipients = static_cast<DWORD>(infos.size());
  info.rgpRecipients = infos.data();
  Sink sink;
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Sink::cb, &sink};
  HCRYPTMSG h = CryptMsgOpenToEncode(kEnc, 0, CMSG_ENVELOPED, &info, nullptr, &si);
  if (!h) throw std::runtime_error("open to encode: " + std::to_string(CSP_GetLastError()));
  size_t at = 0;
  do {
    size_t n = std::min(chunk, data.size() - at);
    bool last = at + n == data.size();
    if (!CryptMsgUpdate(h, data.data() + at, static_cast<DWORD>(n), last)) {
      CryptMsgClose(h);
      throw std::runtime_error("update: " + std::to_string(CSP_GetLastError()));
    }
    at += n;
  } while (at < data.size());
  CryptMsgClose(h);
  EXPECT_EQ(sink.finals, 1);
  return sink.data;
}

// The index of the recipient whose certificate is <name>.crt (by serial), as a caller finds it
// through parameter 19.
constexpr DWORD kFindRecipient = 0xFFFFFFFF;
DWORD recipient_index(HCRYPTMSG h, const std::string& name) {
  kit::Cert c = kit::cert(name + ".crt");
  for (DWORD i = 0;; ++i) {
    DWORD cb = 0;
    if (!CryptMsgGetParam(h, CMSG_RECIPIENT_INFO_PARAM, i, nullptr, &cb)) return i;
    std::vector<uint8_t> buf(cb);
    if (!CryptMsgGetParam(h, CMSG_RECIPIENT_INFO_PARAM, i, buf.data(), &cb)) return i;
    const CRYPT_INTEGER_BLOB& s = reinterpret_cast<CERT_INFO*>(buf.data())->SerialNumber;
    const CRYPT_INTEGER_BLOB& want = c->pCertInfo->SerialNumber;
    if (s.cbData == want.cbData && std::memcmp(s.pbData, want.pbData, s.cbData) == 0) return i;
  }
}

struct Decoded {
  DWORD status = 0;  // the first failure
  Bytes plain;
  int finals = 0;
};

// Our decoder over msg in slices of `slice` bytes, the control with recipient index after the
// update that made the header ready (or after the whole message when late).
Decoded decrypt(const Bytes& msg, const std::string& key, DWORD index, size_t slice, bool late = false) {
  Decoded out;
  Sink sink;
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Sink::cb, &sink};
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &si);
  bool done = false;
  auto control = [&]() {
    if (index == kFindRecipient) index = recipient_index(h, key);
    CMSG_CTRL_DECRYPT_PARA para{sizeof para, key_of(key), 1, index};
    done = true;
    if (!CryptMsgControl(h, 0, CMSG_CTRL_DECRYPT, &para)) out.status = CSP_GetLastError();
  };
  for (size_t at = 0; at < msg.size() && !out.status; at += slice) {
    size_t n = std::min(slice, msg.size() - at);
    if (!CryptMsgUpdate(h, msg.data() + at, static_cast<DWORD>(n), at + n == msg.size())) {
      out.status = CSP_GetLastError();
      break;
    }
    DWORD cb = 0;
    if (!done && !late && CryptMsgGetParam(h, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, nullptr, &cb)) control();
  }
  if (!done && !out.status) control();
  CryptMsgClose(h);
  out.plain = sink.data;
  out.finals = sink.finals;
  return out;
}

Bytes file_bytes(const std::string& path) { return kit::bytes_of(azu::test::read_file(path)); }
void put_file(const std::string& path, const Bytes& b) {
  azu::test::write_file(path, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The CLI's message of the data for the recipients.
Bytes cli_encrypt(const std::string& cipher, const std::vector<std::string>& certs, const Bytes& data,
                  const std::vector<std::string>& extra = {}) {
  TempDir t;
  put_file(t.file("p"), data);
  std::vector<std::string> args{"cms", "-encrypt", "-binary", "-" + cipher, "-outform", "DER", "-in", t.file("p"),
                                "-out", t.file("p.der")};
  args.insert(args.end(), extra.begin(), extra.end());
  for (const auto& c : certs) args.push_back(pki_file(c + ".crt"));
  auto r = run_openssl(args);
  if (!r.ok()) throw std::runtime_error("openssl cms -encrypt: " + r.err);
  return file_bytes(t.file("p.der"));
}

// The CLI's plaintext of our message for one recipient (empty with ok false when it fails).
Bytes cli_decrypt(const Bytes& msg, const std::string& who, bool& ok) {
  TempDir t;
  put_file(t.file("m.der"), msg);
  auto r = run_openssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", t.file("m.der"), "-inkey",
                        pki_file(who + ".key"), "-recip", pki_file(who + ".crt"), "-out", t.file("out")});
  ok = r.ok();
  return ok ? file_bytes(t.file("out")) : Bytes{};
}

// ---- our messages through the CLI ----

struct OursCase {
  const char* oid;
  size_t size;
  size_t chunk;
};

class OursThroughCli : public ::testing::TestWithParam<OursCase> {};

// Two recipients (256 and 512 bits); the CLI decrypts for each. The 2015 ciphers stay within
// the sizes the engine's decryption handles (its ACPKM section resets to 1 KiB / 4 KiB).
TEST_P(OursThroughCli, EachRecipientDecrypts) {
  const OursCase& c = GetParam();
  Bytes data = random_data(c.size);
  Bytes msg = encrypt(c.oid, {"enc256", "enc512"}, data, c.chunk);
  ASSERT_GE(msg.size(), 4u);
  EXPECT_EQ(msg[1], 0x80) << "indefinite outer length";
  for (const char* who : {"enc256", "enc512"}) {
    bool ok = false;
    EXPECT_EQ(cli_decrypt(msg, who, ok), data) << who;
    EXPECT_TRUE(ok) << who;
  }
  // Our decoder reads it too, for the second recipient.
  Decoded d = decrypt(msg, "enc512", kFindRecipient, 4096);
  EXPECT_EQ(d.status, 0u);
  EXPECT_EQ(d.plain, data);
  EXPECT_EQ(d.finals, 1);
}

INSTANTIATE_TEST_SUITE_P(Kit, OursThroughCli,
                         ::testing::Values(OursCase{kGost89, 1, 65536}, OursCase{kGost89, 1023, 100},
                                           OursCase{kGost89, 1025, 1024}, OursCase{kGost89, 70000, 4096},
                                           OursCase{kGost89, 3000000, 65536}, OursCase{kMagma, 1024, 7},
                                           OursCase{kKuz, 4096, 1000}));

TEST(Ours, GostR3410_2001RecipientAndLargeMessagesOfThe2015Ciphers) {
  Bytes data = random_data(5000);
  Bytes msg = encrypt(kGost89, {"enc2001"}, data, 3000);
  bool ok = false;
  EXPECT_EQ(cli_decrypt(msg, "enc2001", ok), data);
  EXPECT_EQ(decrypt(msg, "enc2001", 0, 65536).plain, data);
  // Several ACPKM sections (8 KiB Magma, 256 KiB Kuznyechik): our own decoder.
  for (const char* oid : {kMagma, kKuz}) {
    Bytes big = random_data(700000);
    Decoded d = decrypt(encrypt(oid, {"enc256"}, big, 65536), "enc256", 0, 65536);
    EXPECT_EQ(d.status, 0u) << oid;
    EXPECT_EQ(d.plain, big) << oid;
  }
  // An empty message: one final update without data.
  Decoded e = decrypt(encrypt(kKuz, {"enc512"}, Bytes{}), "enc512", 0, 16);
  EXPECT_EQ(e.status, 0u);
  EXPECT_TRUE(e.plain.empty());
  EXPECT_EQ(e.finals, 1);
}

// The engine's raw cipher, with its ACPKM section set after the key, reads our Kuznyechik
// content past the sections the CLI's decryption handles. The CLI's -cmsout -print shows our
// identifiers.
TEST(Ours, CmsPrintShowsTheIdentifiers) {
  Bytes msg = encrypt(kKuz, {"enc256", "enc512"}, random_data(10));
  TempDir t;
  put_file(t.file("m.der"), msg);
  auto r = run_openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", t.file("m.der")});
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_NE(r.out.find("kuznyechik-kexp15"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("id-tc26-agreement-gost-3410-2012-256"), std::string::npos);
  EXPECT_NE(r.out.find("id-tc26-agreement-gost-3410-2012-512"), std::string::npos);
  EXPECT_NE(r.out.find("kuznyechik-ctr-acpkm"), std::string::npos);
  msg = encrypt(kGost89, {"enc256"}, random_data(10));
  put_file(t.file("m.der"), msg);
  r = run_openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", t.file("m.der")});
  EXPECT_NE(r.out.find("GOST 28147-89 TC26 parameter set"), std::string::npos) << r.out;
}

// ---- the CLI's messages through our decoder ----

struct CliCase {
  const char* cipher;
  const char* who;
};

class CliThroughOurs : public ::testing::TestWithParam<CliCase> {};

// The sizes of the check and every boundary of meshing (1 KiB), the engine's default
// sections (1 KiB, 4 KiB), our sections (8 KiB, 256 KiB) and the update size (64 KiB); small
// messages fed in slices of 7 bytes.
TEST_P(CliThroughOurs, AnySizeDecrypts) {
  const CliCase& c = GetParam();
  for (size_t n : {0, 1, 1023, 1024, 1025, 4097, 8191, 8192, 8193, 65535, 65536, 65537, 262143, 262144, 262145,
                   300000, 700000}) {
    Bytes data = random_data(n);
    Bytes msg = cli_encrypt(c.cipher, {"enc512", c.who}, data);
    Decoded d = decrypt(msg, c.who, kFindRecipient, n < 10000 ? 7 : 65536);
    EXPECT_EQ(d.status, 0u) << c.cipher << " " << n;
    EXPECT_TRUE(d.plain == data) << c.cipher << " " << n;
    EXPECT_EQ(d.finals, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Kit, CliThroughOurs,
                         ::testing::Values(CliCase{"gost89", "enc256"}, CliCase{"gost89", "enc2001"},
                                           CliCase{"magma-ctr-acpkm", "enc256"},
                                           CliCase{"kuznyechik-ctr-acpkm", "enc256"},
                                           CliCase{"magma-ctr-acpkm-omac", "enc256"},
                                           CliCase{"kuznyechik-ctr-acpkm-omac", "enc512"}),
                         [](const auto& info) {
                           std::string s = std::string(info.param.cipher) + "_" + info.param.who;
                           for (char& ch : s)
                             if (ch == '-') ch = '_';
                           return s;
                         });

// ---- readiness and parameters ----

// Byte offset of the first occurrence of needle in hay at or after from.
size_t find(const Bytes& hay, const Bytes& needle, size_t from = 0) {
  auto it = std::search(hay.begin() + static_cast<std::ptrdiff_t>(from), hay.end(), needle.begin(), needle.end());
  if (it == hay.end()) throw std::runtime_error("not found");
  return static_cast<size_t>(it - hay.begin());
}

DWORD dword_param(HCRYPTMSG h, DWORD id) {
  DWORD v = 0xFFFFFFFF, cb = sizeof v;
  return CryptMsgGetParam(h, id, 0, &v, &cb) && cb == sizeof v ? v : 0xFFFFFFFF;
}

// One byte at a time: the header parameters answer NOT_READY up to exactly the byte that
// completes the content algorithm; the ciphertext before the control comes out inside it.
TEST(Header, NotReadyUntilTheCompletingByteAndKeptCiphertextLeavesInTheControl) {
  Bytes data = random_data(3000);
  Bytes msg = cli_encrypt("kuznyechik-ctr-acpkm-omac", {"enc256", "enc512"}, data);
  Sink sink;
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Sink::cb, &sink};
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, CMSG_ENVELOPED, 0, nullptr, &si);
  ASSERT_TRUE(h);
  size_t ready_at = 0;
  for (size_t i = 0; i < msg.size() - 1000; ++i) {
    ASSERT_TRUE(CryptMsgUpdate(h, &msg[i], 1, FALSE)) << i;
    DWORD cb = 0;
    bool ready = CryptMsgGetParam(h, CMSG_RECIPIENT_COUNT_PARAM, 0, nullptr, &cb);
    if (!ready) {
      ASSERT_EQ(CSP_GetLastError(), CRYPT_E_STREAM_MSG_NOT_READY) << i;
      CMSG_CTRL_DECRYPT_PARA para{sizeof para, key_of("enc256"), 1, 0};
      ASSERT_FALSE(CryptMsgControl(h, 0, CMSG_CTRL_DECRYPT, &para));
      ASSERT_EQ(CSP_GetLastError(), CRYPT_E_STREAM_MSG_NOT_READY);
    } else if (!ready_at) {
      ready_at = i;
    }
  }
  // The byte that completes the AlgorithmIdentifier {OID (11 bytes), {ukm (16)}}.
  size_t alg_end = find(msg, {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x05, 0x02, 0x02}) + 11 + 20 - 1;
  EXPECT_EQ(ready_at, alg_end);
  EXPECT_EQ(dword_param(h, CMSG_TYPE_PARAM), 3u);
  EXPECT_EQ(dword_param(h, CMSG_RECIPIENT_COUNT_PARAM), 2u);
  EXPECT_EQ(dword_param(h, CMSG_CMS_RECIPIENT_COUNT_PARAM), 2u);
  // Parameter 19: issuer and little-endian serial of the certificate (the CLI sorts the SET, so
  // the shorter 256-bit recipient comes first); 15: the algorithm.
  kit::Cert c256 = kit::cert("enc256.crt");
  DWORD cb = 0;
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_RECIPIENT_INFO_PARAM, 0, nullptr, &cb));
  std::vector<uint8_t> buf(cb);
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_RECIPIENT_INFO_PARAM, 0, buf.data(), &cb));
  auto* ci = reinterpret_cast<CERT_INFO*>(buf.data());
  EXPECT_EQ(kit::hex(ci->Issuer.pbData, ci->Issuer.cbData), kit::hex(c256->pCertInfo->Issuer.pbData, c256->pCertInfo->Issuer.cbData));
  EXPECT_EQ(kit::hex(ci->SerialNumber.pbData, ci->SerialNumber.cbData),
            kit::hex(c256->pCertInfo->SerialNumber.pbData, c256->pCertInfo->SerialNumber.cbData));
  EXPECT_FALSE(CryptMsgGetParam(h, CMSG_RECIPIENT_INFO_PARAM, 2, nullptr, &cb));
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_INVALID_INDEX);
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, nullptr, &cb));
  buf.assign(cb, 0);
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, buf.data(), &cb));
  EXPECT_STREQ(reinterpret_cast<CRYPT_ALGORITHM_IDENTIFIER*>(buf.data())->pszObjId, "1.2.643.7.1.1.5.2.2");

  EXPECT_TRUE(sink.data.empty());
  CMSG_CTRL_DECRYPT_PARA para{sizeof para, key_of("enc256"), 1, 0};
  ASSERT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_DECRYPT, &para));
  size_t inside = sink.data.size();
  EXPECT_GT(inside, 0u);
  EXPECT_EQ(sink.finals, 0);
  EXPECT_FALSE(CryptMsgControl(h, 0, CMSG_CTRL_DECRYPT, &para));
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_ALREADY_DECRYPTED);
  size_t rest = msg.size() - 1000;
  ASSERT_TRUE(CryptMsgUpdate(h, msg.data() + rest, 1000, TRUE)) << std::hex << CSP_GetLastError();
  EXPECT_EQ(sink.data, data);
  EXPECT_EQ(sink.finals, 1);
  EXPECT_TRUE(CryptMsgClose(h));
}

// The same plaintext under every slicing, with definite (the CLI) and indefinite (ours) lengths.
TEST(Slicing, EqualOutputForEverySlice) {
  Bytes data = random_data(70000);
  Bytes cli = cli_encrypt("gost89", {"enc256"}, data);
  Bytes ours = encrypt(kMagma, {"enc256"}, data, 5000);
  for (size_t slice : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}, size_t{1} << 24}) {
    EXPECT_EQ(decrypt(cli, "enc256", 0, slice).plain, data) << slice;
    EXPECT_EQ(decrypt(ours, "enc256", 0, slice).plain, data) << slice;
    EXPECT_EQ(decrypt(ours, "enc256", 0, slice, true).plain, data) << "late control " << slice;
  }
}

// ---- failures ----

TEST(Tampering, EachPartFailsWithItsStatus) {
  Bytes data = random_data(2000);
  Bytes g89 = cli_encrypt("gost89", {"enc256"}, data);
  Bytes kuz = cli_encrypt("kuznyechik-ctr-acpkm-omac", {"enc256"}, data);
  // GostR3410-KeyTransport: the 32-byte key after 30 xx 30 28 04 20, the MAC after 04 04.
  size_t key_at = find(g89, {0x30, 0x28, 0x04, 0x20}) + 4;
  size_t mac_at = key_at + 32 + 2;
  size_t ukm89_at = find(g89, {0x04, 0x08}, mac_at) + 2;
  // PSKeyTransport: psexp after 04 30; the ukm (32) after 04 20.
  size_t psexp_at = find(kuz, {0x04, 0x30}) + 2;
  size_t ukm_at = find(kuz, {0x04, 0x20}, psexp_at + 48) + 2;
  size_t point_at = find(kuz, {0x03, 0x43, 0x00, 0x04, 0x40}, psexp_at) + 5;
  size_t tag_at = kuz.size() - 16;
  struct Row {
    const char* what;
    const Bytes* msg;
    size_t at;
    DWORD status;
  } rows[] = {
      {"encryptedKey", &g89, key_at, NTE_BAD_DATA},
      {"mac", &g89, mac_at, NTE_BAD_DATA},
      {"ukm of the key transport", &g89, ukm89_at, NTE_BAD_DATA},
      {"psexp", &kuz, psexp_at + 3, NTE_BAD_DATA},
      {"ukm of KEG", &kuz, ukm_at + 1, NTE_BAD_DATA},
      {"ephemeral point", &kuz, point_at + 2, NTE_BAD_DATA},
      {"OMAC tag", &kuz, tag_at + 1, NTE_BAD_DATA},
  };
  for (const Row& r : rows) {
    Bytes m = *r.msg;
    m[r.at] ^= 0x01;
    Decoded d = decrypt(m, "enc256", 0, 1000);
    EXPECT_EQ(d.status, r.status) << r.what;
    EXPECT_EQ(d.finals, 0) << r.what;
  }
  // Truncation fails the final update; a wrong index; a signed message for an enveloped decoder.
  EXPECT_EQ(decrypt(Bytes(g89.begin(), g89.end() - 5), "enc256", 0, 1000).status, CRYPT_E_STREAM_INSUFFICIENT_DATA);
  EXPECT_EQ(decrypt(g89, "enc256", 1, 1000).status, CRYPT_E_INVALID_INDEX);
  EXPECT_EQ(decrypt(g89, "enc512", 0, 1000).status, NTE_BAD_DATA) << "another curve's key";
  Bytes other = g89;  // the content cipher 1.2.643.2.2.21 named 1.2.643.2.2.22
  other[find(other, {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x15}) + 7] = 0x16;
  EXPECT_EQ(decrypt(other, "enc256", 0, 1000).status, CRYPT_E_UNKNOWN_ALGO);
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, CMSG_SIGNED, 0, nullptr, nullptr);
  EXPECT_FALSE(CryptMsgUpdate(h, g89.data(), static_cast<DWORD>(g89.size()), TRUE));
  EXPECT_EQ(CSP_GetLastError(), CRYPT_E_INVALID_MSG_TYPE);
  CryptMsgClose(h);
  // A key the source does not hold reaches the caller unchanged.
  HCRYPTPROV none = keys().add_empty();
  h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(h, g89.data(), static_cast<DWORD>(g89.size()), TRUE));
  CMSG_CTRL_DECRYPT_PARA para{sizeof para, none, 1, 0};
  EXPECT_FALSE(CryptMsgControl(h, 0, CMSG_CTRL_DECRYPT, &para));
  EXPECT_EQ(CSP_GetLastError(), NTE_NO_KEY);
  // Then the right key; without a stream the plaintext is the content parameter.
  para.hCryptProv = key_of("enc256");
  ASSERT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_DECRYPT, &para));
  DWORD cb = 0;
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_CONTENT_PARAM, 0, nullptr, &cb));
  Bytes plain(cb);
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_CONTENT_PARAM, 0, plain.data(), &cb));
  EXPECT_EQ(plain, data);
  CryptMsgClose(h);
}

TEST(Encoder, Refusals) {
  kit::Cert c256 = kit::cert("enc256.crt"), c2001 = kit::cert("enc2001.crt"), rsa = kit::cert("rsa.crt");
  PCERT_INFO one[] = {c256->pCertInfo};
  PCERT_INFO old[] = {c2001->pCertInfo};
  PCERT_INFO foreign[] = {rsa->pCertInfo};
  Sink sink;
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Sink::cb, &sink};
  BYTE param = 5;
  struct Row {
    const char* what;
    DWORD cb;
    const char* oid;
    DWORD count;
    PCERT_INFO* list;
    bool params;
    bool aux;
    bool stream;
    DWORD status;
  } rows[] = {
      {"cbSize", 60, kGost89, 1, one, false, false, true, E_INVALIDARG},
      {"no recipients", 64, kGost89, 0, one, false, false, true, E_INVALIDARG},
      {"parameters", 64, kGost89, 1, one, true, false, true, E_INVALIDARG},
      {"auxiliary info", 64, kGost89, 1, one, false, true, true, E_INVALIDARG},
      {"no OID", 64, nullptr, 1, one, false, false, true, E_INVALIDARG},
      {"another cipher", 64, "1.2.840.113549.3.7", 1, one, false, false, true, CRYPT_E_UNKNOWN_ALGO},
      {"OMAC", 64, "1.2.643.7.1.1.5.2.2", 1, one, false, false, true, CRYPT_E_UNKNOWN_ALGO},
      {"2001 key for Kuznyechik", 64, kKuz, 1, old, false, false, true, CRYPT_E_UNKNOWN_ALGO},
      {"RSA key", 64, kGost89, 1, foreign, false, false, true, CRYPT_E_UNKNOWN_ALGO},
      {"no stream", 64, kGost89, 1, one, false, false, false, E_NOTIMPL},
  };
  for (const Row& r : rows) {
    CMSG_ENVELOPED_ENCODE_INFO info{};
    info.cbSize = r.cb;
    info.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(r.oid);
    if (r.params) info.ContentEncryptionAlgorithm.Parameters = {1, &param};
    if (r.aux) info.pvEncryptionAuxInfo = &param;
    info.cRecipients = r.count;
    info.rgpRecipients = r.list;
    CSP_SetLastError(0);
    EXPECT_EQ(CryptMsgOpenToEncode(kEnc, 0, CMSG_ENVELOPED, &info, nullptr, r.stream ? &si : nullptr), nullptr)
        << r.what;
    EXPECT_EQ(CSP_GetLastError(), r.status) << r.what;
  }
  EXPECT_EQ(sink.calls, 0);
}

// A callback answering FALSE fails the call with ERROR_WRITE_FAULT, one that throws leaves the
// handle closable; the encoder's output goes out once per update and never after the final.
TEST(Callbacks, FalseThrowAndOneFinal) {
  kit::Cert c256 = kit::cert("enc256.crt");
  PCERT_INFO one[] = {c256->pCertInfo};
  CMSG_ENVELOPED_ENCODE_INFO info{};
  info.cbSize = sizeof info;
  info.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(kGost89);
  info.cRecipients = 1;
  info.rgpRecipients = one;
  Bytes data = random_data(100);
  {
    Sink sink;
    CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Sink::cb, &sink};
    HCRYPTMSG h = CryptMsgOpenToEncode(kEnc, 0, CMSG_ENVELOPED, &info, nullptr, &si);
    ASSERT_TRUE(h);
    ASSERT_TRUE(CryptMsgUpdate(h, data.data(), 10, FALSE));
    ASSERT_TRUE(CryptMsgUpdate(h, data.data(), 0, FALSE));
    EXPECT_EQ(sink.calls, 2);
    sink.answer = false;
    EXPECT_FALSE(CryptMsgUpdate(h, data.data(), 10, FALSE));
    EXPECT_EQ(CSP_GetLastError(), ERROR_WRITE_FAULT);
    EXPECT_FALSE(CryptMsgUpdate(h, data.data(), 10, TRUE));
    EXPECT_TRUE(CryptMsgClose(h));
  }
  {
    Sink sink;
    sink.throw_now = true;
    CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Sink::cb, &sink};
    HCRYPTMSG h = CryptMsgOpenToEncode(kEnc, 0, CMSG_ENVELOPED, &info, nullptr, &si);
    ASSERT_TRUE(h);
    EXPECT_THROW(CryptMsgUpdate(h, data.data(), 10, FALSE), std::runtime_error);
    sink.throw_now = false;
    EXPECT_FALSE(CryptMsgUpdate(h, data.data(), 10, TRUE));
    EXPECT_EQ(CSP_GetLastError(), ERROR_WRITE_FAULT);
    EXPECT_TRUE(CryptMsgClose(h));
  }
  {
    // The decoder's callback answering FALSE inside the control.
    Bytes msg = encrypt(kGost89, {"enc256"}, data);
    Sink sink;
    sink.answer = false;
    CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Sink::cb, &sink};
    HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &si);
    ASSERT_TRUE(CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size() - 20), FALSE));
    CMSG_CTRL_DECRYPT_PARA para{sizeof para, key_of("enc256"), 1, 0};
    EXPECT_FALSE(CryptMsgControl(h, 0, CMSG_CTRL_DECRYPT, &para));
    EXPECT_EQ(CSP_GetLastError(), ERROR_WRITE_FAULT);
    EXPECT_TRUE(CryptMsgClose(h));
  }
}

// Recipient identifiers: a subjectKeyIdentifier recipient answers an empty issuer and serial
// (a "MY" lookup skips it) yet decrypts by its index; a serial with the top bit set keeps its
// sign byte both ways.
TEST(Recipients, KeyIdentifierAndTopBitSerials) {
  Bytes data = random_data(500);
  Bytes msg = cli_encrypt("kuznyechik-ctr-acpkm", {"enc256"}, data, {"-keyid"});
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE));
  DWORD cb = 0;
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_RECIPIENT_INFO_PARAM, 0, nullptr, &cb));
  std::vector<uint8_t> buf(cb);
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_RECIPIENT_INFO_PARAM, 0, buf.data(), &cb));
  auto* ci = reinterpret_cast<CERT_INFO*>(buf.data());
  EXPECT_EQ(ci->Issuer.cbData, 0u);
  EXPECT_EQ(ci->SerialNumber.cbData, 0u);
  CMSG_CTRL_DECRYPT_PARA para{sizeof para, key_of("enc256"), 1, 0};
  ASSERT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_DECRYPT, &para));
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_CONTENT_PARAM, 0, nullptr, &cb));
  Bytes plain(cb);
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_CONTENT_PARAM, 0, plain.data(), &cb));
  EXPECT_EQ(plain, data);
  CryptMsgClose(h);

  msg = encrypt(kGost89, {"topbit", "enc256"}, data);
  h = CryptMsgOpenToDecode(kEnc, 0, CMSG_ENVELOPED, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(h, msg.data(), static_cast<DWORD>(msg.size()), TRUE));
  kit::Cert top = kit::cert("topbit.crt");
  ASSERT_EQ(recipient_index(h, "topbit"), 0u);
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_RECIPIENT_INFO_PARAM, 0, nullptr, &cb));
  buf.assign(cb, 0);
  ASSERT_TRUE(CryptMsgGetParam(h, CMSG_RECIPIENT_INFO_PARAM, 0, buf.data(), &cb));
  ci = reinterpret_cast<CERT_INFO*>(buf.data());
  EXPECT_EQ(kit::hex(ci->SerialNumber.pbData, ci->SerialNumber.cbData), "02010DF0AD8B00");
  CryptMsgClose(h);
  TempDir t;
  put_file(t.file("m.der"), msg);
  auto r = run_openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", t.file("m.der")});
  EXPECT_NE(r.out.find("serialNumber: 153579172987138"), std::string::npos) << r.out;
}

// A decoder whose callback throws inside the control: the exception reaches the caller, the
// handle stays closable (ASan checks that nothing is freed twice).
TEST(Callbacks, ThrowingDecoderCallbackLeavesTheHandleClosable) {
  Bytes data = random_data(20000);
  Bytes msg = encrypt(kMagma, {"enc256"}, data, 4096);
  Sink sink;
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Sink::cb, &sink};
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &si);
  ASSERT_TRUE(CryptMsgUpdate(h, msg.data(), 9000, FALSE));
  sink.throw_now = true;
  CMSG_CTRL_DECRYPT_PARA para{sizeof para, key_of("enc256"), 1, 0};
  EXPECT_THROW(CryptMsgControl(h, 0, CMSG_CTRL_DECRYPT, &para), std::runtime_error);
  sink.throw_now = false;
  EXPECT_FALSE(CryptMsgUpdate(h, msg.data() + 9000, 5000, FALSE)) << "the lost output is not skipped over";
  EXPECT_EQ(CSP_GetLastError(), ERROR_WRITE_FAULT);
  EXPECT_TRUE(CryptMsgClose(h));
}

}  // namespace
