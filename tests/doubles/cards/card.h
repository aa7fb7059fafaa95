// The card side of the test world: a card model answers C-APDUs like a real card, keeping its own
// state. Models are registered by name and made from a text "NAME[:ARGS]" (the program's --model,
// the runner's --card); a family of models lives in a folder of its own under tests/doubles/cards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vcard {

using Bytes = std::vector<uint8_t>;

// Bytes of a hex text; blanks, tabs and line ends are skipped. Throws std::invalid_argument on any
// other character or an odd number of digits.
Bytes from_hex(std::string_view text);
// Upper-case hex; with spaced, the bytes are separated by one blank ("80 84 01 01").
std::string to_hex(const uint8_t* data, std::size_t size, bool spaced = false);
inline std::string to_hex(const Bytes& b, bool spaced = false) { return to_hex(b.data(), b.size(), spaced); }

// One card. transmit() gets a whole C-APDU and answers data || SW1 SW2; it runs on the thread of
// whatever carries the card (a Link, an in-process transport), one call at a time.
class Card {
 public:
  virtual ~Card() = default;
  virtual Bytes atr() const = 0;
  virtual Bytes transmit(const Bytes& capdu) = 0;
  // Power and warm reset, as the reader signals them. A reset drops the card's session state.
  virtual void power_on() {}
  virtual void reset() {}
  virtual void power_off() {}
  // A digest (hex) of what the card stores, without counters or security state; empty for a
  // model that offers none.
  virtual std::string digest() const { return std::string(); }
};

// Makes a card of one model from the text after "NAME:" (empty without it). Throws
// std::invalid_argument on arguments the model does not take.
using Factory = std::function<std::unique_ptr<Card>(const std::string& args)>;

// Registers (or replaces) a model. Models of the kit register themselves when the program starts
// through a static ModelRegistration; the card_emulators target is linked whole for that.
void register_model(const std::string& name, Factory factory);
// "NAME[:ARGS]" -> a new card. Throws std::invalid_argument for an unknown model.
std::unique_ptr<Card> make_card(std::string_view spec);
// Names of the registered models, sorted.
std::vector<std::string> model_names();

struct ModelRegistration {
  ModelRegistration(const char* name, Factory factory) { register_model(name, std::move(factory)); }
};

// Model arguments of the form "key=value,flag,key=value": flags map to "". Throws
// std::invalid_argument when a key is not in allowed (an empty allowed list takes any key).
std::map<std::string, std::string> parse_args(std::string_view args, const std::vector<std::string>& allowed = {});

}  // namespace vcard
