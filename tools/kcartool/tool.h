// What the kcartool commands share: the harness provider started on the app home, opening a
// container and the failure line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "azu/status.h"
#include "harness.h"
#include "kcar/carrier.h"
#include "kcar/carrier_names.h"
#include "kcar/certstore.h"
#include "kcar/lifecycle.h"
#include "kcar/manager.h"

namespace kcartool {

inline int failed(uint32_t status) {
  std::printf("error 0x%08X\n", status);
  return 1;
}

// The provider type the tool runs as (--type N; 80 by default), under its registered name.
inline uint32_t& provider_type() {
  static uint32_t type = 80;
  return type;
}
inline const char* provider_name() {
  const char* name = kcar_default_provider_name(provider_type());
  return name != nullptr ? name : "Harness Provider";
}

// --silent: every container is opened with the silent flag (0x40).
inline uint32_t& open_flags() {
  static uint32_t flags = 0;
  return flags;
}

struct Tool {
  kcar::harness::Provider p{provider_name(), provider_type()};
  RZ_CALL_CTX_* c = p.call();

  uint32_t start() {
    kcar_register_default_providers();
    // A fresh home knows no readers yet: the file-system store is registered on first use.
    char dll[64] = {};
    size_t len = sizeof(dll);
    if (car_config_get_string("\\CONFIG\\KeyDevices\\HDIMAGE\\DLL", dll, &len) != 0) {
      car_config_put_string("\\CONFIG\\KeyDevices\\HDIMAGE\\DLL", "librdrfat12.so");
      car_config_put_string("\\CONFIG\\KeyDevices\\HDIMAGE\\Default\\Name", "HDIMAGE");
    }
    return init_carrier_context(c) ? 0 : rGetLastError(c);
  }

  uint32_t open(const char* name, uint32_t flags, CONTAINER_HANDLE** h, KCAR_CURRENT_PARAMS** cp) {
    flags |= open_flags();
    *h = p.handle(flags);
    if (!kcar_open(c, *h, name, flags, cp)) return rGetLastError(c);
    return 0;
  }

  // The printed form of an open container.
  uint32_t name_of(CONTAINER_HANDLE* h, KCAR_CURRENT_PARAMS* cp, const std::string& form, std::string& out) {
    (void)h;
    char* text = nullptr;
    uint32_t flags = form == "unique" ? KCAR_FORM_UNIQUE : form == "fqcn" ? KCAR_FORM_FQCN : 0;
    kcar_op_lock(cp);
    uint32_t r = get_formatted_carrier_name(c, p.prov(), cp, flags, &text);
    kcar_release_context(cp);
    if (r == 0) out = text;
    rFreeMemory(c, text);
    return r;
  }
};

// Files (keys.cpp): the whole file, and a certificate in PEM or DER as DER.
bool read_bytes(const char* path, std::vector<uint8_t>& out);
bool write_bytes(const char* path, const std::vector<uint8_t>& bytes);
uint32_t read_certificate(const char* path, std::vector<uint8_t>& der);

// The key commands (keys.cpp).
// With parts, the container is a new k-of-n split container whose key goes into the parts.
// With virtual, a virtual split container whose parts are then synchronised in order.
int cmd_create_key(const char* name, const char* alg, const char* paramset,
                   const std::vector<const char*>& split_parts = {}, uint32_t split_k = 0, bool virtual_split = false);
int cmd_create_rsa_key(const char* name, const char* alg, const char* bits);
// parts: the parts of a virtual split container, handed over first.
int cmd_pubkey(const char* name, const char* file, const std::vector<const char*>& parts = {});
int cmd_sign_hash(const char* name, const char* hash_file, const char* sig_file, int repeat = 1,
                  const std::vector<const char*>& parts = {});
int cmd_sign_data(const char* name, const char* data_file, const char* sig_file, const char* alg_text, int repeat);
int cmd_sign_file(const char* name, const char* data_file, const char* sig_file);
int cmd_passwd(const char* name);
// Authenticates the main position of a carrier (a reader name) and reports its secure messaging.
int cmd_login(const char* name);
int cmd_set_cert(const char* name, const char* cert_file);
// Changes a carrier PIN of role (0x10, 0x20 or 0x30), authenticated by the PIN of role by.
int cmd_card_pin(const char* name, uint32_t role, uint32_t by);
int cmd_dh(const char* name, const char* peer_pem, const char* ukm_hex, const char* out_file);
int cmd_rng_check(const char* name);
int cmd_card_hash(const char* name, const char* data_file, size_t piece);

// The part containers of a split (split.cpp): each opened, made anew when absent; closed with
// the command.
struct SplitParts {
  Tool& t;
  std::vector<CONTAINER_HANDLE*> handles;
  std::vector<KCAR_CURRENT_PARAMS*> contexts;
  explicit SplitParts(Tool& tool) : t(tool) {}
  SplitParts(const SplitParts&) = delete;
  SplitParts& operator=(const SplitParts&) = delete;
  uint32_t open(const char* name);
  uint32_t open_all(const std::vector<const char*>& names);
  ~SplitParts();
};

// Split containers (split.cpp): converting a container to parts, its split information.
int cmd_split(const char* name, uint32_t k, const std::vector<const char*>& parts);
// The part synchronisation's index flag: a virtual part's index in bits 16 to 19 with it.
inline constexpr uint32_t kVirtualIndexFlag = 0x100000u;
// Writes one part of a split container (the index of a virtual part).
int cmd_nk_sync(const char* name, const char* part, uint32_t index);
// The parts of a virtual split container handed over to its open handle (set-PIN type 9, n and
// k from its split information); none given: nothing to do.
uint32_t hand_over_virtual_parts(Tool& t, CONTAINER_HANDLE* h, SplitParts& parts, const std::vector<const char*>& names);
int cmd_pininfo(const char* name);

// N bytes from the touch random source, in hex (random.cpp).
int cmd_random(uint64_t length);

// The enumeration and extension commands (enum.cpp).
int cmd_list(const char* reader);
int cmd_enum(uint32_t flags);
int cmd_ext_set(const char* name, const char* oid, const char* hex);  // hex null: removes
int cmd_ext_list(const char* name);
int cmd_readers_wnd();

// The carrier's certificate stores (certstore.cpp).
int cmd_certstore(const char* name, const char* out_file, bool root, bool print);
int cmd_set_roots(const char* name, char** cert_files, int count);

}  // namespace kcartool
