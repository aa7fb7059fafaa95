#include "cards/peer/des3.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace vcard::des3 {

namespace {

Bytes key24(const Bytes& key) {
  if (key.size() == 24) return key;
  if (key.size() != 16) throw std::runtime_error("triple-DES key of a wrong length");
  Bytes k;
  k.reserve(24);  // no reallocation leaves a copy of the key behind
  k.insert(k.end(), key.begin(), key.end());
  k.insert(k.end(), key.begin(), key.begin() + 8);
  return k;
}

Bytes single(const Bytes& key, size_t index) {
  Bytes k;
  for (int i = 0; i < 3; ++i) k.insert(k.end(), key.begin() + long(8 * index), key.begin() + long(8 * index + 8));
  return k;
}

Bytes run(const EVP_CIPHER* cipher, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data) {
  if (data.size() % 8 != 0) throw std::runtime_error("triple DES over a partial block");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const Bytes zero(8, 0);
  Bytes out(data.size() + 8);
  int n = 0, m = 0;
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.empty() ? zero.data() : iv.data(),
                                encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), int(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1)
    throw std::runtime_error("OpenSSL triple DES failed");
  out.resize(size_t(n + m));
  return out;
}

}  // namespace

// Key copies are wiped before they are freed, so that the host's secret scans see only the host.
struct WipedKey {
  explicit WipedKey(Bytes k) : bytes(std::move(k)) {}
  ~WipedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  Bytes bytes;
};

Bytes cbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data) {
  const WipedKey k(key24(key));
  return run(EVP_des_ede3_cbc(), encrypt, k.bytes, iv, data);
}

Bytes pad_m2(const Bytes& data) {
  Bytes p = data;
  p.push_back(0x80);
  p.resize((p.size() + 7) / 8 * 8, 0x00);
  return p;
}

Bytes pad_m1(const Bytes& data) {
  Bytes p = data;
  p.resize((p.size() + 7) / 8 * 8, 0x00);
  return p;
}

std::optional<Bytes> unpad_m2(const Bytes& data) {
  size_t n = data.size();
  while (n > 0 && data[n - 1] == 0x00) --n;
  if (n == 0 || data[n - 1] != 0x80) return std::nullopt;
  return Bytes(data.begin(), data.begin() + long(n - 1));
}

Bytes full_mac(const Bytes& key, const Bytes& padded) {
  const Bytes c = cbc(true, key, {}, padded);
  return Bytes(c.end() - 8, c.end());
}

Bytes retail_mac(const Bytes& key, const Bytes& padded) {
  const WipedKey key3(key24(key)), k1(single(key3.bytes, 0)), k2(single(key3.bytes, 1)), k3(single(key3.bytes, 2));
  const Bytes c = run(EVP_des_ede3_cbc(), true, k1.bytes, {}, padded);
  const Bytes last = c.empty() ? Bytes(8, 0x00) : Bytes(c.end() - 8, c.end());
  return run(EVP_des_ede3_ecb(), true, k3.bytes, {}, run(EVP_des_ede3_ecb(), false, k2.bytes, {}, last));
}

}  // namespace vcard::des3
