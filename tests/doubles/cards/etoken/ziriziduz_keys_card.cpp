// The model's key files: generation, import, signatures, deciphering and agreement with OpenSSL.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include "cards/etoken/ziriziduz_model.h"
#include "cards/tlv.h"

namespace vcard::etoken::zirkeys {

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Turns an OpenSSL failure into the std::runtime_error that the command methods further down catch
// and answer with 6A80.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("openssl: ") + what);
}

Bytes der_of(EVP_PKEY* k) {
  // The generators pass the result of key generation straight in, so their failure surfaces here
  // as null.
  check(k != nullptr, "no key");
  unsigned char* out = nullptr;
  const int n = i2d_PrivateKey(k, &out);
  check(n > 0, "i2d_PrivateKey");
  Bytes der(out, out + n);
  // The encoding holds the private key, so the buffer is wiped before it is released.
  OPENSSL_clear_free(out, size_t(n));
  return der;
}

Pkey key_of(const Bytes& der) {
  const unsigned char* p = der.data();
  // d2i advances the pointer it is given, hence the separate p instead of the vector's own
  // pointer.
  Pkey k(d2i_AutoPrivateKey(nullptr, &p, long(der.size())), EVP_PKEY_free);
  check(k != nullptr, "d2i_AutoPrivateKey");
  return k;
}

// The builder stays the caller's to free. The selection says which parts must be present: a key
// pair for imports, the public part alone for a peer's point.
Pkey from_params(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* k = nullptr;
  const bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &k, selection, params) == 1;
  // Released before the check, because the check may throw.
  OSSL_PARAM_free(params);
  check(ok, "EVP_PKEY_fromdata");
  return Pkey(k, EVP_PKEY_free);
}

// Frees its number on destruction, so two objects must not share one.
struct Bn {
  BIGNUM* n;
  explicit Bn(const Bytes& b) : n(BN_bin2bn(b.data(), int(b.size()), nullptr)) {}
  ~Bn() { BN_clear_free(n); }
};

Bytes bn_param(EVP_PKEY* k, const char* name) {
  BIGNUM* v = nullptr;
  check(EVP_PKEY_get_bn_param(k, name, &v) == 1, name);
  // The minimal length, without leading zeros: the exponent 65537 comes out as 01 00 01.
  Bytes b(size_t(BN_num_bytes(v)));
  BN_bn2bin(v, b.data());
  BN_free(v);
  return b;
}

template <class Init, class Run>
Bytes operate(const Bytes& key, Init&& init, Run&& run) {
  // Each operation parses the stored DER again, so a key file holds plain bytes and no OpenSSL
  // object has to live between commands.
  Pkey k = key_of(key);
  Ctx ctx(EVP_PKEY_CTX_new(k.get(), nullptr), EVP_PKEY_CTX_free);
  check(ctx && init(ctx.get()), "operation init");
  size_t n = 0;
  // With a null buffer OpenSSL reports the largest possible output, which sizes the real call
  // below.
  check(run(ctx.get(), nullptr, &n) == 1, "operation size");
  Bytes out(n);
  check(run(ctx.get(), out.data(), &n) == 1, "operation");
  // The second call sets n to the length written. A DER-coded ECDSA signature is often shorter
  // than the maximum, and its unused tail must go.
  out.resize(n);
  return out;
}

}  // namespace

// The length is that of a field element in bytes, so P-521 is 66: 521 bits rounded up. An empty
// string means no such curve, and callers have to test for it before generating or importing.
std::string curve_of_length(size_t length) {
  switch (length) {
    case 28: return "P-224";
    case 32: return "P-256";
    case 48: return "P-384";
    case 66: return "P-521";
    default: return "";
  }
}

Bytes generate_rsa(unsigned bits) {
  // The key size goes through a variadic call that reads a size_t, so the cast is required.
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)), EVP_PKEY_free);
  return der_of(k.get());
}

Bytes generate_ec(const std::string& curve) {
  Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.c_str()), EVP_PKEY_free);
  return der_of(k.get());
}

