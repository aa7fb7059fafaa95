// A card whose answers are read from fuzz input, behind the real transport.
//
// The answers follow one another in the input. Each starts with one byte: below F0 it is the
// length of the answer that follows; F0 to FE take a two-byte big-endian length instead; FF is a
// transport failure whose 32-bit status follows (0 is an empty answer). The input's end is a card
// taken out of the reader: every later exchange fails, so every loop over the card ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "libapdu/bytes.h"
#include "libapdu/layers.h"
#include "libapdu/sender.h"

namespace apdufuzz {

using libapdu::Bytes;

// Bounded reading of the input.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  size_t left() const { return size_t(end_ - p_); }
  uint8_t byte() { return empty() ? 0 : *p_++; }
  Bytes take(size_t n);
  Bytes rest() { return take(left()); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

class FuzzCard {
 public:
  static constexpr uint32_t kCardGone = 0x80100069;  // the reader's "card removed"

  explicit FuzzCard(FuzzInput& input) : input_(input) {}
  // Rewrites each answer before it reaches the transport (a secure-messaging wrapper, say).
  std::function<void(const Bytes& command, Bytes& answer)> rewrite;

  std::unique_ptr<libapdu::CZudaveRozAPDUSender> sender(const Bytes& atr);
  const Bytes& lastCommand() const { return last_; }

 private:
  static uint32_t exchange(TSupSysEContext_* context, const uint8_t* command, uint64_t length, uint8_t* reply,
                           uint64_t* replyLength);
  uint32_t answer(const Bytes& command, uint8_t* reply, uint64_t* replyLength);

  FuzzInput& input_;
  Bytes last_;
};

// A file system whose files come from the input, for the layers above the families' file systems:
// each select takes a byte (odd: 0x6A82, file not found); info takes two bytes of file size; read
// fills the buffer from the input (the input's end is the card taken out); write and resize take a
// byte (odd: 0x6982, security status not satisfied).
class FuzzFs : public libapdu::IAppFS {
 public:
  explicit FuzzFs(FuzzInput& input) : input_(input) {}
  void select(libapdu::Path path) override;
  libapdu::CFileInfo info() override;
  void read(Bytes& buffer, uint16_t offset) override;
  void write(const Bytes& data, uint16_t offset) override;
  void resize(uint16_t size) override;

 private:
  void maybeRefuse(uint32_t code);
  FuzzInput& input_;
};

}  // namespace apdufuzz
