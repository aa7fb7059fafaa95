// The token-reader module over the scripted PC/SC backend, its lists delivered on a main queue
// that the test pumps.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "ios/rutokenNFC/NFCReader.h"
#include "pcsc/rtpcsc.h"
#include "test_support.h"
#include "tests/doubles/pcsc/scripted_backend.h"

namespace {

using namespace std::chrono_literals;
using jshost::Value;
using pcsc_double::Bytes;
using rtpcsc::DWORD;
using rtpcsc::LONG;

// Holds posted tasks until the test thread pumps them. Posting may happen on another thread, while
// the tasks run only inside pumpUntil(), so what the module sends to the main queue takes effect
// at moments the test chooses.
class PumpedQueue : public jshost::MainQueue {
 public:
  void post(jshost::Task t) override {
    std::lock_guard<std::mutex> lock(m_);
    tasks_.push_back(std::move(t));
    cv_.notify_all();
  }
  // Runs the task at once on the caller's thread, ahead of whatever is still queued; waiting for a
  // pump here would block the very thread that pumps.
  void runAndWait(jshost::Task t) override { t(); }
  bool isMainThread() const override { return true; }
  // Runs what arrives until done() holds; false when it does not within the time.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::deque<jshost::Task> batch;
      {
        // The lock covers only the wait and the swap. The tasks run after it is released, so one
        // that posts again does not deadlock on m_.
        std::unique_lock<std::mutex> lock(m_);
        // done() is called with m_ held here, so it must not post to this queue. The wait wakes
        // for new tasks only: a condition that becomes true without a post is noticed at the time
        // limit.
        if (tasks_.empty() && !done()) cv_.wait_until(lock, until, [&] { return !tasks_.empty(); });
        batch.swap(tasks_);
      }
      for (auto& t : batch) t();
      // Checked before the clock, so a batch that fulfils the condition just as the time runs out
      // still counts as success.
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }
  // With a condition that is true from the start the wait is skipped and a single batch runs;
  // tasks posted by that batch stay queued for the next pump.
  void pump() {
    pumpUntil([] { return true; }, 0ms);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<jshost::Task> tasks_;
};

// Collects the answers of one call. A null answer is not recorded, so a call that gives nothing
// else shows up in call() as a count of 0.
struct Recorder : jshost::AnswerSink {
  void deliver(uint64_t, const jshost::Answer* a) override {
    std::lock_guard<std::mutex> lock(m);
    if (a) answers.push_back(*a);
  }
  bool stopping() const override { return true; }
  std::mutex m;
  std::vector<jshost::Answer> answers;
};

// One promise call, answered on the calling thread.
jshost::Answer call(const std::function<void(const jshost::Responder&)>& method) {
  auto sink = std::make_shared<Recorder>();
  {
    // The method must have answered by the time it returns: the count is taken right after this
    // scope and has to be exactly one, so a missing answer fails the test as much as a double one.
    jshost::Responder r = jshost::makeResponder(sink, 1, {"NFCReader", "m", true, Value()});
    method(r);
  }
  EXPECT_EQ(sink->answers.size(), 1u);
  // The default answer lets the caller's own checks go on and fail normally instead of indexing an
  // empty vector.
  return sink->answers.empty() ? jshost::Answer{} : sink->answers[0];
}

void expectResolved(const jshost::Answer& a, const Value& v) {
  EXPECT_EQ(a.kind, jshost::Answer::Kind::Resolve) << a.code << " " << a.message;
  EXPECT_EQ(a.value, v);
}

// The nested error is expected to be the same for each rejection, with code 200; only the code
// string and the text tell the cases apart.
void expectRejected(const jshost::Answer& a, const std::string& code, const std::string& text) {
  EXPECT_EQ(a.kind, jshost::Answer::Kind::Reject);
  EXPECT_EQ(a.code, code);
  EXPECT_EQ(a.message, text);
  EXPECT_EQ(a.error.domain, "");
  EXPECT_EQ(a.error.code, 200);
}

// These are compared byte for byte with the rejection messages, so a change of wording in the
// module has to be repeated here.
const char kUnavailable[] = "Ридер недоступен";
const char kTimeout[] = "Истекло время ожидания";
const char kCancelled[] = "Отменено пользователем";
const char kUnknown[] = "Произошла неизвесная ошибка";

// A one-byte vendor attribute that sets the reader's kind. The tests below expect 1 as bt, 2 as
// nfc, 3 as vcr, 4 as usb, and 5 as unknown.
std::map<DWORD, Bytes> kindAttribute(uint8_t b) { return {{rtpcsc::SCARD_ATTR_VENDOR_IFD_TYPE, {b}}}; }

// The module is created by start() and not in SetUp(), so that a test can script its readers and
// failures first. Member order matters: confEnv needs conf_, which needs home, and module stands
// last so that it goes before the queue and the backend it uses.
class NfcReaderModule : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name patterns give a kind to readers without the attribute, and the short timeout of 300
    // ms keeps the tests that wait for a session to expire quick.
    azu::test::write_file(conf_, "kind \"NFC*\" nfc\nkind \"Phone*\" vcr\nnfc-timeout-ms 300\n");
    rtpcsc::testing::set_backend(&backend);
  }
  void TearDown() override {
    module.reset();  // stops the monitor
    // One context per thread: nothing ever waited for another call on its context.
    EXPECT_EQ(backend.contended_calls(), 0);
    // Comes last: while the monitor lives it may still call the backend, so the module has to be
    // gone first.
    rtpcsc::testing::set_backend(nullptr);
  }
  void start() { module = NFCReader::make(queue); }
  // Pumps until the module's list is this one.
  bool listed(const std::vector<Reader>& want) {
    // The comparison covers names, kinds and order. The list changes as queued tasks run, which is
    // why the test has to pump and not merely sleep.
    return queue.pumpUntil([&] { return module->currentReaders() == want; });
  }

  azu::test::TempHome home;
  std::string conf_ = home.file("framework.conf");
  azu::test::ScopedEnv confEnv{"VELMORAGOST_PCSC_CONF", conf_.c_str()};
  pcsc_double::ScriptedBackend backend;
  PumpedQueue queue;
  std::shared_ptr<NFCReader> module;
};

