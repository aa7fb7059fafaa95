// The in-process rig of the module's tests: a Rutoken card model behind the in-process host, the
// reader's simple send function over it, and a registered, connected module context.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "carriers/abi.h"
#include "carriers/rutoken/context.h"
#include "carriers/rutoken/module.h"
#include "cards/inprocess/inprocess.h"
#include "cards/rutoken/rutoken_card.h"
#include "test_support.h"

namespace rttest {

// The card as the host sees it: the model's answers, each passed through an optional editor (a
// test's crafted answer).
class Tap : public vcard::Card {
 public:
  using Editor = std::function<vcard::Bytes(const vcard::Bytes& command, vcard::Bytes answer)>;
  // Keeps a reference only, so the inner card has to outlive the tap.
  explicit Tap(vcard::Card& inner) : inner_(inner) {}
  vcard::Bytes atr() const override { return inner_.atr(); }
  // The model carries out the command before the editor sees the answer, so an edited answer
  // changes what the host reads and not what the card has done.
  vcard::Bytes transmit(const vcard::Bytes& c) override {
    vcard::Bytes a = inner_.transmit(c);
    return editor ? editor(c, std::move(a)) : a;
  }
  void power_on() override { inner_.power_on(); }
  void reset() override { inner_.reset(); }
  void power_off() override { inner_.power_off(); }
  // Empty means that answers pass unchanged. It is looked up on each command, so a test can set or
  // clear it midway.
  Editor editor;

 private:
  vcard::Card& inner_;
};

// An editor that keeps the first n data bytes of the answers to commands starting with prefix
// (hex), with their status word.
inline Tap::Editor keep_data(const std::string& prefix, size_t n) {
  // Captures by value, because the editor is kept and called after keep_data has returned.
  return [prefix, n](const vcard::Bytes& c, vcard::Bytes a) {
    // Anything shorter than two bytes has no status word to keep and is passed on as it is. The
    // prefix must be written in the letter case that to_hex produces.
    if (vcard::to_hex(c).rfind(prefix, 0) != 0 || a.size() < 2) return a;
    // The minimum keeps short answers whole. With n = 4, an answer of 10 data bytes and a status
    // word becomes 6 bytes, while one of 3 data bytes stays at 5.
    vcard::Bytes out(a.begin(), a.begin() + static_cast<long>(std::min(n, a.size() - 2)));
    out.insert(out.end(), a.end() - 2, a.end());
    return out;
  };
}

// One token and one module context bound to it.
class Rig {
 public:
  // Stacks card, tap and host, registers a module context and connects it. A failed registration
  // does not throw: it stays in status() and no connection is attempted.
  explicit Rig(const std::string& card, const TSupSysFunctionTable_* table = rutokenecp_media_get_table())
      : card_(std::make_unique<vcard::rutoken::RutokenCard>(vcard::rutoken::parse_options(card))),
        tap_(std::make_unique<Tap>(*card_)),
        host_(std::make_unique<vcard::InProcess>(*tap_)),
        table_(table) {
    host_->set_protocol(card_->t0() ? 1 : 2);
    TSupSysInfoRegister reg{};
    std::string path = "\\config\\KeyCarriers\\Test\\Default";
    reg.path = path.c_str();
    reg.path_len = path.size();
    // Registration runs without a context, since it is the call that hands one back in
    // reg.module_ctx.
    status_ = call(SUPSYS_FUN_REGISTER, &reg, nullptr);
    ctx_ = reg.module_ctx;
    if (status_ == 0) connect();
  }
  // Runs before the members are destroyed, so the context is freed while the host and card it is
  // bound to still exist.
  ~Rig() {
    if (ctx_ != nullptr) call(SUPSYS_FUN_CONTEXT_FREE, nullptr);
  }

