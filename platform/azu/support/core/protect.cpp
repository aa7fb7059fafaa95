// Protected values: AES-256-GCM under the app home's secrets/protect.key, in the text form
// "v1:" + Base64(nonce || ciphertext || tag).
#include "azu/status.h"
#include "azu/support/protect.h"
#include "azu/support/secure.h"
#include "internal.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;
constexpr char kPrefix[] = "v1:";
constexpr unsigned char kAad[] = {'v', '1'};

// Reads the 32-byte key; false when it is missing or of another size.
bool read_key(unsigned char key[kKeyLen]) {
  if (support::detail::ensure_layout() != AZU_OK) return false;
  std::string path = support::detail::home() + "/secrets/protect.key";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char buf[kKeyLen + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t r = ::read(fd, buf + got, sizeof buf - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  bool ok = got == kKeyLen;
  if (ok) std::memcpy(key, buf, kKeyLen);
  explicit_bzero(buf, sizeof buf);
  return ok;
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64_encode(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kB64[v & 63] : '=';
  }
  return out;
}

int b64_value(char c) {
  const char* f = c ? std::strchr(kB64, c) : nullptr;
  return f ? static_cast<int>(f - kB64) : -1;
}

// Strict decoding: padded groups of four, nothing else.
bool b64_decode(const char* s, size_t n, azu::SecureBytes& out) {
  if (n % 4) return false;
  out.clear();
  for (size_t i = 0; i < n; i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && i + 4 == n && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad) {
        return false;
      } else if ((v[k] = b64_value(c)) < 0) {
        return false;
      }
    }
    // Only the canonical spelling: the bits below the padding are zero.
    if ((pad == 2 && (v[1] & 15)) || (pad == 1 && (v[2] & 3))) return false;
    uint32_t w = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<unsigned char>(w >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(w >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(w));
  }
  return true;
}

}  // namespace

extern "C" {

uint32_t support_protect_data(const void* in, size_t len, char* out, size_t* outlen) {
  if (!outlen || (!in && len) || len > (1u << 30)) return AZU_ERROR_INVALID_PARAMETER;
  size_t raw = kNonceLen + len + kTagLen;
  size_t need = sizeof kPrefix - 1 + (raw + 2) / 3 * 4 + 1;
  if (!out) {
    *outlen = need;
    return AZU_OK;
  }
  if (*outlen < need) {
    *outlen = need;
    return AZU_ERROR_MORE_DATA;
  }
  unsigned char key[kKeyLen];
  if (!read_key(key)) return AZU_NTE_FAIL;
  azu::SecureBytes sealed(raw);
  uint32_t status = AZU_NTE_FAIL;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, fin = 0;
  if (c && RAND_bytes(sealed.data(), kNonceLen) == 1 &&
      EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
      EVP_EncryptInit_ex(c, nullptr, nullptr, key, sealed.data()) == 1 &&
      EVP_EncryptUpdate(c, nullptr, &n, kAad, sizeof kAad) == 1 &&
      EVP_EncryptUpdate(c, sealed.data() + kNonceLen, &n, static_cast<const unsigned char*>(in),
                        static_cast<int>(len)) == 1 &&
      EVP_EncryptFinal_ex(c, sealed.data() + kNonceLen + n, &fin) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagLen, sealed.data() + kNonceLen + len) == 1) {
    std::string text = kPrefix + b64_encode(sealed.data(), sealed.size());
    std::memcpy(out, text.c_str(), text.size() + 1);
    *outlen = text.size() + 1;
    status = AZU_OK;
  }
  EVP_CIPHER_CTX_free(c);
  explicit_bzero(key, sizeof key);
  return status;
}

uint32_t support_unprotect_data(const char* text, size_t textlen, void* out, size_t* outlen) {
  if (!text || !outlen) return AZU_ERROR_INVALID_PARAMETER;
  textlen = strnlen(text, textlen);
  size_t plen = sizeof kPrefix - 1;
  if (textlen < plen || std::memcmp(text, kPrefix, plen) != 0) return AZU_NTE_BAD_DATA;
  azu::SecureBytes sealed;
  if (!b64_decode(text + plen, textlen - plen, sealed) || sealed.size() < kNonceLen + kTagLen)
    return AZU_NTE_BAD_DATA;
  size_t len = sealed.size() - kNonceLen - kTagLen;
  if (out && *outlen < len) {
    *outlen = len;
    return AZU_ERROR_MORE_DATA;
  }
  unsigned char key[kKeyLen];
  if (!read_key(key)) return AZU_NTE_FAIL;
  azu::SecureBytes plain(len + 1);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0, fin = 0;
  bool ok = c && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, key, sealed.data()) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &n, kAad, sizeof kAad) == 1 &&
            EVP_DecryptUpdate(c, plain.data(), &n, sealed.data() + kNonceLen, static_cast<int>(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagLen, sealed.data() + kNonceLen + len) == 1 &&
            EVP_DecryptFinal_ex(c, plain.data() + n, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  explicit_bzero(key, sizeof key);
  if (!ok) return AZU_NTE_BAD_DATA;
  if (out && len) std::memcpy(out, plain.data(), len);
  *outlen = len;
  return AZU_OK;
}

}  // extern "C"
