// Two modules on their own serial queues at once, as the host runs them: Wrap_Main lists the stores
// (csp_Store replaces the store lists) while Wrap_Cert makes a listed certificate the current one
// of csp_Cert, reads its fields and exports its store copy (the bridge's lookup in the list and the
// store). Both answer what they answer alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "ios/CSP/StoreLists.h"
#include "ios/CSP/tests/bridge_fixture.h"
#include "ios/velmoragost_mobile/startup.h"
#include "jshost/module.h"
#include "jshost/queue.h"

namespace {

// The answers of one queue's calls, in the order they came.
struct Answers : jshost::AnswerSink {
  std::mutex m;
  std::vector<jshost::Array> received;
  void deliver(uint64_t, const jshost::Answer* a) override {
    std::lock_guard<std::mutex> lock(m);
    received.push_back(a != nullptr ? a->array : jshost::Array{jshost::Value("no answer")});
  }
  bool stopping() const override { return false; }
};

// One module's table, with a call by script name on its queue the way the host makes it.
class QueuedModule {
 public:
  explicit QueuedModule(const std::string& className) : queue_(std::make_unique<jshost::SerialQueue>(className)) {
    for (const jshost::ModuleClass& c : jshost::moduleClasses())
      if (c.className == className) bound_ = jshost::bindModule(c);
  }
  void call(const std::string& method, std::vector<jshost::Value> args = {}) {
    for (const jshost::BoundMethod& m : bound_.methods) {
      if (m.parsed.name != method) continue;
      jshost::Responder r = jshost::makeResponder(answers, next_++, {bound_.name, method, false, m.failureTail});
      queue_->post([h = m.handler, args = std::move(args), r] { h(args, r); });
      return;
    }
    ADD_FAILURE() << bound_.name << " has no method " << method;
  }
  // Runs what is queued and ends the queue.
  void drain() { queue_.reset(); }
  const std::shared_ptr<Answers> answers = std::make_shared<Answers>();

 private:
  jshost::BoundModule bound_;
  uint64_t next_ = 1;
  std::unique_ptr<jshost::SerialQueue> queue_;
};

jshost::Array ok(jshost::Value v) { return {jshost::Value(), std::move(v)}; }

TEST(ModuleQueues, ListingAndTheCurrentCertificateAtOnceAnswerAsAlone) {
  azu::test::TempHome home;
  startup::staticInit();
  bridge_test::seed("MY", "user256", L"c256");
  bridge_test::seed("ROOT", "ca");
  const std::string serial = *bridge_test::pkiCertificate("user256")->getSerialNumber();
  constexpr int kRounds = 12;
  {
    QueuedModule first("Wrap_Main");
    first.call("getCertificates");  // Wrap_Cert finds the serial in the list this leaves
  }
  QueuedModule main("Wrap_Main"), cert("Wrap_Cert");
  for (int i = 0; i < kRounds; ++i) {
    main.call("getCertificates");
    cert.call("load", {jshost::Value(serial)});
    cert.call("getSubjectFriendlyName");
    cert.call("getSerialNumber");
    cert.call("exportCert", {jshost::Value(serial), jshost::Value(home.path() + "/export" + std::to_string(i) + ".der"),
                             jshost::Value("DER"), jshost::Value("MY")});
  }
  main.drain();
  cert.drain();

  ASSERT_EQ(main.answers->received.size(), size_t{kRounds});
  for (const jshost::Array& a : main.answers->received) {
    ASSERT_EQ(a.size(), 2u);
    EXPECT_TRUE(a[0].isNull()) << a[0].asText();
    EXPECT_EQ(a[1].asArray().size(), 2u);
  }
  const std::vector<jshost::Array>& got = cert.answers->received;
  ASSERT_EQ(got.size(), size_t{4 * kRounds});
  const auto encoded = bridge_test::pkiCertificate("user256")->getCertContext()->cbCertEncoded;
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_EQ(got[4 * i], ok(jshost::Value(1))) << i;
    EXPECT_EQ(got[4 * i + 1], ok(jshost::Value("user256"))) << i;
    EXPECT_EQ(got[4 * i + 2], ok(jshost::Value(serial))) << i;
    EXPECT_EQ(got[4 * i + 3], ok(jshost::Value(1))) << i;
    EXPECT_EQ(std::filesystem::file_size(home.path() + "/export" + std::to_string(i) + ".der"), encoded) << i;
  }
  EXPECT_EQ(StoreLists::certificates()->length(), 2);
}

}  // namespace
