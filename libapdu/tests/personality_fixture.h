// A token over one of the kit's token personalities (model "etoken") in the same process, whose
// answers a test can change one at a time, and the freed-secret scan paused while the card runs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cards/card.h"
#include "freed_secrets.h"
#include "libapdu/applet.h"
#include "libapdu/file_ops.h"
#include "libapdu/token.h"
#include "token_fixture.h"

namespace apdutest {

using namespace libapdu;

// A card that changes one answer: the n-th exchange's answer goes through the mutation.
struct Mutating : vcard::Card {
  explicit Mutating(std::unique_ptr<vcard::Card> c) : inner(std::move(c)) {}
  vcard::Bytes atr() const override { return inner->atr(); }
  void reset() override { inner->reset(); }
  void power_on() override { inner->power_on(); }
  vcard::Bytes transmit(const vcard::Bytes& capdu) override {
    vcard::Bytes a = inner->transmit(capdu);
    if (count++ == target && mutate) mutate(a);
    return a;
  }
  std::unique_ptr<vcard::Card> inner;
  size_t count = 0, target = SIZE_MAX;
  std::function<void(vcard::Bytes&)> mutate;
};

// The scan running in the library: the kit's host and card keep plain copies of what crosses
// them, so the scan pauses while the card side runs and watches the library's own buffers.
inline azu::test::FreedSecretScan* g_scan = nullptr;
inline uint32_t send_unscanned(TSupSysEContext_* ctx, const uint8_t* cmd, uint64_t len, uint8_t* resp, uint64_t* resp_len) {
  if (g_scan) g_scan->stop();
  const uint32_t st = vcard::InProcess::send_apdu(ctx, cmd, len, resp, resp_len);
  if (g_scan) g_scan->start();
  return st;
}

struct On {
  On(const std::string& spec, uint16_t type, bool fs2 = false)
      : card(vcard::make_card("etoken:" + spec)), hosted(card), type(type), fs2(fs2) {
    open();
  }
  // A fresh token object, as a new session makes one.
  void open() {
    const vcard::Bytes atr = card.atr();
    token = std::make_unique<CToken>(std::make_unique<CZudaveRozAPDUSender>(
        &send_unscanned, &vcard::InProcess::send_secure_apdu, hosted.host.context(), Bytes(atr.begin(), atr.end())));
    token->selectApplet(type);
    if (fs2) token->applet().switchToFileSystem(2);
  }
  void login(const std::string& pin = "12345678") {
    token->pin().select(token->pin().pathUser());
    token->pin().login(Bytes(pin.begin(), pin.end()));
  }
  CAdapter a() { return TokenToAdapter(*token); }
  IAppFS& fs() { return token->fs(); }
  Mutating card{nullptr};
  HostedCard hosted;
  uint16_t type;
  bool fs2;
  std::unique_ptr<CToken> token;
};

}  // namespace apdutest
