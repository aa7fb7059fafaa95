// The PC/SC reader module over the reader layer: readers of the scripted service, media modules
// (fakes) bound by their configured ATR and mask, forwarding, and what a context leaves behind.
#include <gtest/gtest.h>

#include <list>

#include "carriers/rdr.h"
#include "carriers/supsys.h"
#include "rig.h"
#include "tests/doubles/framework/fake_module.h"

using namespace pcsctest;
using carriers::fakes::FakeModule;
using carriers::fakes::register_getter;

namespace {

const char kAtr[] = "3B 80 80 01 01";

std::string pcsc_section() {
  return "[CONFIG\\KeyDevices\\PCSC]\nDLL = string:\"librdrpcsc.so\"\nGroup = long:1\n"
         "[CONFIG\\KeyDevices\\PCSC\\PNP PCSC\\Default]\n";
}

// Both hex strings go in as given, so a test can configure an ATR and a mask of different lengths.
std::string media_section(const std::string& nick, const std::string& atr, const std::string& mask) {
  return "[CONFIG\\KeyCarriers\\" + nick + "]\nDLL = string:\"libtest.so\"\n[CONFIG\\KeyCarriers\\" + nick +
         "\\Default]\nATR = hex:" + atr + "\nMask = hex:" + mask + "\n";
}

// The expected ATR is written with spaces, while the hex of a received one has none.
std::string nospace(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// A test adds readers and media modules first, then calls start, then opens contexts by reader
// name. Answers scripted with on or answer must be in place before start, because registration
// takes each module's table.
struct Module : ::testing::Test {
  ScriptedRig rig;
  // media returns references into this, and they must survive later additions; a list never moves
  // its elements.
  std::list<FakeModule> modules;
  TSupSysList_* list = nullptr;
  // Contexts that TearDown frees. A test that frees one itself has to take it out of here, or it
  // would be freed twice.
  std::vector<TSupSysContext_*> held;
  // Every command sent to a card of any reader in the test, in order.
  std::vector<Bytes> commands;

  // Adds a module that reports the given number of applets and accepts selection and
  // disconnection. A test may replace any of these answers through the returned reference, as long
  // as start has not run.
  FakeModule& media(const char* nick, uint32_t applets = 1) {
    FakeModule& m = modules.emplace_back(nick);
    register_getter(std::string(nick) + "_media_get_table", m);
    m.on(READER_FUN_MEDIA_CONNECT, [applets](FakeModule&, void*, void* info) {
      static_cast<TSCardInfoConnectCarrier*>(info)->applets = applets;
      return 0u;
    });
    m.answer(READER_FUN_DISCONNECT_CARRIER, 0);
    m.answer(READER_FUN_SELECT_APPLET, 0);
    return m;
  }
  void reader(const std::string& name, const char* atr = kAtr) {
    rig.backend.add_reader(name);
    pcsc_double::ScriptedCard card;
    card.atr = hx(atr);
    card.apdu = [this](const Bytes& c) {
      commands.push_back(c);
      return hx("90 00");
    };
    rig.backend.insert(name, card);
  }
  void start(const std::string& extra) {
    azu::test::write_config(pcsc_section() + extra);
    ASSERT_EQ(rdr_register_start(&list), 0u);
    ASSERT_EQ(rdr_register_all(list), 0u);
  }
  // Gives null after a failed lookup, which is recorded without stopping the test; a context that
  // was found belongs to held.
  TSupSysContext_* open(const std::string& name) {
    TSupSysContext_* c = nullptr;
    EXPECT_EQ(supsys_parse_internal_name(list, name.c_str(), &c), 0u) << name;
    if (c != nullptr) held.push_back(c);
    return c;
  }
  void TearDown() override {
    // Contexts go before the list they were opened from.
    for (TSupSysContext_* c : held) supsys_context_free(c);
    if (list != nullptr) supsys_unregister_all(list, 1);
  }
  std::vector<uint32_t> selections(FakeModule& m) {
    std::vector<uint32_t> out;
    for (const auto& call : m.calls())
      if (call.code == READER_FUN_SELECT_APPLET) out.push_back(last_index_[&m]);
    return out;
  }
  std::map<FakeModule*, uint32_t> last_index_;
};

TEST_F(Module, FkcModulesComeFirstAndAppletsAreNumberedAcrossModules) {
  reader("R");
  FakeModule& other = media("testmedia", 3);
  FakeModule& fkc = media("testfkc", 1);
  std::vector<std::pair<std::string, uint32_t>> seen;
  for (FakeModule* m : {&other, &fkc}) {
    m->on(READER_FUN_SELECT_APPLET, [&seen](FakeModule& f, void*, void* info) {
      seen.emplace_back(f.nickname, static_cast<TReaderInfoSelectApplet*>(info)->number);
      return 0u;
    });
  }
  // Both entries fit the card 3B80800101: the first in full, the second because its mask keeps
  // only 3B80. testfkc comes second both here and in creation, so its place at the front cannot
  // stem from either order.
  start(media_section("testmedia", "3B80800101", "FFFFFFFFFF") + media_section("testfkc", "3B80000000", "FFFF000000"));
  TSupSysContext_* r = open("R");
  CARRIER_PROVIDER_INFO info{};
  ASSERT_EQ(rdr_lock(r, &info), 0u);
  uint32_t applets = 0;
  ASSERT_EQ(rdr_connect_carrier(r, &applets), 0u);
  EXPECT_EQ(applets, 4u);
  // The reader's numbers run on while each module counts from 0: 0 is applet 0 of testfkc, and 1
  // to 3 are applets 0 to 2 of testmedia. Four applets make 4 the first number out of range.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(rdr_select_applet(r, i), 0u);
  EXPECT_EQ(rdr_select_applet(r, 4), 2u);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint32_t>>{
                      {"testfkc", 0}, {"testmedia", 0}, {"testmedia", 1}, {"testmedia", 2}}));
  // The attached modules learned the card: ATR, protocol and the send functions.
  EXPECT_EQ(rdr_disconnect_carrier(r), 0u);
  EXPECT_EQ(other.count(READER_FUN_DISCONNECT_CARRIER), 1u);
  EXPECT_EQ(fkc.count(READER_FUN_DISCONNECT_CARRIER), 1u);
  EXPECT_EQ(rdr_unlock(r), 0u);
  EXPECT_EQ(rig.backend.live_handles(), 0);
}

