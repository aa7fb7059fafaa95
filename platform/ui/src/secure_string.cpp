#include "ui/secure_string.h"

namespace ui {

SecureString& SecureString::operator=(const SecureString& other) {
  if (this != &other) assign(other.view());
  return *this;
}

SecureString& SecureString::operator=(SecureString&& other) noexcept {
  if (this != &other) {
    wipe();
    buf_.swap(other.buf_);
  }
  return *this;
}

void SecureString::assign(std::string_view text) {
  // A fresh buffer of the right size: the old one is wiped by its allocator when it goes.
  azu::SecureBytes next(text.size() + 1, 0);
  for (std::size_t i = 0; i < text.size(); ++i) next[i] = static_cast<unsigned char>(text[i]);
  wipe();
  buf_.swap(next);
}

void SecureString::push_back(char c) {
  if (buf_.empty()) buf_.push_back(0);
  // Grow by hand so that a reallocation never leaves an unwiped copy behind.
  if (buf_.size() == buf_.capacity()) {
    azu::SecureBytes next;
    next.reserve(buf_.capacity() * 2 + 16);
    next.assign(buf_.begin(), buf_.end());
    wipe();
    buf_.swap(next);
  }
  buf_.back() = static_cast<unsigned char>(c);
  buf_.push_back(0);
}

void SecureString::pop_back() {
  if (size() == 0) return;
  buf_.pop_back();
  buf_.back() = 0;
}

void SecureString::wipe() {
  if (!buf_.empty()) support_secure_wipe(buf_.data(), buf_.size());
  azu::SecureBytes().swap(buf_);
}

}  // namespace ui
