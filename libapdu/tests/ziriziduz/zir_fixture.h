// The ZIRiziduz layers over the kit's card model (etoken:ziriziduz) through the real transport,
// or over a scripted card for byte-exact cases.
#pragma once

#include <memory>
#include <string>

#include "cards/etoken/etoken_card.h"
#include "cards/etoken/personalities.h"
#include "cards/etoken/securebio_reader.h"
#include "libapdu/applets.h"
#include "libapdu/ziriziduz.h"
#include "token_fixture.h"

namespace zirtest {

using namespace libapdu;
using apdutest::hex;
using apdutest::raised;

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The card side's bytes as the library's.
inline Bytes lib(const vcard::Bytes& b) { return Bytes(b.begin(), b.end()); }

// The applet's layers over one card.
struct Layers {
  explicit Layers(ISender* sender) : applet(sender) {}
  CFSZiriziduz& fs() { return dynamic_cast<CFSZiriziduz&>(*applet.fs()); }
  CPinZiriziduz& pin() { return dynamic_cast<CPinZiriziduz&>(*applet.pin()); }
  CCryZiriziduz& keys() { return dynamic_cast<CCryZiriziduz&>(*applet.crypto()); }
  CBioZiriziduz& bio() { return dynamic_cast<CBioZiriziduz&>(*applet.bio()); }
  CAppletZiriziduz applet;
};

// The card model, selected and started like a token.
struct ZirCard {
  explicit ZirCard(const std::string& profile = "ziriziduz", bool start = true)
      : card(vcard::etoken::make_profile(profile)),
        z(*card->find<vcard::etoken::ZiriziduzApplet>()),
        host(*card),
        sender(host.sender()),
        layers(sender.get()) {
    if (start) this->start();
  }
  void start() {
    layers.applet.selectTokenApp();
    layers.applet.init();
  }
  vcard::etoken::ZiriziduzModel& model() { return z.model; }
  CFSZiriziduz& fs() { return layers.fs(); }
  CPinZiriziduz& pin() { return layers.pin(); }
  CCryZiriziduz& keys() { return layers.keys(); }
  CBioZiriziduz& bio() { return layers.bio(); }
  void loginUser(const std::string& pin = "71823645") {
    layers.pin().select(layers.pin().pathUser());
    layers.pin().login(text(pin));
  }

  std::unique_ptr<vcard::etoken::EtokenCard> card;
  vcard::etoken::ZiriziduzApplet& z;
  apdutest::HostedCard host;
  std::unique_ptr<CZudaveRozAPDUSender> sender;
  Layers layers;
};

// The scripted select of the private folder by its names (3F00 3000 3002) and its answer.
const std::string kNames = "80A4080C063F00300030020 0";
const std::string kPrivateFcp = "62088602002087013880 0000" "9000";

// The layers over a scripted card.
struct ZirScript {
  explicit ZirScript(apdutest::Script s) : t(std::move(s)), sender(t.sender()), layers(sender.get()) {}
  std::string done() { return t.card.done(); }
  apdutest::ScriptedToken t;
  std::unique_ptr<CZudaveRozAPDUSender> sender;
  Layers layers;
};

}  // namespace zirtest
