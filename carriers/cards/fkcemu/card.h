// One emulated card behind its local reader: the card's side of the emulator module's commands.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "azu/crypto/hash.h"
#include "carriers/cards/fkcemu/fkcemu.h"
#include "carriers/cards/fkcemu/sm.h"
#include "carriers/cards/fkcemu/state.h"
#include "pcsc/rtpcsc.h"

namespace carriers::fkcemu {

class EmulatedCard final : public rtpcsc::LocalCard {
 public:
  explicit EmulatedCard(std::string name);
  ~EmulatedCard() override;
  std::vector<uint8_t> atr() const override;
  std::vector<uint8_t> transmit(const std::vector<uint8_t>& capdu) override;
  void power_on() override;
  void reset() override;
  void power_off() override;
  void begin_transaction() override;
  void end_transaction() override;
  bool present() const override;

 private:
  struct HashSession {
    azu::crypto::Hash h;
    bool running = false;
    Bytes value;
  };

  // A key import between its two steps: the masked value and the key it will become.
  struct Import {
    bool open = false;
    azu::SecureBytes value;  // little-endian
    Key key;
  };
  // The card's side (B) of one SESPAKE exchange, between its two steps.
  struct Exchange {
    uint8_t role = 0;
    Bytes id;
    Bytes u1, u2;        // carrier encoding
    azu::SecureBytes K;  // before MAC_A is checked
  };
  void forget_session();
  void reload();
  bool save();
  Bytes run(const Bytes& capdu);
  Bytes run_secure(const Bytes& capdu);
  bool logged(uint8_t role) const;
  Bytes select_applet(const Bytes& d);
  Pin* pin_of(uint8_t role);
  Bytes verify(const Bytes& d);
  Verifier* verifier_of(uint8_t role);
  Bytes sespake_first(uint8_t role, const Bytes& d);
  Bytes sespake_second(uint8_t role, const Bytes& d);
  Bytes change(uint8_t p2, const Bytes& d);
  Bytes clear_tries(const Bytes& d);
  Bytes get_data(uint8_t p2, const Bytes& d);
  Bytes put_default(const Bytes& d);
  Folder* folder();
  Bytes* file();
  Key* key(uint8_t use);
  Key* key_numbered(uint8_t number);
  Bytes select_folder(const Bytes& d);
  Bytes list_folder(uint8_t p2);
  Bytes select_file(const Bytes& d, uint8_t p2);
  Bytes create(const Bytes& d);
  Bytes remove(uint8_t p1);
  Bytes read(size_t offset, const Bytes& capdu);
  Bytes write(size_t offset, const Bytes& d);
  Bytes resize(const Bytes& d);
  Bytes hash(uint8_t p1, const Bytes& d);
  Bytes generate(const Bytes& t);
  Bytes public_key(const Bytes& d);
  Bytes sign(const Bytes& d);
  Bytes agree(const Bytes& d, bool wide);
  Bytes import_key(bool second, const Bytes& d);
  Bytes sign_first(const Bytes& d);
  Bytes sign_second(const Bytes& d);
  Bytes generate_rsa(const Bytes& t);
  Bytes rsa_private(const Bytes& d);
  Bytes rsa_public(const Bytes& d);
  Bytes chained(Bytes answer, size_t room);
  Bytes get_response(size_t room);

  std::string name_, dir_;
  int lock_fd_ = -1;
  int depth_ = 0;
  bool card_ok_ = false;
  CardFile card_;
  // The session: what a reset forgets.
  std::string applet_path_;
  Applet applet_;
  bool damaged_ = false;
  uint8_t logged_ = 0;
  std::string folder_, file_;
  size_t listing_ = 0;
  HashSession hash_;
  Exchange exchange_;
  Import import_;
  Bytes two_step_;              // the transaction of a two-step signature between its steps
  azu::SecureBytes pending_;    // the rest of an answer longer than the command's Le
  std::shared_ptr<CardSm> sm_;  // the session of the last SESPAKE login
  bool secured_ = false;        // the command in hand came under that session
};

}  // namespace carriers::fkcemu
