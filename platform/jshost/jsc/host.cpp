// The host on JavaScriptCore: one JS thread owns the context; module calls go to their serial
// queues and their answers come back through the event loop.
#include <JavaScriptCore/JavaScript.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "foundation/folders.h"
#include "jshost/host.h"
#include "jshost/jsc/convert.h"
#include "jshost/urls.h"

namespace jshost {

namespace {

std::atomic<MainQueue*> g_mainQueue{nullptr};

constexpr size_t kEarlyUrls = 16;

void logLine(const std::string& s) {
  std::fprintf(stderr, "%s\n", s.c_str());
  std::fflush(stderr);
}

// Main-queue work given through the host counts as work in flight.
class CountingMainQueue : public MainQueue {
 public:
  CountingMainQueue(MainQueue& inner, EventLoop& loop) : inner_(inner), loop_(loop) {}
  void post(Task t) override {
    ++busy_;
    inner_.post([this, t = std::move(t)] {
      t();
      --busy_;
      loop_.post([] {});
    });
  }
  void runAndWait(Task t) override {
    ++busy_;
    inner_.runAndWait(std::move(t));
    --busy_;
  }
  bool isMainThread() const override { return inner_.isMainThread(); }
  bool idle() const { return busy_.load() == 0; }

 private:
  MainQueue& inner_;
  EventLoop& loop_;
  std::atomic<int> busy_{0};
};

}  // namespace

struct Host::Impl {
  Options options;
  EventLoop loop;
  CountingMainQueue main;
  std::vector<BoundModule> modules;
  std::vector<std::unique_ptr<SerialQueue>> queues;
  UrlChannel urls;
  std::string bundleText;
  std::shared_ptr<AnswerSink> sink;  // shared with responders; closes with the host

  std::thread jsThread;
  std::mutex m;
  std::condition_variable cv;
  bool started = false, finished = false;
  int status = 0;
  Task onFinished;
  std::atomic<bool> isStopping{false};
  std::atomic<bool> jsStarted{false};

  // JS thread only from here.
  JSGlobalContextRef ctx = nullptr;
  JSClassRef nativeClass = nullptr;
  JSValueRef functionPrototype = nullptr;  // reachable from the global object
  struct Native {
    Impl* host;
    std::function<JSValueRef(JSContextRef, size_t, const JSValueRef*, JSValueRef*)> fn;
  };
  std::vector<std::unique_ptr<Native>> natives;
  struct Pending {
    JSObjectRef callback = nullptr, resolve = nullptr, reject = nullptr;
  };
  std::map<uint64_t, Pending> pending;
  uint64_t nextCall = 1;
  std::map<std::string, JSObjectRef> roots;
  std::vector<std::pair<uint64_t, JSObjectRef>> listeners;
  uint64_t nextListener = 1;
  std::vector<std::string> earlyUrls;
  int scriptStatus = 0;

  Impl(Options o, MainQueue& mq) : options(std::move(o)), main(mq, loop) {}

  // Where answers go: a small proxy held by every responder, cut off when the host ends.
  struct Proxy : AnswerSink {
    mutable std::mutex m;
    Impl* host;
    void deliver(uint64_t id, const Answer* a) override {
      std::lock_guard<std::mutex> l(m);
      if (!host) return;
      std::shared_ptr<Answer> copy = a ? std::make_shared<Answer>(*a) : nullptr;
      Impl* h = host;
      h->loop.post([h, id, copy] { h->settle(id, copy.get()); });
    }
    bool stopping() const override {
      std::lock_guard<std::mutex> l(m);
      return !host || host->isStopping.load();
    }
  };

  void finishWith(int st) {
    Task t;
    {
      std::lock_guard<std::mutex> l(m);
      status = st;
      finished = true;
      t = std::move(onFinished);
    }
    cv.notify_all();
    if (t) t();
  }

  // ---- helpers on the JS thread
  JSObjectRef global() { return JSContextGetGlobalObject(ctx); }

  void set(JSObjectRef o, const char* name, JSValueRef v) {
    JSStringRef n = JSStringCreateWithUTF8CString(name);
    JSObjectSetProperty(ctx, o, n, v, kJSPropertyAttributeDontEnum, nullptr);
    JSStringRelease(n);
  }
  JSValueRef get(JSObjectRef o, const char* name) {
    JSStringRef n = JSStringCreateWithUTF8CString(name);
    JSValueRef v = JSObjectGetProperty(ctx, o, n, nullptr);
    JSStringRelease(n);
    return v;
  }

