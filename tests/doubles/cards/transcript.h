// A record of every exchange a host made with a card: the command, the reply, whether it came
// through the secure path, and the transport status the host answered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cards/card.h"

namespace vcard {

struct Exchange {
  Bytes command;
  Bytes reply;
  bool secure = false;
  uint32_t status = 0;
};

// Where two byte strings first differ: "first difference at byte B (got G, want W)" and both in
// spaced hex on lines of their own.
std::string byte_difference(const Bytes& got, const Bytes& want);

class Transcript {
 public:
  void add(Exchange e) { exchanges_.push_back(std::move(e)); }
  std::size_t count() const { return exchanges_.size(); }
  const std::vector<Exchange>& exchanges() const { return exchanges_; }
  void clear() { exchanges_.clear(); }
  // One line an exchange: "> CMD" and "< REPLY" in spaced upper-case hex, "(secure)" and a
  // non-zero status marked.
  std::string print() const;
  // The commands sent, in hex (upper case, no blanks), against the expected ones: empty when they
  // agree, else a text naming the first differing exchange and byte.
  std::string expect(const std::vector<std::string>& commands) const;

 private:
  std::vector<Exchange> exchanges_;
};

}  // namespace vcard
