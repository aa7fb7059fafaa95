// The Micron applet's file-control templates byte for byte, and the access rules the card model's
// formatted applet holds, which are the ones the formatting writes.
#include <gtest/gtest.h>

#include <string>

#include "cards/apdu.h"
#include "carriers/rutoken/micron/fcp.h"

namespace m = carriers::rutoken::micron;

namespace {
// Goes through vcard::Bytes so that the module's buffer is printed by the card model's own to_hex.
std::string hex(const m::Buffer& b) { return vcard::to_hex(vcard::Bytes(b.begin(), b.end())); }
}  // namespace

// Whole templates are compared, so nested lengths count as much as values. In the private key's,
// A0 holds 1B (two AB blocks of 10 bytes and one of 7), A5 holds 1E, and the outer 44 is 7 + 29 +
// 32 = 68.
TEST(Encodings, TheTemplatesTheWrapperCreates) {
  // Starts nonzero, so the last check passes only if a key template call wrote 0.
  uint32_t st = 9;
  struct Case {
    const char* name;
    m::Buffer got;
    const char* want;
  } cases[] = {
      {"private key 0002 A", m::private_key_template(2, 'A', false, &st),
       "624482011183020002A01BAB0880015EA403830109AB08800188A403830109AB058001019000A51E850121870142"
       "8E01028901FF860200C0AB0C800108810100820100830100"},
      {"public key 0002 A", m::public_key_template(2, 'A', false, &st),
       "623A82011183020002A011AB0880015EA403830109AB058001899000A51E8501218701828E01028901FF860200"
       "80AB0C800108810104820100830100"},
      {"applet root", m::applet_root_template(),
       "623280010082013883023F01A026AB058001509000AB0F800106A00AA40383010BA403830109AB058001089700AB"
       "058001889700"},
      {"key folder 1000", m::key_folder_template(0x1000),
       "622B80010082013883021000A01FAB058001109000AB058001489700AB058001889700AB08800106A403830109"},
      {"user PIN, tag 89 0A", m::pin_template(0x09, 2, 0x0A),
       "624F8201118302F009A029AB08800102A403830109AB058001149000AB058001889000AB058001489700AB088001"
       "90A40383010BA51B85010087010989010A86020800AB0C800100810100820100830100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    for (const char* p = c.want; *p; ++p)
      if (*p != ' ') want += *p;
    EXPECT_EQ(hex(c.got), want);
  }
  EXPECT_EQ(st, 0u);
}

TEST(Encodings, EdgeCasesOfTheEncoders) {
  // 255 is the largest size that fits one byte in tag 80; 256 takes two, which lengthens the outer
  // template from 0C to 0D.
  EXPECT_EQ(hex(m::FCP(0x01, m::SecurityAttributes(), 0x0101, 255).toBuffer()), "620C8001FF82010183020101A000");
  EXPECT_EQ(hex(m::FCP(0x01, m::SecurityAttributes(), 0x0101, 256).toBuffer()), "620D8002010082010183020101A000");
  // Empty usage modes vanish altogether, while the two containers below keep their tag with a zero
  // length.
  EXPECT_EQ(hex(m::KeyUsageModes().toBuffer()), "");
  EXPECT_EQ(hex(m::NonStandardTags().toBuffer()), "A500");
  EXPECT_EQ(hex(m::SecurityAttributes().toBuffer()), "A000");
  // B and C, the agreement flag (0400 in tag 86), the key reference of key 0005.
  uint32_t st = 0;
  // Tag 87 joins a base to the key number: 40 + 5 = 45 for a private key, 80 + 5 = 85 for a public
  // one.
  EXPECT_NE(hex(m::private_key_template(5, 'B', true, &st)).find("8701458E0103"), std::string::npos);
  EXPECT_NE(hex(m::private_key_template(5, 'B', true, &st)).find("860204C0"), std::string::npos);
  EXPECT_NE(hex(m::public_key_template(5, 'C', true, &st)).find("8701858E0104"), std::string::npos);
  EXPECT_NE(hex(m::public_key_template(5, 'C', true, &st)).find("86020480"), std::string::npos);
  // Another letter: status 87 and no 8E, 89 or usage modes.
  m::Buffer e = m::private_key_template(2, 'E', false, &st);
  EXPECT_EQ(st, 87u);
  EXPECT_EQ(hex(e).find("8E01"), std::string::npos);
  // Even on a refused letter the template stays well formed: its length byte plus the two header
  // bytes gives the buffer's size.
  EXPECT_EQ(e[1] + 2u, e.size());
}
