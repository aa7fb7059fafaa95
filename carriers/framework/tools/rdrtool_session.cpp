// token READER ... session TYPE [--fs 2] [--login user|admin --pin-file F] OP ARGS [:: OP ARGS]...:
// several file-system, PIN and key operations on one token object, so that a login, a file
// system's cache or a key listing lives across them. Paths are hexadecimal FIDs joined by "/",
// handed to the layer as typed; hex output is upper case; PINs and codes come from files only.
// With --trace a line "# OP ARGS" (and "# login ROLE") goes to stderr before each step, so that
// the exchanges of every step can be told apart.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string_view>

#include "carriers/abi.h"
#include "libapdu/applet.h"
#include "libapdu/convert.h"
#include "libapdu/exception.h"
#include "libapdu/file_ops.h"
#include "libapdu/keys.h"
#include "libapdu/pin_etoken.h"
#include "libapdu/tlv.h"
#include "libapdu/token.h"
#include "rdrtool_token.h"
#include "rdrtool_util.h"

namespace rdrtool {
namespace {

using libapdu::Bytes;
using Args = std::vector<std::string>;

// Being noreturn, it can end a branch of a function that returns a value, and code after a failed
// check can rely on that check.
[[noreturn]] void usage() { fail(SUPSYS_ERR_INVALID_PARAMETER); }

std::string hex_upper(const Bytes& b) { return to_hex(b.data(), b.size(), true); }

// Splits at "/" and turns each part into one 16-bit FID. For "3F00/6666" the parts start at 0 and
// 5, and the next start, 10, is past the size of 9, which ends the loop. Empty text gives an empty
// path, but an empty part, as after a trailing "/", is refused because it is not two bytes.
libapdu::Path path_of(const std::string& text) {
  libapdu::Path p;
  size_t at = 0;
  while (at <= text.size() && !text.empty()) {
    // Without another "/" find returns npos, and min cuts that down to the end of the text.
    const size_t end = std::min(text.find('/', at), text.size());
    const Bytes fid = hex_bytes(std::string_view(text).substr(at, end - at), false);
    if (fid.size() != 2) usage();
    p.push_back(uint16_t(fid[0] << 8 | fid[1]));
    at = end + 1;
  }
  return p;
}

// The value after a flag, taken out of the arguments; empty when the flag is absent.
std::string take(Args& a, const std::string& flag) {
  // Removing the flag and its value leaves only positional words, so callers can check a.size()
  // afterwards. Only the first occurrence is taken; a repeated flag stays behind and makes that
  // size check fail.
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] == flag) {
      if (i + 1 >= a.size()) usage();
      // Copied before the erase, which shifts or destroys the element it came from.
      std::string v = a[i + 1];
      a.erase(a.begin() + long(i), a.begin() + long(i) + 2);
      return v;
    }
  return {};
}
// The counterpart of take for a flag without a value; it too removes the word so that the later
// size check sees positional words only.
bool takeFlag(Args& a, const std::string& flag) {
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] == flag) {
      a.erase(a.begin() + long(i));
      return true;
    }
  return false;
}

// A PIN or code file's bytes, without one final line break.
Bytes secret_of(const std::string& file) {
  // An empty name is what take returns for an absent flag, so a missing PIN or code file is
  // reported as a usage error here.
  if (file.empty()) usage();
  Bytes b = read_secret_file(file);
  if (!b.empty() && b.back() == '\n') b.pop_back();
  return b;
}

void write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
  // One check covers opening and writing, since writing to a stream that failed to open leaves it
  // in the failed state.
  if (!out) fail(SUPSYS_ERR_INVALID_PARAMETER);
}

// The bound given to number keeps the cast from cutting off high bits.
uint8_t byte_of(const std::string& s) { return uint8_t(number(s, 0xFF)); }

// ---- GOST public keys as SubjectPublicKeyInfo on parameter set A ----

const char kPemBegin[] = "-----BEGIN PUBLIC KEY-----", kPemEnd[] = "-----END PUBLIC KEY-----";

