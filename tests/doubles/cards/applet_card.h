// A card that hosts applets by application identifier: 00 A4 04 00 with an AID selects that
// applet (6A82 for an unknown one); every other command goes to the current applet's handlers.
// Handlers match by class (under a mask) and instruction, or by a hex prefix in which ".." stands
// for any byte; the first match answers. A command no handler takes answers 6D00 when some
// handler of the applet takes its class, else 6E00. Power-on and reset drop the current applet
// (or make the default applet current again) and call the reset hooks (peer state).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cards/apdu.h"
#include "cards/card.h"

namespace vcard {

class AppletCard : public Card {
 public:
  using Handler = std::function<Bytes(const Command&)>;

  explicit AppletCard(Bytes atr) : atr_(std::move(atr)) {}
  Bytes atr() const override { return atr_; }
  Bytes transmit(const Bytes& capdu) override;
  void power_on() override { drop_state(); }
  void reset() override { drop_state(); }

  void add_applet(const Bytes& aid);
  // Handlers of an applet added before: (cla & cla_mask) == cla and the instruction; or a prefix.
  void on(const Bytes& aid, uint8_t cla, uint8_t cla_mask, uint8_t ins, Handler handler);
  void on_prefix(const Bytes& aid, const std::string& pattern, Handler handler);
  // Every instruction of the class under the mask (a secure-messaging peer, chained commands).
  void on_class(const Bytes& aid, uint8_t cla, uint8_t cla_mask, Handler handler);
  // A SELECT of the applet answered by the hook when it gives an answer; the applet is then not
  // selected (a card that wants the SELECT another way).
  void on_select(const Bytes& aid, std::function<std::optional<Bytes>(const Command&)> hook);
  // The applet that is current without any SELECT, after power-on and reset (a card whose
  // commands need no application selection).
  void set_default(const Bytes& aid);
  void on_reset(std::function<void()> hook) { reset_hooks_.push_back(std::move(hook)); }
  // The AID of the current applet, or nothing.
  std::optional<Bytes> current() const;

  static Bytes sw(uint16_t status) { return reply(status); }
  static Bytes ok() { return reply(sw::kOk); }
  static Bytes ok(const Bytes& data) { return reply(data, sw::kOk); }
  static Bytes data_sw(const Bytes& data, uint16_t status) { return reply(data, status); }

 private:
  struct Rule {
    uint8_t cla = 0, cla_mask = 0, ins = 0;
    std::vector<std::optional<uint8_t>> prefix;  // empty: a class and instruction rule
    bool any_ins = false;
    Handler handler;
  };
  struct Applet {
    Bytes aid;
    std::vector<Rule> rules;
    std::function<std::optional<Bytes>(const Command&)> select_hook;
  };
  Applet& applet(const Bytes& aid);
  void drop_state();

  Bytes atr_;
  std::vector<Applet> applets_;
  std::optional<size_t> current_, default_;
  std::vector<std::function<void()>> reset_hooks_;
};

}  // namespace vcard
