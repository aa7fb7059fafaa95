// Card-side state of the challenge-response token families (Java, Zivud, PRO): a file tree under
// 3F00 with access bytes, PIN objects that hold triple-DES keys (never PINs), and RSA keys that
// do the raw private-key operation with OpenSSL. The commands are in java_files.cpp and
// pro_files.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cards/card.h"

namespace vcard::etoken {

// One RSA key: its public and CRT components, big-endian without sign bytes.
struct RsaKey {
  Bytes n, e, p, q, dp, dq, qinv;
  bool complete() const { return !n.empty() && !e.empty() && !p.empty() && !q.empty() && !dp.empty() && !dq.empty() && !qinv.empty(); }
  // The raw private-key operation (no padding); empty when the input is not below n.
  Bytes private_op(const Bytes& input) const;
  static RsaKey generate(int bits);
  // The PEM private key file's components; throws std::runtime_error.
  static RsaKey from_pem(const std::string& file);
};

// The DER form of a PEM certificate file; throws std::runtime_error.
Bytes certificate_der(const std::string& file);

// A Java key object (reference 31) of a key directory.
struct KeyObject {
  uint8_t size_code = 0;
  Bytes access = Bytes(5, 0x00);
  RsaKey key;
};

struct TreeNode {
  uint16_t fid = 0;
  bool dir = false;
  Bytes data;             // an elementary file's contents (its size)
  Bytes access;           // the family's access bytes
  std::vector<std::unique_ptr<TreeNode>> children;
  std::optional<KeyObject> key_object;  // Java: object 31 of a key directory
  std::optional<RsaKey> dir_key;        // PRO FIPS: the key of a key directory

  TreeNode* child(uint16_t id) const;
  TreeNode& add(uint16_t id, bool directory, Bytes access_bytes, size_t size = 0);
  bool remove(uint16_t id);
};

class TokenTree {
 public:
  TokenTree();
  TreeNode root;
  std::vector<uint16_t> current{0x3F00};  // the absolute path of the current file

  TreeNode* find(const std::vector<uint16_t>& absolute);
  TreeNode* current_node() { return find(current); }
  // The current file when it is a directory, else its parent.
  TreeNode* current_dir();
  std::vector<uint16_t> current_dir_path();
  // Creates the path's directories where missing and the last element as a file with data.
  TreeNode& put_file(const std::vector<uint16_t>& absolute, Bytes data, Bytes access);
  TreeNode& put_dir(const std::vector<uint16_t>& absolute, Bytes access);
};

// A PIN object of the Java or PRO families: the keys it holds, its tries, whether it is verified
// now. Java and PRO 4 FIPS PINs span several references; each reference holds one key.
struct KeyPin {
  std::array<Bytes, 5> keys;  // by derivation index (Java) or the one key in keys[0] (PRO)
  uint8_t limit = 10, counted = 0;
  bool verified = false;
  bool blocked() const { return counted >= limit; }
};

// The triple-DES CBC-MAC of the data (zero IV, zero padding) under a 24-byte key.
Bytes des3_mac_zero(const Bytes& key, const Bytes& data);
// The family's MD5 key of a PIN (24 bytes, seven bits a byte).
Bytes md5_pin_key(const Bytes& pin);

// A tagged record: tag, length (FF and two bytes from 255 on), value.
void put_record(Bytes& to, uint8_t tag, const Bytes& value);

}  // namespace vcard::etoken
