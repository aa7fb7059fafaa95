/*
 * Turns plain byte strings into what the applets exchange: fresh random data, an encoded command,
 * an answer trimmed in front of its status word.
 */
#include "cards/etoken/helpers.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "cards/apdu.h"

namespace vcard::etoken {

Bytes random_bytes(std::size_t n) {
  Bytes b(n);
  if (n > 0 && RAND_bytes(b.data(), int(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return b;
}

// The header must hold at least four bytes; they are read unchecked.
Bytes inner_command(const Bytes& header, const Bytes& data, uint32_t ne) {
  Command c;
  c.cla = header[0];
  c.ins = header[1];
  c.p1 = header[2];
  c.p2 = header[3];
  c.data = data;
  c.ne = ne;
  c.has_le = ne != 0;
  return build(c);
}

Bytes at_most(Bytes answer, std::size_t n) {
  // The 2 stands for the status word: with n = 231, 233 bytes pass unchanged and 300 become 233.
  if (answer.size() <= n + 2) return answer;
  answer.erase(answer.begin() + long(n), answer.end() - 2);
  return answer;
}

}  // namespace vcard::etoken
