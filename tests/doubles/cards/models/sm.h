// sm:format=iso|envelope,padding=0|1,mac=4|8[,t0][,flip-mac][,sw6988][,sw61][,sw6c] — a card
// behind vcard::SmCodec (defaults: iso, no padding, an 8-byte MAC, T=1). Every command but GET
// RESPONSE must come wrapped; a command whose MAC or form is wrong draws a plain 6988. Inside it
// answers SELECT with 9000 and READ BINARY with Le bytes counting up from its offset (P1||P2),
// anything else with 6D00. The switches, also settable on a running card:
//   flip-mac  every answer carries a spoiled MAC
//   sw6988    every wrapped command draws a plain 6988 (the card left secure messaging)
//   sw61      the wrapped answer waits behind 61xx for GET RESPONSE
//   sw6c      a wrapped command first draws 6Cxx (xx the wrapped answer's length) and is answered
//             when it comes again with that Le
#pragma once

#include <atomic>
#include <mutex>

#include "cards/sm_codec.h"
#include "cards/t0.h"

namespace vcard {

struct SmSwitches {
  bool flip_mac = false;
  bool sw6988 = false;
  bool sw61 = false;
  bool sw6c = false;
};

class SmCard : public Card {
 public:
  using Switches = SmSwitches;

  SmCard(SmConfig config, bool t0, Switches switches = {});
  Bytes atr() const override;
  Bytes transmit(const Bytes& capdu) override;
  void reset() override;
  void power_off() override;

  void set_switches(Switches s);
  uint64_t mac_counter() const;
  // Plain commands the card carried out, in order.
  std::vector<Bytes> plain_commands() const;

 private:
  Bytes serve_plain(const Bytes& plain);

  const bool t0_;
  mutable std::mutex mutex_;
  SmCodec codec_;
  Switches switches_;
  GetResponseChain chain_;
  std::optional<Bytes> held_command_;  // the wrapped command that drew 6Cxx
  Bytes held_answer_;
  uint32_t held_ne_ = 0;
  std::vector<Bytes> plain_commands_;
};

}  // namespace vcard
