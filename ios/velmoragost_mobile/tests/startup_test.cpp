// Start-up: the eight module classes with their complete tables, what the script is offered of
// them, the failure boundary per kind of failure, and the delegate's launch and bundle choice.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <new>

#include "common/excep.h"
#include "ios/CSP/StoreLists.h"
#include "ios/CSP/Workers.h"
#include "ios/curl/CurlWrapper.h"
#include "ios/src/ModuleGuard.h"
#include "ios/src/ModuleTable.h"
#include "ios/velmoragost_mobile/AppDelegate.h"
#include "ios/velmoragost_mobile/startup.h"
#include "test_support.h"

namespace {

// A linear search by exact name, null when no class has it. The tests below dereference the result
// unchecked only for names that the first test has already asserted to be present.
const jshost::ModuleClass* classNamed(const std::string& name) {
  for (const jshost::ModuleClass& c : jshost::moduleClasses())
    if (c.className == name) return &c;
  return nullptr;
}

TEST(Startup, EightModulesWithTheirCompleteTables) {
  startup::staticInit();
  // Registering the classes a second time would double the list, and the size check below would
  // then fail.
  startup::staticInit();  // once only
  const std::map<std::string, size_t> declared{{"Wrap_Main", 19}, {"Wrap_Cert", 28}, {"Wrap_Crl", 3},
                                               {"Wrap_Signer", 7}, {"Wrap_Cipher", 3}, {"Wrap_Pkcs12", 4},
                                               {"Wrap_CertRequest", 3}, {"NFCReader", 6}};
  // Equal sizes together with a successful lookup of each of the eight names mean that no further
  // class is registered. ASSERT stops here because the per-class checks make no sense on a wrong
  // list.
  ASSERT_EQ(jshost::moduleClasses().size(), declared.size());
  for (const auto& [name, count] : declared) {
    const jshost::ModuleClass* c = classNamed(name);
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->moduleName, "") << name;
    jshost::BoundModule bound = jshost::bindModule(*c);  // unique, well-formed, callback last
    EXPECT_EQ(bound.name, name);
    // This counts what is declared, with or without a handler. The methods vector holds only what
    // has a handler, so the two sizes can differ, as the Probe module further down shows with 3
    // declared and 2 bound.
    EXPECT_EQ(bound.declared.size(), count) << name;
    // The script name is the part of a declaration before its first colon, as in
    // "plain:(Callback)callback", so a colon left in it would mean the declaration was cut
    // wrongly.
    for (const std::string& script : bound.declared) EXPECT_EQ(script.find(':'), std::string::npos) << script;
    // NFCReader is the one class whose methods answer through a promise; for the other seven the
    // flag has to be false on each bound method.
    for (const jshost::BoundMethod& m : bound.methods) EXPECT_EQ(m.parsed.promise, name == "NFCReader") << name;
  }
  // Offered to the script: only what is built.
  std::vector<std::string> offered;
  // The names are collected in binding order and compared as a vector, so reordering the table
  // fails the test just as a missing method does.
  for (const jshost::BoundMethod& m : jshost::bindModule(*classNamed("Wrap_Main")).methods) offered.push_back(m.parsed.name);
  EXPECT_EQ(offered, (std::vector<std::string>{"getCertificates", "getCountsOfCertsInCryptoStore", "getProviders",
                                               "getContainers", "deleteContainer", "getCertInfoFromContainer",
                                               "installCertFromContainer", "installCertToCont", "getCSPVersion",
                                               "getCSPCoreVersion", "loadToICloud", "copyFile", "exitApp", "getRequest",
                                               "getRequestWithCert", "requestOnCert", "downloadFile", "loadFile",
                                               "getServerCert"}));
  // The bound counts 3 and 28 equal the declared counts in the map above, so these two classes
  // have a handler for each declared method.
  EXPECT_EQ(jshost::bindModule(*classNamed("Wrap_CertRequest")).methods.size(), 3u);
  EXPECT_EQ(jshost::bindModule(*classNamed("Wrap_Cert")).methods.size(), 28u);
  // The failure tail is the value that follows the text in a failure answer. A null tail and a
  // numeric 0 are different values to the script, so a class must not change from one to the other
  // unnoticed.
  EXPECT_EQ(classNamed("Wrap_CertRequest")->failureTail, jshost::Value());
  EXPECT_EQ(classNamed("Wrap_Main")->failureTail, jshost::Value(0));
  // Index 12 counts from zero and is the thirteenth name in the list above, which ties the order
  // of the class's own table to the order offered to the script.
  EXPECT_EQ(jshost::parseDeclaration(classNamed("Wrap_Main")->methods[12].descriptor->declaration).name, "exitApp");
}