// The masked case works because 3B80800101 & FF00000000 is 3B00000000, the configured ATR. Where
// only the lengths differ, the bytes present would agree, so the length alone decides.
TEST_F(Module, OnlyAnExactAtrAndMaskLengthMatch) {
  struct Case {
    const char* name;
    std::string atr, mask;
    bool matches;
  } cases[] = {
      {"equal", "3B80800101", "FFFFFFFFFF", true},
      {"masked", "3B00000000", "FF00000000", true},
      {"shorter ATR", "3B808001", "FFFFFFFF", false},
      {"longer ATR", "3B8080010100", "FFFFFFFFFF00", false},
      {"mask of another length", "3B80800101", "FFFFFFFF", false},
      {"ATR & mask differs", "3B80800102", "FFFFFFFFFF", false},
  };
  reader("R");
  // Registered once for all cases; only the configuration and the registration are redone in each
  // round.
  FakeModule& m = media("testmedia");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(media_section("testmedia", c.atr, c.mask));
    TSupSysContext_* r = open("R");
    // Opened after start, so it holds the lines of the lock and the connection but none from
    // registration.
    azu::test::TraceCapture trace;
    ASSERT_EQ(rdr_lock(r, nullptr), 0u);
    uint32_t applets = 0;
    // Every kind of mismatch ends in the same code; the trace tells the maintainer which ATR found
    // no module.
    EXPECT_EQ(rdr_connect_carrier(r, &applets), c.matches ? 0u : 0x80100065u);
    if (!c.matches) {
      EXPECT_TRUE(trace.contains("Cannot find a module for ATR: 3B 80 80 01 01")) << trace.dump();
      EXPECT_TRUE(trace.contains("supsys_find_next error: 0x80100017"));
      EXPECT_TRUE(trace.contains("Connection protocol: 0x2"));
    }
    if (c.matches) EXPECT_EQ(rdr_disconnect_carrier(r), 0u);
    EXPECT_EQ(rdr_unlock(r), 0u);
    EXPECT_EQ(rig.backend.live_handles(), 0);  // no carrier: the unlock gave the card back
    supsys_context_free(r);
    // r was freed just above and the list goes next; without clearing both members, TearDown would
    // release them a second time.
    held.clear();
    supsys_unregister_all(list, 1);
    list = nullptr;
  }
  (void)m;
}

