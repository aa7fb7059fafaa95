#include "store/pkistore.h"

#include <cstdlib>
#include <new>

void PkiStore::bin_to_strhex(const unsigned char* bin, unsigned int n, char** result) {
  static const char kDigits[] = "0123456789abcdef";
  // The size is computed in size_t: 2n + 1 in 32 bits would wrap for n from 2^31 up.
  const size_t len = 2 * static_cast<size_t>(n);
  char* text = static_cast<char*>(std::malloc(len + 1));
  if (text == nullptr) throw std::bad_alloc();
  *result = text;
  text[len] = '\0';
  for (unsigned int i = 0; i < n; ++i) {
    text[2 * static_cast<size_t>(i)] = kDigits[bin[i] >> 4];
    text[2 * static_cast<size_t>(i) + 1] = kDigits[bin[i] & 0x0F];
  }
}