TEST_F(NfcReaderModule, ListsReadersWithTheirKindsAndWorksOnTheFirstNfcOrVcrOne) {
  backend.add_reader("BT", kindAttribute(1));
  backend.add_reader("Odd", kindAttribute(5));
  // Phone and NFC carry no attribute, so their kinds come from the patterns in the configuration
  // file; Bare matches no pattern and stays unknown.
  backend.add_reader("Phone", {});
  backend.add_reader("NFC", {});
  backend.add_reader("Bare", {});  // no attribute: the backend refuses it
  start();
  // Before the first list reaches the main queue there is no reader to work on.
  expectRejected(call([&](auto& r) { module->startNfc("A", "B", r); }), "E_StartNFC", kUnavailable);
  ASSERT_TRUE(listed({{"BT", ReaderType::bt},
                      {"Odd", ReaderType::unknown},
                      {"Phone", ReaderType::vcr},
                      {"NFC", ReaderType::nfc},
                      {"Bare", ReaderType::unknown}}));

  // The virtual reader comes first: its session times out, the NFC reader's does not start.
  expectRejected(call([&](auto& r) { module->startNfc("A", "B", r); }), "E_StartNFC", kTimeout);
  // Stopping after the session has already timed out still resolves.
  expectResolved(call([&](auto& r) { module->stopNfc("done", r); }), Value(true));
}

TEST_F(NfcReaderModule, StartSendsBothMessagesAndResolvesWhenACardArrives) {
  Bytes sent;
  backend.add_reader("Reader", kindAttribute(2));
  // Replaces the reader's control handling: the start's input is kept and success is returned for
  // whatever code comes. The test reads sent only after answer.get(), when the start has been
  // handled.
  backend.set_control("Reader", [&](DWORD code, const Bytes& in, Bytes&) {
    if (code == rtpcsc::NFC_CONTROL_START) sent = in;
    return LONG(0);
  });
  start();
  ASSERT_TRUE(listed({{"Reader", ReaderType::nfc}}));
  // startNfc() does not return until the session has ended, so it runs on a second thread while
  // this one plays the card.
  auto answer = std::async(std::launch::async,
                           [&] { return call([&](auto& r) { module->startNfc("A", "B", r); }); });
  ASSERT_TRUE(backend.wait_for_waits(2));  // the monitor's and the module's
  backend.insert("Reader", {});
  expectResolved(answer.get(), Value(true));
  // Each message is followed by a zero byte and one more zero closes the list: "A" gives 41 00,
  // "B" gives 42 00, then the final 00.
  EXPECT_EQ(sent, (Bytes{0x41, 0x00, 0x42, 0x00, 0x00}));
}