// Writes tag, length and value with the shortest DER length form: 127 bytes give 7F, 200 give 81
// C8, 300 give 82 01 2C. The longest form here has two length bytes, so a value must not exceed
// 65535 bytes.
Bytes der(uint8_t tag, const Bytes& value) {
  Bytes out{tag};
  const size_t n = value.size();
  if (n < 0x80) {
    out.push_back(uint8_t(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, uint8_t(n)});
  } else {
    out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// x||y big-endian (the card's order) and the key's own encoding: each coordinate little-endian.
Bytes swap_coordinates(const Bytes& key) {
  // Reversing each half is its own inverse, so the same function serves both directions, for
  // pem_of and key_of_pem. The key must hold at least 32 bytes; both callers make sure it has
  // exactly 64.
  Bytes out(key);
  std::reverse(out.begin(), out.begin() + 32);
  std::reverse(out.begin() + 32, out.end());
  return out;
}

// A SubjectPublicKeyInfo in PEM.
std::string pem_text(const Bytes& spki) {
  std::string b64 = libapdu::base64_encode(spki), text = std::string(kPemBegin) + "\n";
  // PEM lines carry 64 characters; substr stops at the end of the string, so the last line may be
  // shorter.
  for (size_t i = 0; i < b64.size(); i += 64) text += b64.substr(i, 64) + "\n";
  return text + kPemEnd + "\n";
}

std::string pem_of(const Bytes& cardKey, const std::string& alg) {
  // Checked first because swap_coordinates splits at byte 32 without looking at the size.
  if (cardKey.size() != 64) fail(libapdu::status::malformed);
  const Bytes paramsetA{0x2A, 0x85, 0x03, 0x02, 0x02, 0x23, 0x01};  // 1.2.643.2.2.35.1
  Bytes algorithm, digest;
  // Both algorithms use the same curve parameter set; the name selects only the algorithm and
  // digest identifiers.
  if (alg == "gost2001") {
    algorithm = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x13};                  // 1.2.643.2.2.19
    digest = {0x2A, 0x85, 0x03, 0x02, 0x02, 0x1E, 0x01};               // 1.2.643.2.2.30.1
  } else if (alg == "gost2012_256") {
    algorithm = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x01, 0x01};      // 1.2.643.7.1.1.1.1
    digest = {0x2A, 0x85, 0x03, 0x07, 0x01, 0x01, 0x02, 0x02};         // 1.2.643.7.1.1.2.2
  } else {
    usage();
  }
  // The algorithm parameters are a SEQUENCE of the curve identifier followed by the digest
  // identifier.
  const Bytes params = der(0x30, cat({der(0x06, paramsetA), der(0x06, digest)}));
  // The leading zero is the BIT STRING's count of unused bits. The key sits inside as an OCTET
  // STRING, so the content is 1 + 2 + 64 = 67 bytes.
  const Bytes key = cat({Bytes{0x00}, der(0x04, swap_coordinates(cardKey))});
  return pem_text(der(0x30, cat({der(0x30, cat({der(0x06, algorithm), params})), der(0x03, key)})));
}

// The 64-byte key of a GOST SubjectPublicKeyInfo in PEM, in the card's x||y order.
Bytes key_of_pem(const std::string& file) {
  std::ifstream in(file);
  if (!in) fail(SUPSYS_ERR_NOT_FOUND);
  std::string line, b64;
  bool inside = false;
  while (std::getline(in, line)) {
    // Comparing only the start of the line accepts marker lines with something after the dashes.
    // Text before the first marker is skipped, and reading stops at the end marker.
    if (line.rfind(kPemBegin, 0) == 0) inside = true;
    else if (line.rfind(kPemEnd, 0) == 0) break;
    else if (inside) b64 += line;
  }
  const Bytes spki = libapdu::base64_decode(b64);
  try {
    const uint8_t* end = spki.data() + spki.size();
    // Walks SEQUENCE { algorithm, BIT STRING { OCTET STRING } }. next() points just past an
    // element, so it serves both as the start of its sibling and as the end limit for what is
    // nested in it.
    const libapdu::CBERTLV top(spki.data(), end);
    const libapdu::CBERTLV alg(top.value, top.next());
    const libapdu::CBERTLV bits(alg.next(), top.next());
    if (top.tag != 0x30 || bits.tag != 0x03 || bits.length < 2) fail(libapdu::status::malformed);
    // The added 1 steps over the count of unused bits, the first content byte of a BIT STRING.
    const libapdu::CBERTLV octets(bits.value + 1, bits.next());
    if (octets.tag != 0x04 || octets.length != 64) fail(libapdu::status::malformed);
    return swap_coordinates(Bytes(octets.value, octets.next()));
  } catch (const libapdu::FormatError&) {
    fail(libapdu::status::malformed);
  }
}

