// The card side of the token library's applet families, written from what a real token answers:
// one class per family, each adding its applet to an EtokenCard. State is in public fields, so a
// test or a profile sets what the card holds; every command set is a protected
// add_<set>_commands() that install() calls (README.md: how a family adds its own).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cards/etoken/etoken_card.h"
#include "cards/etoken/token_state.h"
#include "cards/etoken/ziriziduz_model.h"
#include "cards/openssl_gost.h"
#include "cards/peer/java_sm.h"
#include "cards/peer/pro_sm.h"
#include "cards/peer/ziriziduz_sm.h"
#include "cards/etoken/token_tree.h"

namespace vcard::etoken {

// Elementary files by identifier: 00 A4 02 0C 02 FID selects one (6A82 for an unknown one), and
// 00 B0 P1 P2 Le reads from the offset P1 P2 at most Le bytes (256 for Le 00).
// The kit's echo command 80 EE 00 00 on an applet: it answers its data.
void add_echo(EtokenCard& card, const Bytes& aid);

class IsoFiles {
 public:
  std::map<uint16_t, Bytes> efs;

  void install(EtokenCard& card, const Bytes& aid);
  // The benchmark's EF content: n bytes counting 00 to FF, then again.
  static Bytes pattern(size_t n);
  // What the store's own rules answer, for a family's file system that takes the same commands.
  bool has_current() const { return current_.has_value(); }
  void clear_current() { current_.reset(); }
  Bytes select(const Command& c);
  Bytes read(const Command& c);

 private:
  std::optional<uint16_t> current_;
};

// The DataStore applet: status record 80 30 30 00 (30 or 34 bytes), free memory 80 30 40 00,
// label 80 30 10 00 (read) and 80 30 20 00 (write, the bytes kept as sent).
class DataStoreApplet : public Personality {
 public:
  static const Bytes kAid;
  Bytes status;
  uint32_t free_memory = 0;  // the answer of 80 30 40 00
  Bytes label;
  IsoFiles files;
  // The record store (80 20) and PINs 1 to 3 (80 10), whose state is kept in bytes 7 to 21 of
  // the status record; the free memory in its bytes 30 to 33 follows allocations and deletions.
  struct Record {
    uint8_t parent = 0, id = 0, protect = 0;
    Bytes data;
  };
  std::map<uint16_t, Record> records;
  std::optional<Bytes> pending;
  uint16_t record_base = 1;
  std::array<PinObject, 3> pins;

  void install(EtokenCard& card) override;
  void feed_digest(std::string& image) const override;
  // Writes the PIN state and the free memory into the status record.
  void sync_status();
  // The file identifier of a record's one-byte identifier (F0 to F7 are F000 to F007).
  static uint16_t file_of(uint8_t id);

 protected:
  void add_status_commands(EtokenCard& card);
  void add_label_commands(EtokenCard& card);
  void add_record_commands(EtokenCard& card);
  void add_pin_commands(EtokenCard& card);
};

// The GOST-2 applet: records 80 38 20 P2 (00 the information record, its byte 23 the SM status;
// 01 the label), label write 80 38 30 01, random 80 3E D0 00 (32 bytes), the SESPAKE framing
// 80 4E 10/20 (fixed card values: the card does not compute the exchange) and 80 4E 30 00 (the SM
// status), and the session modes 80 AA 10 P2 (opened) and 80 AA 20 00 (ended).
class Gost2Applet : public Personality {
 public:
  static const Bytes kAid;
  explicit Gost2Applet(Bytes aid = kAid) : aid_(std::move(aid)) {}
  std::map<uint8_t, Bytes> records;  // by P2; 01 is the label
  IsoFiles files;
  // The SESPAKE framing: the card's point and confirmation, and how far the exchange went.
  Bytes card_point = Bytes(64, 0x5A), card_confirmation = Bytes(32, 0xC3);
  int sespake_step = 0;     // 0 none, 1 after 80 4E 10, 2 after 80 4E 20
  uint8_t sespake_p2 = 0;   // the protocol of the last 80 4E 10
  std::optional<uint8_t> session_mode;  // P2 of the open 80 AA 10 session
  // The 80 4C file system: entries by path below 3F00 (the root is the empty path), each with
  // its access word (bit 0 clear: reading needs the user PIN; bit 3 clear: writing and deleting
  // do) and its children in creation order.
  struct Entry {
    uint8_t type = 2;  // 1 a file, 2 a directory
    uint16_t access = 0;
    Bytes data;
    std::vector<uint16_t> children;
  };
  std::map<std::vector<uint16_t>, Entry> tree;
  std::vector<uint16_t> current_path;
  std::optional<uint16_t> pending_size;  // between the create steps 80 4C 10 00 and 80 4C 30 01
  uint32_t free_memory = 0x10000;
  PinObject user_pin;  // 02; its state is kept in bytes 11, 12, 13 and 21 of record 00
  KeyStore keys;
  uint8_t dir_access = 0xB7;  // the low byte of the family's directory access word
  std::unique_ptr<ossl::Digest> hash;

