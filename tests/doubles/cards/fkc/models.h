// The model "fkc:KIND[,OPTION...]": one registration of the kit that hands the options to the
// factory of the kind (rutoken, rutoken-nfc, ...). Each family's unit adds its kinds with a static
// KindRegistration; vcard adds "emulator", the product's card.
#pragma once

#include <string>

#include "cards/card.h"

namespace vcard::fkc {

void register_kind(const std::string& kind, Factory factory);

struct KindRegistration {
  KindRegistration(const char* kind, Factory factory) { register_kind(kind, std::move(factory)); }
};

}  // namespace vcard::fkc