TEST_F(NfcReaderModule, EndReasonsGiveTheirTexts) {
  backend.add_reader("NFC");
  start();
  ASSERT_TRUE(listed({{"NFC", ReaderType::nfc}}));

  // Nothing ends this session, so it runs into the configured timeout.
  expectRejected(call([&](auto& r) { module->startNfc("A", "B", r); }), "E_StartNFC", kTimeout);

  auto cancelled = std::async(std::launch::async,
                              [&] { return call([&](auto& r) { module->startNfc("A", "B", r); }); });
  ASSERT_TRUE(backend.wait_for_waits(2));
  rtpcsc::testing::end_nfc_session("NFC", rtpcsc::NFC_END_CANCELLED);
  expectRejected(cancelled.get(), "E_StartNFC", kCancelled);

  // Ended by the reader's stop (reason 0) from another application.
  auto stopped = std::async(std::launch::async,
                            [&] { return call([&](auto& r) { module->startNfc("A", "B", r); }); });
  ASSERT_TRUE(backend.wait_for_waits(2));
  rtpcsc::SCARDCONTEXT other = 0;
  rtpcsc::SCARDHANDLE h = 0;
  DWORD proto = 0, returned = 0;
  // The stop goes through a context of its own. The module's context is busy with its wait, and a
  // call on it from this thread would break the one-context-per-thread rule that TearDown()
  // checks.
  ASSERT_EQ(rtpcsc::SCardEstablishContext(0, nullptr, nullptr, &other), 0);
  ASSERT_EQ(rtpcsc::SCardConnect(other, "NFC", rtpcsc::SCARD_SHARE_DIRECT, 0, &h, &proto), 0);
  ASSERT_EQ(rtpcsc::SCardControl(h, rtpcsc::NFC_CONTROL_STOP, "x", 1, nullptr, 0, &returned), 0);
  expectRejected(stopped.get(), "E_StartNFC", kUnknown);
  rtpcsc::SCardReleaseContext(other);
}

TEST_F(NfcReaderModule, AFailedEndReasonQueryIsAnUnknownError) {
  backend.add_reader("Reader", kindAttribute(3));
  // Success for each control lets the start go through, so the rejection has to come from the
  // later removal.
  backend.set_control("Reader", [](DWORD, const Bytes&, Bytes&) { return LONG(0); });
  start();
  ASSERT_TRUE(listed({{"Reader", ReaderType::vcr}}));
  auto answer = std::async(std::launch::async,
                           [&] { return call([&](auto& r) { module->startNfc("A", "B", r); }); });
  ASSERT_TRUE(backend.wait_for_waits(2));
  backend.remove_reader("Reader");  // the wait reports 7; the query finds no reader
  expectRejected(answer.get(), "E_StartNFC", kUnknown);
  ASSERT_TRUE(listed({}));
}

TEST_F(NfcReaderModule, OnATabletTheUnavailableTextAsksForTheReader) {
  // Set before start(), so the module sees the tablet setting from its creation on.
  azu::test::ScopedEnv pad("VELMORAGOST_DEVICE_IDIOM", "pad");
  backend.add_reader("USB", kindAttribute(4));
  start();
  // A usb reader is listed but is neither nfc nor vcr, so both session methods count as having no
  // reader.
  ASSERT_TRUE(listed({{"USB", ReaderType::usb}}));
  const char* text =
      "Ридер отключен от устройства. Пожалуйста, подключите ридер (Rutoken VCR на iPhone)";
  expectRejected(call([&](auto& r) { module->startNfc("A", "B", r); }), "E_StartNFC", text);
  expectRejected(call([&](auto& r) { module->stopNfc("C", r); }), "E_StopNFC", text);
  expectResolved(call([&](auto& r) { module->isIpad(r); }), Value(true));
}

