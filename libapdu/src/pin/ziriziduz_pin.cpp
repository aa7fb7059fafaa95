// The ZIRiziduz PIN layer: PIN objects 3F00/00xx, the encrypted challenge answer of the user PIN,
// login tickets and card tickets, and change and unblock under secure messaging.
#include <algorithm>

#include "libapdu/applet.h"
#include "libapdu/convert.h"
#include "libapdu/crypto.h"
#include "libapdu/exception.h"
#include "libapdu/ticket.h"
#include "libapdu/ziriziduz.h"
#include "../fs/ziriziduz_support.h"

namespace libapdu {

using namespace ziriziduz;

namespace {

// Raised by the host for an empty PIN or a new PIN with unacceptable characters or length, before
// it is sent.
constexpr uint32_t kRefused = 0x6300;
constexpr size_t kTicketPinChars = 30;
// Length of the card's answer in loginUserGenerateTicket and of the buffer it is transformed into.
constexpr size_t kTicketReply = 24;

// Each identifier takes two bytes, so a path of two elements gives Lc 4 and a command of 10 bytes
// with the closing expected-length byte.
Bytes selectCommand(const Path& path) {
  Bytes c{0x80, 0xA4, 0x08, 0x0C, uint8_t((2 * path.size()) & 0xFE)};
  for (uint16_t id : path) putId(c, id);
  c.push_back(0x00);
  return c;
}

// The 85 value of a PIN object's reply, or nothing when it is missing, malformed or too short to
// hold the counters.
std::optional<View> countersOf(View data) {
  try {
    const View v = simpleFindIn(data, 0x62, 0x85);
    // The counters are in the fifth byte, so a shorter value cannot be used. The caller decides
    // whether an empty result is an error.
    if (v.size() < 5) return std::nullopt;
    return v;
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

// One byte carries both counts, tries left in the high half and the limit in the low: 0x3A means 3
// left of 10.
void takeCounters(PinInfo& info, View v) {
  info.triesLeft = uint8_t(v[4] >> 4);
  info.triesMax = uint8_t(v[4] & 0x0F);
}

// The ticket's PIN up to its terminating zero, as UTF-16 text.
std::u16string ticketPin(const JcAuthTicket& t) {
  std::u16string s;
  for (size_t i = 0; i < 31 && t.pin[i] != 0; ++i) {
    const uint32_t c = t.pin[i];
    // Values beyond the last Unicode code point have no UTF-16 form.
    if (c > 0x10FFFF) ExternalRaise(uint16_t(status::wrong_shape));
    if (c < 0x10000) {
      s.push_back(char16_t(c));
    } else {
      // A code point above 0xFFFF becomes a surrogate pair. For 0x1F600 the remainder is 0xF600,
      // which gives 0xD83D and 0xDE00.
      s.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
      s.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
  }
  return s;
}

}  // namespace

// Tells whether a ticket field was left unfilled. A count of zero gives true.
bool CPinZiriziduz::isZeroes(const uint8_t* bytes, size_t count) {
  return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == 0; });
}
bool CPinZiriziduz::isZeroes(const uint32_t* chars, size_t count) {
  return std::all_of(chars, chars + count, [](uint32_t c) { return c == 0; });
}

// Judges the reply and returns its data without the two status bytes. Methods that count tries use
// exchange() instead, because the try must be counted before the judgement throws.
Bytes CPinZiriziduz::send(const Bytes& command) {
  const Bytes reply = exchange(command);
  judge(statusOf(reply));
  if (reply.size() < 2) ExternalRaise(uint16_t(status::malformed));
  return Bytes(reply.begin(), reply.end() - 2);
}

Bytes CPinZiriziduz::selectObject(const Path& path) { return send(selectCommand(path)); }

void CPinZiriziduz::NamesInitProc() {
  // Assigned rather than appended, which resets all four paths on a retry, pinObjectPath included,
  // which NamesInit does not clear after a failure.
  userPath = adminPath = globalPath = pinObjectPath = Path{kMf};
  const Bytes data = selectObject(kPrivateDir);
  uint8_t reference = 0;
  try {
    const View rules = simpleFindIn(viewOf(data), 0x62, 0x86);
    if (rules.size() < 2) ExternalRaise(uint16_t(status::malformed));
    // The user PIN's identifier is not fixed: it is the second byte of the 86 value in the private
    // directory's reply. A value ending in 0x20 there would give the user path a last element of
    // 0x0020.
    reference = rules[1];
  } catch (const FormatError&) {
    ExternalRaise(uint16_t(status::malformed));
  }
  // Free and never are access conditions, not PIN references.
  if (reference == 0x00 || reference == 0xFF) ExternalRaise(uint16_t(status::malformed));
  userPath.push_back(reference);
  adminPath.push_back(0x0010);
  globalPath.push_back(0x0001);
  pinObjectPath.push_back(0x0020);
}

// Splits the reply into records of three bytes. One or two bytes left at the end are dropped, so 7
// bytes give two records and an empty reply gives none.
std::vector<Bytes> CPinZiriziduz::verifiedRecords() {
  const Bytes data = send(Bytes{0x80, 0xCE, 0x00, 0x00, 0x00});
  std::vector<Bytes> records;
  for (size_t i = 0; i + 3 <= data.size(); i += 3) records.emplace_back(data.begin() + ptrdiff_t(i), data.begin() + ptrdiff_t(i + 3));
  return records;
}

// Looks for the reference in the third byte of the card's verified records; a reference above 0xFF
// matches none of them.
bool CPinZiriziduz::securityStatus(uint16_t reference) {
  return traced("CPinZiriziduz::securityStatus", [&] {
    for (const Bytes& r : verifiedRecords())
      if (r[2] == reference) return true;
    return false;
  });
}

void CPinZiriziduz::select(const Path& path) {
  traced("CPinZiriziduz::select", [&] {
    if (path.empty()) ExternalRaise(uint16_t(status::wrong_shape));
    // A default for a selection made before the names were read; it avoids the card command that
    // NamesInitProc would send.
    if (pinObjectPath.empty()) pinObjectPath = Path{kMf, 0x0020};
    selectedPath = path;
    pinId = path.back();
    const Bytes data = selectObject(path);
    const auto value = countersOf(viewOf(data));
    if (!value) ExternalRaise(uint16_t(status::malformed));
    pinInfo = PinInfo{0, 0, 255, 255, 16};
    // The third byte says where the counters are. Kinds 0, 1 and 16 carry their own, and kind 15
    // takes those of the PIN object at pinObjectPath. Other kinds keep the preset values.
    const uint8_t kind = (*value)[2];
    if (kind == 0 || kind == 1 || kind == 16) {
      takeCounters(pinInfo, *value);
    } else if (kind == 15) {
      const Bytes object = selectObject(pinObjectPath);
      // Missing counters are tolerated here, leaving the preset values, whereas a missing 85 value
      // in the selected object itself is an error.
      if (const auto v = countersOf(viewOf(object))) takeCounters(pinInfo, *v);
    }
    pinInfo.verified = 0;
    // The range test keeps an identifier such as 0x0120 from matching a record for 0x20 after the
    // cast to one byte.
    for (const Bytes& r : verifiedRecords())
      if (r[2] == uint8_t(pinId) && pinId <= 0xFF) pinInfo.verified = 255;
    pinInfo.minLength = 4;
    pinInfo.maxLength = 16;
  });
}

Bytes CPinZiriziduz::challengeGet() {
  return traced("CPinZiriziduz::challengeGet", [&] {
    const Bytes challenge = send(Bytes{0x00, 0x84, 0x00, 0x00, 0x08});
    if (challenge.size() != 8) ExternalRaise(uint16_t(status::malformed));
    return challenge;
  });
}

// The 16-byte answer to a fresh card challenge: host random || challenge, encrypted under the
// PIN's key.
Bytes CPinZiriziduz::encryptedResponse(const Bytes& pin) {
  // Tested before the challenge is requested, so an empty PIN causes no card traffic.
  if (pin.empty()) ExternalRaise(uint16_t(kRefused));
  const Bytes challenge = challengeGet();
  // Eight random bytes come first and the card's eight follow, making the 16 bytes the answer is
  // computed from.
  Bytes data(8);
  crypto_random(data.data(), 8);
  data.insert(data.end(), challenge.begin(), challenge.end());
  Bytes response(16);
  if (!crypto_vuraro_response(pin.data(), int(pin.size()), data.data(), int(data.size()), response.data(), 16))
    ExternalRaise(uint16_t(status::malformed));
  return response;
}

// Counts the try before the answer is judged; a success restores the limit.
template <class Send>
void CPinZiriziduz::bookkeeping(Send&& sendIt) {
  // The command is sent first, so an exception during the exchange leaves the count alone. A
  // refusal keeps the lowered count because judge throws before the limit is restored.
  const Bytes reply = sendIt();
  if (pinInfo.triesLeft != 0) --pinInfo.triesLeft;
  judge(statusOf(reply));
  pinInfo.triesLeft = pinInfo.triesMax;
  pinInfo.verified = 255;
}

// p1 goes into the command's P1, and Lc is fixed at 0x10 for the 16-byte answer. The challenge is
// fetched while the answer is built, just before the command that uses it.
void CPinZiriziduz::verifyEncrypted(uint8_t p1, const Bytes& pin) {
  Bytes c{0x80, 0x20, p1, 0x00, 0x10};
  const Bytes response = encryptedResponse(pin);
  c.insert(c.end(), response.begin(), response.end());
  bookkeeping([&] { return exchange(c); });
}

void CPinZiriziduz::login(const Bytes& pin) {
  traced("CPinZiriziduz::login", [&] {
    // The global PIN is turned down before the input is examined, and nothing but the names may be
    // read from the card.
    if (!selectedPath.empty() && selectedPath == pathGlobal()) ExternalRaise(uint16_t(status::not_offered));
    bool ticket = false;
    try {
      // Tickets arrive through the same argument as PINs and are recognised by their content, so
      // this test precedes the PIN checks.
      ticket = JcAuthHelper::is_bio_ticket(pin);
    } catch (const FormatError&) {
      ExternalRaise(uint16_t(status::wrong_shape));
    }
    if (ticket) return loginTicket(pin);
    if (pin.empty()) ExternalRaise(uint16_t(kRefused));
    // The user PIN is proved by the encrypted challenge answer; the other PINs are sent as the
    // data of the command below, which limits them to 255 bytes.
    if (selectedPath == pathUser()) return verifyEncrypted(0x00, pin);
    if (pin.size() > 255) ExternalRaise(uint16_t(status::wrong_shape));
    Bytes c{0x00, 0x20, 0x00, 0x00, uint8_t(pin.size())};
    c.insert(c.end(), pin.begin(), pin.end());
    bookkeeping([&] { return exchange(c); });
  });
}

void CPinZiriziduz::loginTicket(const Bytes& text) {
  JcAuthTicket t;
  try {
    JcAuthHelper::decode_ticket(text, t);
  } catch (const FormatError&) {
    ExternalRaise(uint16_t(status::wrong_shape));
  }
  const uint32_t type = t.loginType;
  // The pin-or-bio type leaves the choice to the fields that are filled: the card part needs a
  // nonzero ticket id or key, the PIN part a nonzero PIN. With both filled, both run, the card
  // part first.
  const bool cardPart = type == kLoginBio || type == kLoginPinAndBio ||
                        (type == kLoginPinOrBio && !(isZeroes(t.ticketId, 4) && isZeroes(t.ticketKey, 16)));
  const bool pinPart = type == kLoginPin || type == kLoginPinAndBio ||
                       (type == kLoginPinOrBio && !isZeroes(t.pin, kTicketPinChars));
  Bytes pin;
  // The PIN is converted and checked before the card part runs, so unusable PIN text is rejected
  // without spending a try.
  if (pinPart) {
    std::u16string wide = ticketPin(t);
    pin = IConvert::wstring_to_bytes(wide, encoding());
    support_secure_wipe(wide.data(), wide.size() * sizeof(char16_t));
    if (pin.empty()) ExternalRaise(uint16_t(kRefused));
  }
  if (cardPart) {
    if (applet.bio() == nullptr) ExternalRaise(uint16_t(status::not_offered));
    // Counted before the call, so an exception from it leaves the try counted; the lines after it
    // restore the limit on success.
    if (pinInfo.triesLeft != 0) --pinInfo.triesLeft;
    applet.bio()->loginByTicket(text);
    pinInfo.triesLeft = pinInfo.triesMax;
    pinInfo.verified = 255;
  }
  if (pinPart) {
    // Selects again so that the object and the counters are current after the card part, with the
    // user PIN as the default. The argument is a copy because select() assigns selectedPath
    // itself.
    select(selectedPath.empty() ? pathUser() : Path(selectedPath));
    verifyEncrypted(0x00, pin);
  }
}

void CPinZiriziduz::externalLogin(const Bytes& data) {
  traced("CPinZiriziduz::externalLogin", [&] {
    if (data.size() > 255) ExternalRaise(uint16_t(status::wrong_shape));
    Bytes c{0x80, 0x82, 0x00, 0x00, uint8_t(data.size())};
    c.insert(c.end(), data.begin(), data.end());
    bookkeeping([&] { return exchange(c); });
  });
}

void CPinZiriziduz::externalLoginAuthenticateTicket(const Bytes& cardTicket) {
  traced("CPinZiriziduz::externalLoginAuthenticateTicket", [&] {
    // Four bytes of identifier followed by a key of 16 or 24 bytes, hence a total of 20 or 28.
    if (cardTicket.size() < 4 || (cardTicket.size() != 20 && cardTicket.size() != 28))
      ExternalRaise(uint16_t(status::wrong_shape));
    const Bytes challenge = challengeGet();
    const Bytes key(cardTicket.begin() + 4, cardTicket.end());
    // Lc 0x0C is the 4-byte identifier plus the 8-byte cryptogram; the key itself stays on the
    // host.
    Bytes c{0x80, 0x82, 0x03, 0x00, 0x0C};
    c.insert(c.end(), cardTicket.begin(), cardTicket.begin() + 4);
    Bytes cryptogram(8);
    if (!crypto_external_authenticate(key.data(), int(key.size()), challenge.data(), 8, cryptogram.data(), 8))
      ExternalRaise(uint16_t(status::malformed));
    c.insert(c.end(), cryptogram.begin(), cryptogram.end());
    // Goes through send() rather than bookkeeping(), so the PIN's tries and verified flag are not
    // touched.
    send(c);
  });
}

void CPinZiriziduz::logout() {
  traced("CPinZiriziduz::logout", [&] {
    pinInfo.verified = 0;
    // The PIN is named by four bytes with its identifier in the last: 0x0020 goes out as 00 00 00
    // 20.
    send(Bytes{0x80, 0x28, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, uint8_t(pinId)});
  });
}

namespace {

// Accepts 1 to 250 bytes, each from 0x01 to 0x7F. The upper limit comes from newPinCommand, whose
// Lc is the length plus 5 and so reaches 255.
void checkNewPin(const Bytes& pin) {
  if (pin.empty() || pin.size() > 250 || !std::all_of(pin.begin(), pin.end(), [](uint8_t b) { return b >= 0x01 && b <= 0x7F; }))
    ExternalRaise(uint16_t(kRefused));
}

Bytes newPinCommand(const Bytes& pin) {
  const uint8_t n = uint8_t(pin.size());
  // For a PIN of 8 bytes Lc is 13 and the data starts 62 81 0A 81 08. The first 81 announces a
  // one-byte length for tag 62; the second is the tag of the PIN itself.
  Bytes c{0x80, 0x24, 0x00, 0x00, uint8_t(n + 5), 0x62, 0x81, uint8_t(n + 2), 0x81, n};
  c.insert(c.end(), pin.begin(), pin.end());
  return c;
}

}  // namespace

void CPinZiriziduz::change(const Bytes& pin) {
  traced("CPinZiriziduz::change", [&] {
    checkNewPin(pin);
    if (applet.pack() == nullptr) ExternalRaise(uint16_t(status::not_offered));
    Bytes answer;
    // The command names no PIN and carries the new one alone, wrapped by the pack's secure
    // messaging. Its reply bypasses send(), so it is judged here.
    applet.pack()->sm(newPinCommand(pin), answer);
    judge(statusOf(answer));
  });
}

void CPinZiriziduz::unblock(const Bytes& pin) {
  traced("CPinZiriziduz::unblock", [&] {
    checkNewPin(pin);
    if (applet.pack() == nullptr) ExternalRaise(uint16_t(status::not_offered));
    // The unblock command carries no PIN. It has to be accepted before the new PIN is written, and
    // a refusal throws here, leaving the PIN unchanged.
    send(Bytes{0x80, 0x2C, 0x00, 0x00, 0x00});
    Bytes answer;
    applet.pack()->sm(newPinCommand(pin), answer);
    judge(statusOf(answer));
  });
}

// Selects the admin object directly, leaving selectedPath and pinInfo describing whatever was
// selected before.
void CPinZiriziduz::loginAdmin(const Bytes& pin) {
  traced("CPinZiriziduz::loginAdmin", [&] {
    if (pin.size() > 255) ExternalRaise(uint16_t(status::wrong_shape));
    selectObject(Path{kMf, 0x0010});
    Bytes c{0x00, 0x20, 0x00, 0x00, uint8_t(pin.size())};
    c.insert(c.end(), pin.begin(), pin.end());
    send(c);
  });
}

void CPinZiriziduz::loginUser(const Bytes& pin, bool selectPinObject) {
  traced("CPinZiriziduz::loginUser", [&] {
    if (pin.empty()) ExternalRaise(uint16_t(kRefused));
    // With the flag false the command acts on the object the card already has selected.
    // selectedPath is not changed in either case, but the try is counted in pinInfo.
    if (selectPinObject) selectObject(Path{kMf, 0x0020});
    verifyEncrypted(0x00, pin);
  });
}

Bytes CPinZiriziduz::loginUserGenerateTicket(const Bytes& pin, bool) {
  return traced("CPinZiriziduz::loginUserGenerateTicket", [&] {
    Bytes c{0x80, 0x20, 0x02, 0x00, 0x10};
    const Bytes response = encryptedResponse(pin);
    c.insert(c.end(), response.begin(), response.end());
    c.push_back(0x00);
    // The reply is judged by send() without counting a try in pinInfo.
    const Bytes reply = send(c);
    if (reply.size() != kTicketReply) ExternalRaise(uint16_t(status::malformed));
    Bytes ticket(kTicketReply);
    // The card's 24 bytes are transformed under the same PIN to give the ticket, which is then cut
    // to the length of a card ticket.
    if (!crypto_vuraro_response(pin.data(), int(pin.size()), reply.data(), int(reply.size()), ticket.data(),
                                int(ticket.size())))
      ExternalRaise(uint16_t(status::malformed));
    ticket.resize(kCardTicket);
    return ticket;
  });
}

}  // namespace libapdu
