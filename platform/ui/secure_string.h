// Entered secrets of the dialog windows: UTF-8 text in a buffer that is zeroed whenever it is
// released, resized or cleared. No small-string storage, so no copy escapes the wiping.
#pragma once

#include <cstddef>
#include <string_view>

#include "azu/support/secure.h"

namespace ui {

class SecureString {
 public:
  SecureString() = default;
  explicit SecureString(std::string_view text) { assign(text); }
  SecureString(const SecureString& other) : buf_(other.buf_) {}
  SecureString(SecureString&& other) noexcept : buf_(std::move(other.buf_)) { other.buf_.clear(); }
  SecureString& operator=(const SecureString& other);
  SecureString& operator=(SecureString&& other) noexcept;
  ~SecureString() { wipe(); }

  void assign(std::string_view text);
  void assign(const char* data, std::size_t len) { assign(std::string_view(data, len)); }
  void push_back(char c);
  void pop_back();
  // Zeroes the text and makes it empty.
  void clear() { wipe(); }

  std::size_t size() const { return buf_.empty() ? 0 : buf_.size() - 1; }
  bool empty() const { return size() == 0; }
  const char* data() const { return buf_.empty() ? "" : reinterpret_cast<const char*>(buf_.data()); }
  const char* c_str() const { return data(); }
  std::string_view view() const { return std::string_view(data(), size()); }

  friend bool operator==(const SecureString& a, const SecureString& b) { return a.view() == b.view(); }

 private:
  void wipe();
  azu::SecureBytes buf_;  // the text and a NUL, or empty
};

}  // namespace ui
