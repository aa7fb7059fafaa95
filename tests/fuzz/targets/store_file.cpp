// Certificate-store files: the decoder that reading a store runs, and the key-provider records of
// the entries' properties. A decoded file re-encodes to the same bytes.
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz.h"
#include "store.h"

namespace store = azu::capi::store;

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  const std::string stores = azufuzz::pki_dir() + "/home/stores";
  if (std::filesystem::is_directory(stores))
    for (const auto& e : std::filesystem::directory_iterator(stores))
      if (e.is_regular_file()) azufuzz::write_seed(dir, e.path().filename().string(), azufuzz::read_file(e.path()));
  std::vector<store::Entry> entries(1);
  entries[0].der = azufuzz::read_der(azufuzz::pki_dir() + "/ca.crt");
  entries[0].props[20] = {1, 2, 3};
  store::Bytes out;
  if (store::encode_file(entries, out) >= 0) azufuzz::write_seed(dir, "written", out);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<store::Entry> entries;
  if (store::decode_file(data, size, entries) != 0) return 0;
  for (const store::Entry& e : entries)
    for (const auto& [id, value] : e.props) {
      store::KeyProvInfo info;
      store::decode_key_prov_info(value, info);
    }
  store::Bytes again;
  FUZZ_CHECK(store::encode_file(entries, again) >= 0);
  if (size > 0) FUZZ_CHECK(again == FuzzBytes(data, data + size));
  return 0;
}