// ---- Operations ----

void fs_op(libapdu::CToken& token, Args a) {
  // The arguments come by value because take and takeFlag remove words from them. a[0] is the
  // operation and, except for reset, a[1] the path.
  const libapdu::CAdapter ad = libapdu::TokenToAdapter(token);
  libapdu::IAppFS& fs = token.fs();
  if (a.size() < 2) usage();
  const std::string op = a[0];
  // Handled before path_of, since its second word is a flag and would not parse as a path.
  if (op == "reset") {
    const std::string code = take(a, "--code-file");
    if (a.size() != 1 || code.empty()) usage();
    return fs.factoryReset(secret_of(code));
  }
  const libapdu::Path path = path_of(a[1]);
  if (op == "ls") {
    const bool dirs = takeFlag(a, "--dirs");
    if (a.size() != 2) usage();
    // list takes no path and works on the current selection, so the select has to come first;
    // info, read, write and resize follow the same order.
    fs.select(path);
    for (uint16_t id : fs.list(dirs ? 2 : 1)) {
      char t[8];
      snprintf(t, sizeof t, "%04X", id);
      std::cout << t << "\n";
    }
  } else if (op == "info") {
    if (a.size() != 2) usage();
    fs.select(path);
    const libapdu::CFileInfo i = fs.info();
    std::cout << "type " << int(i.type) << " size " << i.size << " read " << int(i.readAccess) << " write "
              << int(i.writeAccess) << "\n";
  } else if (op == "mkdir") {
    if (a.size() != 2) usage();
    libapdu::FileCreatePath(ad, path, libapdu::FileMakeDirInfo(ad));
  } else if (op == "mkfile") {
    const bool priv = takeFlag(a, "--private");
    // An empty path has no last element, and both back() and end() - 1 below need one.
    if (a.size() != 3 || path.empty()) usage();
    const uint16_t size = uint16_t(number(a[2], 0xFFFF));
    // Selects the parent, then creates the last FID in it: 3F00/5000/0001 selects 3F00/5000 and
    // creates 0001. A path of one FID selects the empty path.
    fs.select(libapdu::Path(path.begin(), path.end() - 1));
    fs.create(path.back(), libapdu::FileMakeFileInfo(ad, size, priv), Bytes{});
  } else if (op == "write") {
    const std::string offset = take(a, "--offset");
    if (a.size() != 3) usage();
    const Bytes data = read_secret_file(a[2]);
    fs.select(path);
    fs.write(data, uint16_t(offset.empty() ? 0 : number(offset, 0xFFFF)));
  } else if (op == "read") {
    const std::string offset = take(a, "--offset"), length = take(a, "--length"), out = take(a, "--out");
    // Offset and length must come together. With neither, the whole file is read through FileRead.
    if (a.size() != 2 || offset.empty() != length.empty()) usage();
    fs.select(path);
    Bytes data;
    if (length.empty()) {
      data = libapdu::FileRead(ad);
    } else {
      // The size of the buffer is what tells read how many bytes are wanted, so it is set before
      // the call.
      data.resize(size_t(number(length, 0xFFFF)));
      fs.read(data, uint16_t(number(offset, 0xFFFF)));
    }
    if (out.empty())
      std::cout << hex_upper(data) << "\n";
    else
      write_file(out, data);
  } else if (op == "rm") {
    if (a.size() != 2) usage();
    libapdu::FileDeletePath(ad, path);
  } else if (op == "resize") {
    if (a.size() != 3) usage();
    fs.select(path);
    fs.resize(uint16_t(number(a[2], 0xFFFF)));
  } else {
    usage();
  }
}

