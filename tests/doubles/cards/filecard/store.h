// What the file-card models share: the options every one takes (pins, tries, t0), PIN objects
// with tries, files with fixed or growing sizes, the login that power-off, reset and removal end,
// and T=0 answers (61xx with GET RESPONSE, 6Cxx for a wrong Le).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "cards/apdu.h"
#include "cards/card.h"
#include "cards/t0.h"

namespace vcard::filecard {

// The options every file-card model takes, besides its own.
inline std::vector<std::string> with_common_options(std::vector<std::string> own) {
  own.insert(own.end(), {"pins", "tries", "t0"});
  return own;
}

struct Pin {
  Bytes value;  // as the card compares it (block or packed)
  unsigned tries = 3, max = 3;
  bool verified = false;
  bool blocked() const { return tries == 0; }
};

struct File {
  Bytes data;
  bool fixed = true;      // a fixed size (else it grows up to max)
  std::size_t max = 0;
};

// Sizes of the container files on cards that fix them: large enough for every file the core
// writes with a certificate. By container file number 1 to 10.
std::size_t fixed_size(unsigned number);
// Container files whose reading needs the PIN: masks.key, primary.key, masks2.key, primary2.key,
// once they hold something. A fixed-size file never written holds only zeros and reads freely:
// the core reads every file it is about to replace before it asks for the new container
// password, and the checks rely on that password coming before the card PIN.
bool secret_file(unsigned number);
bool needs_pin_to_read(unsigned number, const File& f);

class FileCardStore : public Card {
 public:
  FileCardStore(Bytes atr, const std::map<std::string, std::string>& args);
  Bytes atr() const override { return atr_; }
  Bytes transmit(const Bytes& capdu) final;
  void power_on() override { end_session(); }
  void reset() override { end_session(); }
  void power_off() override { end_session(); }

 protected:
  virtual Bytes answer(const Command& c) = 0;
  // The family's own session state (current application, file) besides the logins.
  virtual void session_ended() {}

  // VERIFY against a PIN: 9000, 63Cx with the tries left, or blocked_sw once no try is left
  // (also for the right PIN).
  Bytes verify(Pin& pin, const Bytes& given, uint16_t blocked_sw);
  // The user (or only) PIN and the administrator PIN as the options set them ("pins=USER/ADMIN").
  const std::string& user_pin_text() const { return user_text_; }
  const std::string& admin_pin_text() const { return admin_text_; }
  unsigned tries() const { return tries_; }
  void end_session();

  Pin user_, admin_;

  // Read and write of a file's bytes (offsets past the end refused with the family's word).
  static Bytes read(const File& f, std::size_t offset, std::size_t ne, uint16_t past_end);
  static uint16_t write(File& f, std::size_t offset, const Bytes& data, uint16_t past_end);

 private:
  Bytes atr_;
  std::string user_text_ = "12345678", admin_text_ = "87654321";
  unsigned tries_ = 3;
  bool t0_ = false;
  GetResponseChain chain_;
};

// The file-card models are one kit model, "card", whose first argument names the card:
// "card:NAME[,OPTION...]". Each family registers its names here; the factory takes the options.
void register_card(const std::string& name, Factory factory);
struct CardRegistration {
  CardRegistration(const char* name, Factory factory) { register_card(name, std::move(factory)); }
};

// A card number of four bytes fixed by the model name (so each model has its own).
Bytes card_number(const std::string& model);
// A card manager's answer to GET DATA 9F7F: 9F 7F 2A and 42 bytes of life-cycle data, whose
// bytes 13 to 16 (answer bytes 16 to 19) are the IC serial number, the model's card number.
Bytes life_cycle_data(const std::string& model);
// A T=1 ATR whose historical bytes name the registration.
Bytes named_atr(const std::string& name, uint8_t extra = 0);

}  // namespace vcard::filecard
