// The cards "fkc:gemalto" and "fkc:nxp" (gemalto_card.cpp), made directly for tests that set a
// role's verifier on the card (RFC 8133's example salt) through its core.
#pragma once

#include <memory>
#include <string>

#include "cards/applet_card.h"
#include "cards/fkc/fkc_core.h"

namespace vcard::fkc {

class GemaltoFamilyCard : public AppletCard {
 public:
  using AppletCard::AppletCard;
  virtual FkcCardCore& core() = 0;
};

// kind "gemalto" or "nxp", options as the model takes them. Throws std::invalid_argument.
std::unique_ptr<GemaltoFamilyCard> make_gemalto_family(const std::string& kind, const std::string& options);

}  // namespace vcard::fkc