void pin_op(libapdu::CToken& token, Args a) {
  libapdu::IAppPin& pin = token.pin();
  if (a.empty()) usage();
  const std::string op = a[0];
  if (op == "info") {
    if (a.size() > 2 || (a.size() == 2 && a[1] != "user" && a[1] != "admin")) usage();
    // Without a role the user PIN is shown; the select decides which PIN info() reports on.
    pin.select(a.size() == 2 && a[1] == "admin" ? pin.pathAdmin() : pin.pathUser());
    const libapdu::PinInfo i = pin.info();
    std::cout << "min " << i.minLength << " max " << i.maxLength << " tries " << int(i.triesLeft) << "/"
              << int(i.triesMax) << " verified " << int(i.verified) << "\n";
  } else if (op == "change") {
    const std::string file = take(a, "--new-pin-file");
    if (a.size() != 1) usage();
    // The file is read before the select, so an unreadable one ends the step before this operation
    // has touched the token.
    const Bytes next = secret_of(file);
    pin.select(pin.pathUser());
    pin.change(next);
  } else if (op == "unblock") {
    const std::string file = take(a, "--new-pin-file");
    if (a.size() != 1) usage();
    pin.unblock(secret_of(file));
  } else if (op == "logout") {
    if (a.size() != 1) usage();
    pin.logout();
  } else {
    usage();
  }
}

// ---- RSA containers ----

std::string path_text(const libapdu::Path& p) {
  // The reverse of path_of: the separator is put before every FID but the first. The longest
  // piece, "/" with four digits and the terminator, takes 6 of the 8 bytes.
  std::string t;
  for (uint16_t id : p) {
    char b[8];
    snprintf(b, sizeof b, "%s%04X", t.empty() ? "" : "/", id);
    t += b;
  }
  return t;
}

Bytes der_integer(Bytes v) {
  // A DER INTEGER is signed, so a set top bit needs a zero byte in front to stay positive: 80
  // becomes 02 02 00 80, while 01 00 01 stays as it is. An empty value is written as zero.
  if (v.empty() || (v[0] & 0x80) != 0) v.insert(v.begin(), 0x00);
  return der(0x02, v);
}

// The SubjectPublicKeyInfo of a DER certificate: the fifth SEQUENCE of its tbsCertificate.
Bytes spki_of_certificate(const Bytes& cert) {
  try {
    const uint8_t* end = cert.data() + cert.size();
    const libapdu::CBERTLV top(cert.data(), end);
    const libapdu::CBERTLV tbs(top.value, top.next());
    // The SEQUENCEs before the key are the signature algorithm, issuer, validity and subject. The
    // version and the serial number have other tags and are not counted, so a certificate without
    // a version field works too.
    int seen = 0;
    for (const uint8_t* p = tbs.value; p < tbs.next();) {
      const libapdu::CBERTLV e(p, tbs.next());
      // The copy starts at p, not at e.value, so the element keeps its own tag and length and can
      // go into a PEM as it is.
      if (e.tag == 0x30 && ++seen == 5) return Bytes(p, e.next());
      p = e.next();
    }
  } catch (const libapdu::FormatError&) {
  }
  // Reached both when the DER cannot be parsed and when there are fewer than five SEQUENCEs.
  fail(libapdu::status::malformed);
}

// The RSA components of a PEM private key (PKCS #8 or PKCS #1) into the record.
void rsa_components_of_pem(const std::string& file, libapdu::CCryptoInfo& info) {
  const Bytes text = read_secret_file(file);
  const std::string all(text.begin(), text.end());
  // body is the end of the BEGIN line. If there is no BEGIN, the second search starts at npos and
  // finds nothing either, and the next check catches both.
  const size_t begin = all.find("-----BEGIN "), body = all.find('\n', begin), end = all.find("-----END ");
  if (begin == std::string::npos || body == std::string::npos || end == std::string::npos || end < body) fail(libapdu::status::malformed);
  std::string b64;
  for (char c : all.substr(body + 1, end - body - 1))
    if (c != '\n' && c != '\r') b64 += c;
  const Bytes d = libapdu::base64_decode(b64);
  try {
    const uint8_t* last = d.data() + d.size();
    libapdu::CBERTLV top(d.data(), last);
    const uint8_t* p = top.value;
    libapdu::CBERTLV version(p, top.next());
    libapdu::CBERTLV second(version.next(), top.next());
    // Starts out for PKCS #1, where the outer SEQUENCE holds the integers directly and its second
    // element is the modulus. In PKCS #8 the second element is the algorithm SEQUENCE, and the
    // range is then moved to the key nested in the OCTET STRING.
    const uint8_t* key = top.value;
    const uint8_t* keyEnd = top.next();
    if (second.tag == 0x30) {  // PKCS #8: the algorithm, then the key in an OCTET STRING
      libapdu::CBERTLV octets(second.next(), top.next());
      libapdu::CBERTLV inner(octets.value, octets.next());
      key = inner.value;
      keyEnd = inner.next();
    }
    // The order is that of the RSAPrivateKey structure and must not change, since the loop assigns
    // by position. The null entry stands for the version, which is checked to be an INTEGER and
    // then skipped.
    Bytes* fields[] = {nullptr, &info.modulus, &info.publicExponent, &info.privateExponent, &info.prime1,
                       &info.prime2, &info.exponent1, &info.exponent2, &info.coefficient};
    for (Bytes* f : fields) {
      libapdu::CBERTLV v(key, keyEnd);
      if (v.tag != 0x02) fail(libapdu::status::malformed);
      if (f != nullptr) {
        // Leading zeros are dropped but the last byte is kept, so 00 C3 becomes C3 and a value of
        // zero remains one 00 byte.
        const uint8_t* at = v.value;
        while (at + 1 < v.next() && *at == 0x00) ++at;  // the sign byte
        f->assign(at, v.next());
      }
      key = v.next();
    }
  } catch (const libapdu::FormatError&) {
    fail(libapdu::status::malformed);
  }
  info.algorithm = 0x1001;
  // The length is in bytes and counted after the sign byte is gone, so a 2048-bit modulus gives
  // 256.
  info.keyLength = uint16_t(info.modulus.size());
}

