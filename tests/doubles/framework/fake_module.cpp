#include "fake_module.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "azu/support/loader.h"

namespace carriers::fakes {
namespace {

FakeModule* g_slots[kSlots] = {};
std::mutex g_slots_mu;

#define FAKE_CODES(X)                                                                              \
  X(0x0001) X(0x0002) X(0x0005) X(0x0006) X(0x0007) X(0x0008) X(0x0009) X(0x000C) X(0x000D) X(0x0100) \
  X(0x000E) X(0x000F) X(0x0010) X(0x0011) X(0x0012) X(0x0014) X(0x0400) X(0x0401) X(0x0402)         \
  X(0x0403) X(0x1000) X(0x1001) X(0x1007) X(0x1008) X(0x1009) X(0x2000) X(0x2001) X(0x2002)         \
  X(0x2003) X(0x2004) X(0x2005) X(0x2007) X(0x2008) X(0x2100) X(0x0304) X(0x0305) X(0x2301) X(0x2302) \
  X(0x2303) X(0x2304) X(0x2306) X(0x2307) X(0x2308) X(0x2309) X(0x230A) X(0x230B) X(0x230C)         \
  X(0x230D) X(0x230E) X(0x230F) X(0x2310) X(0x2501) X(0x3300) X(0x3301) X(0x3302) X(0x3303) X(0x3304)         \
  X(0x3305) X(0x3306) X(0x3309) X(0x3310) X(0x3311) X(0x3312) X(0x3313) X(0x3314) X(0x3315)         \
  X(0x5301) X(0x5302) X(0x5303) X(0x5304) X(0x5305) X(0x5308) X(0x5309) X(0x530A) X(0x530B)         \
  X(0x530C) X(0x6300) X(0x6301) X(0x6302) X(0x6303) X(0x6304) X(0x6308) X(0x630A) X(0x630B)         \
  X(0x7300) X(0x7301) X(0x7302) X(0x7303) X(0x7304) X(0x7305) X(0x7307) X(0x7309) X(0x730C)         \
  X(0x730D) X(0x730E) X(0x730F) X(0x7310) X(0x7311) X(0x7312) X(0x7313) X(0x7314) X(0x7FFFFFF0)    \
  X(0x7FFFFFFE)

template <int Slot, uint32_t Code>
uint32_t trampoline(void* module_ctx, void* info) {
  FakeModule* m = g_slots[Slot];
  if (m == nullptr) return SUPSYS_ERR_MODULE_FAILURE;
  return m->dispatch(Code, module_ctx, info);
}

template <int Slot>
TSupSysHandler handler_for(uint32_t code) {
#define FAKE_CASE(c) \
  case c: return &trampoline<Slot, c>;
  switch (code) {
    FAKE_CODES(FAKE_CASE)
    default: return nullptr;
  }
#undef FAKE_CASE
}

TSupSysHandler handler(int slot, uint32_t code) {
  switch (slot) {
    case 0: return handler_for<0>(code);
    case 1: return handler_for<1>(code);
    case 2: return handler_for<2>(code);
    case 3: return handler_for<3>(code);
    case 4: return handler_for<4>(code);
    case 5: return handler_for<5>(code);
    case 6: return handler_for<6>(code);
    case 7: return handler_for<7>(code);
    default: return nullptr;
  }
}

struct GroupState {
  size_t next = 0;
};

std::map<std::string, FakeModule*> g_getters;
std::mutex g_getters_mu;

#define FAKE_GETTER(name)                                                  \
  extern "C" const TSupSysFunctionTable_* name(void) {                     \
    std::lock_guard<std::mutex> lock(g_getters_mu);                        \
    auto it = g_getters.find(#name);                                       \
    return it != g_getters.end() ? it->second->table() : nullptr;          \
  }

}  // namespace

uint32_t answer_text256(void* info, const std::string& s) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  strncpy(static_cast<char*>(info), s.c_str(), 255);
  static_cast<char*>(info)[255] = 0;
  return 0;
}

FakeModule::FakeModule(std::string nick) : nickname(std::move(nick)) {
  {
    std::lock_guard<std::mutex> lock(g_slots_mu);
    for (int i = 0; i < kSlots; ++i) {
      if (g_slots[i] == nullptr) {
        g_slots[i] = this;
        slot_ = i;
        break;
      }
    }
  }
  if (slot_ < 0) throw std::runtime_error("no free fake module slot");
  on(SUPSYS_FUN_NICKNAME, [](FakeModule& m, void*, void* info) { return answer_text256(info, m.nickname); });
  on(SUPSYS_FUN_VERSIONSUPPORT, [](FakeModule& m, void*, void* info) {
    *static_cast<TSupSysInfoVersion*>(info) = TSupSysInfoVersion{m.version, {0, 0, 0}};
    return 0u;
  });
  on(SUPSYS_FUN_REGISTER, [](FakeModule& m, void*, void* info) {
    if (m.register_status != 0) return m.register_status;
    static_cast<TSupSysInfoRegister*>(info)->module_ctx = &m;
    m.registered++;
    return 0u;
  });
  on(SUPSYS_FUN_UNREGISTER, [](FakeModule& m, void* ctx, void*) {
    if (ctx != nullptr) m.registered--;
    return 0u;
  });
  on(SUPSYS_FUN_FLAGS, [](FakeModule& m, void*, void* info) {
    auto* f = static_cast<TSupSysInfoFlags*>(info);
    unsigned char byte = 0;
    if (f->set == SUPSYS_FLAGS_READER && m.flag4) byte = 0x08;
    if (f->set == SUPSYS_FLAGS_SYSTEM && m.pnp) byte = 0x04;
    if (f->buf != nullptr) f->buf[0] = byte;
    f->bits = 8;
    return 0u;
  });
}

FakeModule::~FakeModule() {
  {
    std::lock_guard<std::mutex> lock(g_getters_mu);
    for (auto it = g_getters.begin(); it != g_getters.end();) {
      it = it->second == this ? g_getters.erase(it) : std::next(it);
    }
  }
  std::lock_guard<std::mutex> lock(g_slots_mu);
  g_slots[slot_] = nullptr;
}

void FakeModule::on(uint32_t code, Fn fn) {
  std::lock_guard<std::mutex> lock(mu_);
  if (handler(slot_, code) == nullptr) throw std::runtime_error("fake module: code without trampoline");
  script_[code] = std::move(fn);
  entries_.clear();
}

void FakeModule::answer(uint32_t code, uint32_t status) {
  on(code, [status](FakeModule&, void*, void*) { return status; });
}

void FakeModule::drop(uint32_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.erase(code);
  entries_.clear();
}

bool FakeModule::has(uint32_t code) const {
  std::lock_guard<std::mutex> lock(mu_);
  return script_.count(code) != 0;
}

const TSupSysFunctionTable_* FakeModule::table() {
  std::lock_guard<std::mutex> lock(mu_);
  if (entries_.empty()) {
    for (const auto& [code, fn] : script_) entries_.push_back(TSupSysFunction_{code, handler(slot_, code)});
    table_ = TSupSysFunctionTable_{entries_.size(), entries_.data()};
  }
  return &table_;
}

uint32_t FakeModule::dispatch(uint32_t code, void* module_ctx, void* info) {
  Fn fn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(Call{code, module_ctx, info});
    auto it = script_.find(code);
    if (it == script_.end()) return SUPSYS_ERR_NOT_SUPPORTED;
    fn = it->second;
  }
  return fn(*this, module_ctx, info);
}

