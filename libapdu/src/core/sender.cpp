/*
 * Sends command APDUs through reader functions given by the caller and collects the whole answer.
 * CZudaveRozAPDUSender::send works out the length form of the command, exchanges it and hides two
 * transport cases: a bare 6C answer is retried once with the right length, and 61 answers are
 * followed up with GET RESPONSE until the data ends. The end of the file holds the process-wide
 * sleep function, which ScopedSleep can replace for a while.
 */
#include "libapdu/sender.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "libapdu/exception.h"

namespace libapdu {

namespace {

constexpr size_t kReplyCapacity = 65536;
constexpr uint32_t kNoSendFunction = 0x80090020;  // the reader gave no function for this path

enum class Shape { bad, case1, case2, case3, case4, case2e, case3e, case4e, extendedLcShortLe };

uint16_t extended_lc(const Bytes& c) { return uint16_t(c[5] << 8 | c[6]); }

// ISO/IEC 7816-3 command cases, short forms first.
Shape shape_of(const Bytes& c) {
  const size_t l = c.size();
  if (l < 4) return Shape::bad;
  if (l == 4) return Shape::case1;
  if (l == 5) return Shape::case2;
  const size_t b4 = c[4];
  // The short reading wins when both fit: 00 A4 00 00 02 3F 00 has 7 bytes, 2 + 5, and is case 3.
  if (l == b4 + 5) return Shape::case3;
  if (l == b4 + 6) return Shape::case4;
  if (l >= 7 && b4 == 0) {
    // Must come before the extended Lc is read, because in a 7-byte command those two bytes are
    // the expected length.
    if (l == 7) return Shape::case2e;
    const size_t lc = extended_lc(c);
    // With Lc 01 00, 263 bytes are case 3, and 265 are case 4 with a two-byte expected length.
    if (l == lc + 7) return Shape::case3e;
    if (l == lc + 9) return Shape::case4e;
  }
  if (l >= 8 && l == size_t(extended_lc(c)) + 8) return Shape::extendedLcShortLe;
  return Shape::bad;
}

// The command that drew 6C SW2, with its expected length set to SW2.
Bytes with_corrected_le(const Bytes& command, Shape shape, uint8_t sw2) {
  Bytes c = command;
  const uint8_t hi = sw2 == 0 ? 0x01 : 0x00, lo = sw2;  // an extended 00 is 256: 01 00
  switch (shape) {
    // These forms have no expected length yet, so it is appended; overwriting the last byte would
    // damage the header or the data.
    case Shape::case1:
    case Shape::case3: c.push_back(sw2); break;
    case Shape::case3e: c.insert(c.end(), {hi, lo}); break;
    case Shape::case2e:
    case Shape::case4e:
      c[c.size() - 2] = hi;
      c[c.size() - 1] = lo;
      break;
    default: c.back() = sw2; break;
  }
  return c;
}

}  // namespace

void ISender::control(uint32_t, const Bytes&, Bytes&) { ExternalRaise(status::not_offered); }

CZudaveRozAPDUSender::CZudaveRozAPDUSender(TSendAPDU plain, TSendSecureAPDU secure, TSupSysEContext_* context,
                                           const Bytes& atr)
    : atrBytes(atr), readerContext(context), plainSend(plain), secureSend(secure) {}

uint32_t CZudaveRozAPDUSender::sendAPDU(const uint8_t* command, uint64_t length, uint8_t* reply,
                                        uint64_t* replyLength) const {
  // Chosen anew for each exchange, so a change of smState takes effect with the next one, GET
  // RESPONSE included.
  TSendAPDU fn = smState != 0 ? secureSend : plainSend;
  if (fn == nullptr) return kNoSendFunction;
  const uint32_t st = fn(readerContext, command, length, reply, replyLength);
  if (st == RDR_STATUS_SM_LOST) *replyLength = 2;
  return st;
}

Bytes CZudaveRozAPDUSender::exchange(const Bytes& command, size_t capacity) const {
  Bytes answer(capacity);
  uint64_t n = answer.size();
  if (const uint32_t st = sendAPDU(command.data(), command.size(), answer.data(), &n)) throw CAException(st);
  // The clamp keeps a reported length above the buffer size from growing the answer with bytes
  // never received.
  answer.resize(std::min<uint64_t>(n, answer.size()));
  return answer;
}

void CZudaveRozAPDUSender::send(const Bytes& command, Bytes& reply) {
  // Clearing comes first, so reply must not be the same object as command.
  reply.clear();
  const Shape shape = shape_of(command);
  if (shape == Shape::bad) ExternalRaise(status::wrong_shape);
  Bytes answer = exchange(command, kReplyCapacity);
  // No status word to act on; the caller gets the bytes as they came.
  if (answer.size() < 2) {
    reply.insert(reply.end(), answer.begin(), answer.end());
    return;
  }
  uint8_t sw1 = answer[answer.size() - 2], sw2 = answer.back();
  // The second answer is handed over as it is, even if it carries 6C or 61 again.
  if (answer.size() == 2 && sw1 == 0x6C) {
    Bytes again = exchange(with_corrected_le(command, shape, sw2), kReplyCapacity);
    reply.insert(reply.end(), again.begin(), again.end());
    return;
  }
  for (uint32_t round = 0; sw1 == 0x61; ++round) {
    // Bounds a card that keeps answering 61: at most kMaxGetResponseRounds follow-ups are sent
    // before this throws.
    if (round == kMaxGetResponseRounds) ExternalRaise(status::malformed);
    // The intermediate 61 status is dropped, so reply ends with just the final status word.
    reply.insert(reply.end(), answer.begin(), answer.end() - 2);
    const Bytes get_response{0x00, 0xC0, 0x00, 0x00, sw2};
    // SW2 00 stands for 256 bytes; two more are added for the status word.
    answer = exchange(get_response, sw2 == 0 ? 258 : size_t(sw2) + 2);
    if (answer.size() < 2) break;
    sw1 = answer[answer.size() - 2];
    sw2 = answer.back();
  }
  reply.insert(reply.end(), answer.begin(), answer.end());
}

}  // namespace libapdu

namespace {
std::function<void(uint32_t)>& sleeper() {
  static std::function<void(uint32_t)> f;
  return f;
}
}  // namespace

void supfuncs::sleep(uint32_t ms) {
  if (sleeper()) return sleeper()(ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The old function is moved out before the body installs the new one; nested scopes must therefore
// end in reverse order.
supfuncs::ScopedSleep::ScopedSleep(std::function<void(uint32_t)> standIn) : saved_(std::move(sleeper())) {
  sleeper() = std::move(standIn);
}

supfuncs::ScopedSleep::~ScopedSleep() { sleeper() = std::move(saved_); }