  JSObjectRef native(std::function<JSValueRef(JSContextRef, size_t, const JSValueRef*, JSValueRef*)> fn) {
    natives.push_back(std::make_unique<Native>(Native{this, std::move(fn)}));
    JSObjectRef f = JSObjectMake(ctx, nativeClass, natives.back().get());
    // Native functions are functions to the script too (call, apply, bind).
    if (!functionPrototype) {
      JSValueRef ctor = get(global(), "Function");
      functionPrototype = get(JSValueToObject(ctx, ctor, nullptr), "prototype");
    }
    JSObjectSetPrototype(ctx, f, functionPrototype);
    return f;
  }

  static JSValueRef callNative(JSContextRef c, JSObjectRef function, JSObjectRef, size_t argc,
                               const JSValueRef argv[], JSValueRef* exception) {
    auto* n = static_cast<Native*>(JSObjectGetPrivate(function));
    if (!n) return JSValueMakeUndefined(c);
    return n->fn(c, argc, argv, exception);
  }

  JSObjectRef makeError(const char* ctor, const std::string& message) {
    JSValueRef arg = jsc::makeText(ctx, message);
    JSValueRef c = get(global(), ctor);
    JSObjectRef co = JSValueIsObject(ctx, c) ? JSValueToObject(ctx, c, nullptr) : nullptr;
    if (co && JSObjectIsConstructor(ctx, co)) return JSObjectCallAsConstructor(ctx, co, 1, &arg, nullptr);
    return JSObjectMakeError(ctx, 1, &arg, nullptr);
  }

  void reportUncaught(JSValueRef exc, const char* where) {
    std::string text = jsc::textOf(ctx, exc);
    if (JSValueIsObject(ctx, exc)) {
      JSValueRef stack = get(JSValueToObject(ctx, exc, nullptr), "stack");
      if (JSValueIsString(ctx, stack)) text += "\n" + jsc::textOf(ctx, stack);
    }
    logLine(std::string("uncaught script error (") + where + "): " + text);
    loop.stop(kStatusScriptError);
  }

  // Calls fn(args) as the outermost call: promise jobs run when it returns.
  void callOut(JSObjectRef fn, size_t argc, const JSValueRef* argv, const char* where) {
    JSValueRef exc = nullptr;
    JSObjectCallAsFunction(ctx, fn, nullptr, argc, argv, &exc);
    if (exc) reportUncaught(exc, where);
  }

  // ---- answers
  void settle(uint64_t id, const Answer* a) {
    auto it = pending.find(id);
    if (it == pending.end()) return;
    Pending p = it->second;
    pending.erase(it);
    if (a && ctx) {
      if (a->kind == Answer::Kind::Callback && p.callback) {
        JSValueRef arg = jsc::toJS(ctx, Value(a->array));
        callOut(p.callback, 1, &arg, "callback");
      } else if (a->kind == Answer::Kind::Resolve && p.resolve) {
        JSValueRef arg = jsc::toJS(ctx, a->value);
        callOut(p.resolve, 1, &arg, "resolve");
      } else if (a->kind == Answer::Kind::Reject && p.reject) {
        JSObjectRef e = makeError("Error", a->message);
        set(e, "code", jsc::makeText(ctx, a->code));
        set(e, "domain", jsc::makeText(ctx, a->error.domain));
        set(e, "nativeCode", JSValueMakeNumber(ctx, static_cast<double>(a->error.code)));
        set(e, "userInfo", a->error.info.isNull() ? JSValueMakeNull(ctx) : jsc::toJS(ctx, a->error.info));
        JSValueRef arg = e;
        callOut(p.reject, 1, &arg, "reject");
      }
    }
    for (JSObjectRef o : {p.callback, p.resolve, p.reject})
      if (o) JSValueUnprotect(ctx, o);
  }

