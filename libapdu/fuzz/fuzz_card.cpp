/*
 * Plays a card and a file system from a stream of input bytes. The sender passes each command to a
 * static callback, which recovers the card from the context and builds the answer from the next
 * bytes. Both classes hold the input by reference, so every read moves the caller's cursor.
 */
#include "fuzz_card.h"

#include <algorithm>
#include <cstring>

#include "libapdu/exception.h"

namespace apdufuzz {

Bytes FuzzInput::take(size_t n) {
  n = std::min(n, left());
  Bytes b(p_, p_ + n);
  p_ += n;
  return b;
}

// The sender keeps this object's raw address, so the card must not move or die before the sender's
// last exchange.
std::unique_ptr<libapdu::CZudaveRozAPDUSender> FuzzCard::sender(const Bytes& atr) {
  // The context is opaque to the transport: it only hands it back to the send functions.
  auto* context = reinterpret_cast<TSupSysEContext_*>(this);
  return std::make_unique<libapdu::CZudaveRozAPDUSender>(&FuzzCard::exchange, &FuzzCard::exchange, context, atr);
}

uint32_t FuzzCard::exchange(TSupSysEContext_* context, const uint8_t* command, uint64_t length, uint8_t* reply,
                            uint64_t* replyLength) {
  return reinterpret_cast<FuzzCard*>(context)->answer(Bytes(command, command + length), reply, replyLength);
}

uint32_t FuzzCard::answer(const Bytes& command, uint8_t* reply, uint64_t* replyLength) {
  last_ = command;
  if (input_.empty()) return kCardGone;
  const uint8_t head = input_.byte();
  Bytes a;
  if (head == 0xFF) {
    uint32_t st = 0;
    // FF 80 10 00 69 returns 0x80100069; a zero status falls through with an empty answer.
    for (int i = 0; i < 4; ++i) st = st << 8 | input_.byte();
    if (st != 0) return st;
  } else if (head >= 0xF0) {
    // Read in its own statement because | does not fix the order of its operands; F0 01 02 asks
    // for 258 bytes.
    const size_t hi = input_.byte();
    a = input_.take(hi << 8 | input_.byte());
  } else {
    a = input_.take(head);
  }
  if (rewrite) rewrite(command, a);
  // *replyLength arrives as the buffer's capacity and leaves as the count copied; a longer answer
  // is cut.
  const size_t n = std::min<uint64_t>(a.size(), *replyLength);
  if (n != 0) std::memcpy(reply, a.data(), n);
  *replyLength = n;
  return 0;
}

void FuzzFs::maybeRefuse(uint32_t code) {
  // Tested first, since byte() yields 0 at the end and that would pass for success.
  if (input_.empty()) throw libapdu::CAException(FuzzCard::kCardGone);
  if (input_.byte() & 1) throw libapdu::CAException(code);
}

void FuzzFs::select(libapdu::Path) { maybeRefuse(0x6A82); }

libapdu::CFileInfo FuzzFs::info() {
  if (input_.left() < 2) throw libapdu::CAException(FuzzCard::kCardGone);
  libapdu::CFileInfo i;
  i.type = 1;
  i.size = uint16_t(input_.byte() << 8);
  i.size = uint16_t(i.size | input_.byte());
  i.extra = 3;
  return i;
}

void FuzzFs::read(Bytes& buffer, uint16_t) {
  // take() would silently return fewer bytes and leave the buffer's tail unfilled.
  if (input_.left() < buffer.size()) throw libapdu::CAException(FuzzCard::kCardGone);
  const Bytes b = input_.take(buffer.size());
  std::copy(b.begin(), b.end(), buffer.begin());
}

void FuzzFs::write(const Bytes&, uint16_t) { maybeRefuse(0x6982); }
void FuzzFs::resize(uint16_t) { maybeRefuse(0x6982); }

}  // namespace apdufuzz