TEST_F(Module, ALongAtrMatchesNoModule) {
  // This ATR has 33 bytes and the configured one is its first 32. A comparison that cut the card's
  // ATR to 32 bytes would wrongly match.
  reader("R", "3B 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF 00");
  media("testmedia");
  start(media_section("testmedia", "3B112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF",
                      "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"));
  TSupSysContext_* r = open("R");
  ASSERT_EQ(rdr_lock(r, nullptr), 0u);
  uint32_t applets = 0;
  EXPECT_EQ(rdr_connect_carrier(r, &applets), 0x80100065u);
  EXPECT_EQ(rdr_unlock(r), 0u);
  // A connection that found no module, followed by the unlock, must not reset the card.
  EXPECT_EQ(rig.backend.resets("R"), 0);
}

TEST_F(Module, TwoContextsShareTheConnection) {
  reader("R");
  media("testmedia");
  start(media_section("testmedia", "3B80800101", "FFFFFFFFFF"));
  TSupSysContext_* a = open("R");
  TSupSysContext_* b = nullptr;
  // The copy names the same reader but connects its carrier and selects its applet for itself.
  ASSERT_EQ(supsys_context_dup(a, &b), 0u);
  held.push_back(b);
  uint32_t applets = 0;
  for (int round = 0; round < 2; ++round) {
    for (TSupSysContext_* c : {a, b}) {
      ASSERT_EQ(rdr_lock(c, nullptr), 0u);
      // The second round only locks and selects: a carrier connected once stays connected across
      // the unlock.
      if (round == 0) ASSERT_EQ(rdr_connect_carrier(c, &applets), 0u);
      ASSERT_EQ(rdr_select_applet(c, 0), 0u);
      ASSERT_EQ(rdr_unlock(c), 0u);
      // Two contexts, one handle, and it stays open while neither holds the lock, because their
      // carriers are still connected.
      EXPECT_EQ(rig.backend.live_handles(), 1);
    }
  }
  EXPECT_EQ(rig.backend.count("connect"), 1u);
  // The first context to disconnect leaves the shared handle open for the other; only the last one
  // gives it back, hence a single disconnect.
  for (TSupSysContext_* c : {a, b}) {
    ASSERT_EQ(rdr_lock(c, nullptr), 0u);
    ASSERT_EQ(rdr_disconnect_carrier(c), 0u);
    ASSERT_EQ(rdr_unlock(c), 0u);
  }
  EXPECT_EQ(rig.backend.live_handles(), 0);
  EXPECT_EQ(rig.backend.count("disconnect"), 1u);
}

