/*
 * Keeps a token's files as an owned tree of nodes under 3F00 and supplies the key arithmetic
 * beside it. Paths are absolute identifier lists: find walks them down from root through child,
 * while put_dir and put_file walk the same way and add what is missing. The current path is stored
 * as identifiers, not as a pointer, so it may name a removed node and is resolved anew at each
 * use. RSA keys arrive as OpenSSL objects, are flattened into big-endian byte strings, and become
 * big numbers again for the private operation.
 */
#include "cards/etoken/token_tree.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <stdexcept>

#include "cards/peer/des3.h"

namespace vcard::etoken {

namespace {

struct BnCtx {
  BN_CTX* ctx = BN_CTX_new();
  ~BnCtx() { BN_CTX_free(ctx); }
};

struct Bn {
  BIGNUM* v;
  explicit Bn(const Bytes& b) : v(BN_bin2bn(b.data(), int(b.size()), nullptr)) {}
  Bn() : v(BN_new()) {}
  ~Bn() { BN_clear_free(v); }
  // The destructor frees v, so a copy would free the same number twice.
  Bn(const Bn&) = delete;
  Bn& operator=(const Bn&) = delete;
};

Bytes bytes_of(const BIGNUM* v, size_t width = 0) {
  // The width is a minimum: the value 5 at width 4 gives 00 00 00 05, and a wider value keeps its
  // full length.
  const size_t n = std::max<size_t>(width, size_t(BN_num_bytes(v)));
  Bytes b(n);
  BN_bn2binpad(v, b.data(), int(n));
  return b;
}

Bytes param(EVP_PKEY* k, const char* name) {
  BIGNUM* v = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &v) != 1) throw std::runtime_error("RSA component missing");
  Bytes b = bytes_of(v);
  BN_clear_free(v);
  return b;
}

RsaKey components(EVP_PKEY* k) {
  RsaKey r;
  r.n = param(k, OSSL_PKEY_PARAM_RSA_N);
  r.e = param(k, OSSL_PKEY_PARAM_RSA_E);
  r.p = param(k, OSSL_PKEY_PARAM_RSA_FACTOR1);
  r.q = param(k, OSSL_PKEY_PARAM_RSA_FACTOR2);
  r.dp = param(k, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  r.dq = param(k, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  r.qinv = param(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  return r;
}

}  // namespace

Bytes RsaKey::private_op(const Bytes& input) const {
  BnCtx c;
  // Computes by the Chinese remainder theorem, so d itself is not needed; the two small
  // exponentiations are joined by Garner's formula.
  Bn x(input), bn(n), bp(p), bq(q), bdp(dp), bdq(dq), bqinv(qinv), m1, m2, h, out;
  if (BN_cmp(x.v, bn.v) >= 0) return {};
  // m1 = x^dp mod p, m2 = x^dq mod q, h = qinv (m1 - m2) mod p, m = m2 + h q.
  BN_mod_exp(m1.v, x.v, bdp.v, bp.v, c.ctx);
  BN_mod_exp(m2.v, x.v, bdq.v, bq.v, c.ctx);
  BN_mod_sub(h.v, m1.v, m2.v, bp.v, c.ctx);
  BN_mod_mul(h.v, h.v, bqinv.v, bp.v, c.ctx);
  BN_mul(out.v, h.v, bq.v, c.ctx);
  BN_add(out.v, out.v, m2.v);
  // Padded to the modulus length, since a result with leading zero bytes would otherwise come out
  // short.
  return bytes_of(out.v, n.size());
}

RsaKey RsaKey::generate(int bits) {
  EVP_PKEY* k = EVP_RSA_gen(unsigned(bits));
  if (k == nullptr) throw std::runtime_error("RSA generation failed");
  RsaKey r = components(k);
  EVP_PKEY_free(k);
  return r;
}

RsaKey RsaKey::from_pem(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) throw std::runtime_error("cannot open " + file);
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (k == nullptr) throw std::runtime_error("no private key in " + file);
  RsaKey r = components(k);
  EVP_PKEY_free(k);
  return r;
}

Bytes certificate_der(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) throw std::runtime_error("cannot open " + file);
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (x == nullptr) throw std::runtime_error("no certificate in " + file);
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  X509_free(x);
  if (n <= 0) throw std::runtime_error("bad certificate in " + file);
  Bytes b(der, der + n);
  OPENSSL_free(der);
  return b;
}

TreeNode* TreeNode::child(uint16_t id) const {
  for (const auto& c : children)
    if (c->fid == id) return c.get();
  return nullptr;
}

