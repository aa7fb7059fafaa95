// The registry's INI files: the reader and the writer. A text read and written back reads to the
// same values and writes to the same text again; each value, formatted as the writer formats it,
// reads back to itself.
#include <string>
#include <vector>

#include "azu/support/testing.h"
#include "fuzz.h"

using support::testing::registry_rewritten;
using support::testing::registry_values;

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  const std::string home = azufuzz::pki_dir() + "/home/config/";
  for (const char* f : {"config.ini", "local.ini", "global.ini", "readers.ini"})
    if (FuzzBytes b = azufuzz::read_file(home + f); !b.empty()) azufuzz::write_seed(dir, f, b);
  azufuzz::write_seed(dir, "types",
                      std::string("; a comment\n[config\\parameters]\nl = long:-5\ns = string:\"a \\\"q\\\" b\"\n"
                                  "h = hex:00ff10\nb = bool:1\nm = multi:\"x\",\"y z\"\n\n[\\config\\other]\n"
                                  "odd line\nx = unknown:1\n"));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> values = registry_values(text);
  const std::string once = registry_rewritten(text);
  FUZZ_CHECK(registry_values(once) == values);
  FUZZ_CHECK(registry_rewritten(once) == once);
  for (const std::string& v : values) {
    const std::vector<std::string> back = registry_values("[s]\n" + v + "\n");
    FUZZ_CHECK(back.size() == 1 && back[0] == v);
  }
  return 0;
}