// The RSA container operations; false for an operation of another kind.
bool rsa_key_op(libapdu::CToken& token, Args& a) {
  // The arguments come by reference, yet a false return leaves them untouched, because words are
  // removed only inside branches that end in true. key_op depends on that when it goes on with the
  // same list.
  libapdu::IAppCrypto& cry = token.crypto();
  const std::string op = a[0];
  // Only the bare form belongs here; "list" with a kind and a key falls through to key_op.
  if (op == "list" && a.size() == 1) {
    for (const libapdu::Path& p : cry.list(0)) std::cout << path_text(p) << "\n";
  } else if (op == "select") {
    if (a.size() != 2) usage();
    cry.select(path_of(a[1]));
  } else if (op == "info") {
    if (a.size() != 1) usage();
    const libapdu::CCryptoInfo i = cry.info();
    char head[64];
    snprintf(head, sizeof head, "algorithm 0x%04X keyLength %u keySpec %u id ", i.algorithm, unsigned(i.keyLength),
             unsigned(i.keySpec));
    std::cout << head << hex_upper(i.id) << " cert " << (i.certificate.empty() ? "no" : "yes") << " private "
              << (i.privateKey.empty() ? "no" : "yes") << "\n";
  } else if (op == "rsa-pem") {
    if (a.size() != 2) usage();
    const libapdu::CCryptoInfo i = cry.info();
    Bytes spki;
    // The modulus and exponent are preferred when the record has both. Otherwise the key is taken
    // from the certificate, and with neither the operation fails before a file is written.
    if (!i.modulus.empty() && !i.publicExponent.empty()) {
      // The rsaEncryption identifier is followed by a NULL, 05 00, as its parameters.
      const Bytes algorithm = der(0x30, cat({der(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}),
                                                der(0x05, {})}));
      Bytes bits{0x00};
      const Bytes key = der(0x30, cat({der_integer(i.modulus), der_integer(i.publicExponent)}));
      bits.insert(bits.end(), key.begin(), key.end());
      spki = der(0x30, cat({algorithm, der(0x03, bits)}));
    } else if (!i.certificate.empty()) {
      spki = spki_of_certificate(i.certificate);
    } else {
      fail(libapdu::status::malformed);
    }
    const std::string text = pem_text(spki);
    write_file(a[1], Bytes(text.begin(), text.end()));
  } else if (op == "decrypt" || op == "sign-raw") {
    const std::string in = take(a, "--in"), out = take(a, "--out");
    if (a.size() != 1 || in.empty() || out.empty()) usage();
    const Bytes data = read_secret_file(in);
    uint8_t key = 0x31;
    // sign-raw passes the input where key_op's sign passes the hash, with a fixed key reference
    // and no extra data.
    const Bytes result = op == "decrypt" ? cry.decrypt(data) : cry.signUseHashData(key, Bytes{}, data, false);
    write_file(out, result);
  } else if (op == "import") {
    const std::string pem = take(a, "--key");
    if (a.size() != 2 || pem.empty()) usage();
    libapdu::CCryptoInfo info;
    // The PEM is parsed before the select, so a malformed key file ends the import before this
    // step has changed the selection.
    rsa_components_of_pem(pem, info);
    token.fs().select({0x3F00, 0x6666, 0x5000, 0x0220});
    const libapdu::Path fid = path_of(a[1]);
    // The directory is fixed by the select above, so the argument has to be a single FID and not a
    // longer path.
    if (fid.size() != 1) usage();
    cry.create(fid[0], info);
  } else if (op == "gen-rsa") {
    if (a.size() != 3) usage();
    // genKeyPair gets no path, so the directory has to be selected first.
    token.fs().select(path_of(a[1]));
    uint8_t code = byte_of(a[2]), reference = 0x31, unused = 0;
    cry.genKeyPair(code, false);
    cry.getPublicKey(reference, unused);
  } else {
    return false;
  }
  return true;
}