  // A new module context for the same token (a new connection after a removal).
  void renew() {
    // Only the context is replaced. Card, tap and host stay, so the token keeps its contents
    // across the renewal.
    if (ctx_ != nullptr) call(SUPSYS_FUN_CONTEXT_FREE, nullptr);
    ctx_ = nullptr;
    TSupSysInfoRegister reg{};
    std::string path = "\\config\\KeyCarriers\\Test\\Default";
    reg.path = path.c_str();
    reg.path_len = path.size();
    status_ = call(SUPSYS_FUN_REGISTER, &reg, nullptr);
    ctx_ = reg.module_ctx;
    if (status_ == 0) connect();
  }

  uint32_t call(uint32_t code, void* info) { return call(code, info, ctx_); }
  // Looks the code up in the module's function table as a caller of the module would. A code
  // without an entry gives 50 from the rig itself, the same value a handler may return for a
  // refusal.
  uint32_t call(uint32_t code, void* info, void* ctx) {
    for (uint64_t i = 0; i < table_->count; ++i)
      if (table_->entries[i].code == code) return table_->entries[i].handler(ctx, info);
    return 50;
  }
  void connect() {
    // The status of the connect is not kept: status() speaks of the registration only. The applets
    // are read from the record after the handler has had it.
    TSCardInfoConnectCarrier rec = host_->connect_record();
    call(READER_FUN_MEDIA_CONNECT, &rec);
    applets_ = rec.applets;
  }
  uint32_t select(uint32_t applet) {
    TReaderInfoSelectApplet rec{applet};
    return call(READER_FUN_SELECT_APPLET, &rec);
  }
  // With tries given, its value goes in with the record and the record's value is copied back,
  // after a refused login too.
  uint32_t login(const std::string& pin, uint32_t role = 0x20, uint32_t* tries = nullptr) {
    TReaderInfoLoginAscii rec{role, pin.size(), pin.c_str(), tries != nullptr ? *tries : 0};
    uint32_t st = call(READER_FUN_LOGIN_EX, &rec);
    if (tries != nullptr) *tries = rec.tries;
    return st;
  }
  uint32_t folder_open(const std::string& name, bool create) {
    TReaderInfoFolderOpen rec{name.size(), name.c_str(), 8, create ? 7u : 3u};
    return call(READER_FUN_FOLDER_OPEN, &rec);
  }
  uint32_t file_open(uint32_t number, bool create, const char* name = nullptr) {
    // An explicit name wins, then the standard name for the number, then an empty one. The number
    // is passed in every case.
    std::string n = name != nullptr ? name : (rdr_file_name(number) != nullptr ? rdr_file_name(number) : "");
    TReaderInfoOpen rec{8, create ? 7u : 3u, n.size(), n.c_str(), number};
    return call(READER_FUN_FILE_OPEN, &rec);
  }
  // Repeats the call while the module answers RDR_STATUS_PARTIAL. Empty data makes no call and
  // returns 0.
  uint32_t write(const std::string& data, int64_t offset = 0) {
    int64_t done = 0;
    while (done < static_cast<int64_t>(data.size())) {
      TReaderInfoWrite rec{offset + done, static_cast<int64_t>(data.size()) - done, data.data() + done};
      uint32_t st = call(READER_FUN_FILE_WRITE, &rec);
      if (st != 0 && st != RDR_STATUS_PARTIAL) return st;
      // After a call rec.length holds the bytes still to do: of 10 bytes with 4 left, done becomes
      // 6 and the next call writes 4 at offset + 6.
      done = static_cast<int64_t>(data.size()) - rec.length;
    }
    return 0;
  }
  uint32_t read(std::string& out, size_t n, int64_t offset = 0) {
    // Sized up front because the handler writes straight into the string. After a failure it still
    // has n bytes, with zeros where nothing was read.
    out.assign(n, '\0');
    int64_t done = 0;
    while (done < static_cast<int64_t>(n)) {
      TReaderInfoRead rec{offset + done, static_cast<int64_t>(n) - done, &out[static_cast<size_t>(done)]};
      uint32_t st = call(READER_FUN_FILE_READ, &rec);
      if (st != 0 && st != RDR_STATUS_PARTIAL) return st;
      done = static_cast<int64_t>(n) - rec.length;
    }
    return 0;
  }

