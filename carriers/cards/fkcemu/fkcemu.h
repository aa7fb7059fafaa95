// The emulated functional key carrier: a software card kept in the application's home, presented
// as a card behind the PC/SC reader through a local reader "FKC Emulator <card> 00 00".
//
// Storage: $VELMORAGOST_HOME/fkcemu/<card>/ (0700): "card" holds the serial and the initial
// credentials as salted PIN hashes; one file per applet holds that applet's whole state. Every
// file is one sealed record (support_protect_data), rewritten whole through a temporary file, an
// fsync and a rename under an exclusive flock of the card folder held from the reader's
// transaction begin to its end; the state is read again at each begin. A record that does not
// open makes its applet answer 6F00; the others are untouched. An "ejected" mark empties the reader.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace carriers::fkcemu {

// One fixed ATR: T=1, historical bytes "FKCEMU".
const std::vector<uint8_t>& card_atr();
std::string reader_name(const std::string& card);

// The rdrtool commands; 0 or the failure (87 for a name that is not [A-Za-z0-9_-]{1,32} or a
// PIN of a wrong length, 0x80090016 for a card that exists already, 2 for one that does not).
uint32_t create_card(const std::string& card, const std::string& user_pin, const std::string& admin_pin);
uint32_t remove_card(const std::string& card);
uint32_t eject_card(const std::string& card, bool ejected);
// Per card its reader, then per applet its identifier, file, kind, tries; never a secret.
uint32_t list_cards(std::ostream& out);

// Makes the local readers known to the PC/SC stand-in (done when the program starts).
void register_readers();

}  // namespace carriers::fkcemu