void key_op(libapdu::CToken& token, Args a) {
  libapdu::IAppCrypto& cry = token.crypto();
  if (a.empty()) usage();
  const std::string op = a[0];
  // Has to run before the size check below, because "key list" and "key info" consist of a single
  // word.
  if (rsa_key_op(token, a)) return;
  if (a.size() < 2) usage();
  if (op == "gen") {
    const bool flag = takeFlag(a, "--flag");
    if (a.size() != 2) usage();
    uint8_t kind = byte_of(a[1]);
    // The cast makes the result print as a number even if its type is a character-sized integer.
    std::cout << int(cry.genKeyPair(kind, flag)) << "\n";
  } else if (op == "list") {
    if (a.size() != 3) usage();
    uint8_t kind = byte_of(a[1]), key = byte_of(a[2]);
    std::cout << hex_upper(cry.getListCryptObjects(kind, key)) << "\n";
  } else if (op == "rm") {
    const std::string kind = take(a, "--kind");
    if (a.size() != 2) usage();
    uint8_t key = byte_of(a[1]);
    // Without --kind the value 3 is passed.
    cry.removeKeyPair(key, kind.empty() ? 3 : byte_of(kind));
  } else if (op == "pub") {
    const std::string pem = take(a, "--pem"), alg = take(a, "--alg");
    // --pem and --alg are accepted only together, as the key bytes alone do not tell which
    // identifiers the PEM needs.
    if (a.size() != 3 || pem.empty() != alg.empty()) usage();
    uint8_t kind = byte_of(a[1]), key = byte_of(a[2]);
    const Bytes k = cry.getPublicKey(kind, key);
    if (pem.empty()) {
      std::cout << hex_upper(k) << "\n";
    } else {
      // The text is built before the file is opened, so a key of the wrong size or an unknown
      // algorithm name leaves an existing file as it was.
      const std::string text = pem_of(k, alg);
      write_file(pem, Bytes(text.begin(), text.end()));
    }
  } else if (op == "sign") {
    const std::string hash = take(a, "--hash"), out = take(a, "--out"), extra = take(a, "--extra");
    if (a.size() != 2 || hash.empty() || out.empty()) usage();
    uint8_t key = byte_of(a[1]);
    // The arguments are evaluated before write_file opens its target, so a failed read or
    // signature does not truncate an older output file.
    write_file(out, cry.signUseHashData(key, extra.empty() ? Bytes{} : read_secret_file(extra),
                                        read_secret_file(hash), false));
  } else if (op == "agree") {
    const std::string peer = take(a, "--peer"), ukm = take(a, "--ukm"), kind = take(a, "--kind"),
                      out = take(a, "--out");
    if (a.size() != 2 || peer.empty() || ukm.empty() || out.empty()) usage();
    uint8_t key = byte_of(a[1]), k = kind.empty() ? 0 : byte_of(kind);
    // key_of_pem has already turned the peer's coordinates into the card's byte order. The UKM is
    // given as hex on the command line, unlike the peer key, which comes from a file.
    write_file(out, cry.genAgreementKey(key_of_pem(peer), hex_bytes(ukm, false), key, k));
  } else if (op == "hash") {
    if (a.size() != 3) usage();
    uint8_t alg = byte_of(a[1]);
    const Bytes data = read_secret_file(a[2]);
    cry.startHash(alg);
    // Feeds the data in pieces of at most 255 bytes between start and finish: 600 bytes go as 255,
    // 255 and 90. An empty file makes no continueHash call at all.
    for (size_t p = 0; p < data.size(); p += 255)
      cry.continueHash(Bytes(data.begin() + long(p), data.begin() + long(std::min(data.size(), p + 255))));
    std::cout << hex_upper(cry.finishHash()) << "\n";
  } else {
    usage();
  }
}