  vcard::rutoken::RutokenCard& card() { return *card_; }
  vcard::InProcess& host() { return *host_; }
  Tap& tap() { return *tap_; }
  carriers::rutoken::TRuTokenContext_* context() { return static_cast<carriers::rutoken::TRuTokenContext_*>(ctx_); }
  void* ctx() { return ctx_; }
  uint32_t status() const { return status_; }
  uint32_t applets() const { return applets_; }

 private:
  // The order of these three matters: each refers to the one before, and destruction in reverse
  // order drops the host first and the card last.
  std::unique_ptr<vcard::rutoken::RutokenCard> card_;
  std::unique_ptr<Tap> tap_;
  std::unique_ptr<vcard::InProcess> host_;
  const TSupSysFunctionTable_* table_;
  void* ctx_ = nullptr;
  uint32_t status_ = 0;
  uint32_t applets_ = 0;
};

using vcard::Bytes;

// Card keys through the module: a generation, a signature of a hash (a big-endian number) and the
// openssl command line's verdict on it.
inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Generated {
  uint32_t status = 0;
  uint32_t slot = 0;
  Bytes point;  // X || Y
};

inline Generated new_key(Rig& rig, uint32_t curve, uint32_t kind, bool agree) {
  uint8_t pub[128] = {};
  TReaderFkcKeyGen g{};
  g.algid = curve;
  g.pubkey = pub;
  g.v3 = kind;
  g.v4 = 2;
  g.v5 = agree ? 1 : 0;
  Generated out;
  out.status = rig.call(READER_FUN_NEW_KEY, &g);
  out.slot = g.value;
  // Kind 3 has 64-byte coordinates, the others 32-byte ones. Y starts at 64 either way, so the
  // point has 128 or 64 bytes.
  size_t n = kind == 3 ? 64 : 32;
  out.point.assign(pub, pub + n);
  out.point.insert(out.point.end(), pub + 64, pub + 64 + n);
  return out;
}

inline uint32_t sign(Rig& rig, uint32_t slot, const Bytes& hash, Bytes& rs) {
  uint8_t r[64] = {}, s[64] = {};
  TReaderFkcSignInfo info{slot, hash.data(), hash.size(), r, 0, s, 0, nullptr, 2};
  uint32_t st = rig.call(READER_FUN_SIGNATURE, &info);
  // The lengths start at 0 and are set by the handler, so a call that fails before setting them
  // leaves rs empty.
  rs.assign(r, r + info.sig1_len);
  rs.insert(rs.end(), s, s + info.sig2_len);
  return st;
}

// The openssl command line's verdict on r || s over a hash given as a big-endian number.
inline bool openssl_verifies(const azu::test::TempDir& dir, char letter, const Bytes& point, const Bytes& hash,
                      const Bytes& rs) {
  azu::test::write_file(dir.file("pub.pem"), vcard::rutoken::public_pem(letter, point));
  // The hash comes as a big-endian number, while openssl takes the digest with its lowest byte
  // first, so the bytes are reversed.
  Bytes digest(hash.rbegin(), hash.rend());
  size_t half = rs.size() / 2;
  // The module gives r || s and openssl expects s || r, so the halves change places: of 64 bytes,
  // 32..63 are written first.
  Bytes sr(rs.begin() + static_cast<long>(half), rs.end());
  sr.insert(sr.end(), rs.begin(), rs.begin() + static_cast<long>(half));
  azu::test::write_file(dir.file("digest"), text(digest));
  azu::test::write_file(dir.file("sig"), text(sr));
  auto v = azu::test::run_openssl({"pkeyutl", "-verify", "-pubin", "-inkey", dir.file("pub.pem"), "-in",
                                   dir.file("digest"), "-sigfile", dir.file("sig")});
  return v.ok() && v.out.find("Signature Verified Successfully") != std::string::npos;
}

}  // namespace rttest