TEST(Startup, TouchesNothingInTheAppHome) {
  // Made before start-up runs, so that the emptiness check at the end covers start-up as well as
  // the reads of the workers and store lists in between.
  azu::test::TempHome home;
  startup::staticInit();
  // The workers are of unrelated classes, so each pointer is cast to const void* to let one
  // initializer list hold them all.
  for (const void* worker : {static_cast<const void*>(csp_Cert), static_cast<const void*>(csp_Crl),
                             static_cast<const void*>(csp_Certs), static_cast<const void*>(csp_Cipher),
                             static_cast<const void*>(csp_Signer), static_cast<const void*>(csp_CertRequest),
                             static_cast<const void*>(csp_Store), static_cast<const void*>(curlWrapper)})
    EXPECT_NE(worker, nullptr);
  EXPECT_TRUE(StoreLists::certificates().isEmpty());
  EXPECT_TRUE(StoreLists::crls().isEmpty());
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

// Answers of calls made by hand, as the host delivers them.
struct Recorder : jshost::AnswerSink {
  // Kept in order of delivery; the size is what proves that a call was answered exactly once.
  std::vector<jshost::Array> answers;
  // A null answer is not recorded, so the count covers only deliveries that carry an array.
  void deliver(uint64_t, const jshost::Answer* a) override {
    if (a != nullptr) answers.push_back(a->array);
  }
  // Constantly false, so the sink never presents itself as shutting down while a test waits for
  // its answer.
  bool stopping() const override { return false; }
};

// Each kind of failure is raised inside guarded and must come back as one two-element array: the
// text, then the tail given to the responder. A new kind of failure needs a row here with its
// exact text.
TEST(ModuleBoundary, EveryKindOfFailureIsAnsweredOnceWithItsText) {
  struct Case {
    const char* kind;
    std::function<void()> fail;
    std::string text;
  };
  // Static storage lets the captureless lambda below name it.
  static const char* const kUnitPath = "ios/CSP/CSP_Csp";
  const Case cases[] = {
      {"Exception",
       [] {
         // The expected text is built from these arguments: the function name, a space and the
         // message on the first line, then the unit path, a colon and the line number 7, with a
         // newline after each line.
         throw KorvaneHandle<Exception>(new Exception(kUnitPath, 7, 0, "CSP_Csp", "-[CSP_Csp unloadCertsFromStore]",
                                                      KorvaneHandle<Exception>(), "CertOpenSystemStore failed."));
       },
       "-[CSP_Csp unloadCertsFromStore] CertOpenSystemStore failed.\nios/CSP/CSP_Csp:7\n"},
      {"empty handle", [] { KorvaneHandle<std::string> none; (void)none->size(); }, "Pointer is NULL"},
      {"out of range", [] { throw std::out_of_range("index 3"); }, "index 3"},
      {"no memory", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {"standard", [] { throw std::runtime_error("disk full"); }, "disk full"},
      {"anything else", [] { throw 42; }, "Unknown failure"},
  };
  for (const Case& c : cases) {
    // Both tails in use by the modules are tried, so that neither a fixed 0 nor a fixed null in
    // the boundary could pass.
    for (const jshost::Value& tail : {jshost::Value(0), jshost::Value()}) {
      // A new sink for each combination starts the answer count at zero.
      auto sink = std::make_shared<Recorder>();
      {
        // The inner block destroys the responder before the checks, so an answer sent from its
        // destructor would also be counted and would break the expected size of 1.
        jshost::Responder r = jshost::makeResponder(sink, 1, {"Wrap_Main", "probe", false, tail});
        guarded(r, c.fail);
      }
      ASSERT_EQ(sink->answers.size(), 1u) << c.kind;
      EXPECT_EQ(sink->answers[0], (jshost::Array{jshost::Value(c.text), tail})) << c.kind;
    }
  }
}

TEST(ModuleBoundary, AMethodsOwnFailureTailOverridesItsModules) {
  // A method reaches its declaration through a descriptor pointer, so the array is given static
  // storage and outlives the module bound from it.
  static const jshost::MethodDescriptor declared[] = {
      {"", "plain:(Callback)callback", false}, {"", "own:(Callback)callback", false}, {"", "hidden", false}};
  const jshost::Handler h = [](std::vector<jshost::Value>, jshost::Responder) {};
  const jshost::BoundModule bound = jshost::bindModule(
      moduleClass("Probe", declared, {{"plain", h}, {"own", h}}, jshost::Value(0), {{"own", jshost::Value()}}));
  // "hidden" has no handler in the map, so it is declared but not bound: 3 declarations give 2
  // methods. The two indexes below rely on this size.
  ASSERT_EQ(bound.methods.size(), 2u);
  // "plain" has no entry of its own and inherits the module's 0, while "own" replaces that with
  // null.
  EXPECT_EQ(bound.methods[0].failureTail, jshost::Value(0));
  EXPECT_EQ(bound.methods[1].failureTail, jshost::Value());
}

// Runs read against a call of Wrap_Probe.probe with the given arguments; the failure text, or ""
// when read returned.
std::string argumentFailure(std::vector<jshost::Value> values, const std::function<void(const Arguments&)>& read) {
  // The sink is shared with the responder and outlives it, so the answer can still be read after
  // the inner block has ended.
  auto sink = std::make_shared<Recorder>();
  {
    jshost::Responder r = jshost::makeResponder(sink, 1, {"Wrap_Probe", "probe", false, jshost::Value(0)});
    guarded(r, [&] {
      read(Arguments(values, r, "ios/src/Wrap_Probe"));
      // Reached only when read returns; a refusal thrown by read skips it, and guarded then sends
      // the failure text instead.
      answerResult(r, jshost::Value(1));
    });
  }
  // A text in first place marks a failure. The checked at() calls turn a missing or empty answer
  // into an exception that fails the test, rather than an invalid read.
  return sink->answers.at(0).at(0).isText() ? sink->answers[0][0].asText() : "";
}

// The function name in a refusal carries one colon per argument plus one: two values give
// "probe:::" and one value gives "probe::". The cases also fix how null and "" differ:
// requiredText refuses null but accepts "", whereas optionalNonEmptyText treats "" as absent.
TEST(ModuleArguments, RefusalsNameTheArgumentUnderTheMethodsFunctionName) {
  const jshost::Value null;
  struct Case {
    std::vector<jshost::Value> values;
    std::function<void(const Arguments&)> read;
    std::string firstLine;  // "" when the read succeeds
  };
  // Element numbers in a refusal count from zero, so in the array of "a" and 7 it is element 1
  // that is named as not a text.
  const Case cases[] = {
      {{null, "x"}, [](const Arguments& a) { a.requiredText(0, "infilename"); },
       "-[Wrap_Probe probe:::] Argument infilename can not be NULL"},
      {{"", "x"}, [](const Arguments& a) { EXPECT_EQ(*a.requiredText(0, "infilename"), ""); }, ""},
      {{null}, [](const Arguments& a) { EXPECT_EQ(*a.textOrEmpty(0), ""); }, ""},
      {{null}, [](const Arguments& a) { EXPECT_TRUE(a.optionalText(0).isEmpty()); }, ""},
      {{""}, [](const Arguments& a) { EXPECT_TRUE(a.optionalNonEmptyText(0).isEmpty()); }, ""},
      {{null}, [](const Arguments& a) { EXPECT_EQ(a.dictionary(0), jshost::Value(jshost::Dictionary())); }, ""},
      {{jshost::Value(jshost::Array{"a", "b"})},
       [](const Arguments& a) { EXPECT_EQ(a.textArray(0, "certificates").size(), 2u); }, ""},
      {{jshost::Value(jshost::Array{"a", 7})}, [](const Arguments& a) { a.textArray(0, "certificates"); },
       "-[Wrap_Probe probe::] Argument certificates element 1 is not a text"},
  };
  for (const Case& c : cases) {
    const std::string text = argumentFailure(c.values, c.read);
    if (c.firstLine.empty()) {
      EXPECT_EQ(text, "");
      continue;
    }
    // Only the first line is compared whole. The next line holds the unit path and a source line
    // number, and that number is left open so that edits to the unit do not break the test.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.firstLine);
    EXPECT_NE(text.find("\nios/src/Wrap_Probe:"), std::string::npos) << text;
  }
}

TEST(AppDelegate, LaunchMakesTheRootViewInAWindow) {
  // The program path need not exist: launching builds the window and views without a bundle being
  // present.
  AppDelegate d("/nowhere/velmoragost_mobile", {});
  EXPECT_TRUE(d.didFinishLaunchingWithOptions());
  // The chain stops at the first null link, and ASSERT ends the test there, because the lines
  // below dereference all three.
  ASSERT_TRUE(d.window && d.window->rootViewController && d.window->rootViewController->rootViewController);
  EXPECT_TRUE(d.window->keyAndVisible);
  EXPECT_TRUE(d.window->rootViewController->navigationBarHidden);
  const RootView& view = *d.window->rootViewController->rootViewController->view;
  EXPECT_EQ(view.moduleName, "velmoragost_mobile");
  EXPECT_TRUE(view.initialProperties.empty());
}

TEST(AppDelegate, BundleFromTheCommandLineElseBesideTheProgram) {
  azu::test::TempDir dir("delegate");
  const std::string program = dir.file("velmoragost_mobile");
  // Without a bundle option and without resources beside the program there is no URL at all, not
  // an empty one.
  EXPECT_EQ(AppDelegate(program, {}).sourceURLForBridge(), std::nullopt);
  std::filesystem::create_directories(dir.file("resources"));
  // The file is empty on purpose: its presence alone is enough for it to be chosen.
  azu::test::write_file(dir.file("resources/main.jsbundle"), "");
  EXPECT_EQ(AppDelegate(program, {}).sourceURLForBridge(), dir.file("resources/main.jsbundle"));
  jshost::Options given;
  given.bundle = "/elsewhere/x.js";
  // The given path wins although a bundle now lies beside the program, and it is returned
  // unchanged.
  EXPECT_EQ(AppDelegate(program, given).sourceURLForBridge(), "/elsewhere/x.js");
}

}  // namespace