  // ---- the script view of one method
  JSValueRef callMethod(size_t moduleIndex, size_t methodIndex, size_t argc, const JSValueRef argv[],
                        JSValueRef* exception) {
    const BoundModule& mod = modules[moduleIndex];
    const BoundMethod& m = mod.methods[methodIndex];
    const ParsedMethod& p = m.parsed;
    std::string full = mod.name + "." + p.name;
    if (argc != p.scriptArity()) {
      *exception = makeError("TypeError", full + " takes " + std::to_string(p.scriptArity()) +
                                               " arguments, " + std::to_string(argc) + " given");
      return JSValueMakeUndefined(ctx);
    }
    Pending pend;
    if (p.callback) {
      JSValueRef cb = argv[argc - 1];
      JSObjectRef cbo = JSValueIsObject(ctx, cb) ? JSValueToObject(ctx, cb, nullptr) : nullptr;
      if (!cbo || !JSObjectIsFunction(ctx, cbo)) {
        *exception = makeError("TypeError", full + ": the callback is not a function");
        return JSValueMakeUndefined(ctx);
      }
      pend.callback = cbo;
    }
    std::vector<Value> args;
    std::string failure;
    size_t plain = p.callback ? argc - 1 : argc;
    for (size_t i = 0; i < plain; ++i) {
      Value v;
      std::string why;
      if (!jsc::argumentFromJS(ctx, argv[i], p.kinds[i], v, why)) {
        failure = full + ": argument " + p.argNames[i] + " (" + kindName(p.kinds[i]) + "): " + why;
        break;
      }
      args.push_back(std::move(v));
    }
    JSValueRef result = JSValueMakeUndefined(ctx);
    if (p.promise) {
      JSObjectRef res = nullptr, rej = nullptr;
      JSValueRef exc = nullptr;
      JSObjectRef promise = JSObjectMakeDeferredPromise(ctx, &res, &rej, &exc);
      if (!promise) {
        *exception = exc;
        return JSValueMakeUndefined(ctx);
      }
      pend.resolve = res;
      pend.reject = rej;
      result = promise;
    }
    for (JSObjectRef o : {pend.callback, pend.resolve, pend.reject})
      if (o) JSValueProtect(ctx, o);
    uint64_t id = nextCall++;
    pending[id] = pend;
    Responder r = makeResponder(sink, id, CallInfo{mod.name, p.name, p.promise, m.failureTail});
    if (!failure.empty()) {
      answerFailure(r, failure);
      return result;
    }
    Handler h = m.handler;
    queues[moduleIndex]->post([h, args = std::move(args), r]() mutable { runHandler(h, std::move(args), r); });
    return result;
  }

  // ---- runtime
  void installRuntime() {
    JSObjectRef g = global();
    JSObjectRef console = JSObjectMake(ctx, nullptr, nullptr);
    auto printer = [this](FILE* f) {
      return native([this, f](JSContextRef, size_t argc, const JSValueRef* argv, JSValueRef*) {
        std::string line;
        for (size_t i = 0; i < argc; ++i) {
          if (i) line += ' ';
          line += describe(argv[i]);
        }
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), f);
        std::fflush(f);
        return JSValueMakeUndefined(ctx);
      });
    };
    set(console, "log", printer(stdout));
    set(console, "info", printer(stdout));
    set(console, "debug", printer(stdout));
    set(console, "warn", printer(stderr));
    set(console, "error", printer(stderr));
    set(g, "console", console);

    auto timer = [this](bool repeat) {
      return native([this, repeat](JSContextRef, size_t argc, const JSValueRef* argv, JSValueRef* exception) -> JSValueRef {
        JSObjectRef fn = argc > 0 && JSValueIsObject(ctx, argv[0]) ? JSValueToObject(ctx, argv[0], nullptr) : nullptr;
        if (!fn || !JSObjectIsFunction(ctx, fn)) {
          *exception = makeError("TypeError", repeat ? "setInterval: not a function" : "setTimeout: not a function");
          return JSValueMakeUndefined(ctx);
        }
        double delay = argc > 1 ? JSValueToNumber(ctx, argv[1], nullptr) : 0;
        struct Call {
          JSGlobalContextRef ctx;
          std::vector<JSValueRef> values;  // the function, then its arguments
          ~Call() {
            for (JSValueRef v : values) JSValueUnprotect(ctx, v);
          }
        };
        auto call = std::make_shared<Call>();
        call->ctx = ctx;
        call->values.push_back(fn);
        for (size_t i = 2; i < argc; ++i) call->values.push_back(argv[i]);
        for (JSValueRef v : call->values) JSValueProtect(ctx, v);
        uint64_t id = loop.addTimer(delay, repeat, [this, call] {
          JSObjectRef f = JSValueToObject(ctx, call->values[0], nullptr);
          callOut(f, call->values.size() - 1, call->values.data() + 1, "timer");
        });
        return JSValueMakeNumber(ctx, static_cast<double>(id));
      });
    };
    auto clear = native([this](JSContextRef, size_t argc, const JSValueRef* argv, JSValueRef*) {
      if (argc > 0 && JSValueIsNumber(ctx, argv[0])) {
        double d = JSValueToNumber(ctx, argv[0], nullptr);
        if (d >= 1 && d < 1e15) loop.clearTimer(static_cast<uint64_t>(d));
      }
      return JSValueMakeUndefined(ctx);
    });
    set(g, "setTimeout", timer(false));
    set(g, "setInterval", timer(true));
    set(g, "clearTimeout", clear);
    set(g, "clearInterval", clear);

