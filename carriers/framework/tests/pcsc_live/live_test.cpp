// The PC/SC reader against a private pcscd with vpcd readers and the kit's card models: shared
// connections seen by other applications, the transport over real card answers, secure messaging
// with the sm model and hashing in a SafeTouch reader.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "azu/support/home.h"
#include "cards/card.h"
#include "cards/link.h"
#include "cards/models/sm.h"
#include "cards/openssl_gost.h"
#include "cards/sm_keys.h"
#include "carriers/framework/pcsc/reader.h"
#include "carriers/framework/pcsc/shared.h"
#include "carriers/pcsc.h"
#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "pcsc/rtpcsc.h"
#include "test_support.h"

using namespace carriers::pcsc;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr const char* kReader = "Virtual PCD 00 00";
constexpr const char* kSafeTouch = "SafeTech SafeTouch 00 00";

std::string hexs(const Bytes& b) { return azu::test::to_hex(b.data(), b.size(), true); }
Bytes hx(std::string_view s) { return azu::test::from_hex(s); }

// Another application: its own PC/SC context and card handle.
struct Other {
  rtpcsc::SCARDCONTEXT ctx = 0;
  rtpcsc::SCARDHANDLE card = 0;
  bool connected = false;
  Other() { EXPECT_EQ(rtpcsc::SCardEstablishContext(rtpcsc::SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx), 0); }
  ~Other() {
    if (connected) rtpcsc::SCardDisconnect(card, rtpcsc::SCARD_LEAVE_CARD);
    rtpcsc::SCardReleaseContext(ctx);
  }
  uint32_t connect(rtpcsc::DWORD share) {
    rtpcsc::DWORD protocol = 0;
    auto r = static_cast<uint32_t>(rtpcsc::SCardConnect(ctx, kReader, share, rtpcsc::SCARD_PROTOCOL_ANY, &card, &protocol));
    connected = r == 0;
    return r;
  }
};

// Waits until the reader's card is present (or absent), also across a restart of pcscd.
bool wait_card(const char* reader, bool present = true) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    rtpcsc::SCARDCONTEXT ctx = 0;
    if (rtpcsc::SCardEstablishContext(rtpcsc::SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != 0) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    rtpcsc::SCARD_READERSTATEA state{};
    state.szReader = reader;
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
      auto r = static_cast<uint32_t>(rtpcsc::SCardGetStatusChange(ctx, 500, &state, 1));
      if (r != 0 && r != 0x8010000Au) break;
      seen = ((state.dwEventState & rtpcsc::SCARD_STATE_PRESENT) != 0) == present;
      state.dwCurrentState = state.dwEventState;
    }
    rtpcsc::SCardReleaseContext(ctx);
    if (seen) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}
bool wait_present(const char* reader) { return wait_card(reader, true); }

struct Live : ::testing::Test {
  azu::test::TempHome home;
  std::unique_ptr<vcard::Link> link;
  TPCSCContext_* ctx = nullptr;

  Live() { support_load_library(); }
  void serve(const char* reader, const std::string& model) {
    link = vcard::Link::for_reader(reader, std::shared_ptr<vcard::Card>(vcard::make_card(model)));
    ASSERT_TRUE(link->insert());
    ASSERT_TRUE(wait_present(reader));
  }
  // A reader context holding the shared card, as a carrier lock leaves it.
  void hold(const char* reader) {
    ctx = static_cast<TPCSCContext_*>(calloc(1, sizeof(TPCSCContext_)));
    ctx->reader_name = strdup(reader);
    ASSERT_EQ(get_shared_smartcardhandle(ctx, 3, &ctx->card), 0u);
    ctx->protocol = shared_protocol(ctx->card);
  }
  // What a connected carrier adds: the card's ATR.
  void connect_carrier() {
    uint8_t atr[36];
    uint64_t len = sizeof(atr);
    uint32_t state = 0, protocol = 0;
    ASSERT_EQ(get_card_info_by_handle(ctx->card, &state, &protocol, atr, &len), 0u);
    ctx->atr = static_cast<uint8_t*>(malloc(len));
    memcpy(ctx->atr, atr, len);
    ctx->atr_len = static_cast<uint32_t>(len);
    ctx->protocol = protocol;
  }
  void release() {
    if (ctx == nullptr) return;
    if (ctx->transaction_open) end_transaction(ctx, ctx->card);
    if (ctx->card != nullptr) release_shared_smartcardhandle(ctx->card, 0);
    free(ctx->atr);
    free(ctx->reader_name);
    free(ctx);
    ctx = nullptr;
  }
  void TearDown() override { release(); }
  TSupSysEContext_* e() { return econtext_of(ctx); }
};

