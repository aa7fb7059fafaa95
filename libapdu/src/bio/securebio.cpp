// Secure BIO: readers with their own fingerprint sensor. The reader captures the finger and
// writes the data into the placeholder of the next card command, so it never passes the host.
#include <algorithm>
#include <cstring>

#include "libapdu/applet.h"
#include "libapdu/exception.h"
#include "libapdu/sender.h"
#include "libapdu/ticket.h"
#include "libapdu/ziriziduz.h"
#include "../fs/ziriziduz_support.h"

namespace libapdu {

using namespace ziriziduz;

namespace {

// While polling, 6A81 means ask again later and 6A80 ends the wait at once.
constexpr uint16_t kNotReady = 0x6A81, kRefuses = 0x6A80;
// Raised here for a refusal from the reader or from the card during enrolment, and for refused
// transfer parameters during ticket generation.
constexpr uint16_t kNoMatch = 0x6286;

// Event codes given to notify.
constexpr uint8_t kReady = 0x10, kSubState1 = 0x11, kSubState2 = 0x12, kSubState0 = 0x13, kWaiting = 0x14;

// The biometric information template of a reader enrolment; bytes 23 and 24 take n / 3.
const uint8_t kBioInfoTemplate[28] = {0x7F, 0x60, 0x19, 0xA1, 0x17, 0x81, 0x01, 0x08, 0x82, 0x01,
                                      0x09, 0x87, 0x02, 0x01, 0x01, 0x88, 0x02, 0x00, 0x05, 0xB1,
                                      0x07, 0x81, 0x02, 0x00, 0x27, 0x82, 0x01, 0x09};

// Reads the last two bytes as a big-endian word, so a reply ending in 6A 81 gives 0x6A81. A reply
// shorter than two bytes gives 0, which equals none of the words it is compared with.
uint16_t swOf(const Bytes& reply) { return reply.size() < 2 ? 0 : uint16_t(reply[reply.size() - 2] << 8 | reply.back()); }

// The reply must be exactly 90 00; data in front of the status word counts as failure.
bool okAlone(const Bytes& reply) { return reply.size() == 2 && reply[0] == 0x90 && reply[1] == 0x00; }

// Keeps n within 1 to kMaxPlaceholder, because the builders below write lengths derived from n
// into single bytes.
void checkPlaceholder(uint16_t n) {
  if (n == 0 || n > CBioZiriziduz::kMaxPlaceholder) ExternalRaise(uint16_t(status::wrong_shape));
}

// 7F 2E, its length, then 81 with the n zero bytes the reader fills.
Bytes placeholderElement(uint16_t n) {
  const Bytes zeros = tv(0x81, Bytes(n, 0x00));
  // n + 2 counts the 81 tag, one length byte and the n zeros, so n = 60 gives 0x3E.
  Bytes b{0x7F, 0x2E, uint8_t(n + 2)};
  b.insert(b.end(), zeros.begin(), zeros.end());
  return b;
}

}  // namespace

// Tells whether the reader is the expected one: selects an applet by its AID, reads a data object
// and looks for kReaderName inside the value of tag 02. A refused select returns false, while a
// reply without a readable tag 02 raises malformed.
bool CBioZiriziduz::secureBIO() {
  return traced("CBioZiriziduz::secureBIO", [&] {
    // Goes through exchange, not send, so that a refusal comes back as a status word to test
    // instead of passing through the error layer.
    const Bytes selected = exchange(Bytes{0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x04, 0x48, 0x00, 0x0F, 0x01});
    if (swOf(selected) != 0x9000) return false;
    const Bytes data = send(Bytes{0x80, 0x0A, 0x20, 0x00, 0x01, 0x02});
    std::optional<View> text;
    // A parse error leaves text empty, so it ends in the same raise as a missing tag.
    try {
      text = berFind(viewOf(data), 0x02);
    } catch (const FormatError&) {
    }
    if (!text) ExternalRaise(uint16_t(status::malformed));
    const size_t n = strlen(kReaderName);
    return std::search(text->begin(), text->end(), kReaderName, kReaderName + n) != text->end();
  });
}

// Sends subcommand 11 to the reader. secureBIOCapture also uses it, with flag true and mode 1,
// once the caller cancels.
bool CBioZiriziduz::secureBIOCaptureStart(bool flag, uint8_t mode) {
  return okAlone(exchange(Bytes{0xFF, 0xC2, 0x00, 0x43, 0x03, 0x11, uint8_t(flag ? 1 : 0), mode}));
}

// Hands back the raw reply with its status word, since callers tell a bare two-byte word from a
// full state by its size.
void CBioZiriziduz::secureBIOCaptureStatus(Bytes& status) { status = exchange(Bytes{0xFF, 0xC2, 0x00, 0x43, 0x03, 0x12, 0x00, 0x00}); }

// Tells the reader where in the next card command the placeholder starts and how long it is. Both
// numbers go low byte first: offset 17 and length 60 become 11 00 00 00 and 3C 00 00.
bool CBioZiriziduz::secureBIOTransmitParams(uint16_t offset, uint16_t length) {
  return okAlone(exchange(Bytes{0xFF, 0xC2, 0x00, 0x43, 0x08, 0x13, uint8_t(offset), uint8_t(offset >> 8), 0x00, 0x00,
                                uint8_t(length), uint8_t(length >> 8), 0x00}));
}

// Polls the reader until it reports ready. Returns false on cancel, on refusal, on a reply of
// unexpected size or state, and, when no cancel callback is given, once the time limit is reached.
bool CBioZiriziduz::secureBIOWaitForReadiness(Notify notify, Cancel cancel) {
  return traced("CBioZiriziduz::secureBIOWaitForReadiness", [&] {
    uint32_t waited = 0;
    for (;;) {
      if (cancel && cancel()) return false;
      Bytes s;
      secureBIOCaptureStatus(s);
      if (s.size() != 17 && s.size() != 2) return false;
      const uint16_t sw = swOf(s);
      if (sw == kNotReady) {
        if (notify) notify(kWaiting);
        // Without a way to stop it, the wait has an end.
        if (!cancel && waited >= kReadinessLimitMs) return false;
        // waited adds up the pauses alone; time spent in the exchanges is not counted against the
        // limit.
        supfuncs::sleep(kPauseMs);
        waited += kPauseMs;
        continue;
      }
      if (sw == kRefuses) return false;
      // State 0 needs status 9000 with a full reply, state 3 is enough by itself, and states 1 and
      // 2 need a second byte of 1. A bare 90 00 has 0x90 as its first byte, matches none of these
      // and returns false.
      bool ready = false;
      if (sw == 0x9000 && s[0] == 0 && s.size() == 17) {
        ready = true;
      } else if (s[0] == 3) {
        ready = true;
      } else if (s[0] == 1 || s[0] == 2) {
        ready = s[1] == 1;
      }
      if (!ready) return false;
      if (notify) notify(kReady);
      return true;
    }
  });
}

// Polls until the capture ends and puts the reported length into length, or 0 if there is none.
// Cancel and failure do not raise: failReason, if given, gets 1 for cancel and 2 for failure, and
// is otherwise left untouched, so callers should set it beforehand.
void CBioZiriziduz::secureBIOCapture(uint16_t& length, Notify notify, Cancel cancel, uint32_t* failReason) {
  traced("CBioZiriziduz::secureBIOCapture", [&] {
    if (!notify || !cancel) ExternalRaise(uint16_t(status::wrong_shape));
    notify(kReady);
    uint16_t result = 0;
    // Starts at 0, so a first report of sub-state 0 is not notified; callbacks come on changes.
    uint8_t lastSub = 0;
    const auto failed = [&] {
      if (failReason != nullptr) *failReason = 2;
    };
    for (;;) {
      supfuncs::sleep(kPauseMs);
      if (cancel()) {
        secureBIOCaptureStart(true, 1);
        if (failReason != nullptr) *failReason = 1;
        break;
      }
      Bytes s;
      secureBIOCaptureStatus(s);
      // A bare status word is no state: the reader is still getting ready, or the capture failed.
      if (s.size() == 2 && swOf(s) == kNotReady) continue;
      if (s.size() <= 2) {
        failed();
        break;
      }
      const uint8_t state = s[0], sub = s[1];
      if (state == 2) {
        failed();
        break;
      }
      // State 1 ends the loop whatever the sub-state, but a length is taken just for sub-state 1.
      // The size check comes first because bytes 10 and 11 are read below.
      if (state == 1) {
        if (s.size() < 12) {
          failed();
          break;
        }
        if (sub == 1) {
          notify(kSubState1);
          // High byte first, unlike the parameters sent to the reader: 01 2C gives 300.
          result = uint16_t(s[10] << 8 | s[11]);
        }
        break;
      }
      if (state == 0 && sub != lastSub) {
        if (sub == 2) notify(kSubState2);
        if (sub == 1) notify(kSubState1);
        if (sub == 0) notify(kSubState0);
        lastSub = sub;
      }
    }
    length = result;
  });
}

// Builds the enrolment command around n zero bytes and has the reader overwrite them on the way to
// the card. The unlock must come before the transfer parameters, because those apply to the card
// command that follows them.
void CBioZiriziduz::secureBIOEnrollTemplate(uint16_t value, uint8_t finger, uint16_t n) {
  traced("CBioZiriziduz::secureBIOEnrollTemplate", [&] {
    checkPlaceholder(n);
    Bytes bioInfo(kBioInfoTemplate, kBioInfoTemplate + sizeof kBioInfoTemplate);
    bioInfo[23] = uint8_t((n / 3) >> 8);
    bioInfo[24] = uint8_t(n / 3);
    // The placeholder has to stay the last element here, and inner the last one in data, because
    // the offset is computed back from the end of the command.
    const Bytes inner = cat({Bytes{0x91, 0x02, uint8_t(value >> 8), uint8_t(value)}, placeholderElement(n)});
    const Bytes engine(kEngineName, kEngineName + strlen(kEngineName));
    const Bytes data = tv(0x62, cat({tv(0x83, Bytes{finger}), tv(0x84, engine), tv(0x82, bioInfo), tv(0x81, inner)}));
    Bytes command{0x80, 0x24, 0x00, 0x00, uint8_t(data.size())};
    command.insert(command.end(), data.begin(), data.end());
    unlock();
    if (!secureBIOTransmitParams(uint16_t(command.size() - n), n)) ExternalRaise(kNoMatch);
    if (!okAlone(exchange(command))) ExternalRaise(kNoMatch);
  });
}

// Asks the card for a ticket in exchange for a finger captured by the reader. It sends the same 22
// 02 command as appletMoC, with a placeholder where that one carries host data.
Bytes CBioZiriziduz::secureBIOGenerateTicket(uint8_t finger, uint16_t n) {
  return traced("CBioZiriziduz::secureBIOGenerateTicket", [&] {
    checkPlaceholder(n);
    const Bytes data = tv(0x62, cat({tv(0x83, Bytes{finger}), tv(0x81, placeholderElement(n))}));
    Bytes command{0x00, 0x22, 0x02, 0x00, uint8_t(data.size())};
    command.insert(command.end(), data.begin(), data.end());
    command.push_back(0x00);
    // The trailing Le byte follows the zeros, hence the extra 1. For n = 60 the command has 78
    // bytes, so the zeros start at 78 - 1 - 60 = 17.
    if (!secureBIOTransmitParams(uint16_t(uint8_t(command.size() - 1 - n)), n)) ExternalRaise(kNoMatch);
    Bytes answer = send(command);
    // The ticket is the first kCardTicket bytes; a shorter answer raises and anything after them
    // is dropped.
    if (answer.size() < kCardTicket) ExternalRaise(uint16_t(status::malformed));
    answer.resize(kCardTicket);
    return answer;
  });
}

}  // namespace libapdu
