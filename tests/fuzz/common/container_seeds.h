// Containers written by the container format over the stand-in core in memory, as seeds of the
// container targets: a version 2 and version 4 header with GOST keys of both sizes, and the foreign
// key format (version 4, ECDSA, on a carrier with support flag 0). Their password is kSeedPassword.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "azu/crypto/algid.h"
#include "fuzz.h"
#include "kcar_fake.h"
#include "kcont/format.h"

namespace azufuzz {

inline const char* const kSeedPassword = "fuzz-pw";

using ContainerFiles = std::map<uint32_t, FuzzBytes>;

inline ContainerFiles written_container(ALG_ID alg, uint32_t header_version, bool foreign) {
  kcar_fake::reset();
  kcar_fake::set_support_flag(0, foreign);
  kcar_fake::set_password(std::string(kSeedPassword));
  kcar_fake::set_new_key(alg, header_version);
  KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context("seed");
  cp->state = KCAR_STATE_NEW;
  ContainerFiles files;
  if (kcar_fake::write_new_container(cp, header_version) == 0)
    for (uint32_t id = 1; id <= 10; ++id)
      if (auto f = kcar_fake::file("seed", id)) files[id] = *f;
  kcar_fake::reset();
  return files;
}

// Each seed container by name with its files.
inline std::vector<std::pair<std::string, ContainerFiles>> container_seed_files() {
  std::vector<std::pair<std::string, ContainerFiles>> out{
      {"v2-gost256", written_container(CALG_GR3410_12_256, 2, false)},
      {"v4-gost256", written_container(CALG_GR3410_12_256, 4, false)},
      {"v4-gost512", written_container(CALG_GR3410_12_512, 4, false)},
      {"v4-foreign-ecdsa", written_container(CALG_ECDSA, 4, true)},
  };
  // An "extensions.key" as the format lays it out.
  std::vector<uint8_t> ext;
  if (kcont::build_extensions_file({{"1.2.643.2.2.37.3.1", false, {0x30, 0x00}}, {"1.2.643.2.2.37.3.14", false, {5}}},
                                   ext) == 0)
    out[1].second[10] = ext;
  return out;
}

}  // namespace azufuzz
