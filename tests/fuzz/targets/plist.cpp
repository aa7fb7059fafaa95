// Property lists (user defaults): readPlist of either form. A dictionary read writes as a binary
// plist that reads back equal.
#include <string>

#include "foundation/plist_value.h"
#include "fuzz.h"

using foundation::PlistDictionary;
using foundation::PlistValue;

// Writes one seed of each form and checks a round trip: input bytes go through readPlist, the
// dictionary through writeBinaryPlist, and that output through readPlist again. The binary seed
// comes from the writer under test, the XML one is spelled out by hand.
extern "C" void azu_fuzz_write_seeds(const char* dir) {
  PlistDictionary inner{{"n", PlistValue(7)}, {"t", PlistValue("text")}};
  PlistDictionary d{{"bool", PlistValue(true)},
                    {"int", PlistValue(-42)},
                    {"double", PlistValue(2.5)},
                    {"text", PlistValue("\xd0\xbf\xd1\x80\xd0\xb8")},
                    {"data", PlistValue(foundation::Bytes{0, 1, 2, 0xff})},
                    {"array", PlistValue(foundation::PlistArray{PlistValue(1), PlistValue("two")})},
                    {"dict", PlistValue(inner)}};
  azufuzz::write_seed(dir, "binary", foundation::writeBinaryPlist(d));
  azufuzz::write_seed(dir, "xml",
                      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                  "<key>k</key><string>v</string><key>i</key><integer>3</integer>"
                                  "<key>d</key><data>AAEC</data><key>a</key><array><true/><real>1.5</real></array>"
                                  "</dict></plist>\n"));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PlistDictionary d;
  // Refused input is a normal outcome and ends the run without a check.
  if (!foundation::readPlist(foundation::Bytes(data, data + size), d)) return 0;
  PlistDictionary back;
  FUZZ_CHECK(foundation::readPlist(foundation::writeBinaryPlist(d), back));
  // Compares values, not bytes: the input may be XML, or a binary plist laid out differently from
  // what the writer produces.
  FUZZ_CHECK(back == d);
  return 0;
}
