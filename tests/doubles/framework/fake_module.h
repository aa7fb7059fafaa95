// Scriptable fake reader and media modules: every function code can be given a handler, each
// call is recorded, and a module's table holds exactly the codes scripted for it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "carriers/abi.h"

namespace carriers::fakes {

constexpr int kSlots = 8;

class FakeModule {
 public:
  using Fn = std::function<uint32_t(FakeModule& m, void* module_ctx, void* info)>;
  struct Call {
    uint32_t code;
    void* module_ctx;
    void* info;
  };

  // Takes a free slot; the standard codes of a module of this system are scripted (nickname,
  // version 3, register answering the module itself, unregister, flags).
  explicit FakeModule(std::string nickname = "fake");
  ~FakeModule();
  FakeModule(const FakeModule&) = delete;
  FakeModule& operator=(const FakeModule&) = delete;

  void on(uint32_t code, Fn fn);
  void answer(uint32_t code, uint32_t status);  // a handler that only answers status
  void drop(uint32_t code);                     // the table lacks the code
  bool has(uint32_t code) const;
  const TSupSysFunctionTable_* table();

  // Recorded calls
  std::vector<Call> calls() const;
  size_t count(uint32_t code) const;
  void clear_calls();

  std::string nickname;
  uint32_t version = SUPSYS_INTERFACE_VERSION;
  bool flag4 = false;           // reader support flag 4
  bool pnp = false;             // flag set 1 bit 5
  uint32_t register_status = 0;
  int registered = 0;           // live module contexts made by REGISTER
  std::vector<std::string> group_names;  // answered by the group enumeration
  uint16_t group_mark = 0;

  // Internal: called by the trampolines.
  uint32_t dispatch(uint32_t code, void* module_ctx, void* info);
  int slot() const { return slot_; }

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, Fn> script_;
  std::vector<TSupSysFunction_> entries_;
  TSupSysFunctionTable_ table_{};
  std::vector<Call> calls_;
  int slot_ = -1;
};

// A context over a module without any list: the table and the module as its module context.
TSupSysContext_ bare_context(FakeModule& m);

// Getter names that registration finds: name -> the module's table (until the module dies).
void register_getter(const std::string& name, FakeModule& m);
// The getter of the name answers no table from now on.
void unregister_getter(const std::string& name);

// A module whose contexts are named after the instance they were registered for (as the
// group-enumerated stores are): REGISTER makes a context holding the instance name, NICKNAME
// answers it, UNREGISTER frees it.
void name_contexts_by_instance(FakeModule& m);

// A PnP group module that enumerates m.group_names with the change mark m.group_mark.
void make_group(FakeModule& m);

// Copies the 256-byte text answer.
uint32_t answer_text256(void* info, const std::string& s);

// The key carrier core's side: a provider block and 14 recording callbacks.
struct CallerFake {
  CallerFake();
  CARRIER_PROVIDER_INFO info{};
  CARRIER_CALLBACKS callbacks{};
  static int calls;  // callbacks made
};

}  // namespace carriers::fakes
