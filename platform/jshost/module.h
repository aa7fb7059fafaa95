// Native modules as the script sees them: classes, method descriptors, declarations, answers.
#ifndef JSHOST_MODULE_H
#define JSHOST_MODULE_H

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "jshost/value.h"

namespace jshost {

// Argument kinds of a declaration.
enum class Kind { Text, Integer, Boolean, Dictionary, Array, URL, Callback, Resolve, Reject };

const char* kindName(Kind k);

// The error of a rejected promise that came from native code.
struct NativeError {
  std::string domain;
  int64_t code = 0;
  Value info;
};

class Host;
struct AnswerSink;

// The one-shot answer of a module call. Copies share one state; the first answer wins, a
// second is dropped (logged), and a call whose every copy is gone unanswered is logged too.
// Thread-safe: answers may come from any thread; they are delivered on the JS thread.
class Responder {
 public:
  void callback(Array answer) const;
  void resolve(Value v) const;
  void reject(const std::string& code, const std::string& message, NativeError error = {}) const;
  // True when this call ends in a promise rather than a callback.
  bool isPromise() const;
  // "<Module>.<method>"
  std::string name() const;
  // The second element of this call's failure answer.
  Value failureTail() const;

  struct State;
  explicit Responder(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

using Handler = std::function<void(std::vector<Value>, Responder)>;

// The static, read-only descriptor of one exported method.
struct MethodDescriptor {
  const char* scriptName = "";  // empty: the name comes from the declaration
  const char* declaration = "";
  bool isSync = false;
};

struct Method {
  const MethodDescriptor* descriptor = nullptr;
  Handler handler;  // empty: not built, hidden from the script
  // This method's own failure tail, where its module mixes shapes; else the module's.
  std::optional<Value> failureTail;
};

struct ModuleClass {
  std::string className;
  std::string moduleName;  // empty: named after the class
  std::vector<Method> methods;
  // The second element of the failure answer of a callback method when the host itself refuses
  // an argument (most modules answer [text, 0]).
  Value failureTail = Value(0);
};

// A declaration taken apart.
struct ParsedMethod {
  std::string name;
  std::vector<Kind> kinds;            // every argument, the callback or promise pair included
  std::vector<std::string> argNames;  // same order
  bool promise = false;               // ends in Resolve, Reject
  bool callback = false;              // ends in Callback
  // Number of arguments the script passes (the promise pair is not passed).
  size_t scriptArity() const { return promise ? kinds.size() - 2 : kinds.size(); }
};

struct DeclarationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses "label:(Kind)argName label:(Kind)argName ..." (or a bare name). Throws DeclarationError.
ParsedMethod parseDeclaration(const std::string& text);

// The script name of a method: the descriptor's own, else the declaration up to the first
// colon with blanks removed.
std::string scriptNameOf(const MethodDescriptor& d);

// A module ready for the script: its name, and its built methods with their parsed declarations.
struct BoundMethod {
  ParsedMethod parsed;
  Handler handler;
  Value failureTail;  // the method's own, else the module's
};
struct BoundModule {
  std::string name;
  Value failureTail;
  std::vector<BoundMethod> methods;  // built ones only
  std::vector<std::string> declared; // every declared script name
};

// Checks a class table (names unique, declarations well formed, callback or promise pair last)
// and keeps its built methods. Throws DeclarationError naming the module and method.
BoundModule bindModule(const ModuleClass& c);

// The process-wide list of module classes; modules add theirs from static registrars.
std::vector<ModuleClass>& moduleClasses();
struct ModuleRegistrar {
  explicit ModuleRegistrar(ModuleClass c) { moduleClasses().push_back(std::move(c)); }
};

}  // namespace jshost


// For the host's binding: how answers travel back to the JS thread.
namespace jshost {

struct Answer {
  enum class Kind { Callback, Resolve, Reject } kind = Kind::Callback;
  Array array;
  Value value;
  std::string code, message;
  NativeError error;
};

struct AnswerSink {
  virtual ~AnswerSink() = default;
  // Called once per call: with the answer, or with none when the call went unanswered.
  virtual void deliver(uint64_t id, const Answer* answer) = 0;
  // True once the host is stopping (unanswered calls are then not logged).
  virtual bool stopping() const = 0;
};

struct CallInfo {
  std::string module, method;
  bool promise = false;
  Value failureTail;
};

Responder makeResponder(std::shared_ptr<AnswerSink> sink, uint64_t id, CallInfo info);

// Runs a handler with the boundary rule: anything escaping it answers the failure shape.
void runHandler(const Handler& h, std::vector<Value> args, const Responder& r);

// The failure answer of a call refused by the host or failed by an escaping exception.
void answerFailure(const Responder& r, const std::string& text);

}  // namespace jshost

#endif