TEST_F(Module, NamesFlagsAndSafeTouchHashingFlag) {
  std::string long_name(300, 'x');
  // Replaces five characters with five, so the length stays 300 and the start of the name can be
  // told from its tail.
  long_name.replace(0, 5, "head-");
  reader("Desk SafeTech SafeTouch 00 00");
  reader("Plain 00 00");
  reader(long_name);
  FakeModule& m = media("testmedia");
  m.on(READER_FUN_GET_PARAM, [](FakeModule&, void*, void* info) {
    auto* p = static_cast<TReaderInfoGetParam*>(info);
    // The module answers this one parameter and declines every other with 50.
    if (p->type == RDR_PARAM_FKC_FLAGS) p->u.value = 1;
    return p->type == RDR_PARAM_FKC_FLAGS ? 0u : 50u;
  });
  start(media_section("testmedia", "3B80800101", "FFFFFFFFFF"));
  for (const char* name : {"Desk SafeTech SafeTouch 00 00", "Plain 00 00"}) {
    SCOPED_TRACE(name);
    TSupSysContext_* r = open(name);
    uint32_t flags = 0;
    EXPECT_EQ(rdr_get_fkc_flags(r, &flags), 0x252D1302u);  // no applet selected yet
    ASSERT_EQ(rdr_lock(r, nullptr), 0u);
    uint32_t applets = 0;
    ASSERT_EQ(rdr_connect_carrier(r, &applets), 0u);
    ASSERT_EQ(rdr_select_applet(r, 0), 0u);
    EXPECT_EQ(rdr_get_fkc_flags(r, &flags), 0u);
    // The module supplies the 0x01 for both readers; the reader layer adds 0x10 for the SafeTouch
    // one, from its name.
    EXPECT_EQ(flags, strstr(name, "SafeTouch") ? 0x11u : 0x01u);
    rdr_disconnect_carrier(r);
    rdr_unlock(r);
  }
  // The nickname keeps the last 255 characters; the connection uses the whole name.
  TSupSysContext_* r = open(long_name.substr(45));
  char nick[256];
  ASSERT_EQ(supsys_nickname(r, nick), 0u);
  EXPECT_EQ(std::string(nick), long_name.substr(45));
  ASSERT_EQ(rdr_lock(r, nullptr), 0u);
  uint32_t applets = 0;
  // The service knows the reader only by its full name, so success here shows that the connection
  // did not use the shortened one.
  EXPECT_EQ(rdr_connect_carrier(r, &applets), 0u);
  size_t len = 0;
  ASSERT_EQ(supsys_name(r, &len, nullptr), 0u);
  rdr_disconnect_carrier(r);
  rdr_unlock(r);
  len = 0;
  ASSERT_EQ(supsys_name(r, &len, nullptr), 0u);
  // The length is that of the whole name, not the 255 of the nickname.
  EXPECT_EQ(len, 300u);
  // Flags of a reader and of the group.
  int flag = 0;
  EXPECT_EQ(supsys_flag(r, SUPSYS_FLAGS_READER, 0, &flag), 0u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(supsys_flag(r, SUPSYS_FLAGS_READER, 2, &flag), 0u);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(supsys_flag(r, SUPSYS_FLAGS_READER, 4, &flag), 0u);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(supsys_flag(r, SUPSYS_FLAGS_SYSTEM, 5, &flag), 0u);
  EXPECT_EQ(flag, 0);
  char type[256];
  EXPECT_EQ(rdr_info_carrier_type(r, type), 0u);
  EXPECT_STREQ(type, "SCARD");
}

TEST_F(Module, ProviderInfoSmParametersAndForwarding) {
  reader("R");
  FakeModule& m = media("testmedia");
  m.on(READER_FUN_GET_PARAM, [](FakeModule&, void*, void* info) {
    auto* p = static_cast<TReaderInfoGetParam*>(info);
    // Only the secure-messaging parameter is answered; the values set below show up in the
    // reader's context once an applet is selected.
    if (p->type != RDR_PARAM_SM) return 50u;
    p->u.sm.fifth = 1;
    p->u.sm.mode = 1;
    return 0u;
  });
  m.answer(READER_FUN_FILE_READ, 0x1234);
  m.answer(READER_FUN_SET_SM_STATE, 0x77);
  m.answer(READER_FUN_PROVIDER_INFO, 0x55);
  start(media_section("testmedia", "3B80800101", "FFFFFFFFFF"));
  TSupSysContext_* r = open("R");
  carriers::fakes::CallerFake caller;
  ASSERT_EQ(rdr_lock(r, &caller.info), 0u);
  uint32_t applets = 0;
  ASSERT_EQ(rdr_connect_carrier(r, &applets), 0u);
  EXPECT_EQ(rdr_set_provider_callbacks(r, &caller.info, &caller.callbacks), 0u);  // the module's answer is ignored
  // Shows that the call did reach the module, whose 0x55 was dropped.
  EXPECT_EQ(m.count(READER_FUN_PROVIDER_INFO), 1u);
  ASSERT_EQ(rdr_select_applet(r, 0), 0u);
  // Looks into the reader module's private context to see what the calls above stored there.
  auto* c = static_cast<carriers::pcsc::TPCSCContext_*>(r->module_ctx);
  EXPECT_EQ(c->sm_padding, 1u);
  EXPECT_EQ(c->sm_mode, 1u);
  EXPECT_EQ(c->encrypt, caller.callbacks.Carrier_Encrypt);
  // The caller's info given at the lock is kept in the context.
  EXPECT_EQ(c->call.carrier_value, caller.info.carrier_value);
  // Here the module's answer does go back to the caller, unlike that of the provider callbacks.
  EXPECT_EQ(rdr_set_sm_state(r, 1, 2), 0x77u);
  char buf[4];
  size_t count = 0;
  EXPECT_EQ(rdr_file_read(r, 0, 4, buf, &count), 0x1234u);  // a code the reader lacks reaches the module
  EXPECT_EQ(rdr_logout(r), 50u);                              // and one the module lacks too: 50
  rdr_disconnect_carrier(r);
  rdr_unlock(r);
}

TEST_F(Module, LockFailuresARefusedModuleAndAFreedContextLeaveNothingBehind) {
  reader("R");
  FakeModule& first = media("testfkc");
  FakeModule& second = media("testmedia");
  // Scripted before the start: a module's table is taken at registration.
  uint32_t lock_answer = 0;
  uint32_t connect_answer = 0x8010000Cu;
  // The handlers read the variables by reference, so changing a variable later changes the answer
  // without touching the registered table.
  first.on(READER_FUN_LOCK, [&](FakeModule&, void*, void*) { return lock_answer; });
  second.on(READER_FUN_MEDIA_CONNECT, [&](FakeModule&, void*, void*) { return connect_answer; });
  // Both modules fit the card, and testfkc is attached first although it is configured second. So
  // first is already bound when second refuses.
  start(media_section("testmedia", "3B80800101", "FFFFFFFFFF") + media_section("testfkc", "3B80800101", "FFFFFFFFFF"));
  TSupSysContext_* r = open("R");
  // A module refuses the binding: the one attached before it is told, nothing stays attached.
  ASSERT_EQ(rdr_lock(r, nullptr), 0u);
  uint32_t applets = 0;
  EXPECT_EQ(rdr_connect_carrier(r, &applets), 0x8010000Cu);
  EXPECT_EQ(first.count(READER_FUN_DISCONNECT_CARRIER), 1u);
  EXPECT_EQ(rdr_unlock(r), 0u);
  EXPECT_EQ(rig.backend.live_handles(), 0);
  // The selected module's lock answer: 0 and 50 are success, anything else is answered.
  connect_answer = 0;
  ASSERT_EQ(rdr_lock(r, nullptr), 0u);
  ASSERT_EQ(rdr_connect_carrier(r, &applets), 0u);
  // Applet 0 belongs to testfkc, so from the next lock on it is the lock answer of first that
  // counts.
  ASSERT_EQ(rdr_select_applet(r, 0), 0u);
  ASSERT_EQ(rdr_unlock(r), 0u);
  lock_answer = 50;
  EXPECT_EQ(rdr_lock(r, nullptr), 0u);
  EXPECT_EQ(rdr_unlock(r), 0u);
  lock_answer = 0x8010006Bu;
  // No unlock follows a refused lock; the next lock on the same context must succeed without one.
  EXPECT_EQ(rdr_lock(r, nullptr), 0x8010006Bu);
  lock_answer = 0;
  // A context freed inside a transaction ends it and gives the card back: another context of the
  // reader goes on at once.
  ASSERT_EQ(rdr_lock(r, nullptr), 0u);
  TSupSysContext_* other = nullptr;
  // Taken while r holds the lock. It is not put into held, so the test frees it at the end.
  ASSERT_EQ(supsys_context_dup(r, &other), 0u);
  auto* e = carriers::pcsc::econtext_of(static_cast<carriers::pcsc::TPCSCContext_*>(r->module_ctx));
  Bytes cmd = hx("00 A4 04 00");
  Bytes resp(8);
  uint64_t len = resp.size();
  ASSERT_EQ(SendAPDU(e, cmd.data(), cmd.size(), resp.data(), &len), 0u);  // the transaction begins
  // Earlier steps have already disconnected this module, so only the increase by one is
  // meaningful.
  size_t disconnects = first.count(READER_FUN_DISCONNECT_CARRIER);
  supsys_context_free(r);
  // r is gone; left in held it would be freed again by TearDown.
  held.erase(std::find(held.begin(), held.end(), r));
  EXPECT_EQ(first.count(READER_FUN_DISCONNECT_CARRIER), disconnects + 1);
  // The copy is still alive but holds no card of its own, so nothing keeps the handle open.
  EXPECT_EQ(rig.backend.live_handles(), 0);
  // Were the transaction or the lock of the freed context still in force, this would not go
  // through. No carrier is connected here: the lock alone is enough to send.
  ASSERT_EQ(rdr_lock(other, nullptr), 0u);
  auto* e2 = carriers::pcsc::econtext_of(static_cast<carriers::pcsc::TPCSCContext_*>(other->module_ctx));
  len = resp.size();
  EXPECT_EQ(SendAPDU(e2, cmd.data(), cmd.size(), resp.data(), &len), 0u);
  EXPECT_EQ(rdr_unlock(other), 0u);
  supsys_context_free(other);
}

TEST_F(Module, AModuleSendsThroughTheRecordItReceived) {
  reader("R");
  FakeModule& m = media("testmedia", 2);
  // Starts as a failure, so the check for 0 below also proves that the handler ran.
  uint32_t sent = 1;
  m.on(READER_FUN_MEDIA_CONNECT, [&](FakeModule&, void*, void* info) {
    auto* rec = static_cast<TSCardInfoConnectCarrier*>(info);
    EXPECT_EQ(rec->protocol, 2u);
    EXPECT_EQ(hexs(Bytes(rec->atr, rec->atr + rec->atr_len)), nospace(kAtr));
    EXPECT_EQ(rec->connect_name, nullptr);
    // The record arrives with one applet filled in; a module with more overwrites it, as done
    // below with 2.
    EXPECT_EQ(rec->applets, 1u);
    const uint8_t header[4] = {0x00, 0xA4, 0x04, 0x00};
    const uint8_t aid[2] = {0xA0, 0x01};
    uint8_t resp[4];
    uint64_t len = sizeof(resp);
    // The reader builds the command from its parts: the header 00A40400, the length 02, the data
    // A001 and a final 04, the size of the response buffer.
    sent = rec->SendSimpleAPDU(rec->reader_ctx, 0, nullptr, header, aid, sizeof(aid), resp, &len, nullptr);
    EXPECT_EQ(rec->GetCardStatus(rec->reader_ctx), 0u);
    rec->applets = 2;
    return 0u;
  });
  start(media_section("testmedia", "3B80800101", "FFFFFFFFFF"));
  TSupSysContext_* r = open("R");
  ASSERT_EQ(rdr_lock(r, nullptr), 0u);
  uint32_t applets = 0;
  ASSERT_EQ(rdr_connect_carrier(r, &applets), 0u);
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(applets, 2u);
  // Asking for the card's status sent no command of its own.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(hexs(commands[0]), "00A4040002A00104");
  // The first send opens the transaction and it stays open after the connection is made; the
  // unlock ends it.
  EXPECT_EQ(rig.backend.count("beginTransaction"), 1u);
  EXPECT_EQ(rdr_unlock(r), 0u);
  EXPECT_EQ(rig.backend.count("endTransaction"), 1u);
  rdr_disconnect_carrier(r);
}

TEST_F(Module, GroupEnumerationRefillsAGrowingListAndMarksIt) {
  reader("A");
  reader("BB");
  start("");
  auto* group_table = pcsc_reader_get_group_table();
  // The group functions are called directly through their table, with a context that has nothing
  // but that table set.
  TSupSysContext_ g{};
  g.table = group_table;
  TSupSysInfoGroupEnum e{};
  e.crc = CRC16l;
  rig.backend.inflate_next_length(2);  // the size query sees a shorter list than the fill
  ASSERT_EQ(supsys_call(&g, SUPSYS_FUN_GROUP_ENUM_OPEN, &e), 0u);
  // The open gives the length of the longest name here, BB.
  EXPECT_EQ(e.capacity, 2u);
  // The explicit length of 6 keeps the zero bytes inside the string: A and BB with their
  // terminators, and one more zero that ends the list.
  EXPECT_EQ(e.mark, CRC16l(0, std::string("A\0BB\0\0", 6).c_str()));
  std::vector<std::string> names;
  char buf[8];
  for (;;) {
    // Set anew for every call because the record carries values both ways; 7 leaves room for the
    // terminator in the 8 bytes.
    e.name = buf;
    e.capacity = 7;
    uint32_t st = supsys_call(&g, SUPSYS_FUN_GROUP_ENUM_NEXT, &e);
    if (st != 0) {
      EXPECT_EQ(st, 2u);
      break;
    }
    names.emplace_back(buf);
  }
  // Sorted so that the check does not depend on the order of the enumeration.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "BB"}));
  EXPECT_EQ(supsys_call(&g, SUPSYS_FUN_GROUP_ENUM_CLOSE, &e), 0u);
  // A record that was never opened is refused with 87, which differs from the 2 that marks the end
  // of a list.
  TSupSysInfoGroupEnum none{};
  EXPECT_EQ(supsys_call(&g, SUPSYS_FUN_GROUP_ENUM_NEXT, &none), 87u);
  // The reader list has both readers, named by their PC/SC names.
  TSupSysContext_* a = open("A");
  size_t len = 8;
  char name[9];
  ASSERT_EQ(supsys_name(a, &len, name), 0u);
  EXPECT_STREQ(name, "A");
}

}  // namespace