TEST_F(Live, AResetByAnotherApplicationBetweenTransactions) {
  serve(kReader, "echo");
  hold(kReader);
  connect_carrier();
  ASSERT_EQ(start_transaction(ctx, ctx->card), 0u);
  ASSERT_EQ(end_transaction(ctx, ctx->card), 0u);
  link->clear_counters();
  {
    Other other;
    ASSERT_EQ(other.connect(rtpcsc::SCARD_SHARE_SHARED), 0u);
    rtpcsc::DWORD protocol = 0;
    ASSERT_EQ(rtpcsc::SCardReconnect(other.card, rtpcsc::SCARD_SHARE_SHARED, rtpcsc::SCARD_PROTOCOL_ANY,
                                     rtpcsc::SCARD_RESET_CARD, &protocol), 0);
  }
  EXPECT_EQ(start_transaction(ctx, ctx->card), 0u);
  EXPECT_EQ(end_transaction(ctx, ctx->card), 0u);
  EXPECT_EQ(link->counters().resets, 2u);  // the other's and our reconnect
}

TEST_F(Live, AnExchangedCardIsARemovedCard) {
  serve(kReader, "echo");
  hold(kReader);
  connect_carrier();
  ASSERT_TRUE(link->swap(std::shared_ptr<vcard::Card>(vcard::make_card("echo:t0"))));
  ASSERT_TRUE(wait_present(kReader));
  EXPECT_EQ(start_transaction(ctx, ctx->card), 0x80100069u);
}