  void install(EtokenCard& card) override;
  void feed_digest(std::string& image) const override;
  void sync_pin_record();

 protected:
  void add_record_commands(EtokenCard& card);
  void add_random_commands(EtokenCard& card);
  void add_sespake_commands(EtokenCard& card);
  void add_session_commands(EtokenCard& card);
  void add_file_commands(EtokenCard& card);
  void add_pin_commands(EtokenCard& card);
  void add_key_commands(EtokenCard& card);
  void add_hash_commands(EtokenCard& card);
  bool user_verified() const { return user_pin.verified; }
  Bytes aid_;
};

// The FKN applet: the GOST-2 command family with its records 00 (35 bytes), 04 (05 01 flags),
// 0C and 0D (the user's and administrator's SESPAKE records) and 0E (2 bytes), and the verifier
// store 80 0A 20 00, which writes a role's record and keeps its point.
class FknApplet : public Gost2Applet {
 public:
  static const Bytes kAid;
  FknApplet() : Gost2Applet(kAid) {}
  std::map<uint8_t, Bytes> verifiers;  // the stored point by role (2 user, 4 administrator)
  bool user_auth = false;  // the user counts as authenticated after every power-on and reset
  Bytes factory_code = Bytes(kFknFactoryCode, kFknFactoryCode + 32);

  void install(EtokenCard& card) override;

 protected:
  void add_verifier_commands(EtokenCard& card);
  void add_reset_commands(EtokenCard& card);
};

// The GOST applet: status 80 15 10 00 01 01 (at least 24 bytes), random 80 14 40 00 02 n n,
// label 80 17 10 00 01 01 (one byte, then the label) and 80 17 20 00.
class GostApplet : public Personality {
 public:
  static const Bytes kAid;
  Bytes status;
  Bytes label;
  // Numbered objects (80 12) of 32-bit-tagged attributes (80 13), in creation order; an object
  // whose attribute 02 is 01 is private. PINs 1 (administrator) and 2 (user), whose state is
  // kept in bytes 0, 11, 12 and 13 of the status record, the free memory in bytes 9 and 10.
  struct Object {
    uint8_t type = 4;
    std::vector<std::pair<uint32_t, Bytes>> attributes;
  };
  std::map<uint16_t, Object> objects;
  uint16_t next_object = 0x0010;
  uint32_t free_memory = 32768;
  std::array<PinObject, 2> pins;  // by PIN number minus 1

  void install(EtokenCard& card) override;
  void sync_status();

 protected:
  void add_status_commands(EtokenCard& card);
  void add_label_commands(EtokenCard& card);
  void add_object_commands(EtokenCard& card);
  void add_pin_commands(EtokenCard& card);
};

// The JaCarta-3 application manager: 80 EC A2 10 answers the memory record (44 data bytes).
class JaCarta3Manager : public Personality {
 public:
  static const Bytes kAid;
  uint32_t count = 0, factor = 0, free_memory = 0;

  void install(EtokenCard& card) override;
  Bytes memory_record() const;
};

// The Java applet (or with zivud the Zivud applet): tagged GET DATA (Java 00 CA 01 P2, Zivud
// 80 02 01 P2), random 80 17/12 00 00 Le, label resize 80 1A/17 and volatile update 80 1B/1D, and
// the secure messaging of its PIN: challenges 80 17/12 01 00 and class bit 04 through the peer,
// whose inner commands run on this applet (READ BINARY at most 231 bytes), the echo included.
class JavaApplet : public Personality {
 public:
  static const Bytes kAid, kZivudAid;
  JavaApplet(std::string pin, Bytes salt, bool zivud = false);
  bool zivud;
  std::string pin;
  Bytes salt;
  Bytes version, id, manufacturing_date, color;
  uint32_t memory_free = 0, memory_total = 0;
  bool select_needs_le = false;   // a SELECT without Le answers 6A 86
  uint16_t label_size = 0;        // the last resize of the label file
  Bytes volatile_value;           // the last volatile update
  IsoFiles files;
  std::unique_ptr<JavaSmCard> peer;
  // The file tree (3F00/6666/5000 with 000A, 000F, the label 0002 and the PKCS#11 directory
  // 0220), the PIN objects by first reference (user 11, second user 1A on FIPS, administrator
  // 21), the last challenge, and whether the command running came under secure messaging.
  bool fips = false;
  TokenTree tree;
  std::map<uint8_t, KeyPin> pins;
  Bytes last_challenge;
  bool in_sm = false;
  std::optional<uint8_t> verified_last;