    // queueMicrotask rides on the engine's own job queue, so it keeps order with promise jobs.
    JSObjectRef report = native([this](JSContextRef, size_t argc, const JSValueRef* argv, JSValueRef*) {
      reportUncaught(argc ? argv[0] : JSValueMakeUndefined(ctx), "microtask");
      return JSValueMakeUndefined(ctx);
    });
    static const char* kMicrotask =
        "(function (report) { return function queueMicrotask(fn) {"
        " if (typeof fn !== 'function') throw new TypeError('queueMicrotask: not a function');"
        " Promise.resolve().then(function () { try { fn(); } catch (e) { report(e); } }); }; })";
    JSStringRef src = JSStringCreateWithUTF8CString(kMicrotask);
    JSValueRef maker = JSEvaluateScript(ctx, src, nullptr, nullptr, 1, nullptr);
    JSStringRelease(src);
    JSValueRef arg = report;
    JSValueRef qm = JSObjectCallAsFunction(ctx, JSValueToObject(ctx, maker, nullptr), nullptr, 1, &arg, nullptr);
    set(g, "queueMicrotask", qm);
  }

  std::string describe(JSValueRef v) {
    if (JSValueIsString(ctx, v)) return jsc::textOf(ctx, v);
    if (JSValueIsObject(ctx, v)) {
      JSObjectRef o = JSValueToObject(ctx, v, nullptr);
      JSValueRef errorCtor = get(global(), "Error");
      bool isError = JSValueIsObject(ctx, errorCtor) &&
                     JSValueIsInstanceOfConstructor(ctx, v, JSValueToObject(ctx, errorCtor, nullptr), nullptr);
      if (!isError && !JSObjectIsFunction(ctx, o)) {
        JSValueRef exc = nullptr;
        JSStringRef json = JSValueCreateJSONString(ctx, v, 0, &exc);
        if (json) {
          std::string s = jsc::toUtf8(json);
          JSStringRelease(json);
          return s;
        }
      }
    }
    return jsc::textOf(ctx, v);
  }

  void installAppHost() {
    JSObjectRef app = JSObjectMake(ctx, nullptr, nullptr);
    JSObjectRef mods = JSObjectMake(ctx, nullptr, nullptr);
    for (size_t i = 0; i < modules.size(); ++i) {
      JSObjectRef mo = JSObjectMake(ctx, nullptr, nullptr);
      for (size_t k = 0; k < modules[i].methods.size(); ++k) {
        JSObjectRef f = native([this, i, k](JSContextRef, size_t argc, const JSValueRef* argv, JSValueRef* exc) {
          return callMethod(i, k, argc, argv, exc);
        });
        JSStringRef n = jsc::makeString(modules[i].methods[k].parsed.name);
        JSObjectSetProperty(ctx, mo, n, f, kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete, nullptr);
        JSStringRelease(n);
      }
      JSStringRef n = jsc::makeString(modules[i].name);
      JSObjectSetProperty(ctx, mods, n, mo, kJSPropertyAttributeReadOnly | kJSPropertyAttributeDontDelete, nullptr);
      JSStringRelease(n);
    }
    set(app, "modules", mods);

    set(app, "registerRoot", native([this](JSContextRef, size_t argc, const JSValueRef* argv, JSValueRef* exception) -> JSValueRef {
      JSObjectRef fn = argc == 2 && JSValueIsObject(ctx, argv[1]) ? JSValueToObject(ctx, argv[1], nullptr) : nullptr;
      if (!fn || !JSValueIsString(ctx, argv[0]) || !JSObjectIsFunction(ctx, fn)) {
        *exception = makeError("TypeError", "registerRoot(name, fn)");
        return JSValueMakeUndefined(ctx);
      }
      std::string name = jsc::textOf(ctx, argv[0]);
      auto it = roots.find(name);
      if (it != roots.end()) JSValueUnprotect(ctx, it->second);
      JSValueProtect(ctx, fn);
      roots[name] = fn;
      return JSValueMakeUndefined(ctx);
    }));

    set(app, "initialURL", native([this](JSContextRef, size_t, const JSValueRef*, JSValueRef* exception) -> JSValueRef {
      JSObjectRef res = nullptr, rej = nullptr;
      JSObjectRef promise = JSObjectMakeDeferredPromise(ctx, &res, &rej, exception);
      if (!promise) return JSValueMakeUndefined(ctx);
      JSValueRef v = options.openURL ? jsc::makeText(ctx, *options.openURL) : JSValueMakeNull(ctx);
      JSObjectCallAsFunction(ctx, res, nullptr, 1, &v, nullptr);
      return promise;
    }));

    set(app, "onURL", native([this](JSContextRef, size_t argc, const JSValueRef* argv, JSValueRef* exception) -> JSValueRef {
      JSObjectRef fn = argc == 1 && JSValueIsObject(ctx, argv[0]) ? JSValueToObject(ctx, argv[0], nullptr) : nullptr;
      if (!fn || !JSObjectIsFunction(ctx, fn)) {
        *exception = makeError("TypeError", "onURL(fn): not a function");
        return JSValueMakeUndefined(ctx);
      }
      JSValueProtect(ctx, fn);
      uint64_t id = nextListener++;
      listeners.emplace_back(id, fn);
      if (!earlyUrls.empty()) loop.post([this] { flushEarly(); });
      return native([this, id](JSContextRef, size_t, const JSValueRef*, JSValueRef*) {
        for (auto it = listeners.begin(); it != listeners.end(); ++it)
          if (it->first == id) {
            JSValueUnprotect(ctx, it->second);
            listeners.erase(it);
            break;
          }
        return JSValueMakeUndefined(ctx);
      });
    }));

    set(app, "setExitStatus", native([this](JSContextRef, size_t argc, const JSValueRef* argv, JSValueRef* exception) -> JSValueRef {
      double d = argc == 1 ? JSValueToNumber(ctx, argv[0], nullptr) : NAN;
      if (!(d >= 0 && d <= 255) || d != static_cast<int>(d)) {
        *exception = makeError("TypeError", "setExitStatus(n): n is 0 to 255");
        return JSValueMakeUndefined(ctx);
      }
      scriptStatus = static_cast<int>(d);
      return JSValueMakeUndefined(ctx);
    }));
    set(global(), "AppHost", app);
  }

  void urlArrived(const std::string& url) {
    if (listeners.empty()) {
      if (earlyUrls.size() < kEarlyUrls) earlyUrls.push_back(url);
      else logLine("opened URL dropped: " + std::to_string(kEarlyUrls) + " wait for a listener");
      return;
    }
    deliverUrl(url);
  }

  void flushEarly() {
    std::vector<std::string> early;
    early.swap(earlyUrls);
    for (const auto& u : early) deliverUrl(u);
  }

  void deliverUrl(const std::string& url) {
    auto copy = listeners;
    for (auto& [id, fn] : copy) {
      (void)id;
      JSValueRef arg = jsc::makeText(ctx, url);
      callOut(fn, 1, &arg, "URL listener");
    }
  }

  bool othersIdle() {
    if (!pending.empty() || !main.idle()) return false;
    for (auto& q : queues)
      if (!q->idle()) return false;
    return true;
  }

  // ---- the JS thread
  void jsMain() {
    ctx = JSGlobalContextCreate(nullptr);
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "NativeFunction";
    def.callAsFunction = &Impl::callNative;
    nativeClass = JSClassCreate(&def);
    installRuntime();
    installAppHost();

    int st = 0;
    JSStringRef src = jsc::makeString(bundleText);
    JSStringRef url = jsc::makeString(*options.bundle);
    JSValueRef exc = nullptr;
    JSEvaluateScript(ctx, src, nullptr, url, 1, &exc);
    JSStringRelease(src);
    JSStringRelease(url);
    bundleText.clear();
    if (exc) {
      reportUncaught(exc, "bundle");
    } else {
      auto it = roots.find(kRootComponent);
      if (it == roots.end()) {
        logLine(std::string("the root component \"") + kRootComponent + "\" is not registered");
        loop.stop(kStatusScriptError);
      } else {
        JSValueRef props = JSObjectMake(ctx, nullptr, nullptr);
        callOut(it->second, 1, &props, "root");
      }
    }
    st = loop.run(options.exitWhenIdle, [this] { return othersIdle(); });
    if (st == 0 && !loop.stopRequested()) st = scriptStatus;

    // In order: no more URLs, the queues joined, then every script value released.
    isStopping = true;
    urls.close();
    for (auto& q : queues) q->shutdown();
    {
      auto* proxy = static_cast<Proxy*>(sink.get());
      std::lock_guard<std::mutex> l(proxy->m);
      proxy->host = nullptr;
    }
    loop.clearTimers();
    for (auto& [id, p] : pending)
      for (JSObjectRef o : {p.callback, p.resolve, p.reject})
        if (o) JSValueUnprotect(ctx, o);
    pending.clear();
    for (auto& [n, fn] : roots) JSValueUnprotect(ctx, fn);
    roots.clear();
    for (auto& [id, fn] : listeners) JSValueUnprotect(ctx, fn);
    listeners.clear();
    JSGlobalContextRelease(ctx);
    ctx = nullptr;
    JSClassRelease(nativeClass);
    finishWith(st);
  }
};

