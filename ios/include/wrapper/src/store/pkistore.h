// The store facade's class-level services (only the hexadecimal text of bytes so far).
#pragma once

class PkiStore {
 public:
  // Lower-case hexadecimal text of n bytes into a new buffer from malloc that the caller frees.
  // Throws std::bad_alloc when the buffer cannot be had.
  static void bin_to_strhex(const unsigned char* bin, unsigned int n, char** result);
};
