// Shared card connections over the scripted PC/SC service: the result mapping, the connection
// cache, service stops, reconnects, and the lock order between readers.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "azu/support/testing.h"
#include "rig.h"

using namespace pcsctest;
using namespace carriers::pcsc;
using namespace std::chrono_literals;

namespace {

// Several codes fold into one result, so the mapping may be applied only once: 0x8010001E becomes
// 0x80100065, and 0x80100065 as an input becomes 0x80100069. Likewise 0x80100067 gives 0x80100010,
// which itself maps to 0x80100069. Of the listed inputs, 0, the two 0x252D codes, 0x80100017 and
// 0x80100069 come out unchanged.
TEST(SharedMapping, PcscResultsAsCarrierStatuses) {
  struct Case {
    uint32_t in, out;
  } cases[] = {
      {0, 0},
      {0x252D1302u, 0x252D1302u},
      {0x252D1305u, 0x252D1305u},
      {0x80100002u, 0x8010006Eu},
      {0x80100012u, 0x8010006Eu},
      {0x80100006u, 0x8009000Eu},
      {0x80100008u, 234},
      {0x80100009u, 0x80100017u},
      {0x8010000Au, 0x80100017u},
      {0x80100013u, 0x80100017u},
      {0x80100017u, 0x80100017u},
      {0x8010001Au, 0x80100017u},
      {0x8010000Cu, 0x80100069u},
      {0x8010000Du, 0x80100069u},
      {0x80100010u, 0x80100069u},
      {0x80100015u, 0x80100069u},
      {0x8010001Cu, 0x80100069u},
      {0x80100065u, 0x80100069u},
      {0x80100066u, 0x80100069u},
      {0x80100069u, 0x80100069u},
      {0x00023034u, 0x80100069u},
      {0x80100067u, 0x80100010u},
      {0x80100068u, 0x80100010u},
      {0x8010001Eu, 0x80100065u},
      {0x80100001u, 0x80100065u},
  };
  for (const Case& c : cases) EXPECT_EQ(scard_error(c.in), c.out) << std::hex << c.in;
}

struct Shared : ScriptedRig {
  // The card answers 90 00 to whatever command it gets, so these tests depend on connection
  // handling alone. The default ATR is the one the exchanged-card test copies into its context,
  // and the two must stay equal.
  void card(const std::string& reader, Bytes atr = {0x3B, 0x80, 0x80, 0x01, 0x01}) {
    backend.add_reader(reader);
    pcsc_double::ScriptedCard c;
    c.atr = std::move(atr);
    c.apdu = [](const Bytes&) { return Bytes{0x90, 0x00}; };
    backend.insert(reader, c);
  }
};

struct SharedTest : ::testing::Test, Shared {};

// No setting is written here, so this is the default behaviour. The second request for the same
// reader raises the reference count from 1 to 2 instead of connecting. The first release only
// lowers the count, and the last one closes the handle and removes the cache entry.
TEST_F(SharedTest, CacheOnSharesOneConnectionPerReader) {
  card("R");
  TPCSCContext_* a = new_context("R");
  TPCSCContext_* b = new_context("R");
  ASSERT_EQ(get_shared_smartcardhandle(a, 3, &a->card), 0u);
  EXPECT_EQ(carriers::testing::shared_references(a->card), 1u);
  ASSERT_EQ(get_shared_smartcardhandle(b, 3, &b->card), 0u);
  EXPECT_EQ(a->card, b->card);
  EXPECT_EQ(carriers::testing::shared_references(a->card), 2u);
  EXPECT_EQ(backend.live_handles(), 1);
  EXPECT_EQ(release_shared_smartcardhandle(a->card, 0), 0u);
  // The reference is already given back. drop_context releases a card that is still set, so
  // leaving the pointer here would release it twice.
  a->card = nullptr;
  EXPECT_EQ(backend.live_handles(), 1);
  EXPECT_EQ(backend.count("disconnect"), 0u);
  release_shared_smartcardhandle(b->card, 0);
  b->card = nullptr;
  EXPECT_EQ(backend.live_handles(), 0);
  EXPECT_EQ(carriers::testing::shared_connections(), 0u);
  drop_context(a);
  drop_context(b);
}

TEST_F(SharedTest, CacheOffGivesEveryHolderItsOwnConnectionAndContext) {
  // The setting has to be in place before the first connection is requested.
  azu::test::write_config("[config\\Parameters]\nUseSmartcardManagerCache = bool:0\n");
  card("R");
  TPCSCContext_* a = new_context("R");
  TPCSCContext_* b = new_context("R");
  ASSERT_EQ(get_shared_smartcardhandle(a, 3, &a->card), 0u);
  ASSERT_EQ(get_shared_smartcardhandle(b, 3, &b->card), 0u);
  EXPECT_NE(a->card, b->card);
  EXPECT_EQ(backend.live_handles(), 2);
  EXPECT_EQ(backend.live_contexts(), 2);
  release_shared_smartcardhandle(a->card, 0);
  a->card = nullptr;
  EXPECT_EQ(backend.live_handles(), 1);
  EXPECT_EQ(backend.live_contexts(), 1);
  // The context of a no longer has a card. The one of b still does, and dropping it closes the
  // last connection together with its PC/SC context, which is why the count ends at 0.
  drop_context(a);
  drop_context(b);
  EXPECT_EQ(backend.live_contexts(), 0);
}

TEST_F(SharedTest, ServiceStopWhileCreatingReconnectingAndListing) {
  card("R");
  uint64_t len = 0;
  // A null buffer with length 0 asks only for the size. Here the call matters for its side effect,
  // since the service must stop under an already established context.
  ASSERT_EQ(list_readers(nullptr, &len), 0u);  // the manager and its context exist
  backend.stop_service();
  backend.start_service();
  // Creating: the dead context answers "service stopped"; a new one is made and the connect retried.
  TPCSCContext_* a = new_context("R");
  ASSERT_EQ(get_shared_smartcardhandle(a, 3, &a->card), 0u);
  // Reconnecting: the next transaction finds the handle dead and connects again.
  backend.stop_service();
  backend.start_service();
  EXPECT_EQ(start_transaction(a, a->card), 0u);
  EXPECT_EQ(end_transaction(a, a->card), 0u);
  EXPECT_EQ(backend.live_handles(), 1);  // the dead handle was closed, not kept
  // Listing.
  backend.stop_service();
  backend.start_service();
  len = 0;
  EXPECT_EQ(list_readers(nullptr, &len), 0u);
  std::string names(len, '\0');
  EXPECT_EQ(list_readers(names.data(), &len), 0u);
  // The returned length includes the zeros that end the name and the list, so the string is cut at
  // its first zero before it is compared.
  EXPECT_EQ(std::string(names.c_str()), "R");
  drop_context(a);
}

// A failed establishContext must not be remembered. The first call reports 0x80090020, and the
// second, on the same context, establishes anew and connects.
TEST_F(SharedTest, FailedInitialContextIsTriedAgain) {
  card("R");
  backend.fail_next("establishContext", static_cast<rtpcsc::LONG>(0x8010001Du));
  TPCSCContext_* a = new_context("R");
  EXPECT_EQ(get_shared_smartcardhandle(a, 3, &a->card), 0x80090020u);
  EXPECT_EQ(get_shared_smartcardhandle(a, 3, &a->card), 0u);
  drop_context(a);
}

TEST_F(SharedTest, ListingErrors) {
  card("R");
  backend.fail_next("listReaders", static_cast<rtpcsc::LONG>(0x8010002Eu));
  uint64_t len = 0;
  EXPECT_EQ(list_readers(nullptr, &len), 0x80100017u);
  char small[1];
  len = sizeof(small);
  // One byte cannot hold the list. The call answers 234 and sets len to what is needed, at least 3
  // for "R": the letter, its terminator and the zero that closes the list.
  EXPECT_EQ(list_readers(small, &len), 234u);
  EXPECT_GE(len, 3u);
  // The failure is armed twice so that a repeated connect fails as well. 0x00023034 then reaches
  // the caller as 0x80100069, as in the mapping table.
  backend.fail_next("connect", static_cast<rtpcsc::LONG>(0x00023034u), 2);
  TPCSCContext_* a = new_context("R");
  EXPECT_EQ(get_shared_smartcardhandle(a, 3, &a->card), 0x80100069u);
  drop_context(a);
}

// A status with protocol 0 counts as unusable, and each one costs a card reset. After the fifth
// the query gives up with 0x80100069. Unlike a transaction start, it does not go on to connect
// anew.
TEST_F(SharedTest, UsableStatusNeedsAProtocol) {
  card("R");
  TPCSCContext_* a = new_context("R");
  ASSERT_EQ(get_shared_smartcardhandle(a, 3, &a->card), 0u);
  // Resets are counted from here, so only those caused by the status query enter the difference.
  int resets = backend.resets("R");
  backend.protocol_zero(5);
  uint8_t atr[36];
  uint64_t atr_len = sizeof(atr);
  uint32_t state = 0, protocol = 0;
  EXPECT_EQ(get_card_info_by_handle(a->card, &state, &protocol, atr, &atr_len), 0x80100069u);
  EXPECT_EQ(backend.resets("R") - resets, 5);
  drop_context(a);
}

TEST_F(SharedTest, ALongAtrAndALongNameAreALegalCard) {
  std::string name(300, 'N');
  // 33 bytes is the longest ATR the smart card standard allows. It must come back whole and must
  // not be taken for an unusable status, which the reset count of 0 at the end confirms.
  Bytes atr(33, 0x3B);
  card(name, atr);
  TPCSCContext_* a = new_context(name);
  ASSERT_EQ(get_shared_smartcardhandle(a, 3, &a->card), 0u);
  uint8_t buf[36];
  uint64_t len = sizeof(buf);
  uint32_t state = 0, protocol = 0;
  EXPECT_EQ(get_card_info_by_handle(a->card, &state, &protocol, buf, &len), 0u);
  EXPECT_EQ(len, 33u);
  EXPECT_EQ(start_transaction(a, a->card), 0u);
  EXPECT_EQ(end_transaction(a, a->card), 0u);
  EXPECT_EQ(backend.resets(name), 0);
  drop_context(a);
}

TEST_F(SharedTest, ResetByAnotherApplicationAndAnExchangedCard) {
  card("R");
  TPCSCContext_* a = new_context("R");
  ASSERT_EQ(get_shared_smartcardhandle(a, 3, &a->card), 0u);
  // A connected carrier: the context knows the card's ATR and protocol.
  a->atr = static_cast<uint8_t*>(malloc(5));
  // These bytes equal the card's own ATR. The transaction start compares against them after a
  // reset: the same ATR is accepted and a different one refused.
  memcpy(a->atr, hx("3B 80 80 01 01").data(), 5);
  a->atr_len = 5;
  a->protocol = 2;
  ASSERT_EQ(start_transaction(a, a->card), 0u);
  ASSERT_EQ(end_transaction(a, a->card), 0u);
  backend.reset_by_other("R");
  EXPECT_EQ(start_transaction(a, a->card), 0u);
  EXPECT_EQ(end_transaction(a, a->card), 0u);
  pcsc_double::ScriptedCard other;
  other.atr = hx("3B 00");
  backend.swap("R", other);
  // The new card answers 3B 00 instead of the remembered ATR, so the start fails. No transaction
  // is open after that, hence no end_transaction follows.
  EXPECT_EQ(start_transaction(a, a->card), 0x80100069u);
  EXPECT_EQ(backend.live_handles(), 1);
  drop_context(a);
}

TEST_F(SharedTest, HardReconnectClosesTheOldHandle) {
  card("R");
  TPCSCContext_* a = new_context("R");
  ASSERT_EQ(get_shared_smartcardhandle(a, 3, &a->card), 0u);
  // Five unusable statuses: the soft reconnects give up and the transaction start connects anew.
  backend.protocol_zero(5);
  EXPECT_EQ(start_transaction(a, a->card), 0u);
  EXPECT_EQ(end_transaction(a, a->card), 0u);
  // One connect comes from the first request and one from the hard reconnect. A single live handle
  // shows that the old one was closed on the way.
  EXPECT_EQ(backend.count("connect"), 2u);
  EXPECT_EQ(backend.live_handles(), 1);
  drop_context(a);
  EXPECT_EQ(backend.live_handles(), 0);
}

TEST_F(SharedTest, AConnectionThatFailsItsFirstCheckLeavesNothing) {
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache);
    if (!cache) azu::test::write_config("[config\\Parameters]\nUseSmartcardManagerCache = bool:0\n");
    // The reader and its card stay in the backend for the second round, so they are added only
    // once.
    if (cache) card("R");
    // The first check and the first hard reconnect see protocol 0 five times each.
    backend.protocol_zero(10);
    int contexts = backend.live_contexts();
    TPCSCContext_* a = new_context("R");
    EXPECT_EQ(get_shared_smartcardhandle(a, 3, &a->card), 0x80100069u);
    EXPECT_EQ(a->card, nullptr);
    EXPECT_EQ(backend.live_handles(), 0);
    EXPECT_EQ(carriers::testing::shared_connections(), 0u);
    // This is checked only without the cache, where the connection owns its context. With the
    // cache the context belongs to the shared manager and may outlive the failed connection.
    if (!cache) {
      EXPECT_EQ(backend.live_contexts(), contexts);  // its own context went with it
    }
    drop_context(a);
    support::testing::reset();
  }
}