std::vector<FakeModule::Call> FakeModule::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

size_t FakeModule::count(uint32_t code) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [code](const Call& c) { return c.code == code; }));
}

void FakeModule::clear_calls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

TSupSysContext_ bare_context(FakeModule& m) {
  TSupSysContext_ c{};
  c.table = m.table();
  c.module_ctx = &m;
  c.state = SUPSYS_STATE_CONNECT_ACCEPTED;
  return c;
}

// The getter names the fixture configurations use.
FAKE_GETTER(testrdr_reader_get_table)
FAKE_GETTER(testrdr2_reader_get_table)
FAKE_GETTER(testrdr3_reader_get_table)
FAKE_GETTER(testgrp_reader_get_group_table)
FAKE_GETTER(testgrp_reader_get_table)
FAKE_GETTER(testmedia_media_get_table)
FAKE_GETTER(default_media_get_table)
FAKE_GETTER(testfkc_media_get_table)
FAKE_GETTER(testrnd_rndm_get_table)
FAKE_GETTER(testrnd2_rndm_get_table)
FAKE_GETTER(testrnd3_rndm_get_table)

void register_getter(const std::string& name, FakeModule& m) {
  static const std::map<std::string, void*> known = {
      {"testrdr_reader_get_table", reinterpret_cast<void*>(&testrdr_reader_get_table)},
      {"testrdr2_reader_get_table", reinterpret_cast<void*>(&testrdr2_reader_get_table)},
      {"testrdr3_reader_get_table", reinterpret_cast<void*>(&testrdr3_reader_get_table)},
      {"testgrp_reader_get_group_table", reinterpret_cast<void*>(&testgrp_reader_get_group_table)},
      {"testgrp_reader_get_table", reinterpret_cast<void*>(&testgrp_reader_get_table)},
      {"testmedia_media_get_table", reinterpret_cast<void*>(&testmedia_media_get_table)},
      {"default_media_get_table", reinterpret_cast<void*>(&default_media_get_table)},
      {"testfkc_media_get_table", reinterpret_cast<void*>(&testfkc_media_get_table)},
      {"testrnd_rndm_get_table", reinterpret_cast<void*>(&testrnd_rndm_get_table)},
      {"testrnd2_rndm_get_table", reinterpret_cast<void*>(&testrnd2_rndm_get_table)},
      {"testrnd3_rndm_get_table", reinterpret_cast<void*>(&testrnd3_rndm_get_table)},
  };
  auto it = known.find(name);
  if (it == known.end()) throw std::runtime_error("fake module: unknown getter " + name);
  {
    std::lock_guard<std::mutex> lock(g_getters_mu);
    g_getters[name] = &m;
  }
  support_register_symbol(name.c_str(), it->second);
}

