// Module tables: declarations taken apart, script names, tables refused.
#include <gtest/gtest.h>

#include "jshost/module.h"

using namespace jshost;

TEST(Declarations, NamesKindsAndArity) {
  struct Case {
    const char* text;
    const char* name;
    std::vector<Kind> kinds;
    size_t arity;
    bool callback, promise;
  } cases[] = {
      {"exitApp", "exitApp", {}, 0, false, false},
      {"  exitApp  ", "exitApp", {}, 0, false, false},
      {"getContainers:(Integer)nsType nsName:(Text)nsName callback:(Callback)callback", "getContainers",
       {Kind::Integer, Kind::Text, Kind::Callback}, 3, true, false},
      {" getCertificates : (Callback) callback", "getCertificates", {Kind::Callback}, 1, true, false},
      {"startNfc:(Dictionary)o resolve:(Resolve)resolve reject:(Reject)reject", "startNfc",
       {Kind::Dictionary, Kind::Resolve, Kind::Reject}, 1, false, true},
      {"isIpad:(Resolve)resolve reject:(Reject)reject", "isIpad", {Kind::Resolve, Kind::Reject}, 0, false, true},
      {"copy:(URL)from to:(URL)to flag:(Boolean)b list:(Array)l cb:(Callback)cb", "copy",
       {Kind::URL, Kind::URL, Kind::Boolean, Kind::Array, Kind::Callback}, 5, true, false},
  };
  for (const auto& c : cases) {
    ParsedMethod m = parseDeclaration(c.text);
    EXPECT_EQ(m.name, c.name) << c.text;
    EXPECT_EQ(m.kinds, c.kinds) << c.text;
    EXPECT_EQ(m.scriptArity(), c.arity) << c.text;
    EXPECT_EQ(m.callback, c.callback) << c.text;
    EXPECT_EQ(m.promise, c.promise) << c.text;
    EXPECT_EQ(scriptNameOf(MethodDescriptor{"", c.text, false}), c.name);
  }
}

TEST(Declarations, MalformedAreRefused) {
  for (const char* bad : {"", "   ", "a b", "get:(Texty)x", "get:Text x", "get:(Text)", "get:(Text x",
                          "get:(Callback)cb more:(Text)t", "get:(Resolve)r", "get:(Reject)r res:(Resolve)s",
                          "get:(Text)a b:(Text)a", "1get:(Text)x", "get:(Text)x y"})
    EXPECT_THROW(parseDeclaration(bad), DeclarationError) << "\"" << bad << "\"";
}

TEST(Declarations, ModuleTables) {
  static const MethodDescriptor a{"", "one:(Text)t callback:(Callback)cb", false};
  static const MethodDescriptor b{"", "two", false};
  static const MethodDescriptor a2{"", "one:(Integer)i callback:(Callback)cb", false};
  static const MethodDescriptor sync{"", "three", true};
  static const MethodDescriptor broken{"", "four:(Thing)x", false};
  Handler h = [](std::vector<Value>, Responder) {};

  BoundModule m = bindModule(ModuleClass{"Wrap_X", "", {{&a, h}, {&b, nullptr}}});
  EXPECT_EQ(m.name, "Wrap_X") << "named after the class";
  EXPECT_EQ(m.declared, (std::vector<std::string>{"one", "two"}));
  ASSERT_EQ(m.methods.size(), 1u) << "a method without a handler is not offered";
  EXPECT_EQ(m.methods[0].parsed.name, "one");
  EXPECT_EQ(bindModule(ModuleClass{"Wrap_X", "Other", {}}).name, "Other");

  EXPECT_THROW(bindModule(ModuleClass{"Wrap_X", "", {{&a, h}, {&a2, h}}}), DeclarationError) << "names repeat";
  EXPECT_THROW(bindModule(ModuleClass{"Wrap_X", "", {{&sync, h}}}), DeclarationError);
  try {
    bindModule(ModuleClass{"Wrap_X", "", {{&broken, h}}});
    FAIL();
  } catch (const DeclarationError& e) {
    EXPECT_NE(std::string(e.what()).find("Wrap_X"), std::string::npos) << e.what();
  }
}

TEST(Declarations, HostObjectsAreCheckedAsModulesAndHideNoAppHostMember) {
  static const MethodDescriptor read{"", "read:(Text)url resolve:(Resolve)resolve reject:(Reject)reject"};
  static const MethodDescriptor bad{"", "read:(Nope)url"};
  Handler h = [](std::vector<Value>, Responder) {};
  BoundModule b = bindHostObject(HostObject{"share", {Method{&read, h}}});
  EXPECT_EQ(b.name, "share");
  ASSERT_EQ(b.methods.size(), 1u);
  EXPECT_TRUE(b.methods[0].parsed.promise);
  for (const char* name : {"modules", "onURL", "initialURL", "registerRoot", "setExitStatus"})
    EXPECT_THROW(bindHostObject(HostObject{name, {Method{&read, h}}}), DeclarationError) << name;
  EXPECT_THROW(bindHostObject(HostObject{"share", {Method{&bad, h}}}), DeclarationError);
  EXPECT_THROW(bindHostObject(HostObject{"a b", {}}), DeclarationError);
}
