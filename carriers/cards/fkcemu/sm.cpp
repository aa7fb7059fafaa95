#include "carriers/cards/fkcemu/sm.h"

#include <openssl/crypto.h>

#include "azu/crypto/kdf.h"
#include "azu/support/secure.h"

namespace carriers::fkcemu {

namespace {
constexpr const char* kSboxZ = "1.2.643.7.1.2.5.1.1";
constexpr size_t kMac = 4;
constexpr uint32_t kHmacStreebog = 0x8021u;
}  // namespace

std::shared_ptr<CardSm> CardSm::from_key(const azu::SecureBytes& K) {
  static const char kLabel[] = "key expansion";
  const uint8_t seed[64] = {};
  azu::SecureBytes both(64, 0);
  auto s = std::make_shared<CardSm>();
  azu::crypto::SessionKey mac_key;
  const bool made =
      azu::crypto::kdf_tree(kHmacStreebog, azu::crypto::ByteView(K.data(), K.size()),
                            azu::crypto::ByteView(reinterpret_cast<const uint8_t*>(kLabel), 13),
                            azu::crypto::ByteView(seed, sizeof seed), 1,
                            azu::crypto::MutableBytes(both.data(), both.size())) == 0 &&
      azu::crypto::SessionKey::create(azu::crypto::key_alg::gost28147, azu::crypto::ByteView(both.data(), 32),
                                      s->enc_) == 0 &&
      azu::crypto::SessionKey::create(azu::crypto::key_alg::gost28147, azu::crypto::ByteView(both.data() + 32, 32),
                                      mac_key) == 0 &&
      s->enc_.set_mode(azu::crypto::key_mode::cnt) == 0 && s->enc_.set_sbox(kSboxZ) == 0 &&
      s->enc_.set_iv(azu::crypto::Bytes(8, 0)) == 0 && mac_key.set_sbox(kSboxZ) == 0 &&
      azu::crypto::MacObject::create(azu::crypto::mac_alg::gost28147, mac_key, s->mac_) == 0;
  support_secure_wipe(both.data(), both.size());
  return made ? s : nullptr;
}

Bytes CardSm::mac_of(const Bytes& data) {
  Bytes m(kMac, 0);
  mac_.reset();
  if (mac_.update(azu::crypto::ByteView(data.data(), data.size())) != 0 ||
      mac_.final(azu::crypto::MutableBytes(m.data(), m.size())) != 0)
    m.clear();
  return m;
}

// The host's session key encrypts the command and decrypts the answer, its stream starting afresh
// at each turn; the card decrypts and encrypts in the same turns, so both streams stay in step.
bool CardSm::unwrap(const Bytes& wrapped, Bytes& plain) {
  if (wrapped.size() < 6 || wrapped[0] != 0x84 || wrapped[1] != 0 || wrapped[2] != 0 || wrapped[3] != 0) return false;
  const size_t lc = wrapped[4];
  if (lc <= kMac || 5 + lc > wrapped.size()) return false;
  Bytes field(wrapped.begin() + 5, wrapped.begin() + 5 + static_cast<long>(lc));
  if (enc_.decrypt(azu::crypto::MutableBytes(field.data(), field.size()), false) != 0) return false;
  Bytes p(field.begin(), field.end() - kMac);
  const Bytes want = mac_of(p);
  const bool good = want.size() == kMac && CRYPTO_memcmp(want.data(), field.data() + p.size(), kMac) == 0;
  support_secure_wipe(field.data(), field.size());
  if (good) plain = std::move(p);
  else support_secure_wipe(p.data(), p.size());
  return good;
}

Bytes CardSm::wrap(const Bytes& plain) {
  Bytes q = plain;
  const Bytes m = mac_of(q);
  q.insert(q.end(), m.begin(), m.end());
  if (m.size() != kMac || enc_.encrypt(azu::crypto::MutableBytes(q.data(), q.size()), false) != 0) {
    support_secure_wipe(q.data(), q.size());
    return {0x69, 0x88};
  }
  q.push_back(0x90);
  q.push_back(0x00);
  return q;
}

}  // namespace carriers::fkcemu