// The second user PIN of the Java, Zivud and PRO layers (empty where the token has none).
const libapdu::Path& second_user(libapdu::IAppPin& p) {
  // The pointer form of dynamic_cast gives null for another layer, so the types are tried in turn.
  // The result is a reference, valid only as long as the PIN object it came from.
  if (auto* j = dynamic_cast<libapdu::CPinJavaBase*>(&p)) return j->pathUser2();
  if (auto* r = dynamic_cast<libapdu::CPinPro*>(&p)) return r->pathUser2();
  return libapdu::IAppPin::EmptyPath;
}

void mark_step(bool trace, const Args& step) {
  if (!trace) return;
  std::string line = "#";
  // Words are shown as typed, so files appear by name and not by content.
  for (const std::string& word : step) line += " " + word;
  fprintf(stderr, "%s\n", line.c_str());
}

void run_op(libapdu::CToken& token, const Args& op) {
  if (op.empty()) usage();
  // Drops the group word, so in each handler a[0] is the operation name.
  const Args rest(op.begin() + 1, op.end());
  if (op[0] == "fs") return fs_op(token, rest);
  if (op[0] == "pin") return pin_op(token, rest);
  if (op[0] == "key") return key_op(token, rest);
  usage();
}

}  // namespace

void session(libapdu::CToken& token, uint16_t type, Args a, bool trace) {
  // The options before the first operation.
  bool fs2 = false;
  std::string login, pinFile;
  size_t i = 0;
  // Each option is accepted once, in any order, and the first word that does not fit ends the
  // loop. A repeated option therefore becomes the start of an operation, which run_op refuses.
  for (; i < a.size(); ++i) {
    if (a[i] == "--fs" && i + 1 < a.size() && a[i + 1] == "2" && !fs2) {
      fs2 = true;
      ++i;
    } else if (a[i] == "--login" && i + 1 < a.size() && login.empty()) {
      login = a[++i];
      if (login != "user" && login != "admin" && login != "user2") usage();
    } else if (a[i] == "--pin-file" && i + 1 < a.size() && pinFile.empty()) {
      pinFile = a[++i];
    } else {
      break;
    }
  }
  // A role without a PIN file, or a PIN file without a role, is refused before the token is used.
  if (login.empty() != pinFile.empty()) usage();
  // Starts with one empty list, and each "::" opens another: "fs ls 3F00 :: pin info" gives two
  // lists of three and two words.
  std::vector<Args> ops(1);
  for (; i < a.size(); ++i) {
    if (a[i] == "::") {
      ops.emplace_back();
    } else {
      ops.back().push_back(a[i]);
    }
  }
  // Catches a missing operation as well as a leading, trailing or doubled "::" before anything is
  // sent. The words inside an operation are checked only when its turn comes, after the earlier
  // ones have taken effect.
  for (const Args& op : ops)
    if (op.empty()) usage();

  // The order counts: the applet first, then its file system, then the login, so that the PIN is
  // selected and verified with the chosen file system in place.
  token.selectApplet(type);
  if (fs2) token.applet().switchToFileSystem(2);
  if (!login.empty()) {
    const Bytes pin = secret_of(pinFile);
    mark_step(trace, {"login", login});
    libapdu::IAppPin& p = token.pin();
    p.select(login == "admin" ? p.pathAdmin() : login == "user2" ? second_user(p) : p.pathUser());
    try {
      p.login(pin);
    } catch (const libapdu::CAException& e) {
      // This code means that the PIN was right but has to be changed. The session goes on so that
      // a "pin change" step can follow; every other code is rethrown unchanged.
      if (e.code != 0x671F) throw;
      std::cerr << "PIN accepted, must be changed\n";
    }
  }
  // An exception from a step leaves the loop, so later steps do not run and what earlier ones did
  // remains.
  for (const Args& op : ops) {
    mark_step(trace, op);
    run_op(token, op);
  }
}

// pem_of has internal linkage, so this wrapper is what makes it callable from other source files.
std::string public_key_pem(const Bytes& cardKey, const std::string& alg) { return pem_of(cardKey, alg); }

}  // namespace rdrtool
