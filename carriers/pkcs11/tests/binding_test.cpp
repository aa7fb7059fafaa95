// Binding the library: C_Initialize's answer sequences, the missing and refusing libraries with
// their warnings, vendor recognition, two sections on one library, the return-value table, and
// the module tables through the real framework.
#include <unistd.h>

#include "p11/p11.h"
#include "rig.h"

using namespace p11test;

namespace {

// ---- C_Initialize sequences (each row a process of its own: a library is bound once) ----

struct InitRow {
  const char* name;
  // The answers are comma-separated and used one per call: "0x7,0x0" makes the first C_Initialize
  // return 0x7 and the second 0x0.
  const char* faults;  // the [faults] line for C_Initialize, "" for none
  bool bound;
  // Each entry is the log line after its function name, so the number of entries also fixes how
  // many attempts are allowed.
  std::vector<std::string> calls;  // the details of the C_Initialize lines, in order
};

// Flag 0x1 says the library may not create threads and 0x2 allows OS locking. After 0x7 or 0xa the
// next attempt drops the callbacks and sends 0x3; after 0x9 it keeps them and clears the flags;
// 0x5 is not retried. In threeRefusals the fourth answer, 0x0, would succeed, so its absence from
// the expected calls shows that the attempts end at three.
const InitRow kInitRows[] = {
    {"plain", "", true, {"rv=0x0 flags=0x1 callbacks=yes"}},
    {"argumentsBadThenOsLocking", "0x7,0x0", true, {"rv=0x7 flags=0x1 callbacks=yes", "rv=0x0 flags=0x3 callbacks=no"}},
    {"cantLockThenOsLocking", "0xa,0x0", true, {"rv=0xa flags=0x1 callbacks=yes", "rv=0x0 flags=0x3 callbacks=no"}},
    {"needThreads", "0x9,0x0", true, {"rv=0x9 flags=0x1 callbacks=yes", "rv=0x0 flags=0x0 callbacks=yes"}},
    {"threeRefusals", "0x7,0x7,0x7,0x0", false,
     {"rv=0x7 flags=0x1 callbacks=yes", "rv=0x7 flags=0x3 callbacks=no", "rv=0x7 flags=0x3 callbacks=no"}},
    {"refused", "0x5", false, {"rv=0x5 flags=0x1 callbacks=yes"}},
};

// GoogleTest finds this by argument lookup and prints the row's name in failures instead of its
// raw bytes.
void PrintTo(const InitRow& r, std::ostream* os) { *os << r.name; }
struct InitSequence : ::testing::TestWithParam<InitRow> {};

TEST_P(InitSequence, FlagsCallbacksAndOutcome) {
  const InitRow& row = GetParam();
  // An empty fault string adds no line at all; the cantLock row, for instance, becomes
  // "C_Initialize = 0xa,0x0".
  Rig rig(kGostSlot, *row.faults ? std::string("C_Initialize = ") + row.faults + "\n" : "");
  // The capture must exist before start, or messages written while the library is being bound
  // would be missed.
  azu::test::TraceCapture trace;
  rig.start();
  TSupSysContext_* c = nullptr;
  uint32_t st = supsys_parse_internal_name(rig.list, "VelmoTest GOST", &c);
  if (c != nullptr) rig.held.push_back(c);
  // Success of the reader lookup stands for a bound library. This does not abort the test, so the
  // call sequence below is still compared when it fails.
  EXPECT_EQ(st == 0, row.bound) << std::hex << st;
  std::vector<std::string> seen;
  for (const auto& l : rig.log())
    if (l.rfind("C_Initialize ", 0) == 0) seen.push_back(l.substr(13));
  EXPECT_EQ(seen, row.calls);
  if (!row.bound) {
    // Takes the single hex digit after "0x" of the first answer, "7" from "0x7,0x7,0x7,0x0". This
    // works because every unbound row refuses with the same one-digit code each time; a longer
    // code or mixed refusals would need another way to get the expected text.
    EXPECT_TRUE(trace.contains("C_Initialize refused, rv: 0x" + std::string(row.faults).substr(2, 1))) << trace.dump();
  }
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(P11, InitSequence, ::testing::ValuesIn(kInitRows),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- missing and refusing libraries ----

struct WarnRow {
  const char* name;
  const char* path;
  const char* product;
};
// The first three files are told apart by a word in their names. The last has no such word, so its
// path appears twice in the warning, once as the module and once as the product.
const WarnRow kWarnRows[] = {
    {"rutoken", "/nonexistent/librtpkcs11ecp.so", "Rutoken drivers"},
    {"jacarta", "/nonexistent/libjcPKCS11-2.so", "JaCarta Unified client"},
    {"esmart", "/nonexistent/libisbc_pkcs11_main.so", "Esmart PKI client"},
    {"other", "/nonexistent/libother.so", "/nonexistent/libother.so"},
};
void PrintTo(const WarnRow& r, std::ostream* os) { *os << r.name; }
struct MissingLibrary : ::testing::TestWithParam<WarnRow> {};

TEST_P(MissingLibrary, WarnsWithTheProductAndListsNoReader) {
  const WarnRow& row = GetParam();
  Rig rig;
  azu::test::TraceCapture trace;
  rig.start(row.path);
  const std::string want = std::string("Could not load module ") + row.path + ". Install " + row.product +
                           " from token developer website or unregister \\CONFIG\\KeyDevices\\Cryptoki\\PNP Cryptoki\\Default";
  EXPECT_TRUE(trace.contains(want)) << trace.dump();
  TSupSysContext_* c = nullptr;
  EXPECT_NE(supsys_parse_internal_name(rig.list, "VelmoTest GOST", &c), 0u);
}
INSTANTIATE_TEST_SUITE_P(P11, MissingLibrary, ::testing::ValuesIn(kWarnRows),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(Binding, LibraryWithoutFunctionListIsNamed) {
  Rig rig;
  azu::test::TraceCapture trace;
  // A bare name leaves the search to the loader. This is a real library without the PKCS #11 entry
  // point, so binding fails after loading and not at it.
  rig.start("libz.so.1");
  EXPECT_TRUE(trace.contains("Cannot bind PKCS #11 module libz.so.1")) << trace.dump();
  EXPECT_TRUE(trace.contains("C_GetFunctionList"));
}

TEST(Binding, MissingDllSettingAnswersNotFoundAndKeepsNoRecord) {
  Rig rig;
  // DLL stands in the parent section while the Default section stays empty; the answer 2 shows
  // that the parent's value is not used for it.
  azu::test::write_config("[CONFIG\\KeyDevices\\Cryptoki]\nDLL = string:\"librdrpkcs11.so\"\nGroup = long:1\n"
                          "[CONFIG\\KeyDevices\\Cryptoki\\PNP Cryptoki\\Default]\n");
  p11::TPkcs11ReaderDll* rec = nullptr;
  EXPECT_EQ(p11::standard_pkcs11_register_module("\\CONFIG\\KeyDevices\\Cryptoki\\PNP Cryptoki\\Default", &rec), 2u);
  EXPECT_EQ(rec, nullptr);
  EXPECT_EQ(p11::Pkcs11DllManager::GetManagerInstance()->size(), 0u);
}

TEST(Binding, GroupAndReadersBindTheLibraryOnce) {
  Rig rig;
  ASSERT_EQ(rig.start(), 0u);
  ASSERT_NE(rig.open(), nullptr);
  EXPECT_EQ(rig.count("C_Initialize"), 1u);
  // The record count belongs to the manager singleton, so an exact figure relies on no record
  // being left from before.
  EXPECT_EQ(p11::Pkcs11DllManager::GetManagerInstance()->size(), 1u);
}

// Two configuration paths naming one library: two records, the second C_Initialize answering
// CKR_CRYPTOKI_ALREADY_INITIALIZED, which binds as well.
TEST(Binding, TwoSectionsOnOneLibraryGiveTwoRecords) {
  Rig rig;
  rig.lib = token_lib();
  azu::test::write_config(cryptoki_section(rig.lib) + cryptoki_section(rig.lib, "", "Cryptoki2"));
  EXPECT_NE(p11::create_token_handler("\\CONFIG\\KeyDevices\\Cryptoki\\PNP Cryptoki\\Default"), nullptr);
  EXPECT_NE(p11::create_token_handler("\\CONFIG\\KeyDevices\\Cryptoki2\\PNP Cryptoki\\Default"), nullptr);
  // Repeating the second path must reuse its record: the size stays 2 and no third C_Initialize is
  // logged.
  EXPECT_NE(p11::create_token_handler("\\CONFIG\\KeyDevices\\Cryptoki2\\PNP Cryptoki\\Default"), nullptr);
  EXPECT_EQ(p11::Pkcs11DllManager::GetManagerInstance()->size(), 2u);
  std::vector<std::string> rvs;
  for (const auto& l : rig.log())
    if (l.rfind("C_Initialize ", 0) == 0) rvs.push_back(l.substr(13, 8));
  // Eight characters are kept after the 13-character prefix, so the first line is cut inside
  // "flags" to "rv=0x0 f", while "rv=0x191" fits exactly.
  EXPECT_EQ(rvs, (std::vector<std::string>{"rv=0x0 f", "rv=0x191"}));
}

// Vendor words in any letter case; the JaCarta word on the standard build gives no handler, and a
// later registration tries again.
TEST(Binding, VendorRecognitionInAnyCase) {
  Rig rig;
  const struct {
    const char* lib;
    bool rutoken, jacarta, esmart;
  } rows[] = {{"/x/librtpkcs11ecp.so", true, false, false},
              {"/x/LIBRTPKCS11ECP.SO", true, false, false},
              {"/x/libjcPKCS11-2.so", false, true, false},
              {"/x/libJCPKCS11-2.so", false, true, false},
              {"/x/libisbc_pkcs11_main.so", false, false, true},
              {"/x/libIsBc_pkcs11_main.so", false, false, true},
              {"/x/libsofthsm2.so", false, false, false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.lib);
    // The functions take a configuration path, not a library path, so the setting is rewritten for
    // each row. An answer remembered from an earlier row would fail at the third, where Rutoken
    // turns to JaCarta.
    azu::test::write_config(cryptoki_section(r.lib));
    const std::string path = "\\CONFIG\\KeyDevices\\Cryptoki\\PNP Cryptoki\\Default";
    EXPECT_EQ(p11::IsRutoken(path), r.rutoken);
    EXPECT_EQ(p11::IsJaCarta(path), r.jacarta);
    EXPECT_EQ(p11::IsESMART(path), r.esmart);
  }
}

TEST(Binding, JaCartaWordOnTheStandardBuildGivesNoHandler) {
  Rig rig;
  azu::test::TempDir d;
  const std::string link = d.file("libjcpkcs11-2.so");
  // The link gives the ordinary test library a JaCarta file name. The file exists and loads, so
  // what is refused is the missing JC_GetFunctionList and not the path.
  ASSERT_EQ(symlink(token_lib().c_str(), link.c_str()), 0);
  azu::test::write_config(cryptoki_section(link));
  const std::string path = "\\CONFIG\\KeyDevices\\Cryptoki\\PNP Cryptoki\\Default";
  azu::test::TraceCapture trace;
  EXPECT_EQ(p11::create_token_handler(path), nullptr);
  EXPECT_TRUE(trace.contains("no JC_GetFunctionList in the library")) << trace.dump();
  // The count is taken after the first failure; it must grow on the second call, which proves that
  // the failure was not remembered.
  const size_t tries = trace.count("JC_GetFunctionList");
  EXPECT_EQ(p11::create_token_handler(path), nullptr);
  EXPECT_GT(trace.count("JC_GetFunctionList"), tries);
  // A failed binding must leave no record, otherwise the next registration could find it instead
  // of trying again.
  EXPECT_EQ(p11::Pkcs11DllManager::GetManagerInstance()->size(), 0u);
}

// The return-value table, with the rows fault 5 added.
TEST(Binding, ReturnValueTable) {
  // The mapping is many to one: a removed device and an absent token both give 0x80100069, and an
  // invalid and a closed session both give 0x252D1302. Callers that need to tell such cases apart
  // must look at the CK_RV before it is converted.
  const struct {
    CK_RV rv;
    uint32_t status;
  } rows[] = {{CKR_OK, 0},
              {CKR_PIN_INCORRECT, 0x8010006Bu},
              {CKR_PIN_LOCKED, 0x8010006Cu},
              {CKR_DEVICE_REMOVED, 0x80100069u},
              {CKR_TOKEN_NOT_PRESENT, 0x80100069u},
              {CKR_SESSION_HANDLE_INVALID, 0x252D1302u},
              {CKR_SESSION_CLOSED, 0x252D1302u},
              {CKR_USER_NOT_LOGGED_IN, 0x252D1220u},
              {CKR_FUNCTION_FAILED, 0x80090020u},
              {CKR_GENERAL_ERROR, 0x80090020u}};
  for (const auto& r : rows) EXPECT_EQ(p11::PKCS11_RV_TO_CSP_CODE(r.rv), r.status) << std::hex << r.rv;
}

}  // namespace
