#include <cstdio>
#include <mutex>

#include "jshost/module.h"

namespace jshost {

struct Responder::State {
  std::shared_ptr<AnswerSink> sink;
  uint64_t id;
  CallInfo info;
  std::atomic<bool> answered{false};

  ~State() {
    if (answered.load()) return;
    if (!sink->stopping()) {
      std::fprintf(stderr, "no answer: %s.%s\n", info.module.c_str(), info.method.c_str());
      std::fflush(stderr);
    }
    sink->deliver(id, nullptr);
  }

  void answer(Answer a) {
    bool expected = false;
    if (!answered.compare_exchange_strong(expected, true)) {
      std::fprintf(stderr, "second answer dropped: %s.%s\n", info.module.c_str(), info.method.c_str());
      std::fflush(stderr);
      return;
    }
    bool promiseAnswer = a.kind != Answer::Kind::Callback;
    if (promiseAnswer != info.promise) {
      std::fprintf(stderr, "answer of the wrong kind dropped: %s.%s\n", info.module.c_str(),
                   info.method.c_str());
      std::fflush(stderr);
      sink->deliver(id, nullptr);
      return;
    }
    sink->deliver(id, &a);
  }
};

void Responder::callback(Array answer) const {
  Answer a;
  a.kind = Answer::Kind::Callback;
  a.array = std::move(answer);
  s_->answer(std::move(a));
}

void Responder::resolve(Value v) const {
  Answer a;
  a.kind = Answer::Kind::Resolve;
  a.value = std::move(v);
  s_->answer(std::move(a));
}

void Responder::reject(const std::string& code, const std::string& message, NativeError error) const {
  Answer a;
  a.kind = Answer::Kind::Reject;
  a.code = code;
  a.message = message;
  a.error = std::move(error);
  s_->answer(std::move(a));
}

bool Responder::isPromise() const { return s_->info.promise; }

std::string Responder::name() const { return s_->info.module + "." + s_->info.method; }

Value Responder::failureTail() const { return s_->info.failureTail; }

Responder makeResponder(std::shared_ptr<AnswerSink> sink, uint64_t id, CallInfo info) {
  auto s = std::make_shared<Responder::State>();
  s->sink = std::move(sink);
  s->id = id;
  s->info = std::move(info);
  return Responder(std::move(s));
}

void answerFailure(const Responder& r, const std::string& text) {
  if (r.isPromise()) {
    r.reject("E_FAILED", text, NativeError{"jshost", 0, Value()});
  } else {
    r.callback({Value(text), r.failureTail()});
  }
}

void runHandler(const Handler& h, std::vector<Value> args, const Responder& r) {
  std::string text;
  try {
    h(std::move(args), r);
    return;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "Unknown failure";
  }
  answerFailure(r, text);
}

}  // namespace jshost
