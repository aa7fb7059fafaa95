// The model "fkc:emulator,dir=HOME/fkcemu/CARD": the application's emulated functional carrier,
// served by vcard so that the same card folder is reached through a real pcscd. The card is the
// product's own (carriers_fkcemu), not a model of the kit: only vcard links it.
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "carriers/cards/fkcemu/card.h"
#include "cards/card.h"
#include "cards/fkc/fkc_core.h"

namespace {

class ServedEmulator final : public vcard::Card {
 public:
  explicit ServedEmulator(const std::string& card) : card_(card) {}
  vcard::Bytes atr() const override { return card_.atr(); }
  vcard::Bytes transmit(const vcard::Bytes& capdu) override { return card_.transmit(capdu); }
  void power_on() override { card_.power_on(); }
  void reset() override { card_.reset(); }
  void power_off() override { card_.power_off(); }

 private:
  carriers::fkcemu::EmulatedCard card_;
};

// The card folder's name, after pointing the home at the folder's home.
std::string card_of(const std::string& dir) {
  const std::string marker = "/fkcemu/";
  const size_t at = dir.rfind(marker);
  const std::string card = at == std::string::npos ? std::string() : dir.substr(at + marker.size());
  if (at == 0 || card.empty() || card.find('/') != std::string::npos)
    throw std::invalid_argument("fkc:emulator: dir must be HOME/fkcemu/CARD");
  setenv("VELMORAGOST_HOME", dir.substr(0, at).c_str(), 1);
  return card;
}

std::unique_ptr<vcard::Card> make_emulator(const std::string& options) {
  const std::string prefix = "dir=";
  if (options.compare(0, prefix.size(), prefix) != 0)
    throw std::invalid_argument("fkc: only \"emulator,dir=HOME/fkcemu/CARD\" is served");
  return std::make_unique<ServedEmulator>(card_of(options.substr(prefix.size())));
}

const vcard::fkc::FkcRegistration registration("emulator", make_emulator);

}  // namespace
