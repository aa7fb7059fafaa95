// The Rutoken card model: the Rutoken applet with its ISO/IEC 7816-4 file tree, two PINs with
// tries, GET DATA, key objects that sign and agree on the card, hashing, and the PIN-pad's
// confirmed-signature transaction. Served as "rutoken:MODEL[,OPTION...]".
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cards/apdu.h"
#include "cards/card.h"
#include "cards/rutoken/gost_keys.h"
#include "cards/t0.h"

namespace vcard::rutoken {

struct Node {
  uint16_t id = 0;
  bool df = false;
  uint8_t descriptor = 0x01;  // 82's first byte: 01 working file, 38 folder, 10 key object
  Bytes attributes;           // 86
  Bytes security;             // 85 (key objects)
  Bytes data;                 // file contents, or a key object's value
  uint16_t size = 0;
  Node* parent = nullptr;
  bool active = true;  // the Micron applet's rules count once a file is activated
  std::vector<std::unique_ptr<Node>> children;
  Node* child(uint16_t id) const;
};

// A card's file tree in a state file, one node a line: D|F PATH DESCRIPTOR SIZE ACTIVE ATTRIBUTES
// SECURITY DATA, each line behind the given prefix.
void write_tree(std::ostream& out, const Node& root, const std::string& prefix);
// Reads the fields of one line after its D or F and adds the node under root; false when the
// line names no place in the tree.
bool read_node(std::istream& in, bool df, Node& root);
Node* add_child(Node* parent, std::unique_ptr<Node> n);
// The node at path below root (folders only on the way), or null.
Node* find_path(Node* root, const std::vector<uint16_t>& path);

struct Pin {
  std::string value;
  unsigned tries = 10;
  unsigned max = 10;
  bool verified = false;
};

struct Options {
  std::string model = "ecp";
  uint32_t serial = 0x12AB007F;
  std::string user_pin = "40719385";
  std::string admin_pin = "87654321";
  unsigned tries = 10;
  bool personal = false;
  unsigned policy = 3;
  uint8_t version = 24;
  std::optional<Bytes> properties = Bytes{0x02, 0x00, 0x00, 0x00, 0x10};
  std::string label;
  std::string pkcs_key, pkcs_cert;
  bool confirm = true;
  std::string display;
  std::string state;
  uint32_t memory = 64 * 1024;
  uint8_t pin_min = 1;  // the minimum length in the PIN template
  // The 2151's Micron applet: its PINs (by default the Rutoken applet's), tries, unformatted.
  std::string micron_user_pin, micron_admin_pin;
  unsigned micron_tries = 0;
  bool micron_blank = false;
  std::set<std::string> given;  // the options the command line named (they win over a state file)
};

Options parse_options(const std::string& args);

class MicronApplet;

class RutokenCard : public Card {
 public:
  // The key object of the PKCS #11 key pair that pkcs-key= seeds.
  static constexpr uint8_t kPkcsKeyId = 0xFE;
  explicit RutokenCard(Options options);
  ~RutokenCard() override;
  Bytes atr() const override;
  Bytes transmit(const Bytes& capdu) override;
  void power_on() override;
  void reset() override { power_on(); }
  void power_off() override { power_on(); }

  // For the model's own checks.
  const Options& options() const { return options_; }
  Node* find(const std::vector<uint16_t>& path) const;
  bool t0() const;
  // The PIN of a reference (1 administrator, 2 user).
  const std::string& pin(uint8_t ref) const { return pins_[ref].value; }
  // The 2151's second applet (null on the other models).
  MicronApplet* micron() const { return micron_.get(); }

 private:
  Bytes answer(const Command& c);
  Bytes select(const Command& c);
  Bytes read_binary(const Command& c);
  Bytes update_binary(const Command& c);
  Bytes create_file(const Command& c);
  Bytes delete_file(const Command& c);
  Bytes verify(const Command& c);
  Bytes change_reference(const Command& c);
  Bytes reset_counter(const Command& c);
  Bytes get_data(const Command& c);
  Bytes generate(const Command& c);
  Bytes mse(const Command& c);
  Bytes pso(const Command& c);
  // The PIN-pad device: its transaction and the integrity markers bound to it.
  Bytes device(const Command& c);
  Bytes device_hash(const Command& c);
  Bytes device_sign();
  bool marker_admits(const Bytes& capdu);
  Bytes fcp(const Node& n) const;
  bool protected_node(const Node& n) const;
  bool in_native_root(const Node& n) const;
  Node* key_object(int kind, uint8_t id) const;
  Node* private_key(uint8_t id) const;
  void seed_pkcs_pair();
  uint32_t used_memory(const Node& n) const;
  void drop_rights();
  void save() const;
  void load();
  bool s_dialect() const { return options_.model == "s"; }
  uint16_t get16(const uint8_t* p) const;
  void put16(Bytes& out, uint16_t v) const;
  Bytes path_of(int kind) const;

  Options options_;
  std::unique_ptr<MicronApplet> micron_;
  bool micron_selected_ = false;
  std::unique_ptr<Node> mf_;
  Node* current_df_ = nullptr;
  Node* current_ef_ = nullptr;
  Pin pins_[3];  // 1 administrator, 2 user
  // The options each PIN was made from: 1, 2 the Rutoken applet's, 3, 4 the Micron administrator's and user's.
  std::string pin_origin_[5];
  bool applet_selected_ = true;
  uint8_t sign_key_ = 0;
  uint8_t vko_env_ = 0;
  struct VkoEnv {
    uint8_t key = 0;
    uint8_t mode = 0;
    Bytes ukm;
  };
  std::map<uint8_t, VkoEnv> vko_envs_;
  std::optional<VkoEnv> vko_current_;
  int hash_mode_ = -1;  // 0x02 Streebog-256, 0x01 Streebog-512, 0x20/0xA0 GOST R 34.11-94
  Bytes hash_data_;
  GetResponseChain chain_;
  struct DeviceTransaction {
    bool open = false;
    Bytes value;             // the 16-byte transaction value of the start command's answer
    uint8_t alg = 0;         // 0 GOST R 34.11-94, 1 Streebog-512, 2 Streebog-256
    Bytes block;             // the data block being hashed
    Bytes last_hash;         // the digest of the last finished block
    std::optional<uint32_t> marker;  // the checksum of the marker that waits for its command
  };
  DeviceTransaction tx_;
};

}  // namespace vcard::rutoken
