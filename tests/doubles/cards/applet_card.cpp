/*
 * Routes each command to a handler: transmit parses it, treats a SELECT by AID itself, and
 * otherwise walks the current applet's rules in the order they were added. Prefix rules look at
 * the raw bytes, class rules at the parsed header. current_ and default_ are indexes into
 * applets_, which only grows, so they stay valid when applets are added later.
 */
#include "cards/applet_card.h"

#include <stdexcept>

namespace vcard {

namespace {

// Collects two characters at a time: "80 .. 01" gives 80, no value, 01. An empty pattern must
// throw, because a Rule with an empty prefix is taken for a class rule.
std::vector<std::optional<uint8_t>> parse_pattern(const std::string& text) {
  std::vector<std::optional<uint8_t>> out;
  std::string digits;
  for (char ch : text) {
    if (ch == ' ') continue;
    digits += ch;
    if (digits.size() < 2) continue;
    if (digits == "..")
      out.emplace_back(std::nullopt);
    else
      out.emplace_back(from_hex(digits)[0]);
    digits.clear();
  }
  if (!digits.empty() || out.empty()) throw std::invalid_argument("bad command pattern: " + text);
  return out;
}

bool matches_prefix(const std::vector<std::optional<uint8_t>>& prefix, const Bytes& capdu) {
  if (capdu.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i] && *prefix[i] != capdu[i]) return false;
  return true;
}

}  // namespace

// The reference points into a vector, so it must not be kept across add_applet.
AppletCard::Applet& AppletCard::applet(const Bytes& aid) {
  for (auto& a : applets_)
    if (a.aid == aid) return a;
  throw std::invalid_argument("no applet " + to_hex(aid));
}

void AppletCard::add_applet(const Bytes& aid) { applets_.push_back(Applet{aid, {}, nullptr}); }

void AppletCard::on(const Bytes& aid, uint8_t cla, uint8_t cla_mask, uint8_t ins, Handler handler) {
  // The class is masked here because transmit compares it with a masked class: 84 under F0 is
  // stored as 80 and takes 80 to 8F.
  applet(aid).rules.push_back(Rule{uint8_t(cla & cla_mask), cla_mask, ins, {}, false, std::move(handler)});
}

void AppletCard::on_prefix(const Bytes& aid, const std::string& pattern, Handler handler) {
  Rule r;
  r.prefix = parse_pattern(pattern);
  r.handler = std::move(handler);
  applet(aid).rules.push_back(std::move(r));
}

void AppletCard::on_class(const Bytes& aid, uint8_t cla, uint8_t cla_mask, Handler handler) {
  Rule r{uint8_t(cla & cla_mask), cla_mask, 0, {}, true, std::move(handler)};
  applet(aid).rules.push_back(std::move(r));
}

void AppletCard::on_select(const Bytes& aid, std::function<std::optional<Bytes>(const Command&)> hook) {
  applet(aid).select_hook = std::move(hook);
}

void AppletCard::set_default(const Bytes& aid) {
  // Called for its exception: an unknown AID throws before default_ is touched.
  applet(aid);
  for (size_t i = 0; i < applets_.size(); ++i)
    if (applets_[i].aid == aid) default_ = i;
  current_ = default_;
}

std::optional<Bytes> AppletCard::current() const {
  if (!current_) return std::nullopt;
  return applets_[*current_].aid;
}

void AppletCard::drop_state() {
  // The current applet moves before the hooks run, so a hook that asks current() sees the state
  // after the reset.
  current_ = default_;
  for (auto& hook : reset_hooks_) hook();
}

Bytes AppletCard::transmit(const Bytes& capdu) {
  const auto c = parse(capdu);
  if (!c) return sw(sw::kWrongLength);
  if (c->cla == 0x00 && c->ins == 0xA4 && c->p1 == 0x04 && c->p2 == 0x00) {
    for (size_t i = 0; i < applets_.size(); ++i)
      if (applets_[i].aid == c->data) {
        // The hook runs while current_ still names the applet being left; if it answers, current_
        // stays as it was.
        if (applets_[i].select_hook)
          if (auto answer = applets_[i].select_hook(*c)) return *answer;
        current_ = i;
        return ok();
      }
    return sw(sw::kFileNotFound);
  }
  if (!current_) return sw(sw::kClaNotSupported);
  bool class_known = false;
  for (const auto& r : applets_[*current_].rules) {
    // A prefix rule never sets class_known, so an unmatched command gets 6D00 only through a class
    // rule.
    if (!r.prefix.empty()) {
      if (matches_prefix(r.prefix, capdu)) return r.handler(*c);
      continue;
    }
    if ((c->cla & r.cla_mask) != r.cla) continue;
    class_known = true;
    if (r.any_ins || c->ins == r.ins) return r.handler(*c);
  }
  return sw(class_known ? sw::kInsNotSupported : sw::kClaNotSupported);
}

}  // namespace vcard