Host::Host(Options o, MainQueue& mq, const std::vector<ModuleClass>& classes)
    : impl_(std::make_unique<Impl>(std::move(o), mq)) {
  for (const auto& c : classes) impl_->modules.push_back(bindModule(c));
  for (size_t i = 0; i < impl_->modules.size(); ++i)
    for (size_t k = 0; k < i; ++k)
      if (impl_->modules[i].name == impl_->modules[k].name)
        throw DeclarationError("module " + impl_->modules[i].name + " registered twice");
  auto proxy = std::make_shared<Impl::Proxy>();
  proxy->host = impl_.get();
  impl_->sink = proxy;
  g_mainQueue = &impl_->main;
}

Host::~Host() {
  MainQueue* expected = &impl_->main;
  g_mainQueue.compare_exchange_strong(expected, nullptr);
  if (impl_->jsThread.joinable()) {
    impl_->loop.stop(kStatusOk);
    impl_->jsThread.join();
  }
  auto* proxy = static_cast<Impl::Proxy*>(impl_->sink.get());
  std::lock_guard<std::mutex> l(proxy->m);
  proxy->host = nullptr;
}

std::optional<int> Host::start() {
  Impl& h = *impl_;
  h.started = true;
  if (!h.options.bundle) {
    // No script: nothing runs, nothing is written; idle at once.
    if (h.options.exitWhenIdle) h.finishWith(kStatusOk);
    return std::nullopt;
  }
  std::ifstream in(*h.options.bundle, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    logLine("cannot read the bundle " + *h.options.bundle + ": " + std::strerror(errno));
    return kStatusNoBundle;
  }
  h.bundleText = text.str();
  for (const auto& m : h.modules) h.queues.push_back(std::make_unique<SerialQueue>(m.name));

  std::string run;
  try {
    run = foundation::runDir();
  } catch (const std::exception& e) {
    logLine(std::string("app socket skipped: ") + e.what());
  }
  if (!run.empty()) {
    Impl* self = impl_.get();
    auto opened = h.urls.open(run + "/app.sock", h.options.openURL, [self](std::string u) {
      self->loop.post([self, u] { self->urlArrived(u); });
    });
    if (opened == UrlChannel::Opened::Forwarded) {
      for (auto& q : h.queues) q->shutdown();
      return kStatusOk;
    }
  }
  h.jsStarted = true;
  h.jsThread = std::thread([self = impl_.get()] { self->jsMain(); });
  return std::nullopt;
}

void Host::whenFinished(Task t) {
  Impl& h = *impl_;
  std::unique_lock<std::mutex> l(h.m);
  if (h.finished) {
    l.unlock();
    t();
    return;
  }
  h.onFinished = std::move(t);
}

void Host::stop(int status) {
  Impl& h = *impl_;
  h.loop.stop(status);  // a loop that has not run yet ends at once
  if (!h.jsStarted.load()) h.finishWith(status);
}

int Host::finish() {
  Impl& h = *impl_;
  {
    std::unique_lock<std::mutex> l(h.m);
    h.cv.wait(l, [&] { return h.finished; });
  }
  if (h.jsThread.joinable()) h.jsThread.join();
  return h.status;
}

MainQueue& Host::mainQueue() { return impl_->main; }

MainQueue* mainQueue() { return g_mainQueue.load(); }

}  // namespace jshost
