// Loading a container from outside files, over the stand-in core in memory. The input is a small
// file archive: one byte of reader flags (bit 0: support flag 0), then entries of a file number,
// a two-byte big-endian length and the bytes. The files become a container's, which is read
// (synchronize_container_info), loaded (load_exportable_container) and loaded under new masks
// (car_load_remask_keys) with the seeds' password. A failing load leaves every file as it was; a
// container that loaded loads again.
#include <string>

#include "container_seeds.h"
#include "fuzz.h"
#include "kcar/services.h"
#include "kcar_fake.h"
#include "kcont/load.h"

namespace {

const char* const kName = "c";

azufuzz::ContainerFiles unpack(const uint8_t* p, size_t n) {
  azufuzz::ContainerFiles files;
  size_t at = 0;
  while (n - at >= 3) {
    const uint32_t id = p[at];
    const size_t len = size_t(p[at + 1]) << 8 | p[at + 2];
    at += 3;
    if (len > n - at) break;
    if (id >= RDR_FILE_FIRST && id <= RDR_FILE_LAST) files[id] = FuzzBytes(p + at, p + at + len);
    at += len;
  }
  return files;
}

FuzzBytes pack(bool flag0, const azufuzz::ContainerFiles& files) {
  FuzzBytes out{uint8_t(flag0 ? 1 : 0)};
  for (const auto& [id, bytes] : files) {
    out.push_back(uint8_t(id));
    out.push_back(uint8_t(bytes.size() >> 8));
    out.push_back(uint8_t(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

azufuzz::ContainerFiles current_files() {
  azufuzz::ContainerFiles files;
  for (uint32_t id = RDR_FILE_FIRST; id <= RDR_FILE_LAST; ++id)
    if (auto f = kcar_fake::file(kName, id)) files[id] = *f;
  return files;
}

// A fresh context of the container, as a new process opens it.
KCAR_CURRENT_PARAMS* opened() {
  kcar_fake::set_password(std::string(azufuzz::kSeedPassword));
  KCAR_CURRENT_PARAMS* cp = kcar_fake::open_context(kName);
  cp->state = KCAR_STATE_FOLDER;
  return cp;
}

// Reads and loads the container: 0 or the first failing status.
uint32_t load(KCAR_CURRENT_PARAMS* cp) {
  if (uint32_t st = kcont::synchronize_container_info(kcar_fake::call(), kcar_fake::prov(), cp)) return st;
  bool backup = false;
  return kcont::load_exportable_container(kcar_fake::call(), kcar_fake::prov(), cp, backup);
}

}  // namespace

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  for (const auto& [name, files] : azufuzz::container_seed_files())
    if (!files.empty()) azufuzz::write_seed(dir, name, pack(name.find("foreign") != std::string::npos, files));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const azufuzz::ContainerFiles files = unpack(data + 1, size - 1);
  if (files.empty()) return 0;
  kcar_fake::reset();
  kcar_fake::set_support_flag(0, data[0] & 1);
  for (const auto& [id, bytes] : files) kcar_fake::put_file(kName, id, bytes);
  uint32_t st = load(opened());
  if (st == 0) st = kcont::car_load_remask_keys(kcar_fake::call(), kcar_fake::prov(), opened());
  if (st != 0) {
    FUZZ_CHECK(current_files() == files);
  } else {
    FUZZ_CHECK(load(opened()) == 0);
  }
  kcar_fake::reset();
  return 0;
}
