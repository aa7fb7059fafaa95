// The ZIRiziduz biometric layer: the fingerprint object, match on card with card tickets, host
// templates, and ticket login.
#include <cstring>

#include "libapdu/applet.h"
#include "libapdu/crypto.h"
#include "libapdu/exception.h"
#include "libapdu/ticket.h"
#include "libapdu/ziriziduz.h"
#include "../fs/ziriziduz_support.h"

namespace libapdu {

using namespace ziriziduz;

namespace {

constexpr size_t kPiece = 254;
// Raised by sendChained when the card answers the last piece with 63 Cx.
constexpr uint16_t kNoMatch = 0x6286;

const Bytes kIssuerDomain{0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00};
// Same bytes as CAppletZiriziduz::aid; supported() uses it to return to the applet after visiting
// the issuer domain.
const Bytes kApplet{0xA0, 0x00, 0x00, 0x01, 0x64, 0x4C, 0x41, 0x53, 0x45, 0x52, 0x00, 0x01};

Bytes selectByAid(const Bytes& aid) {
  Bytes c{0x00, 0xA4, 0x04, 0x00, uint8_t(aid.size())};
  c.insert(c.end(), aid.begin(), aid.end());
  return c;
}

}  // namespace

// Returns the raw reply, status word included and unjudged. It raises if the sender or error layer
// is absent, so code that runs after it may use applet.error() without a check of its own.
Bytes CBioZiriziduz::exchange(const Bytes& command) {
  if (applet.sender() == nullptr || applet.error() == nullptr) ExternalRaise(uint16_t(status::not_offered));
  Bytes reply;
  applet.sender()->send(command, reply);
  return reply;
}

// The checked counterpart of exchange: the status word goes through the error layer and is cut off
// the returned data.
Bytes CBioZiriziduz::send(const Bytes& command) { return applet.sendForData(command); }

// Selects the biometric directory and remembers it in bioPath, which loginByTicket selects again.
// An empty path stands for kMf followed by 0023.
void CBioZiriziduz::select(const Path& path) {
  traced("CBioZiriziduz::select", [&] {
    bioPath = path.empty() ? Path{kMf, 0x0023} : path;
    // An id takes two bytes, so 127 ids make 254, the largest even count that fits the one-byte
    // Lc.
    if (bioPath.size() > 127) ExternalRaise(uint16_t(status::wrong_shape));
    Bytes c{0x80, 0xA4, 0x08, 0x0C, uint8_t((2 * bioPath.size()) & 0xFE)};
    for (uint16_t id : bioPath) putId(c, id);
    c.push_back(0x00);
    send(c);
  });
}

// Returns false just when bytes 6 and 7 of the issuer domain data are 00 01. Either pointer may be
// null, which skips the work for that value. Outputs are written at the very end, so a raise
// leaves both as they were.
bool CBioZiriziduz::supported(uint32_t* engine, uint32_t* method) {
  return traced("CBioZiriziduz::supported", [&] {
    send(selectByAid(kIssuerDomain));
    const Bytes isd = send(Bytes{0x80, 0xCA, 0x00, 0xB1});
    if (isd.size() < 8) ExternalRaise(uint16_t(status::malformed));
    const uint8_t r6 = isd[6], r7 = isd[7];
    if (r6 == 0 && r7 == 1) return false;
    const bool a = r6 == 0 && r7 == 0, b = !(r6 == 1 && r7 == 1);
    // Returns before the applet is selected again, so the issuer domain is still the selected
    // application for the caller.
    if (engine == nullptr && method == nullptr) return true;
    send(selectByAid(kApplet));
    uint32_t engineCode = 0;
    if (engine != nullptr) {
      const Bytes reply = exchange(Bytes{0x00, 0xCB, 0x00, 0xB1, 0x0A});
      const uint16_t sw = applet.error()->extractSW(reply);
      // These two words are accepted as an answer and give engine code 1 instead of an error.
      if (sw == 0x6A86 || sw == 0x6FFD) {
        engineCode = 1;
      } else if (sw == 0x9000) {
        if (reply.size() < 10) ExternalRaise(uint16_t(status::malformed));
        const uint8_t c6 = reply[6], c7 = reply[7];
        const bool c = c6 == 0 && c7 == 0, d = !(c6 == 1 && c7 == 1), e = b || d;
        // Issuer bytes 00 00 give 1 if the applet bytes are 00 00 too, otherwise 0. Without them
        // the code is 2 when both pairs are 01 01, and 0 in the remaining cases.
        engineCode = (a && e) ? uint32_t(c) : e ? 0 : 2;
      } else {
        applet.error()->raiseSW(sw);
      }
    }
    const uint32_t methodCode = method != nullptr ? loginType() : 0;
    if (engine != nullptr) *engine = engineCode;
    if (method != nullptr) *method = methodCode;
    return true;
  });
}

// Selects file 3F00/3000/3002 and takes the second byte of tag 86 inside template 62. The current
// file changes, so callers must finish with an earlier selection first. A code outside the four
// known ones is returned as 0.
uint32_t CBioZiriziduz::loginType() {
  return traced("CBioZiriziduz::loginType", [&] {
    const Bytes data = send(Bytes{0x80, 0xA4, 0x08, 0x0C, 0x06, 0x3F, 0x00, 0x30, 0x00, 0x30, 0x02, 0x00});
    uint8_t code = 0;
    try {
      const View fcp = simpleFind(viewOf(data), 0x62);
      if (fcp.empty()) ExternalRaise(uint16_t(status::malformed));
      const View rules = simpleFind(fcp, 0x86);
      if (rules.size() < 2) ExternalRaise(uint16_t(status::malformed));
      code = rules[1];
    } catch (const FormatError&) {
      ExternalRaise(uint16_t(status::malformed));
    }
    const bool known = code == kLoginPin || code == kLoginBio || code == kLoginPinOrBio || code == kLoginPinAndBio;
    return uint32_t(known ? code : 0);
  });
}

// Returns the value of tag EA, the same form that eraseTemplate takes for a list of fingers. An
// empty value gives an empty list, not an error.
Bytes CBioZiriziduz::getEnrolledFingers() {
  return traced("CBioZiriziduz::getEnrolledFingers", [&] {
    const Bytes data = send(Bytes{0x80, 0x48, 0x00, 0x00, 0x00});
    try {
      const View v = simpleFind(viewOf(data), 0xEA);
      return Bytes(v.begin(), v.end());
    } catch (const FormatError&) {
      ExternalRaise(uint16_t(status::malformed));
    }
  });
}

// Same instruction as getEnrolledFingers, with the finger in P1. A missing tag 82 and an
// unreadable reply both end in malformed.
Bytes CBioZiriziduz::readPublicBioData(uint8_t finger) {
  return traced("CBioZiriziduz::readPublicBioData", [&] {
    const Bytes data = send(Bytes{0x80, 0x48, finger, 0x00, 0x00});
    try {
      if (auto v = berFind(viewOf(data), 0x82)) return Bytes(v->begin(), v->end());
    } catch (const FormatError&) {
    }
    ExternalRaise(uint16_t(status::malformed));
  });
}

// Pieces of 254 bytes, CLA 10 on all but the last, which goes with lastCla and Le 00. A refused
// match (63 Cx) on the last piece raises 0x6286.
Bytes CBioZiriziduz::sendChained(uint8_t ins, uint8_t p1, uint8_t lastCla, const Bytes& data) {
  size_t offset = 0;
  // The comparison is strict, so a full last piece stays out of the loop: 508 bytes go as one
  // chained piece of 254 and a last one of 254.
  for (; data.size() - offset > kPiece; offset += kPiece) {
    Bytes piece{0x10, ins, p1, 0x00, uint8_t(kPiece)};
    piece.insert(piece.end(), data.begin() + ptrdiff_t(offset), data.begin() + ptrdiff_t(offset + kPiece));
    // Checked at once, so a refused piece stops the chain before the rest is sent.
    send(piece);
  }
  Bytes last{lastCla, ins, p1, 0x00, uint8_t(data.size() - offset)};
  last.insert(last.end(), data.begin() + ptrdiff_t(offset), data.end());
  last.push_back(0x00);
  // Uses exchange so that 63 Cx can be turned into kNoMatch before the error layer sees it. With
  // 63 C2 that raise happens here; 63 00 is left to raiseSW.
  Bytes reply = exchange(last);
  const uint16_t sw = applet.error()->extractSW(reply);
  if ((sw & 0xFF00) == 0x6300 && (sw & 0xFF) >= 0xC0) ExternalRaise(kNoMatch);
  applet.error()->raiseSW(sw);
  reply.resize(reply.size() - 2);
  return reply;
}

// Matches host-supplied verification data on the card and returns the card ticket, the first
// kCardTicket bytes of the answer.
Bytes CBioZiriziduz::appletMoC(const Bytes& verification, uint8_t finger) {
  return traced("CBioZiriziduz::appletMoC", [&] {
    if (verification.size() > 0xFFFF - 7) ExternalRaise(uint16_t(status::wrong_shape));
    // The 7 covers 83 01 finger and the four-byte header of 81. For n = 300 the outer length is
    // 307, written 01 33, and the inner one is 01 2C. The size check above keeps both within two
    // bytes.
    const size_t n = verification.size(), whole = n + 7;
    Bytes data{0x62, 0x82, uint8_t(whole >> 8), uint8_t(whole), 0x83, 0x01, finger, 0x81, 0x82, uint8_t(n >> 8), uint8_t(n)};
    data.insert(data.end(), verification.begin(), verification.end());
    Bytes answer = sendChained(0x22, 0x02, 0x00, data);
    if (answer.size() < kCardTicket) ExternalRaise(uint16_t(status::malformed));
    answer.resize(kCardTicket);
    return answer;
  });
}

void CBioZiriziduz::enrollTemplate(const Bytes& publicData, const Bytes& bioTemplate, uint8_t finger) {
  traced("CBioZiriziduz::enrollTemplate", [&] {
    // The same command as unlock(); its status word is not looked at.
    exchange(Bytes{0x80, 0x2C, 0x00, 0x00});
    Bytes name(kEngineName, kEngineName + strlen(kEngineName));
    // The engine name is stored with a closing zero here, while secureBIOEnrollTemplate sends it
    // without one.
    name.push_back(0x00);
    const Bytes data = tv(0x62, cat({tv(0x81, publicData), tv(0x82, bioTemplate), tv(0x83, Bytes{finger}), tv(0x84, name)}));
    sendChained(0x24, 0x00, 0x80, data);
  });
}

// Equals the list form below with one finger: 62 03 EA 01 finger.
void CBioZiriziduz::eraseTemplate(uint8_t finger) {
  traced("CBioZiriziduz::eraseTemplate", [&] { send(Bytes{0x80, 0x24, 0x00, 0x00, 0x05, 0x62, 0x03, 0xEA, 0x01, finger}); });
}

void CBioZiriziduz::eraseTemplate(const Bytes& fingers) {
  traced("CBioZiriziduz::eraseTemplate", [&] {
    if (fingers.size() > 255) ExternalRaise(uint16_t(status::wrong_shape));
    const Bytes data = tv(0x62, tv(0xEA, fingers));
    // The command is not chained, so the wrapped data must fit one Lc byte. A list of 255 fingers
    // passes the first check but fails here because of the two headers.
    if (data.size() > 255) ExternalRaise(uint16_t(status::wrong_shape));
    Bytes c{0x80, 0x24, 0x00, 0x00, uint8_t(data.size())};
    c.insert(c.end(), data.begin(), data.end());
    send(c);
  });
}

// Proves knowledge of the ticket key by challenge and response. The text is decoded first, so a
// malformed ticket raises before anything is sent to the card.
void CBioZiriziduz::loginByTicket(const Bytes& text) {
  traced("CBioZiriziduz::loginByTicket", [&] {
    JcAuthTicket ticket;
    try {
      JcAuthHelper::decode_ticket(text, ticket);
    } catch (const FormatError&) {
      ExternalRaise(uint16_t(status::wrong_shape));
    }
    const Bytes challenge = send(Bytes{0x00, 0x84, 0x00, 0x00, 0x08});
    if (challenge.size() != 8) ExternalRaise(uint16_t(status::malformed));
    // Lc 0C covers the 4-byte ticket id and the 8-byte cryptogram appended below.
    Bytes c{0x00, 0x22, 0x03, 0x00, 0x0C};
    c.insert(c.end(), ticket.ticketId, ticket.ticketId + 4);
    Bytes cryptogram(8);
    if (!crypto_etoken_des3cbc_enc(challenge.data(), 8, ticket.ticketKey, 16, cryptogram.data(), 8))
      ExternalRaise(uint16_t(status::malformed));
    c.insert(c.end(), cryptogram.begin(), cryptogram.end());
    // Prefers the layer installed in the applet and falls back to this object; the path selected
    // is this object's bioPath in both cases.
    IAppBio* bio = applet.bio() != nullptr ? applet.bio() : this;
    bio->select(bioPath);
    send(c);
  });
}

// The reply is dropped, so a refusal by the card does not raise here.
void CBioZiriziduz::unlock() {
  traced("CBioZiriziduz::unlock", [&] { exchange(Bytes{0x80, 0x2C, 0x00, 0x00}); });
}

}  // namespace libapdu
