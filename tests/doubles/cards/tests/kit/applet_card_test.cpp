#include "cards/applet_card.h"

#include <gtest/gtest.h>

using vcard::AppletCard;
using vcard::Bytes;
using vcard::from_hex;

namespace {

std::string send(AppletCard& card, const std::string& capdu) { return vcard::to_hex(card.transmit(from_hex(capdu))); }

}  // namespace

TEST(AppletCard, SelectionHandlersAndUnknownCommands) {
  AppletCard card(from_hex("3B80800101"));
  const Bytes a = from_hex("A000000448000301"), b = from_hex("A000000448000101");
  card.add_applet(a);
  card.add_applet(b);
  card.on(a, 0x80, 0xF0, 0x30, [](const vcard::Command& c) { return AppletCard::ok({c.p1, c.p2}); });
  card.on_prefix(b, "80 38 .. 01", [](const vcard::Command&) { return AppletCard::data_sw({0x47}, 0x6282); });
  int resets = 0;
  card.on_reset([&] { ++resets; });

  struct Step { const char* command; const char* answer; } steps[] = {
      {"8030100000", "6E00"},                 // nothing selected yet
      {"00A4040008A000000448000999", "6A82"},  // an unknown applet
      {"00A4040008A000000448000301", "9000"},
      {"8030100000", "10009000"},
      {"8430200000", "20009000"},              // the class under its mask
      {"8031000000", "6D00"},                  // a known class, an unknown instruction
      {"0030100000", "6E00"},
      {"00A4040008A000000448000101", "9000"},
      {"8038200100", "476282"},
      {"8038200200", "6E00"},                  // the wildcard takes any P1, not another P2
      {"80", "6700"},                          // no APDU at all
  };
  for (const auto& s : steps) EXPECT_EQ(send(card, s.command), s.answer) << s.command;
  EXPECT_EQ(card.current(), b);
  card.reset();
  EXPECT_EQ(resets, 1);
  EXPECT_FALSE(card.current().has_value());
  EXPECT_EQ(send(card, "8038200100"), "6E00");
  card.power_on();
  EXPECT_EQ(resets, 2);
  EXPECT_EQ(vcard::to_hex(AppletCard::sw(0x6A82)), "6A82");
  EXPECT_EQ(vcard::to_hex(AppletCard::ok()), "9000");
  EXPECT_THROW(card.on_prefix(a, "80 3", nullptr), std::invalid_argument);
  EXPECT_THROW(card.on(from_hex("01"), 0, 0, 0, nullptr), std::invalid_argument);
}

TEST(AppletCard, ClassRulesSelectHooksAndADefaultApplet) {
  AppletCard card(from_hex("3B80800101"));
  const Bytes none{}, a = from_hex("A000000448000301");
  card.add_applet(none);
  card.add_applet(a);
  card.set_default(none);
  card.on_class(none, 0x0C, 0x0C, [](const vcard::Command& c) { return AppletCard::ok({c.ins}); });
  card.on(none, 0x00, 0xFF, 0xCA, [](const vcard::Command&) { return AppletCard::ok({0x01}); });
  card.on_select(a, [](const vcard::Command& c) -> std::optional<Bytes> {
    if (!c.has_le) return AppletCard::sw(0x6A86);
    return std::nullopt;
  });
  struct Step { const char* command; const char* answer; } steps[] = {
      {"00CA018100", "019000"},                // the default applet answers without a SELECT
      {"0CB0000000", "B09000"},                // any instruction of the class under the mask
      {"00A4040008A000000448000301", "6A86"},  // the hook answers; nothing is selected
      {"00CA018100", "019000"},
      {"00A4040008A00000044800030100", "9000"},
      {"00CA018100", "6E00"},
  };
  for (const auto& s : steps) EXPECT_EQ(send(card, s.command), s.answer) << s.command;
  card.reset();
  EXPECT_EQ(card.current(), none);  // reset makes the default applet current again
}
