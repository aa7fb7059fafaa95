// Shared helpers of the carrier core suites: a fresh app home with a configuration.
#pragma once

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "azu/support/home.h"
#include "harness.h"
#include "kcar/auth.h"
#include "kcar/keyset.h"
#include "kcar/lifecycle.h"
#include "kcar/manager.h"
#include "kcar/reader_window.h"
#include "test_support.h"

namespace kcartest {

using azu::test::write_config;

inline const char kStores[] =
    "[CONFIG\\KeyDevices\\HDIMAGE]\nDLL = string:\"librdrfat12.so\"\n[CONFIG\\KeyDevices\\HDIMAGE\\Default]\n";

// A home, a configuration and a provider whose manager exists.
struct Env {
  azu::test::TempHome home;
  std::unique_ptr<kcar::harness::Provider> p;
  explicit Env(const std::string& config = kStores, uint32_t level = 1, uint32_t flags = 0) {
    write_config(config);
    p = std::make_unique<kcar::harness::Provider>(level, flags);
  }
  RZ_CALL_CTX_* call() { return p->call(); }
  KCAR_CONTEXT* manager() {
    if (!init_carrier_context(p->call())) return nullptr;
    return p->prov()->manager;
  }
};

// Gives a container being made its password before the first key, as the provider does with
// its PIN parameter (an empty text: none), so that its key set is written without a window.
inline uint32_t set_new_password(RZ_CALL_CTX_* call, CONTAINER_HANDLE* h, const char* text = "") {
  const KCAR_PIN_RECORD pin{0, text};
  return kcar_set_pin(call, h, &pin, 0) ? 0 : rGetLastError(call);
}

// A reader selection window (registered as "RZSelectReader" where a test needs one) that takes
// the first reader offered and answers its first applet.
inline uint32_t first_applet_window(void*, void* data) {
  KCAR_WND_LIST* list = nullptr;
  if (uint32_t r = rzui_callback_list_open(data, nullptr, &list)) return r;
  uint32_t size = 0;
  uint32_t r = rzui_callback_list_next(list, nullptr, &size, nullptr);
  std::vector<uint8_t> b(size);
  if (r == 0) r = rzui_callback_list_next(list, nullptr, &size, b.data());
  if (r == 0) {
    HSELREADER_* item = nullptr;
    std::memcpy(&item, b.data(), 8);
    r = rzui_callback_set_answer(item, nullptr, 0);
    rzui_callback_delete_hselreader(item, nullptr);
  }
  rzui_callback_list_free(list, nullptr);
  return r;
}

// The public key that the container's signature key gives (empty when it cannot be had, the
// status then in *status).
inline std::vector<uint8_t> public_key_of(RZ_CALL_CTX_* call, CONTAINER_HANDLE* h, KCAR_CURRENT_PARAMS* cp,
                                          uint32_t* status) {
  KEY_MATERIAL* priv = nullptr;
  KEY_MATERIAL* pub = nullptr;
  std::vector<uint8_t> out;
  if (kcar_get_material_with_public(call, h, cp, &priv, &pub, 2)) {
    const uint8_t* b = nullptr;
    size_t n = 0;
    if (KeyMaterialPublicBytes(pub, &b, &n) == 0) out.assign(b, b + n);
  } else if (status != nullptr) {
    *status = rGetLastError(call);
  }
  DestroyKeyMaterial(priv);
  DestroyKeyMaterial(pub);
  return out;
}

// A container a test opened: its handle and the core's context (null when the open failed).
struct Opened {
  CONTAINER_HANDLE* h;
  KCAR_CURRENT_PARAMS* cp;
};

// Opens name on env's provider into o and keeps it in opened; false with the status in status
// when the open fails.
inline bool open_kept(Env& env, RZ_CALL_CTX_* c, const std::string& name, uint32_t flags,
                      std::vector<Opened>& opened, Opened& o, uint32_t& status) {
  o = Opened{env.p->handle(flags), nullptr};
  const bool ok = kcar_open(c, o.h, name.c_str(), flags, &o.cp);
  if (!ok) status = rGetLastError(c);
  o.h->carrier = o.cp;
  if (o.cp != nullptr) opened.push_back(o);
  return ok;
}

// Closes what a test opened, the last first.
inline void close_kept(RZ_CALL_CTX_* c, std::vector<Opened>& opened) {
  for (size_t i = opened.size(); i-- > 0;) kcar_close(c, opened[i].h, opened[i].cp);
  opened.clear();
}

}  // namespace kcartest
