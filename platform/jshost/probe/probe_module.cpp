// HostProbe and HostProbeOther: modules that show how the host queues, answers and converts.
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/folders.h"
#include "jshost/host.h"
#include "jshost/urls.h"

namespace {

using jshost::Array;
using jshost::Dictionary;
using jshost::Method;
using jshost::MethodDescriptor;
using jshost::Responder;
using jshost::Value;

std::string threadName() {
  std::ostringstream s;
  s << std::this_thread::get_id();
  return s.str();
}

// A gate that HostProbe.waitGate blocks on and HostProbeOther.openGate opens.
std::mutex g_gateM;
std::condition_variable g_gateCv;
bool g_gateOpen = false;

std::mutex g_orderM;
Array g_order;

const MethodDescriptor kEcho{"", "echo:(Text)text integer:(Integer)i flag:(Boolean)b dict:(Dictionary)d list:(Array)a url:(URL)u callback:(Callback)callback", false};
const MethodDescriptor kTwice{"", "twice:(Callback)callback", false};
const MethodDescriptor kNever{"", "never:(Callback)callback", false};
const MethodDescriptor kThrow{"", "fail:(Text)kind callback:(Callback)callback", false};
const MethodDescriptor kLater{"", "later:(Integer)ms callback:(Callback)callback", false};
const MethodDescriptor kThreads{"", "threads:(Callback)callback", false};
const MethodDescriptor kOrder{"", "order:(Integer)n sleepMs:(Integer)ms callback:(Callback)callback", false};
const MethodDescriptor kOrderLog{"", "orderLog:(Callback)callback", false};
const MethodDescriptor kWaitGate{"", "waitGate:(Callback)callback", false};
const MethodDescriptor kBig{"", "big:(Callback)callback", false};
const MethodDescriptor kForm{"", "form:(Dictionary)d key:(Text)key callback:(Callback)callback", false};
const MethodDescriptor kPromise{"", "promise:(Text)code resolve:(Resolve)resolve reject:(Reject)reject", false};
const MethodDescriptor kSendUrl{"", "sendURL:(Text)url callback:(Callback)callback", false};
const MethodDescriptor kBare{"", "bare", false};
const MethodDescriptor kHidden{"", "notBuilt:(Callback)callback", false};

const MethodDescriptor kOpenGate{"", "openGate:(Callback)callback", false};
const MethodDescriptor kOtherThread{"", "threadId:(Callback)callback", false};

jshost::ModuleClass probe() {
  jshost::ModuleClass c{"HostProbe", "", {}};
  c.methods = {
      {&kEcho, [](std::vector<Value> a, Responder r) { r.callback({Value(), Value(Array(a.begin(), a.end()))}); }},
      {&kTwice, [](std::vector<Value>, Responder r) {
         r.callback({Value(), Value("first")});
         r.callback({Value(), Value("second")});
       }},
      {&kNever, [](std::vector<Value>, Responder) {}},
      {&kThrow, [](std::vector<Value> a, Responder) {
         const std::string& k = a[0].isText() ? a[0].asText() : std::string();
         if (k == "range") throw std::out_of_range("index out of range");
         if (k == "other") throw 42;
         throw std::runtime_error("probe failure");
       }},
      {&kLater, [](std::vector<Value> a, Responder r) {
         int64_t ms = a[0].asInt();
         std::thread([ms, r] {
           std::this_thread::sleep_for(std::chrono::milliseconds(ms));
           r.callback({Value(), Value("late")});
         }).detach();
       }},
      {&kThreads, [](std::vector<Value>, Responder r) {
         jshost::MainQueue* mq = jshost::mainQueue();
         bool handlerOnMain = mq->isMainThread();
         bool waitOnMain = false;
         mq->runAndWait([&] { waitOnMain = mq->isMainThread(); });
         mq->post([mq, r, handlerOnMain, waitOnMain] {
           Dictionary d{{"handlerOnMain", Value(handlerOnMain)},
                        {"waitOnMain", Value(waitOnMain)},
                        {"postOnMain", Value(mq->isMainThread())}};
           // Answering from the main queue is allowed too; it still arrives on the JS thread.
           r.callback({Value(), Value(d)});
         });
       }},
      {&kOrder, [](std::vector<Value> a, Responder r) {
         std::this_thread::sleep_for(std::chrono::milliseconds(a[1].asInt()));
         {
           std::lock_guard<std::mutex> l(g_orderM);
           g_order.push_back(a[0]);
         }
         r.callback({Value(), a[0]});
       }},
      {&kOrderLog, [](std::vector<Value>, Responder r) {
         std::lock_guard<std::mutex> l(g_orderM);
         r.callback({Value(), Value(g_order)});
         g_order.clear();
       }},
      {&kWaitGate, [](std::vector<Value>, Responder r) {
         std::unique_lock<std::mutex> l(g_gateM);
         bool opened = g_gateCv.wait_for(l, std::chrono::seconds(20), [] { return g_gateOpen; });
         g_gateOpen = false;
         r.callback({Value(), Value(opened)});
       }},
      {&kBig, [](std::vector<Value>, Responder r) {
         Dictionary d{{"int", Value(static_cast<int64_t>((1LL << 53) + 1))},
                      {"negative", Value(static_cast<int64_t>(-(1LL << 40) - 5))},
                      {"umax", Value(static_cast<uint64_t>(~0ULL))},
                      {"badText", Value(std::string("a\xff" "b\xc3"))},
                      {"absent", Value()},
                      {"list", Value(Array{Value(), Value(true), Value(1.5)})}};
         r.callback({Value(), Value(d)});
       }},
      {&kForm, [](std::vector<Value> a, Responder r) {
         const Value* v = a[1].isText() ? a[0].find(a[1].asText()) : nullptr;
         r.callback({Value(), Value(Array{Value(jshost::textForm(v)), Value(jshost::isTrue(v)),
                                         Value(std::to_string(jshost::toInt64(v)))})});
       }},
      {&kPromise, [](std::vector<Value> a, Responder r) {
         if (a[0].isNull()) r.resolve(Value(Dictionary{{"ok", Value(true)}}));
         else r.reject(a[0].asText(), "probe rejection", jshost::NativeError{"HostProbe", 200, Value()});
       }},
      {&kSendUrl, [](std::vector<Value> a, Responder r) {
         bool sent = jshost::sendUrl(foundation::homeDir() + "/run/app.sock", a[0].asText());
         r.callback({Value(), Value(sent)});
       }},
      {&kBare, [](std::vector<Value>, Responder) {}},
      {&kHidden, nullptr},
  };
  return c;
}

jshost::ModuleClass other() {
  jshost::ModuleClass c{"HostProbeOther", "", {}};
  c.failureTail = Value();
  c.methods = {
      {&kOpenGate, [](std::vector<Value>, Responder r) {
         {
           std::lock_guard<std::mutex> l(g_gateM);
           g_gateOpen = true;
         }
         g_gateCv.notify_all();
         r.callback({Value(), Value(true)});
       }},
      {&kOtherThread, [](std::vector<Value>, Responder r) { r.callback({Value(), Value(threadName())}); }},
      {&kThrow, [](std::vector<Value>, Responder) { throw std::runtime_error("other failure"); }},
  };
  return c;
}

jshost::ModuleRegistrar g_probe(probe());
jshost::ModuleRegistrar g_other(other());

}  // namespace
