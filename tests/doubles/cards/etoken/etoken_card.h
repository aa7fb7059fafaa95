// The token library's cards: one card of applets (the personalities of personalities.h), with
// the card-wide ways of answering that the options choose. The model "etoken:PROFILE[,OPTION...]"
// makes the profiles of profiles.cpp (see README.md).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cards/applet_card.h"
#include "cards/fault_plan.h"
#include "cards/t0.h"

namespace vcard::etoken {

// A container put on the card at personalisation: KEY.pem:CERT.pem[:WHERE].
struct ImportItem {
  std::string key, cert, where;
};

struct Options {
  bool t0 = false;       // data through 61xx and GET RESPONSE; a wrong short Le draws 6Cxx
  bool gr_loop = false;  // every answer with data starts 61 01, every GET RESPONSE answers 61 01
  bool weak_dh = false;  // the ZIRiziduz secure messaging offers a 512-bit group
  bool bare_sw = false;  // the next protected answer is its status word alone
  // The file systems, PINs and keys of the DataStore, GOST, GOST-2 and FKN applets.
  unsigned tries = 10;            // every PIN's try limit
  bool must_change = false;       // GOST-2: a login of the user PIN answers 671F until it is changed
  bool user_auth = false;         // FKN: the user authenticated after power-on and reset
  unsigned record_base = 1;       // DataStore: the first record number the card gives
  std::optional<uint32_t> memory; // the starting free memory (else the profile's)
  unsigned keys = 16;             // GOST-2 and FKN: key pairs the card can hold
  std::optional<unsigned> sm_protocol;  // FKN: the SESPAKE secure-messaging protocol (0, 1 or 2)
  // The Java, Zivud and PRO token files, PINs and keys.
  bool fips = false;                // the FIPS mode of the Java, Zivud and PRO personalities
  std::vector<ImportItem> imports;  // containers put on the card
  // ZIRiziduz: the login type of the image (0x20 PIN, 0x23, 0x24, 0x25), an image without the
  // base directory 3F00/3000/3002/5000, and a secure-BIO reader in front of the card with the
  // finger its sensor holds.
  std::optional<uint8_t> login_type;
  bool no_base = false;
  bool isd = false;  // ZIRiziduz: the issuer security domain (A0 00 00 01 51 00 00) is there
  bool securebio = false;
  std::string finger = "right-index";
  // The media personalities: user PIN 19283746 with 3 tries, administrator PIN 55667788 with 5,
  // and an identifier of the profile's own.
  bool media = false;
  bool sespake_spent = false;     // FKN: both roles' SESPAKE tries used up (values 3 and 4 start 00)
};

class EtokenCard;

// The card side of one applet family. A personality keeps its applet's state in public fields
// (set them before or between commands) and adds its applet and command sets to the card in
// install(); a command set is a protected add_<set>_commands(EtokenCard&) of its class.
class Personality {
 public:
  virtual ~Personality() = default;
  virtual void install(EtokenCard& card) = 0;
  // Feeds what the applet stores (files, records, objects; no counters or security state).
  virtual void feed_digest(std::string& image) const { (void)image; }
};

class EtokenCard : public AppletCard, public WriteFaultSink {
 public:
  EtokenCard(Bytes atr, Options options) : AppletCard(std::move(atr)), options_(options), bare_pending_(options.bare_sw) {}

  Bytes transmit(const Bytes& capdu) override;
  void power_on() override;
  void reset() override;

  // A command run by the applets directly, without the card-wide answer forms: the inner
  // commands of the secure-messaging peers.
  Bytes run(const Bytes& capdu) { return AppletCard::transmit(capdu); }
  // The answer to a protected command: its status word alone, once, under the bare-sw option.
  Bytes protected_answer(Bytes answer);
  const Options& options() const { return options_; }
  // The applet takes class bit 10 as part of its own class bytes (PRO 90 24), never as chaining.
  void no_chaining(const Bytes& aid) { unchained_.push_back(aid); }
  // SHA-1 (hex) of what the applets store.
  std::string digest() const override;
  // A write rule replaces the one armed before it (a rule that never fired counts no further).
  void arm_write_fault(const WriteFault& rule) override { write_faults_.assign(1, rule); }
  // One write into the file: applied, unless a write rule takes the card out before it; a rule
  // for after it takes the card out once it is applied (CardPulled).
  void write_into(uint16_t fid, const std::function<void()>& apply);

  // Makes a personality, installs it and keeps it for the card's life.
  // The first personality of the class, or null.
  template <class P>
  P* find() {
    for (auto& p : personalities_)
      if (auto* found = dynamic_cast<P*>(p.get())) return found;
    return nullptr;
  }

  template <class P, class... Args>
  P& add(Args&&... args) {
    static_assert(std::is_base_of_v<Personality, P>);
    auto p = std::make_unique<P>(std::forward<Args>(args)...);
    P& ref = *p;
    personalities_.push_back(std::move(p));
    ref.install(*this);
    return ref;
  }

 private:
  Bytes answer_form(const Command& c, Bytes answer);
  void drop_card_state();

  Options options_;
  bool bare_pending_;
  GetResponseChain chain_;
  Bytes chained_;  // data of commands chained with class bit 10
  std::vector<Bytes> unchained_;
  std::vector<std::unique_ptr<Personality>> personalities_;
  std::vector<WriteFault> write_faults_;
};

// "PROFILE[,OPTION...]" -> the card. Throws std::invalid_argument on an unknown profile or option.
std::unique_ptr<EtokenCard> make_profile(const std::string& args);

}  // namespace vcard::etoken