Bytes import_rsa(const Bytes& n, const Bytes& e, const Bytes& d, const Bytes& p, const Bytes& q, const Bytes& dp,
                 const Bytes& dq, const Bytes& qinv) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder keeps pointers to these numbers until from_params converts them, so the array must
  // outlive that call. The elements are constructed in place and not copied, which lets each
  // number be freed once.
  const Bn bn[] = {Bn(n), Bn(e), Bn(d), Bn(p), Bn(q), Bn(dp), Bn(dq), Bn(qinv)};
  // Paired with bn by index: the two lists must keep the same order.
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                         OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  for (int i = 0; i < 8; ++i) OSSL_PARAM_BLD_push_BN(bld, names[i], bn[i].n);
  Pkey k = from_params("RSA", bld, EVP_PKEY_KEYPAIR);
  OSSL_PARAM_BLD_free(bld);
  return der_of(k.get());
}

Bytes import_ec(const std::string& curve, const Bytes& priv, const Bytes& point) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // Held in a named variable because the builder refers to it until the conversion in from_params.
  const Bn d(priv);
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve.c_str(), 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d.n);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  Pkey k = from_params("EC", bld, EVP_PKEY_KEYPAIR);
  OSSL_PARAM_BLD_free(bld);
  return der_of(k.get());
}

void rsa_public(const Bytes& key, Bytes& n, Bytes& e) {
  Pkey k = key_of(key);
  n = bn_param(k.get(), OSSL_PKEY_PARAM_RSA_N);
  e = bn_param(k.get(), OSSL_PKEY_PARAM_RSA_E);
}

Bytes ec_point(const Bytes& key) {
  Pkey k = key_of(key);
  size_t n = 0;
  // Asks for the length first; the second call fills a buffer of exactly that size.
  check(EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &n) == 1, "public point");
  Bytes point(n);
  check(EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), n, &n) == 1, "public point");
  return point;
}

Bytes rsa_sign_pkcs1(const Bytes& key, const Bytes& digest_info) {
  // No digest is set on the context, so OpenSSL pads the DigestInfo as given and neither hashes it
  // nor adds a prefix.
  return operate(
      key,
      [](EVP_PKEY_CTX* c) { return EVP_PKEY_sign_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1; },
      [&](EVP_PKEY_CTX* c, unsigned char* out, size_t* n) { return EVP_PKEY_sign(c, out, n, digest_info.data(), digest_info.size()); });
}

Bytes rsa_raw(const Bytes& key, const Bytes& block) {
  // Decrypting without padding is the bare private-key operation. The answer has the modulus
  // length, with leading zeros kept; a block whose number is not below the modulus fails.
  return operate(
      key, [](EVP_PKEY_CTX* c) { return EVP_PKEY_decrypt_init(c) == 1 && EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING) == 1; },
      [&](EVP_PKEY_CTX* c, unsigned char* out, size_t* n) { return EVP_PKEY_decrypt(c, out, n, block.data(), block.size()); });
}

Bytes ecdsa_sign(const Bytes& key, const Bytes& hash) {
  // Signs the hash as given, since no digest is set, and returns the DER sequence of r and s.
  return operate(
      key, [](EVP_PKEY_CTX* c) { return EVP_PKEY_sign_init(c) == 1; },
      [&](EVP_PKEY_CTX* c, unsigned char* out, size_t* n) { return EVP_PKEY_sign(c, out, n, hash.data(), hash.size()); });
}

Bytes ecdh(const Bytes& key, const Bytes& peer_point) {
  Pkey own = key_of(key);
  char group[64] = {};
  size_t gl = 0;
  // The peer's point comes without a curve name, so it is read on the curve of the card's own key.
  check(EVP_PKEY_get_utf8_string_param(own.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &gl) == 1, "group");
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, peer_point.data(), peer_point.size());
  // A point that does not decode on that curve makes this throw, which agree answers with 6A80.
  Pkey peer = from_params("EC", bld, EVP_PKEY_PUBLIC_KEY);
  OSSL_PARAM_BLD_free(bld);
  return operate(
      key, [&](EVP_PKEY_CTX* c) { return EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, peer.get()) == 1; },
      [](EVP_PKEY_CTX* c, unsigned char* out, size_t* n) { return EVP_PKEY_derive(c, out, n); });
}

}  // namespace vcard::etoken::zirkeys