TreeNode& TreeNode::add(uint16_t id, bool directory, Bytes access_bytes, size_t size) {
  auto n = std::make_unique<TreeNode>();
  n->fid = id;
  n->dir = directory;
  n->access = std::move(access_bytes);
  // Zero-filled to the asked size; put_file replaces this content afterwards.
  n->data.assign(size, 0x00);
  children.push_back(std::move(n));
  // The vector holds pointers, so this reference stays valid when later additions make the vector
  // grow.
  return *children.back();
}

bool TreeNode::remove(uint16_t id) {
  for (auto it = children.begin(); it != children.end(); ++it)
    if ((*it)->fid == id) {
      children.erase(it);
      return true;
    }
  return false;
}

TokenTree::TokenTree() {
  root.fid = 0x3F00;
  root.dir = true;
}

TreeNode* TokenTree::find(const std::vector<uint16_t>& absolute) {
  if (absolute.empty() || absolute[0] != 0x3F00) return nullptr;
  TreeNode* n = &root;
  // A file in the middle of the path ends the walk with null, as does an unknown identifier.
  for (size_t i = 1; i < absolute.size() && n != nullptr; ++i) n = n->dir ? n->child(absolute[i]) : nullptr;
  return n;
}

std::vector<uint16_t> TokenTree::current_dir_path() {
  TreeNode* n = find(current);
  if (n != nullptr && n->dir) return current;
  // Drops the file's own identifier, but keeps a lone 3F00 so the path does not become empty.
  return std::vector<uint16_t>(current.begin(), current.end() - (current.size() > 1 ? 1 : 0));
}

TreeNode* TokenTree::current_dir() { return find(current_dir_path()); }

TreeNode& TokenTree::put_dir(const std::vector<uint16_t>& absolute, Bytes access) {
  TreeNode* n = &root;
  for (size_t i = 1; i < absolute.size(); ++i) {
    TreeNode* c = n->child(absolute[i]);
    // Existing nodes keep their access bytes; the given ones go to newly added directories.
    n = c != nullptr ? c : &n->add(absolute[i], true, access);
  }
  return *n;
}

TreeNode& TokenTree::put_file(const std::vector<uint16_t>& absolute, Bytes data, Bytes access) {
  // Needs a path of at least two identifiers. Directories made on the way get zero access bytes,
  // as many as the file has.
  TreeNode& parent = put_dir(std::vector<uint16_t>(absolute.begin(), absolute.end() - 1), Bytes(access.size(), 0));
  // Removed first because add does not look for duplicates and child would go on finding the older
  // node.
  parent.remove(absolute.back());
  TreeNode& f = parent.add(absolute.back(), false, std::move(access));
  f.data = std::move(data);
  return f;
}

Bytes des3_mac_zero(const Bytes& key, const Bytes& data) {
  Bytes padded = data;
  // Rounds up to whole blocks: 9 bytes become 16, while 8 stay 8 with no extra block.
  padded.resize((padded.size() + 7) / 8 * 8, 0x00);
  const Bytes c = des3::cbc(true, key, {}, padded);
  return Bytes(c.end() - 8, c.end());
}

Bytes md5_pin_key(const Bytes& pin) {
  Bytes in{0x00};
  in.insert(in.end(), pin.begin(), pin.end());
  unsigned char b[32];
  EVP_Digest(in.data(), in.size(), b, nullptr, EVP_md5(), nullptr);
  // The second digest differs from the first just in this leading byte, which yields 32 bytes in
  // all.
  in[0] = 0x01;
  EVP_Digest(in.data(), in.size(), b + 16, nullptr, EVP_md5(), nullptr);
  Bytes key(24, 0x00);
  for (size_t i = 0; i < 24; ++i)
    for (size_t j = 0; j < 7; ++j) {
      // Takes 168 bits in sequence, lowest bit first, and leaves bit 7 of each key byte clear. For
      // i = 1, j = 0, k is 7: the top bit of b[0] becomes bit 0 of key[1].
      const size_t k = 7 * i + j;
      if ((b[k / 8] >> (k % 8)) & 1) key[i] |= uint8_t(1u << j);
    }
  return key;
}

void put_record(Bytes& to, uint8_t tag, const Bytes& value) {
  to.push_back(tag);
  // FF marks the long form, so 255 itself needs it: 254 is written FE, 255 is FF 00 FF and 300 is
  // FF 01 2C. Two length bytes limit a value to 65535.
  if (value.size() >= 0xFF)
    to.insert(to.end(), {0xFF, uint8_t(value.size() >> 8), uint8_t(value.size())});
  else
    to.push_back(uint8_t(value.size()));
  to.insert(to.end(), value.begin(), value.end());
}

}  // namespace vcard::etoken
