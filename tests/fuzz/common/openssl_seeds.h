// Seeds made offline by the openssl CLI over the test PKI (OPENSSL_CONF names its gost.cnf), for
// the time-stamp and OCSP targets. Each command runs in a shell with the PKI as working folder.
#pragma once

#include <cstdlib>
#include <string>

#include "fuzz.h"

namespace azufuzz {

// Runs the commands (a shell text) in the PKI folder with OUT set to the seed folder.
inline void openssl_seeds(const char* dir, const std::string& commands) {
  const std::string pki = pki_dir();
  const std::string text = "cd '" + pki + "' && OPENSSL_CONF='" + pki + "/gost.cnf' OUT='" + dir + "' sh -c '" +
                           commands + "' >/dev/null 2>&1";
  if (std::system(text.c_str()) != 0) std::fprintf(stderr, "seeds: an openssl command failed in %s\n", dir);
}

}  // namespace azufuzz
