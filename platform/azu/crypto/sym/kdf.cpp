#include "azu/crypto/kdf.h"

#include <algorithm>
#include <cstring>

#include "azu/crypto/sym/internal.h"
#include "azu/status.h"

namespace azu::crypto {

uint32_t kdf_tree(uint32_t prf_hash_alg, ByteView key, ByteView label, ByteView seed,
                  unsigned counter_bytes, MutableBytes out) {
  if (counter_bytes < 1 || counter_bytes > 4 || out.empty()) return AZU_ERROR_INVALID_PARAMETER;
  if (prf_hash_alg != hash_alg::streebog256 && prf_hash_alg != hash_alg::sha256) return AZU_NTE_BAD_ALGID;
  const size_t block = 32;
  const uint64_t blocks = (out.size() + block - 1) / block;
  const uint64_t max_blocks = counter_bytes == 4 ? 0xffffffffull : ((1ull << (8 * counter_bytes)) - 1);
  if (blocks > max_blocks) return AZU_ERROR_INVALID_PARAMETER;

  // [L]: the output length in bits as minimal big-endian bytes.
  uint64_t bits = static_cast<uint64_t>(out.size()) * 8;
  uint8_t lbuf[8];
  size_t llen = 0;
  for (uint64_t v = bits; v != 0; v >>= 8) ++llen;
  for (size_t i = 0; i < llen; ++i) lbuf[llen - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));

  Hmac base;
  uint32_t st = Hmac::create(prf_hash_alg, key, base);
  if (st != AZU_OK) return st;
  static const uint8_t kZero = 0;
  uint8_t k[32];
  size_t done = 0;
  for (uint64_t i = 1; i <= blocks; ++i) {
    if (i > 1 && (st = base.reset()) != AZU_OK) break;
    uint8_t ctr[4];
    for (unsigned j = 0; j < counter_bytes; ++j)
      ctr[counter_bytes - 1 - j] = static_cast<uint8_t>(i >> (8 * j));
    if ((st = base.update(ByteView(ctr, counter_bytes))) != AZU_OK ||
        (st = base.update(label)) != AZU_OK || (st = base.update(ByteView(&kZero, 1))) != AZU_OK ||
        (st = base.update(seed)) != AZU_OK || (st = base.update(ByteView(lbuf, llen))) != AZU_OK ||
        (st = base.final(MutableBytes(k, block))) != AZU_OK)
      break;
    size_t n = std::min(block, out.size() - done);
    std::memcpy(out.data() + done, k, n);
    done += n;
  }
  wipe(k, sizeof k);
  if (st != AZU_OK) wipe(out.data(), out.size());
  return st;
}

uint32_t kdf_tree_gostr3411_2012_256(ByteView key, ByteView label, ByteView seed,
                                     unsigned counter_bytes, MutableBytes out) {
  return kdf_tree(hash_alg::streebog256, key, label, seed, counter_bytes, out);
}

uint32_t kdf_gostr3411_2012_256(ByteView key, ByteView label, ByteView seed, MutableBytes out) {
  if (out.size() != 32) return AZU_ERROR_INVALID_PARAMETER;
  return kdf_tree(hash_alg::streebog256, key, label, seed, 1, out);
}

}  // namespace azu::crypto
