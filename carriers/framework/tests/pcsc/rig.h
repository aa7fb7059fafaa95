// Shared fixtures of the PC/SC reader suites: a scripted PC/SC service under the framework
// stand-in, a reader context holding the shared card of one scripted reader, and recording
// secure-messaging callbacks.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "azu/support/home.h"
#include "azu/support/loader.h"
#include "carriers/framework/pcsc/reader.h"
#include "carriers/framework/pcsc/shared.h"
#include "carriers/pcsc.h"
#include "pcsc/rtpcsc.h"
#include "test_support.h"
#include "tests/doubles/pcsc/scripted_backend.h"

namespace pcsctest {

using Bytes = std::vector<uint8_t>;
using carriers::pcsc::TPCSCContext_;

inline Bytes hx(std::string_view s) { return azu::test::from_hex(s); }
inline std::string hexs(const Bytes& b) { return azu::test::to_hex(b.data(), b.size(), true); }

// A fresh home and the scripted service; the backend goes away after the home's reset.
struct ScriptedRig {
  azu::test::TempHome home;
  pcsc_double::ScriptedBackend backend;
  ScriptedRig() {
    support_load_library();
    support_register_linked_library("libtest.so");  // the fake modules' library name
    rtpcsc::testing::set_backend(&backend);
  }
  ~ScriptedRig() { rtpcsc::testing::set_backend(nullptr); }
};

// A bare reader context of the module (as SUPSYS_FUN_REGISTER makes it).
inline TPCSCContext_* new_context(const std::string& reader) {
  auto* c = static_cast<TPCSCContext_*>(calloc(1, sizeof(TPCSCContext_)));
  c->reader_name = strdup(reader.c_str());
  return c;
}

// Ends what the context holds and frees it.
inline void drop_context(TPCSCContext_* c) {
  if (c == nullptr) return;
  if (c->transaction_open) carriers::pcsc::end_transaction(c, c->card);
  if (c->card != nullptr) carriers::pcsc::release_shared_smartcardhandle(c->card, 0);
  free(c->atr);
  free(c->reader_name);
  free(c);
}

// A reader "R" with a card whose handler records every command and answers from a script.
struct CardRig : ScriptedRig {
  std::vector<Bytes> commands;
  std::function<Bytes(const Bytes&)> answer = [](const Bytes&) { return Bytes{0x90, 0x00}; };
  TPCSCContext_* ctx = nullptr;

  explicit CardRig(rtpcsc::DWORD protocol = rtpcsc::SCARD_PROTOCOL_T1) {
    backend.add_reader("R");
    pcsc_double::ScriptedCard card;
    card.protocol = protocol;
    card.atr = protocol == rtpcsc::SCARD_PROTOCOL_T0 ? Bytes{0x3B, 0x00} : Bytes{0x3B, 0x80, 0x80, 0x01, 0x01};
    card.apdu = [this](const Bytes& c) {
      commands.push_back(c);
      return answer(c);
    };
    backend.insert("R", card);
    ctx = new_context("R");
    EXPECT_EQ(carriers::pcsc::get_shared_smartcardhandle(ctx, 3, &ctx->card), 0u);
    ctx->protocol = protocol;
  }
  ~CardRig() { drop_context(ctx); }
  TSupSysEContext_* e() { return carriers::pcsc::econtext_of(ctx); }
};

// Secure-messaging callbacks that anyone can recompute: the cipher XORs every byte with 0x5A, the
// MAC of m bytes is the running sum and XOR of the data, repeated. Every MAC input is recorded.
struct SmFake {
  static inline uint64_t mac_len = 8;
  static inline std::vector<Bytes> mac_inputs;
  static inline int mac_calls = 0;     // calls with output
  static inline int mac_queries = 0;   // length queries
  static inline bool flip_mac = false;

  static Bytes mac_of(const uint8_t* d, uint64_t n, uint64_t m) {
    uint8_t sum = 0x11, x = 0x22;
    for (uint64_t i = 0; i < n; ++i) {
      sum = static_cast<uint8_t>(sum + d[i]);
      x = static_cast<uint8_t>(x ^ d[i] ^ static_cast<uint8_t>(i));
    }
    Bytes out(m);
    for (uint64_t i = 0; i < m; ++i) out[i] = static_cast<uint8_t>((i % 2 ? x : sum) + i);
    return out;
  }
  static Bytes crypt(const Bytes& b) {
    Bytes o = b;
    for (auto& v : o) v ^= 0x5A;
    return o;
  }
  static uint32_t encrypt(CARRIER_PROVIDER_INFO, const uint8_t* in, uint64_t n, uint8_t* out, uint64_t* out_len,
                          uint32_t* value) {
    if (out == nullptr) {
      *out_len = n;
      return 0;
    }
    if (*out_len < n) return 234;
    for (uint64_t i = 0; i < n; ++i) out[i] = in[i] ^ 0x5A;
    *out_len = n;
    if (value != nullptr) *value = 0;
    return 0;
  }
  static uint32_t decrypt(CARRIER_PROVIDER_INFO c, const uint8_t* in, uint64_t n, uint8_t* out, uint64_t* out_len) {
    return encrypt(c, in, n, out, out_len, nullptr);
  }
  static uint32_t mac(CARRIER_PROVIDER_INFO, const uint8_t* d, uint64_t n, uint8_t* out, uint64_t* out_len) {
    if (out == nullptr) {
      ++mac_queries;
      *out_len = mac_len;
      return 0;
    }
    if (*out_len < mac_len) return 234;
    ++mac_calls;
    mac_inputs.emplace_back(d, d + n);
    Bytes m = mac_of(d, n, mac_len);
    if (flip_mac) m[0] ^= 1;
    memcpy(out, m.data(), mac_len);
    *out_len = mac_len;
    return 0;
  }
  static void reset(uint64_t m) {
    mac_len = m;
    mac_inputs.clear();
    mac_calls = mac_queries = 0;
    flip_mac = false;
  }
  static carriers::pcsc::SmSession session(uint32_t padding) {
    return carriers::pcsc::SmSession{CARRIER_PROVIDER_INFO{}, encrypt, decrypt, mac, padding};
  }
};

}  // namespace pcsctest