  void install(EtokenCard& card) override;
  const Bytes& aid() const { return zivud ? kZivudAid : kAid; }
  // One container as other software writes it: directories 1xxx and 3xxx of 0220 with their
  // attribute files, the certificate and key object 31.
  void personalise(const RsaKey& key, const Bytes& certificate, uint16_t index);
  // The tagged answer of GET DATA P2 (empty for an unknown P2).
  Bytes get_data(uint8_t p2) const;

 protected:
  void add_select_rule(EtokenCard& card);
  void add_data_commands(EtokenCard& card);
  void add_label_commands(EtokenCard& card);
  void add_sm_commands(EtokenCard& card);
  void add_file_commands(EtokenCard& card);
  void add_pin_commands(EtokenCard& card);
  void add_key_commands(EtokenCard& card);
  void build_tree(const EtokenCard& card);
  // 00 free, FF never, else a PIN of that first reference verified.
  bool allowed(uint8_t condition) const;
  // The PIN and key index a reference names; none for an unknown reference.
  std::optional<std::pair<uint8_t, size_t>> pin_of(uint8_t reference) const;
};

// The Java card manager: 80 CA 9F 7F (the production life-cycle data), 80 CA 00 46 and
// 00 CA 00 01 (tagged records).
class JavaManagerApplet : public Personality {
 public:
  static const Bytes kAid;
  Bytes cplc = Bytes(42, 0x00);  // bytes 8 and 9 are the OS release level, high byte first
  Bytes record46, record01;

  void install(EtokenCard& card) override;
};

// The PRO token: no applet selection (its commands reach the card at once), GET DATA
// 00 CA 01 P2 objects, 80 10 00 00, GET CHALLENGE 00 84, and the secure messaging of its PIN
// (class bits 0C through the peer, whose inner commands run here: READ BINARY at most 239 bytes).
class ProApplet : public Personality {
 public:
  ProApplet(std::string pin, Bytes salt, bool pro4 = true);
  std::string pin;
  Bytes salt;
  std::map<uint8_t, Bytes> objects;  // GET DATA by P2: 81 (18 bytes), 82, 83, 89, 8A
  int start_ups = 0;                 // 80 10 00 00 received
  IsoFiles files;
  std::unique_ptr<ProSmCard> peer;
  // The ISO tree (3F00/6666 with the volatile file 0001, the record file, the labels; 6666/5000
  // on FIPS), PIN objects by reference (01 user and 05 administrator, or on FIPS 11, 12, 13 and
  // the shadow 1A, 1B, 1C), the RSA keys by key index, the key of the security environment.
  bool pro4;
  bool fips = false;
  TokenTree tree;
  std::map<uint8_t, KeyPin> pins;
  std::map<uint8_t, RsaKey> keys;
  const RsaKey* environment = nullptr;
  Bytes last_challenge;
  bool in_sm = false;

  void install(EtokenCard& card) override;
  // One container as other software writes it; where is capi, 0201 or fips.
  void personalise(const RsaKey& key, const Bytes& certificate, const std::string& where, uint16_t index);

 protected:
  void add_data_commands(EtokenCard& card);
  void add_sm_commands(EtokenCard& card);
  void add_file_commands(EtokenCard& card);
  void add_pin_commands(EtokenCard& card);
  void add_key_commands(EtokenCard& card);
  void build_tree(const EtokenCard& card);
  bool allowed(uint8_t condition) const;
  bool user_verified() const;
};

// The ZIRiziduz applet: 00 CB 00 03 (version), 80 CB 01 14 (id), 80 CB 01 11 and 10 (free and
// total memory), the Diffie-Hellman secure messaging through the peer (80 48 00 80 with the
// 1536-bit MODP group of RFC 3526, 80 86, protected pieces, whose reassembled inner commands run
// here), and the applet's file system, security objects and keys (`model`,
// ziriziduz_model.h). The kit's elementary files of `files` are files of 3F00.
class ZiriziduzApplet : public Personality {
 public:
  static const Bytes kAid;
  ZiriziduzApplet();
  Bytes version, id, memory_free, memory_total;  // the memory values 2 or 4 bytes
  IsoFiles files;
  std::unique_ptr<ZiriziduzSmCard> peer;
  ZiriziduzModel model;

  void install(EtokenCard& card) override;
  void feed_digest(std::string& image) const override { image += model.digest(); }
  // The 512-bit group of the weak-dh option.
  static Bytes weak_prime();

 protected:
  void add_info_commands(EtokenCard& card);
  void add_sm_commands(EtokenCard& card);
};

}  // namespace vcard::etoken