void unregister_getter(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_getters_mu);
  g_getters.erase(name);
}

void name_contexts_by_instance(FakeModule& m) {
  m.on(SUPSYS_FUN_REGISTER, [](FakeModule& f, void*, void* info) -> uint32_t {
    if (f.register_status != 0) return f.register_status;
    auto* r = static_cast<TSupSysInfoRegister*>(info);
    std::string inst = r->instance != nullptr ? std::string(r->instance, r->instance_len) : f.nickname;
    r->module_ctx = new std::string(inst);
    f.registered++;
    return 0;
  });
  m.on(SUPSYS_FUN_NICKNAME, [](FakeModule& f, void* ctx, void* info) {
    return answer_text256(info, ctx != nullptr ? *static_cast<std::string*>(ctx) : f.nickname);
  });
  m.on(SUPSYS_FUN_UNREGISTER, [](FakeModule& f, void* ctx, void*) {
    if (ctx != nullptr) {
      delete static_cast<std::string*>(ctx);
      f.registered--;
    }
    return 0u;
  });
  m.on(SUPSYS_FUN_CONTEXT_DUP, [](FakeModule&, void* ctx, void* info) {
    static_cast<TSupSysInfoContextDup*>(info)->new_module_ctx = new std::string(*static_cast<std::string*>(ctx));
    return 0u;
  });
  m.on(SUPSYS_FUN_CONTEXT_FREE, [](FakeModule&, void* ctx, void*) {
    delete static_cast<std::string*>(ctx);
    return 0u;
  });
}

void make_group(FakeModule& m) {
  m.pnp = true;
  m.on(SUPSYS_FUN_GROUP_ENUM_OPEN, [](FakeModule& f, void*, void* info) {
    auto* e = static_cast<TSupSysInfoGroupEnum*>(info);
    size_t longest = 0;
    for (const auto& n : f.group_names) longest = std::max(longest, n.size());
    e->capacity = longest;
    e->mark = f.group_mark;
    e->module_a = 0;
    return 0u;
  });
  m.on(SUPSYS_FUN_GROUP_ENUM_NEXT, [](FakeModule& f, void*, void* info) -> uint32_t {
    auto* e = static_cast<TSupSysInfoGroupEnum*>(info);
    if (e->module_a >= f.group_names.size()) return SUPSYS_ERR_NO_MORE_ITEMS;
    const std::string& n = f.group_names[e->module_a++];
    if (e->capacity < n.size()) return SUPSYS_ERR_INVALID_PARAMETER;
    memcpy(e->name, n.c_str(), n.size() + 1);
    e->capacity = n.size();
    return 0;
  });
  m.answer(SUPSYS_FUN_GROUP_ENUM_CLOSE, 0);
}

int CallerFake::calls = 0;

namespace {
template <int N>
uint32_t recording_callback() {
  CallerFake::calls++;
  return 0;
}
uint32_t rec_encrypt(CARRIER_PROVIDER_INFO, const uint8_t*, uint64_t, uint8_t*, uint64_t*, uint32_t*) {
  CallerFake::calls++;
  return 0;
}
uint32_t rec_decrypt(CARRIER_PROVIDER_INFO, const uint8_t*, uint64_t, uint8_t*, uint64_t*) {
  CallerFake::calls++;
  return 0;
}
uint32_t rec_mac(CARRIER_PROVIDER_INFO, const uint8_t*, uint64_t, uint8_t*, uint64_t*) {
  CallerFake::calls++;
  return 0;
}
}  // namespace

CallerFake::CallerFake() {
  info.call_ctx = reinterpret_cast<RZ_CALL_CTX_*>(0x1111);
  info.carrier_ctx = reinterpret_cast<KCAR_CURRENT_PARAMS*>(0x2222);
  info.provider_ctx = reinterpret_cast<void*>(0x3333);
  info.callback_made = reinterpret_cast<void*>(0x4444);
  info.provider_flags = 0x55;
  info.carrier_value = 0x66;
  info.settings_value = 0x77;
  callbacks.Carrier_Encrypt = rec_encrypt;
  callbacks.Carrier_Decrypt = rec_decrypt;
  callbacks.Carrier_ComputeMac = rec_mac;
  callbacks.Carrier_GetCachedPassword = recording_callback<3>;
  callbacks.Carrier_ShowMessage = recording_callback<4>;
  callbacks.Carrier_ComputeHash = recording_callback<5>;
  callbacks.Carrier_ComputeHMAC = recording_callback<6>;
  callbacks.Carrier_GenRandom = recording_callback<7>;
  callbacks.Carrier_ProtectedStore_Create = recording_callback<8>;
  callbacks.Carrier_ProtectedStore_Destroy = recording_callback<9>;
  callbacks.Carrier_ProtectedStore_Put = recording_callback<10>;
  callbacks.Carrier_ProtectedStore_Get = recording_callback<11>;
  callbacks.Carrier_ProtectedStore_Remove = recording_callback<12>;
  callbacks.Carrier_DecodeAsn1blob = recording_callback<13>;
}

}  // namespace carriers::fakes