TEST_F(SharedTest, AWaitForOneCardBlocksNoOtherReader) {
  card("X");
  card("Y");
  TPCSCContext_* a = new_context("X");
  TPCSCContext_* b = new_context("X");
  TPCSCContext_* c = new_context("Y");
  ASSERT_EQ(get_shared_smartcardhandle(a, 3, &a->card), 0u);
  ASSERT_EQ(start_transaction(a, a->card), 0u);  // a holds X's card mutex
  // The new reference needs a first check of the card, and that waits for the mutex a holds
  // through its open transaction.
  auto waiting = std::async(std::launch::async, [&] { return get_shared_smartcardhandle(b, 3, &b->card); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);  // b waits for X's card
  auto other = std::async(std::launch::async, [&] { return get_shared_smartcardhandle(c, 3, &c->card); });
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready) << "a wait for X's card held the map";
  EXPECT_EQ(other.get(), 0u);
  // Ending the transaction frees X's card mutex. It has to happen before waiting.get(), which
  // would otherwise never return. The contexts are dropped only after both futures are done,
  // because the threads write into them.
  EXPECT_EQ(end_transaction(a, a->card), 0u);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 0u);
  EXPECT_EQ(a->card, b->card);
  drop_context(a);
  drop_context(b);
  drop_context(c);
}

}  // namespace