TEST_F(Live, AnotherApplicationWaitsForOurTransaction) {
  serve(kReader, "echo");
  hold(kReader);
  Other other;  // pcscd holds back new connections while a transaction runs
  ASSERT_EQ(other.connect(rtpcsc::SCARD_SHARE_SHARED), 0u);
  ASSERT_EQ(start_transaction(ctx, ctx->card), 0u);
  auto begin = std::async(std::launch::async, [&] { return rtpcsc::SCardBeginTransaction(other.card); });
  EXPECT_EQ(begin.wait_for(500ms), std::future_status::timeout);
  ASSERT_EQ(end_transaction(ctx, ctx->card), 0u);
  ASSERT_EQ(begin.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(begin.get(), 0);
  rtpcsc::SCardEndTransaction(other.card, rtpcsc::SCARD_LEAVE_CARD);
}

TEST_F(Live, ARestartedServiceRenewsTheContextAndLeavesNoHandle) {
  serve(kReader, "echo");
  hold(kReader);
  connect_carrier();
  ASSERT_EQ(start_transaction(ctx, ctx->card), 0u);
  ASSERT_EQ(end_transaction(ctx, ctx->card), 0u);
  std::string runner = azu::test::source_dir() + "/tests/peers/run-pcsc";
  ASSERT_EQ(azu::test::run_program({runner, "--restart-pcscd"}).status, 0);
  if (!link->connected()) ASSERT_TRUE(link->insert());
  ASSERT_TRUE(wait_present(kReader));
  EXPECT_EQ(start_transaction(ctx, ctx->card), 0u);
  Bytes cmd = hx("00 A4 04 00 02 3F 00");
  Bytes resp(8);
  uint64_t len = resp.size();
  ctx->transaction_open = 1;
  EXPECT_EQ(SendAPDU(e(), cmd.data(), cmd.size(), resp.data(), &len), 0u);
  release();
  // Every handle of ours is closed: another application may take the card alone.
  Other other;
  EXPECT_EQ(other.connect(rtpcsc::SCARD_SHARE_EXCLUSIVE), 0u);
}

TEST_F(Live, LongAnswersUnderT0AndT1) {
  serve(kReader, "echo:t0");
  hold(kReader);
  ASSERT_EQ(ctx->protocol, 1u);
  // A command with data whose P1||P2 asks 1024 bytes: 61xx, then four GET RESPONSE.
  const uint8_t header[4] = {0x80, 0x10, 0x04, 0x00};
  const uint8_t data[1] = {0x01};
  Bytes resp(1024);
  uint64_t len = resp.size();
  link->clear_counters();
  EXPECT_EQ(SendSimpleAPDU(e(), 0, nullptr, header, data, 1, resp.data(), &len, nullptr), 0u);
  EXPECT_EQ(len, 1024u);
  EXPECT_EQ(link->counters().apdus, 5u);
  release();
  link.reset();
  ASSERT_TRUE(wait_card(kReader, false));
  serve(kReader, "echo");
  hold(kReader);
  // READ BINARY of 300 expected bytes is sent with Le 00: 256 bytes come back.
  const uint8_t read[4] = {0x00, 0xB0, 0x00, 0x00};
  resp.assign(300, 0);
  len = resp.size();
  EXPECT_EQ(SendSimpleAPDU(e(), 0, nullptr, read, nullptr, 0, resp.data(), &len, nullptr), 0u);
  EXPECT_EQ(len, 256u);
}

struct SmLive : Live, ::testing::WithParamInterface<std::tuple<std::string, uint32_t, uint32_t, bool>> {};

TEST_P(SmLive, BothFormatsOverTheSmModel) {
  auto [format, padding, mac, t0] = GetParam();
  std::string spec = "sm:format=" + format + ",padding=" + std::to_string(padding) + ",mac=" + std::to_string(mac) +
                     (t0 ? ",t0" : "");
  std::shared_ptr<vcard::Card> base(vcard::make_card(spec));
  auto* card = dynamic_cast<vcard::SmCard*>(base.get());
  ASSERT_NE(card, nullptr);
  link = vcard::Link::for_reader(kReader, base);
  ASSERT_TRUE(link->insert());
  ASSERT_TRUE(wait_present(kReader));
  hold(kReader);
  vcard::SmKeysDouble keys;
  keys.start(mac == 4 ? vcard::sm_keys::kKindGost89 : vcard::sm_keys::kKindKuznyechik);
  ctx->call = keys.call_block();
  ctx->encrypt = keys.callbacks().Carrier_Encrypt;
  ctx->decrypt = keys.callbacks().Carrier_Decrypt;
  ctx->mac = keys.callbacks().Carrier_ComputeMac;
  ctx->sm_mode = format == "iso" ? 1 : 0;
  ctx->sm_padding = padding;
  auto read = [&](uint8_t le) {
    Bytes cmd = {0x00, 0xB0, 0x00, 0x02, le};
    Bytes resp(300);
    uint64_t len = resp.size();
    uint32_t st = SendSecureAPDU(e(), cmd.data(), cmd.size(), resp.data(), &len);
    resp.resize(st == 0 || st == 0x252D1305u ? len : 0);
    return std::make_pair(st, resp);
  };
  auto [st, resp] = read(4);
  ASSERT_EQ(st, 0u);
  EXPECT_EQ(hexs(resp), "020304059000");
  // The card's MAC counter keeps step with ours.
  EXPECT_EQ(card->mac_counter(), keys.mac_counter());
  // GET RESPONSE under secure messaging; without padding the ISO answers of 238 and 237 data
  // bytes wrap to 256 and 255 bytes, so the card says 6100 and 61FF.
  card->set_switches({.sw61 = true});
  std::vector<uint8_t> lengths = {0x08, 0x40};
  if (format == "iso" && padding == 0) lengths = {238, 237};
  for (uint8_t le : lengths) {
    SCOPED_TRACE(le);
    auto [st2, resp2] = read(le);
    EXPECT_EQ(st2, 0u);
    EXPECT_EQ(resp2.size(), le + 2u);
  }
  card->set_switches({.sw6c = true});
  auto [st3, resp3] = read(4);
  EXPECT_EQ(st3, 0u);
  EXPECT_EQ(hexs(resp3), "020304059000");
  card->set_switches({.flip_mac = true});
  auto [st4, resp4] = read(4);
  EXPECT_EQ(st4, format == "iso" ? 0x80090005u : 0x8010006Au);
  card->set_switches({.sw6988 = true});
  auto [st5, resp5] = read(4);
  EXPECT_EQ(st5, 0x252D1305u);
  EXPECT_EQ(hexs(resp5), "6988");
}

INSTANTIATE_TEST_SUITE_P(Formats, SmLive,
                         ::testing::Values(std::make_tuple("iso", 0u, 8u, false), std::make_tuple("iso", 1u, 8u, true),
                                           std::make_tuple("envelope", 0u, 4u, false),
                                           std::make_tuple("envelope", 1u, 4u, true),
                                           std::make_tuple("envelope", 1u, 8u, false),
                                           std::make_tuple("envelope", 0u, 8u, true)));

// The SafeTouch reader through the reader layer, locked without a carrier.
struct SafeTouchLive : Live {
  TSupSysList_* list = nullptr;
  TSupSysContext_* reader = nullptr;
  void open(const std::string& model) {
    serve(kSafeTouch, model);
    azu::test::write_config(
        "[CONFIG\\KeyDevices\\PCSC]\nDLL = string:\"librdrpcsc.so\"\nGroup = long:1\n"
        "[CONFIG\\KeyDevices\\PCSC\\PNP PCSC\\Default]\n");
    ASSERT_EQ(rdr_register_start(&list), 0u);
    ASSERT_EQ(rdr_register_all(list), 0u);
    ASSERT_EQ(supsys_parse_internal_name(list, kSafeTouch, &reader), 0u);
    ASSERT_EQ(rdr_lock(reader, nullptr), 0u);
  }
  void TearDown() override {
    if (reader != nullptr) {
      rdr_unlock(reader);
      supsys_context_free(reader);
    }
    if (list != nullptr) supsys_unregister_all(list, 1);
  }
  uint32_t hash(uint32_t algid, const Bytes& msg, Bytes& value) {
    TRdrHash* h = nullptr;
    uint32_t st = rdr_crypt_hash_init(reader, algid, &h);
    if (st != 0) return st;
    size_t count = 0;
    st = rdr_crypt_hash_data(reader, h, msg.data(), msg.size(), &count);
    unsigned char v[64];
    size_t len = sizeof(v);
    if (st == 0) st = rdr_crypt_hash_getval(reader, h, v, &len);
    if (st == 0) value.assign(v, v + len);
    if (st == 0) {
      size_t before = link->counters().apdus;
      len = sizeof(v);
      EXPECT_EQ(rdr_crypt_hash_getval(reader, h, v, &len), 0u);
      EXPECT_EQ(link->counters().apdus, before);  // the kept value, no command
    }
    uint32_t dst = rdr_crypt_hash_destroy(reader, h);
    return st != 0 ? st : dst;
  }
};

TEST_F(SafeTouchLive, AllFourAlgorithmsAgreeWithTheKit) {
  open("safetouch");
  Bytes msg(1000);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 31 + 7);
  struct Case {
    uint32_t algid;
    const char* digest;
  } cases[] = {{0x8004, "sha1"}, {0x801E, "md_gost94"}, {0x8021, "md_gost12_256"}, {0x8022, "md_gost12_512"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    link->clear_counters();
    Bytes value;
    ASSERT_EQ(hash(c.algid, msg, value), 0u);
    EXPECT_EQ(hexs(value), hexs(vcard::ossl::digest(c.digest, msg.data(), msg.size())));
    // INIT, five DATA commands (224 x 4 + 104) and GETVAL.
    auto log = link->counters().log;
    ASSERT_EQ(log.size(), 7u);
    for (size_t i = 1; i <= 5; ++i) EXPECT_EQ(log[i].header[3], 0x02);
  }
}

TEST_F(SafeTouchLive, ReaderAnswers) {
  struct Case {
    const char* model;
    uint32_t status;
  } cases[] = {{"safetouch:status=6B00", 50},
               {"safetouch:status=6600", 0x8010006Eu},
               {"safetouch:status=6A80", 87},
               {"safetouch:fault=bare-init", 87},
               {"safetouch:fault=short-value", 87}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    open(c.model);
    Bytes value;
    EXPECT_EQ(hash(0x8021, hx("01 02 03"), value), c.status);
    TearDown();
    reader = nullptr;
    list = nullptr;
    link.reset();
    ASSERT_TRUE(wait_card(kSafeTouch, false));
  }
}

}  // namespace