namespace vcard::etoken {

namespace {

constexpr uint16_t kSecurity = 0x6982, kBlocked = 0x6983, kWrongData = 0x6A80;

// The third info byte selects the algorithm. Anything else, including an info shorter than three
// bytes, counts as RSA.
bool elliptic(const ZiriziduzModel::Node& n) { return n.info.size() >= 3 && n.info[2] == 0x30; }

// The value of the first element with the tag in a command's data.
std::optional<Bytes> element(const Bytes& data, uint32_t tag) {
  const auto all = read_tlvs(data);
  const Tlv* t = all ? find_tlv(*all, tag) : nullptr;
  if (t == nullptr) return std::nullopt;
  // Returned as a copy, because t points into the parsed list, which ends with this function.
  return t->value;
}

}  // namespace

// 80 48 00 00: the current key file's public key, or the fingerprint object's fingers; 80 48 f 00:
// a finger's public data.
Bytes ZiriziduzModel::read_public(const Command& c) {
  // select_path leaves this path as the current one when the fingerprint object is chosen. It is
  // tested before current_node, which looks among the files.
  if (current == FilePath{0x3F00, 0x0023}) {
    if (c.p1 == 0) {
      Bytes list;
      // P1 zero asks for the list, which works because put_data admits finger numbers from 1 to
      // 10.
      for (const auto& [f, v] : fingers) list.push_back(f);
      return reply(tlv(0xEA, list), sw::kOk);
    }
    auto it = fingers.find(c.p1);
    if (it == fingers.end()) return reply(0x6A88);
    return reply(tlv(0x82, it->second.public_data), sw::kOk);
  }
  Node* n = current_node();
  // A key file may exist without a key, from a creation that carried no private part; it answers
  // like a missing one until generate fills it.
  if (n == nullptr || n->kind != kKey || n->key.empty()) return reply(0x6A88);
  Bytes inner;
  if (elliptic(*n)) {
    append_tlv(inner, 0x86, zirkeys::ec_point(n->key));
  } else {
    Bytes modulus, exponent;
    zirkeys::rsa_public(n->key, modulus, exponent);
    append_tlv(inner, 0x81, modulus);
    append_tlv(inner, 0x82, exponent);
  }
  return reply(tlv(0x7F49, inner), sw::kOk);
}

// 00 47 with AC { 80 R }: a pair of the key file's algorithm and length into 3002/(R + 41).
Bytes ZiriziduzModel::generate(const Command& c) {
  const auto control = element(c.data, 0xAC);
  const auto reference = control ? element(*control, 0x80) : std::nullopt;
  if (!reference || reference->size() != 1) return reply(kWrongData);
  // Reference 01 leads to file 3042. The file has to exist already, since its info and size decide
  // what is generated.
  auto it = files.find(FilePath{0x3F00, 0x3000, 0x3002, uint16_t((*reference)[0] + 0x41)});
  if (it == files.end() || it->second.kind != kKey) return reply(0x6A82);
  Node& n = it->second;
  // Attribute 7 guards generation, signing and agreement alike; a file with fewer attributes gets
  // FF, which met refuses.
  if (!met(n.attributes.size() > 7 ? n.attributes[7] : 0xFF)) return reply(kSecurity);
  try {
    if (elliptic(n)) {
      // The file's size is the key length in bytes: 32 selects P-256 here, and 256 in the RSA
      // branch asks for 2048 bits.
      const std::string curve = zirkeys::curve_of_length(n.size);
      if (curve.empty()) return reply(kWrongData);
      // Assigned after generation succeeds, so a failure leaves an earlier key in place.
      n.key = zirkeys::generate_ec(curve);
    } else {
      n.key = zirkeys::generate_rsa(unsigned(n.size) * 8);
    }
  } catch (const std::runtime_error&) {
    return reply(kWrongData);
  }
  // The new pair's file becomes current, so a following 80 48 00 00 reads its public key without
  // another selection.
  current = it->first;
  return reply(sw::kOk);
}

// 00 2A 9E 8A (PKCS #1 type 1 over the DigestInfo in 80), 9E 91 (ECDSA over the hash in 80),
// 80 0C (the raw RSA private operation on the block in 82, answered in 80).
Bytes ZiriziduzModel::sign(const Command& c) {
  Node* n = current_node();
  if (n == nullptr || n->kind != kKey || n->key.empty()) return reply(0x6A88);
  if (!met(n->attributes.size() > 7 ? n->attributes[7] : 0xFF)) return reply(kSecurity);
  const bool ec = elliptic(*n);
  try {
    // The parameters must suit the file's algorithm: 9E8A on an elliptic key matches no branch and
    // ends in 6A86.
    if (c.p1p2() == 0x9E8A && !ec) {
      const auto v = element(c.data, 0x80);
      return v ? reply(zirkeys::rsa_sign_pkcs1(n->key, *v), sw::kOk) : reply(kWrongData);
    }
    if (c.p1p2() == 0x9E91 && ec) {
      const auto v = element(c.data, 0x80);
      return v ? reply(zirkeys::ecdsa_sign(n->key, *v), sw::kOk) : reply(kWrongData);
    }
    if (c.p1p2() == 0x800C && !ec) {
      const auto v = element(c.data, 0x82);
      return v ? reply(tlv(0x80, zirkeys::rsa_raw(n->key, *v)), sw::kOk) : reply(kWrongData);
    }
  } catch (const std::runtime_error&) {
    return reply(kWrongData);
  }
  return reply(0x6A86);
}

// 80 4A with 04 Q: the x-coordinate of d Q at the key's length.
Bytes ZiriziduzModel::agree(const Command& c) {
  Node* n = current_node();
  if (n == nullptr || n->kind != kKey || n->key.empty() || !elliptic(*n)) return reply(0x6A88);
  if (!met(n->attributes.size() > 7 ? n->attributes[7] : 0xFF)) return reply(kSecurity);
  try {
    // The command data are the point itself, not wrapped in a tag.
    return reply(zirkeys::ecdh(n->key, c.data), sw::kOk);
  } catch (const std::runtime_error&) {
    return reply(kWrongData);
  }
}

// 00 22 02 00 with 62 { 83 finger, 81 data }: a card ticket when the data equal the finger's
// template (the capture inside 7F 2E { 81 } for a reader's data).
Bytes ZiriziduzModel::match_on_card(const Command& c) {
  // at() throws when the object is absent; build_image puts it in, and a loaded state has to bring
  // it.
  SecurityObject& bio = objects.at(0x23);
  const auto outer = element(c.data, 0x62);
  const auto finger = outer ? element(*outer, 0x83) : std::nullopt;
  auto data = outer ? element(*outer, 0x81) : std::nullopt;
  // Malformed data are refused before the counter is touched and cost no try.
  if (!finger || finger->size() != 1 || !data) return reply(kWrongData);
  // Data that do not parse as elements, or have no 7F2E, are compared as they are.
  if (const auto reader = element(*data, 0x7F2E)) {
    if (auto capture = element(*reader, 0x81)) data = capture;
  }
  // Tested before the comparison, so a matching finger does not lift a block.
  if (bio.left == 0) return reply(kBlocked);
  auto it = fingers.find((*finger)[0]);
  // An unknown finger number costs a try just like a wrong template.
  if (it == fingers.end() || it->second.templ != *data) {
    --bio.left;
    // With 4 tries left a mismatch answers 63C3. The count has one nibble, so limits above 15
    // would run into the C.
    return reply(uint16_t(0x63C0 | bio.left));
  }
  bio.left = bio.max;
  // A match alone verifies nothing: the ticket must come back through 00 22 03 00, where
  // ticket_login records the reference.
  return reply(new_ticket(bio), sw::kOk);
}

}  // namespace vcard::etoken
