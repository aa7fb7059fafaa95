// The Micron applet of the card model's 2151: its own file tree under 3F02/3F01, files made from
// the templates CREATE FILE brings (access rules, proprietary tags), PIN objects by sanction, key
// files that generate, store and read public keys and sign. The access rules of a file count once
// it is activated.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>

#include "cards/apdu.h"
#include "cards/rutoken/rutoken_card.h"

namespace vcard::rutoken {

extern const Bytes kMicronAid;

class MicronApplet {
 public:
  // formatted: the PIN objects and the key folders 0001/1000/6001 and 6002 under 3F01; else no 3F01.
  MicronApplet(const std::string& user_pin, const std::string& admin_pin, unsigned tries, bool formatted);
  Bytes answer(const Command& c);
  // Leaving the applet, a reset or a removal: no sanction stays logged in.
  void drop_rights();
  // The node at a path from the card's MF (3F02, 3F01, ...), or null.
  Node* find(const std::vector<uint16_t>& path) const;
  bool logged_in(uint8_t sanction) const { return sanctions_.count(sanction) != 0; }
  std::string pin(uint8_t sanction) const;
  unsigned tries(uint8_t sanction) const;
  void set_pin(uint8_t sanction, const std::string& pin);

  // The tree in a state file, as "M" lines; the root the lines are read into.
  void save(std::ostream& out) const;
  Node& root() { return *mf_; }
  void clear_tree();

 private:
  Bytes select(const Command& c);
  Bytes create(const Command& c);
  Bytes verify(const Command& c);
  Bytes change(const Command& c);
  Bytes reset_counter(const Command& c);
  Bytes generate(const Command& c);
  Bytes put_public_key(const Command& c);
  Bytes read_public_key(const Command& c);
  Bytes mse(const Command& c);
  Bytes pso(const Command& c);
  Bytes remove(const Command& c);
  Bytes fcp(const Node& n) const;
  // 0 allowed, else the status: 6982 a sanction is missing, 6900 never.
  uint16_t check(const Node& n, uint8_t mode) const;
  Node* pin_object(uint8_t sanction) const;
  Node* key_by_reference(uint8_t reference) const;
  Node* select_node(Node* n);

  std::unique_ptr<Node> mf_;
  Node* current_df_ = nullptr;
  Node* current_ef_ = nullptr;
  size_t next_ = 0;  // the position of FCP first/next in the current folder
  std::set<uint8_t> sanctions_;
  unsigned max_tries_;
  Node* sign_key_ = nullptr;
  Node* verify_key_ = nullptr;
};

}  // namespace vcard::rutoken
