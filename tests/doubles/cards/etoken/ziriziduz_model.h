// The ZIRiziduz applet as an in-memory card: its ISO file system under 3F00 (the PKCS #11
// directories, the token-information file, the flat numbered directories of the named tree),
// the security objects 3F00/00xx (PINs with encrypted challenge answers and card tickets, the
// fingerprint object with match on card), RSA and NIST-curve key files, and the issuer security
// domain. Everything is computed with OpenSSL directly. The state can be saved, loaded and
// digested.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cards/apdu.h"
#include "cards/card.h"

namespace vcard::etoken {

class EtokenCard;
class ZiriziduzApplet;

using FilePath = std::vector<uint16_t>;

// What an image holds; tests and the model's options set it before build_image().
struct ZiriziduzConfig {
  std::string user_pin = "71823645", admin_pin = "87654321", global_pin = "11111111";
  uint8_t tries = 10;      // every PIN's limit (at most 15)
  uint8_t bio_tries = 5;   // the fingerprint object's limit
  uint8_t login_type = 0x20;
  bool with_base = true;   // 3F00/3000/3002/5000 present
  bool with_isd = false;   // the issuer security domain answers its selection (option `isd`)
  std::string label = "ZIRiziduz";
  // 80 CB 01 88 (5 bytes) and 80 CB 01 80 (3 bytes): RSA 1024 and 2048 always; the
  // elliptic-curve bit and the sizes 32, 48 and 66.
  Bytes key_sizes{0x00, 0x00, 0x07, 0x00, 0x00};
  Bytes algorithms{0x08, 0x00, 0x00};
  // Bytes 6 and 7 of the issuer security domain's 80 CA 00 B1 and of the applet's 00 CB 00 B1
  // answers; an applet status other than 9000 answers that status alone.
  Bytes isd_bytes{0x00, 0x00}, applet_bytes{0x00, 0x00};
  uint16_t applet_status = 0x9000;
};

class ZiriziduzModel {
 public:
  enum Kind : uint8_t { kEf = 1, kDf = 2, kKey = 4 };
  struct Node {
    uint8_t kind = kEf;
    Bytes attributes;  // the 86 value: pairs whose second byte is a condition
    Bytes name;        // the 84 value
    Bytes data;        // an elementary file's content
    uint16_t size = 0; // an elementary file's size, a key file's key length
    Bytes info;        // a key file's 85 value
    Bytes key;         // a key file's private key (DER), empty until generated or imported
  };
  struct SecurityObject {
    uint8_t kind = 1;  // 1 PIN, 16 fingerprints, 15 composite
    Bytes pin;
    uint8_t left = 10, max = 10;
    std::vector<Bytes> tickets;  // card tickets (id 4 bytes, key 16 bytes) it issued
  };
  struct Finger {
    Bytes public_data, templ;
  };

  ZiriziduzConfig config;
  std::map<FilePath, Node> files;                 // by absolute path from 3F00
  std::map<uint8_t, SecurityObject> objects;      // 0x01, 0x10, 0x20, 0x23, 0x24, 0x25
  std::map<uint8_t, Finger> fingers;              // 1 to 10
  std::set<uint8_t> verified;                     // session state
  FilePath current{0x3F00};
  uint8_t current_pin = 0x20;
  std::optional<Bytes> challenge;
  bool unblock_armed = false;
  bool secured = false;  // the command came through secure messaging
  bool isd_selected = false;

  // Makes the image of the configuration (files, objects, no fingers).
  void build_image();
  void install(EtokenCard& card, ZiriziduzApplet& applet);
  // SHA-256 (hex) of the files: paths, sizes, attributes, names, key information and contents.
  std::string digest() const;
  void save(const std::string& path) const;
  void load(const std::string& path);
  // Power-on, reset and the applet's selection: nothing verified.
  void drop_session();

  // The condition byte met by the session's verified references.
  bool met(uint8_t condition) const;

 private:
  Bytes select_path(const FilePath& path);
  Bytes select_name(const Bytes& name);
  Bytes select_fid(uint16_t fid);
  Bytes fcp(const FilePath& path) const;
  Bytes list(uint8_t p1);
  Bytes read(const Command& c);
  Bytes update(const Command& c);
  Bytes resize(const Command& c);
  Bytes remove();
  Bytes create(const Command& c);
  Bytes rewrite_attributes(const Command& c);
  Bytes verify_encrypted(const Command& c);
  Bytes verify_plain(const Command& c);
  Bytes external_authenticate(const Command& c);
  Bytes security_status();
  Bytes logout(const Command& c);
  Bytes put_data(const Command& c);
  Bytes match_on_card(const Command& c);
  Bytes ticket_login(const Command& c, bool biometric);
  Bytes read_public(const Command& c);
  Bytes generate(const Command& c);
  Bytes sign(const Command& c);
  Bytes agree(const Command& c);
  Bytes capabilities(const Command& c);

  FilePath directory_of_current() const;
  Node* current_node();
  SecurityObject* pin_for(uint8_t reference);
  Bytes new_ticket(SecurityObject& object);
  void memory_changed(long delta);
  Bytes pin_key(const SecurityObject& object) const;

  ZiriziduzApplet* applet_ = nullptr;
};

// The key operations of the model's key files, on DER private keys, with OpenSSL. Each throws
// std::runtime_error when OpenSSL refuses.
namespace zirkeys {
// The NIST curve of a field length in bytes (28, 32, 48, 66), or empty.
std::string curve_of_length(size_t length);
Bytes generate_rsa(unsigned bits);
Bytes generate_ec(const std::string& curve);
Bytes import_rsa(const Bytes& n, const Bytes& e, const Bytes& d, const Bytes& p, const Bytes& q, const Bytes& dp,
                 const Bytes& dq, const Bytes& qinv);
Bytes import_ec(const std::string& curve, const Bytes& priv, const Bytes& point);
void rsa_public(const Bytes& key, Bytes& n, Bytes& e);
Bytes ec_point(const Bytes& key);  // 04 x y
Bytes rsa_sign_pkcs1(const Bytes& key, const Bytes& digest_info);
Bytes rsa_raw(const Bytes& key, const Bytes& block);
Bytes ecdsa_sign(const Bytes& key, const Bytes& hash);  // DER 30 { 02 r 02 s }
Bytes ecdh(const Bytes& key, const Bytes& peer_point);   // the x-coordinate
}  // namespace zirkeys

}  // namespace vcard::etoken
