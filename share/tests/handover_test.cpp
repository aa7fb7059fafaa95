// The hand-over's bytes: the records' JSON, the URL, and the suite entry as plistlib reads it.
#include <gtest/gtest.h>

#include "foundation/user_defaults.h"
#include "share/handover/handover.h"
#include "share/src/handoff.h"
#include "test_support.h"

using namespace share;
using namespace azu::test;

namespace {

// Takes the type second, while SharedMediaFile is filled in the order path, thumbnail, duration,
// type; the optional parts come last so that images and files can leave them out.
std::shared_ptr<SharedMediaFile> record(std::string path, SharedMediaType type, std::optional<std::string> thumbnail = {},
                                        std::optional<double> duration = {}) {
  return std::make_shared<SharedMediaFile>(SharedMediaFile{std::move(path), std::move(thumbnail), duration, type});
}

// The entry under ShareKey as /usr/bin/python3's plistlib reads the suite file.
std::string plistEntry(const std::string& plist) {
  // The type name is printed first, so data ("bytes") and an array of strings ("list") stay apart
  // even when their text is alike. print ends the line, hence the "\n" in the expected values.
  ProcessResult r = run_program({"/usr/bin/python3", "-c",
                                 "import plistlib,sys; v=plistlib.load(open(sys.argv[1],'rb')).get('ShareKey');"
                                 "print(type(v).__name__, v.decode() if isinstance(v,bytes) else v)",
                                 plist});
  EXPECT_TRUE(r.ok()) << r.output();
  return r.out;
}

}  // namespace

TEST(Handover, RecordJSON) {
  const std::string g = "/h/AppGroup/group.velmoragost_mobile/";
  struct Case {
    const char* what;
    SharedMediaList list;
    std::string json;
  } cases[] = {
      {"empty", {}, "[]"},
      {"image", {record(fileURLOfPath(g + "A.png"), SharedMediaType::image)},
       R"([{"path":"file:\/\/\/h\/AppGroup\/group.velmoragost_mobile\/A.png","type":0}])"},
      {"video",
       {record(fileURLOfPath(g + "0C6E2F0A-1B2C-4D5E-8F90-A1B2C3D4E5F6.mp4"), SharedMediaType::video,
               fileURLOfPath(g + "MEM2RTJGMEEtMUIyQy00RDVFLThGOTAtQTFCMkMzRDRFNUY2Lm1wNA.jpg"), 3000.0)},
       R"([{"path":"file:\/\/\/h\/AppGroup\/group.velmoragost_mobile\/0C6E2F0A-1B2C-4D5E-8F90-A1B2C3D4E5F6.mp4",)"
       R"("thumbnail":"file:\/\/\/h\/AppGroup\/group.velmoragost_mobile\/MEM2RTJGMEEtMUIyQy00RDVFLThGOTAtQTFCMkMzRDRFNUY2Lm1wNA.jpg",)"
       R"("duration":3000,"type":1}])"},
      {"video without a length", {record("file:///v.mp4", SharedMediaType::video, "file:///t.jpg")},
       R"([{"path":"file:\/\/\/v.mp4","thumbnail":"file:\/\/\/t.jpg","type":1}])"},
      {"file, space and é", {record(fileURLOfPath("/d/a b\xC3\xA9.txt"), SharedMediaType::file)},
       R"([{"path":"file:\/\/\/d\/a%20b%C3%A9.txt","type":2}])"},
      {"escapes", {record("q\"b\\\b\f\n\r\t\x01\x1f\xC3\xA9", SharedMediaType::file), record("x", SharedMediaType::image)},
       R"([{"path":"q\"b\\\b\f\n\r\t\u0001\u001f)" "\xC3\xA9" R"(","type":2},{"path":"x","type":0}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeMediaList(c.list), c.json) << c.what;
  // A whole length is written without a fraction or exponent: 12346.0 gives 12346.
  EXPECT_EQ(encodeMediaList({record("p", SharedMediaType::video, {}, 12346.0)}), R"([{"path":"p","duration":12346,"type":1}])");
  // "%", "?", "#" and the brackets are escaped: left as they are, "?" or "#" in a file name would
  // start the URL's query or fragment.
  EXPECT_EQ(fileURLOfPath("/a-._~!$&'()*+,;=:@/%?#[]"), "file:///a-._~!$&'()*+,;=:@/%25%3F%23%5B%5D");
}

TEST(Handover, URLs) {
  EXPECT_EQ(handOverURL("velmoragostmobile", kSharedKey, RedirectType::media), "velmoragostmobile://dataUrl=ShareKey#media");
  EXPECT_EQ(handOverURL("s", kSharedKey, RedirectType::text), "s://dataUrl=ShareKey#text");
  EXPECT_EQ(handOverURL("s", kSharedKey, RedirectType::file), "s://dataUrl=ShareKey#file");
  // A scheme starts with a letter and goes on with letters, digits, "+", "-" or "."; the
  // underscore is refused, which is why the URL with velmoragost_mobile below does not parse.
  for (const char* good : {"velmoragostmobile", "a", "a+b-c.d", "X1"}) EXPECT_TRUE(validScheme(good)) << good;
  for (const char* bad : {"", "1a", "velmoragost_mobile", "a b", "-a", "é"}) EXPECT_FALSE(validScheme(bad)) << bad;
  EXPECT_FALSE(parseURL("velmoragost_mobile://dataUrl=ShareKey#media"));
  EXPECT_TRUE(parseURL("velmoragostmobile://dataUrl=ShareKey#media"));
  EXPECT_EQ(keyOf("s://dataUrl=ShareKey#media"), "ShareKey");
  // The key is what follows the last "=", up to the path: "a=b=Key/x" gives "Key". Without any
  // "=", as in the next case, the whole part before "#" is the key.
  EXPECT_EQ(keyOf("s://a=b=Key/x?y#media"), "Key");
  EXPECT_EQ(keyOf("s://ShareKey#media"), "ShareKey");
  EXPECT_EQ(*fragmentOf("s://dataUrl=ShareKey#media"), "media");
  EXPECT_FALSE(fragmentOf("s://dataUrl=ShareKey"));
}

// The three stores share one key in one suite file, so each must replace the value before it, even
// when the kind changes from data to array. Media and file records are stored as JSON bytes, text
// as a list of strings.
TEST(Handover, SuiteEntryAsPlistlibReadsIt) {
  TempHome home;
  const std::string plist = home.file("AppGroup/group.app/Library/Preferences/group.app.plist");
  storeSharedData(RedirectType::media, "app", kSharedKey, {record("file:///x.png", SharedMediaType::image)}, {});
  EXPECT_EQ(plistEntry(plist), "bytes [{\"path\":\"file:\\/\\/\\/x.png\",\"type\":0}]\n");
  // An empty list is still written, as "[]", so the image record stored before does not linger.
  storeSharedData(RedirectType::file, "app", kSharedKey, {}, {});
  EXPECT_EQ(plistEntry(plist), "bytes []\n");
  storeSharedData(RedirectType::text, "app", kSharedKey, {}, {"https://example.test/a?b=1", "x,y"});
  EXPECT_EQ(plistEntry(plist), "list ['https://example.test/a?b=1', 'x,y']\n");
  // A suite that cannot be opened gets nothing, and nothing fails.
  storeSharedData(RedirectType::text, "a/b", kSharedKey, {}, {"t"});
}