TEST_F(NfcReaderModule, ReaderSetsGrowAndShrink) {
  backend.add_reader("A", kindAttribute(4));
  start();
  ASSERT_TRUE(listed({{"A", ReaderType::usb}}));
  // A change between a listing and the next wait is seen at the change after it, as with
  // pcsc-lite: each change waits for the monitor's wait.
  ASSERT_TRUE(backend.wait_for_waits(1));
  backend.add_reader("NFC B");
  ASSERT_TRUE(listed({{"A", ReaderType::usb}, {"NFC B", ReaderType::nfc}}));
  ASSERT_TRUE(backend.wait_for_waits(1));
  backend.remove_reader("A");
  ASSERT_TRUE(listed({{"NFC B", ReaderType::nfc}}));
  ASSERT_TRUE(backend.wait_for_waits(1));
  backend.remove_reader("NFC B");
  ASSERT_TRUE(listed({}));
  expectRejected(call([&](auto& r) { module->stopNfc("C", r); }), "E_StopNFC", kUnavailable);
}

TEST_F(NfcReaderModule, PairingPassesThroughWithoutAWrapper) {
  // One failed context at start must not affect the pairing calls, which need no reader.
  backend.fail_next("establishContext", rtpcsc::SCARD_E_NO_SERVICE);
  start();
  expectResolved(call([&](auto& r) { module->getPairedVCRList(r); }), Value(jshost::Array{}));
  ASSERT_EQ(rtpcsc::pairVCR("Phone", std::string(40, 'a')), 0u);
  expectResolved(call([&](auto& r) { module->getPairedVCRList(r); }),
                 Value(jshost::Array{Value(jshost::Dictionary{
                     {"name", Value("Phone")}, {"sha1Cert", Value(std::string(40, 'a'))}})}));
  // No paired certificate matches "AB", so the answer is false and the pairing stays for the next
  // call to remove.
  expectResolved(call([&](auto& r) { module->getUnpairVCR("AB", r); }), Value(false));
  expectResolved(call([&](auto& r) { module->getUnpairVCR(std::string(40, 'a'), r); }), Value(true));
  jshost::Answer qr = call([&](auto& r) { module->generateQR(r); });
  ASSERT_EQ(qr.value.type(), Value::Type::Text);
  // rfind() with position 0 can match only at the very beginning, so this tests for the prefix.
  EXPECT_EQ(qr.value.asText().rfind("VCRPAIR1:", 0), 0u);
  expectResolved(call([&](auto& r) { module->isIpad(r); }), Value(false));
  expectRejected(call([&](auto& r) { module->startNfc("A", "B", r); }), "E_StartNFC", kUnavailable);
}

TEST_F(NfcReaderModule, AStoppedServiceCostsNoSpinAndARestartBringsTheNewList) {
  backend.add_reader("A", kindAttribute(4));
  start();
  ASSERT_TRUE(listed({{"A", ReaderType::usb}}));
  ASSERT_TRUE(backend.wait_for_waits(1));
  // Taken while the monitor's wait already stands, so the difference below counts only the waits
  // begun after the stop.
  size_t before = backend.count("getStatusChange");
  backend.stop_service();
  std::this_thread::sleep_for(1s);
  // 100 + 200 + 400 ms of pauses: about four waits, never a spin.
  EXPECT_LE(backend.count("getStatusChange") - before, 8u);

  // Added while the service is down: the reader can reach the list only through a new listing
  // after the restart.
  backend.add_reader("NFC B");
  backend.start_service();
  ASSERT_TRUE(listed({{"A", ReaderType::usb}, {"NFC B", ReaderType::nfc}}));
  // The monitor went on with a fresh context: a new reader reaches the list again.
  ASSERT_TRUE(backend.wait_for_waits(1));
  backend.add_reader("C", kindAttribute(1));
  ASSERT_TRUE(listed({{"A", ReaderType::usb}, {"NFC B", ReaderType::nfc}, {"C", ReaderType::bt}}));
  // The module's own context, lost with the stop, is renewed at its next use.
  expectRejected(call([&](auto& r) { module->startNfc("A", "B", r); }), "E_StartNFC", kTimeout);
}

}  // namespace
