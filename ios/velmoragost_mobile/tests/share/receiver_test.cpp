// The application's receiver of the hand-over: the three kinds, every refusal, and the entry that
// stays in place until the next share replaces it.
#include <gtest/gtest.h>

#include "foundation/user_defaults.h"
#include "ios/velmoragost_mobile/ShareReceiver.h"
#include "test_support.h"

using foundation::PlistValue;
using jshost::Array;
using jshost::Dictionary;
using jshost::Value;

namespace {

// The key is what follows the equals sign, ShareKey, and the fragment picks the kind.
const std::string kMedia = "velmoragostmobile://dataUrl=ShareKey#media";

// Must be the group the receiver derives from the bundle id; with another name each read would end
// in "no entry".
foundation::UserDefaults& suite() { return foundation::UserDefaults::suite("group.velmoragost_mobile"); }

// Sets and writes out the entry. The assertion stops only this helper, not the calling test,
// though it still marks that test as failed.
void store(PlistValue v) {
  suite().set("ShareKey", std::move(v));
  ASSERT_TRUE(suite().synchronize());
}

// Wraps the text as raw bytes, the stored type that the media road demands; a string value would
// be refused before decoding.
PlistValue data(const std::string& json) { return PlistValue(foundation::Bytes(json.begin(), json.end())); }

// Gives the refusal's text, or "(read)" when the URL was accepted, so an unexpected success shows
// up as a plain mismatch. An exception of another type is not caught and fails the test.
std::string refusal(const std::string& url) {
  try {
    ShareReceiver::read(url);
  } catch (const ShareReceiver::DataError& e) {
    return e.what();
  }
  return "(read)";
}

// Builds n equal minimal records with a comma before all but the first; the count limit is tested
// with it from both sides.
std::string records(size_t n) {
  std::string json = "[";
  for (size_t i = 0; i < n; ++i) json += std::string(i ? "," : "") + R"({"path":"file:///a","type":2})";
  return json + "]";
}

}  // namespace

TEST(Receiver, Kinds) {
  azu::test::TempHome home;
  // The first record carries an unknown key with nested values, which must be ignored. The second
  // spells its slashes as JSON escapes, so its path decodes to /g/V.mp4 and must come back as a
  // file URL, while its thumbnail is one already.
  store(data(R"([{"path":"file:\/\/\/g\/A.png","type":0,"extra":[1,{"x":null}]},)"
             R"({"path":"\u002Fg\/V.mp4","thumbnail":"file:///g/T.jpg","duration":3000,"type":1}])"));
  Value media = ShareReceiver::read(kMedia);
  EXPECT_EQ(media, Value(Dictionary{{"kind", "media"},
                                    {"key", "ShareKey"},
                                    {"files", Array{Dictionary{{"path", "file:///g/A.png"}, {"type", 0}},
                                                    Dictionary{{"path", "file:///g/V.mp4"},
                                                               {"thumbnail", "file:///g/T.jpg"},
                                                               {"duration", 3000.0},
                                                               {"type", 1}}}}}))
      << jshost::toJson(media);

  // The %20 must survive as written, since a file URL passes unchanged. The file kind takes the
  // same road as media and differs only in the kind it reports.
  store(data(R"([{"path":"file:///g/a%20b.txt","type":2}])"));
  EXPECT_EQ(jshost::toJson(ShareReceiver::read("s://dataUrl=ShareKey#file")),
            R"({"files":[{"path":"file:///g/a%20b.txt","type":2}],"key":"ShareKey","kind":"file"})");
  // A host without "=" is the key itself.
  EXPECT_EQ(jshost::toJson(ShareReceiver::read("s://ShareKey#file")),
            R"({"files":[{"path":"file:///g/a%20b.txt","type":2}],"key":"ShareKey","kind":"file"})");

  // The second text holds a comma, so the joined text looks like three parts while items still has
  // two.
  store(PlistValue(foundation::PlistArray{"https://example.test/a?b=1", "x,y"}));
  EXPECT_EQ(ShareReceiver::read("s://dataUrl=ShareKey#text"),
            Value(Dictionary{{"kind", "text"},
                             {"key", "ShareKey"},
                             {"text", "text:https://example.test/a?b=1,x,y"},
                             {"items", Array{"https://example.test/a?b=1", "x,y"}}}));

  // An unknown fragment, none at all and another unknown one: the URL comes back as it is, even
  // where it names the key that holds an entry.
  for (const char* url : {"https://example.test/a#b", "s://dataUrl=ShareKey", "s://dataUrl=ShareKey#other"})
    EXPECT_EQ(ShareReceiver::read(url), Value(Dictionary{{"kind", "url"}, {"url", url}})) << url;
}

TEST(Receiver, Refusals) {
  azu::test::TempHome home;
  // Checked before this test stores anything, so the key is still empty.
  EXPECT_EQ(refusal(kMedia), "no entry under ShareKey");
  // Each case pairs an entry with a URL and the start of the expected message. Among the numbers,
  // 1e999 is too large for a double and is refused as JSON, while 18446744073709551615 is 2^64 - 1
  // and must not wrap round into an allowed type. The blank-filled array is 1048576 spaces and two
  // brackets, two bytes over the limit.
  struct Case {
    PlistValue entry;
    std::string url;
    std::string message;
  } cases[] = {
      {PlistValue(foundation::PlistArray{"t"}), kMedia, "the entry under ShareKey is no record data"},
      {data("[]"), "s://dataUrl=ShareKey#text", "the entry under ShareKey is no list of texts"},
      {PlistValue(foundation::PlistArray{"t", 5}), "s://dataUrl=ShareKey#text", "item 2 is not a text"},
      {data("[{'path':'a','type':0}]"), kMedia, "not strict JSON"},
      {data(R"([{"path":"a","type":0}] x)"), kMedia, "not strict JSON"},
      {data(R"(/*c*/[{"path":"a","type":0}])"), kMedia, "not strict JSON"},
      {data(R"([{"path":"a","path":"b","type":0}])"), kMedia, "not strict JSON"},
      {data(R"({"path":"a","type":0})"), kMedia, "not an array of records"},
      {data("[1]"), kMedia, "record 1: not an object"},
      {data(R"([{"path":"/a","type":0},{"path":7,"type":0}])"), kMedia, "record 2: path must be a string"},
      {data(R"([{"type":0}])"), kMedia, "record 1: path must be a string"},
      {data(R"([{"path":"/a","thumbnail":1,"type":1}])"), kMedia, "record 1: thumbnail must be a string"},
      {data(R"([{"path":"/a","duration":"3000","type":1}])"), kMedia, "record 1: duration must be a finite number"},
      {data(R"([{"path":"/a","duration":1e999,"type":1}])"), kMedia, "not strict JSON"},
      {data(R"([{"path":"/a","type":0},{"path":"/b","type":3}])"), kMedia, "record 2: type must be 0, 1 or 2"},
      {data(R"([{"path":"/a","type":-1}])"), kMedia, "record 1: type must be 0, 1 or 2"},
      {data(R"([{"path":"/a","type":1.5}])"), kMedia, "record 1: type must be 0, 1 or 2"},
      {data(R"([{"path":"/a","type":"1"}])"), kMedia, "record 1: type must be 0, 1 or 2"},
      {data(R"([{"path":"/a","type":18446744073709551615}])"), kMedia, "record 1: type must be 0, 1 or 2"},
      {data(R"([{"path":"/a"}])"), kMedia, "record 1: type must be 0, 1 or 2"},
      {data(R"([{"path":"a.txt","type":2}])"), kMedia, "record 1: path is not a file URL or an absolute path"},
      {data(R"([{"path":"/v","thumbnail":"t.jpg","type":1}])"), kMedia, "record 1: thumbnail is not a file URL or an absolute path"},
      {data(records(10001)), kMedia, "more than 10000 records"},
      {data("[" + std::string(1024 * 1024, ' ') + "]"), kMedia, "the entry is over 1048576 bytes"},
      {data("[]"), "s://#media", "the URL names no key"},
      {data("[]"), "s://dataUrl=Other#media", "no entry under Other"},
  };
  for (const Case& c : cases) {
    // Replaces the entry of the case before, so no case depends on an earlier one.
    store(c.entry);
    std::string got = refusal(c.url);
    // Compares only as many characters as the case gives, so a message may go on with further
    // detail after that.
    EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.url << ": " << got;
  }
  // The accepting side of the limit: 10001 records were refused above, 10000 must be read in full.
  store(data(records(10000)));
  EXPECT_EQ(ShareReceiver::read(kMedia).find("files")->asArray().size(), 10000u);
}

TEST(Receiver, TheEntryStaysUntilTheNextShare) {
  azu::test::TempHome home;
  store(PlistValue(foundation::PlistArray{"first"}));
  Value first = ShareReceiver::read("s://dataUrl=ShareKey#text");
  EXPECT_EQ(ShareReceiver::read("s://dataUrl=ShareKey#text"), first) << "still there after a read";
  // The entry is a list of texts, so asking for it as media is refused; the next line shows that a
  // refusal does not remove it either.
  EXPECT_NE(refusal(kMedia), "(read)");
  EXPECT_EQ(ShareReceiver::read("s://dataUrl=ShareKey#text"), first) << "still there after a refused read";
  // The next share, written by another process, replaces it.
  foundation::UserDefaults other(suite().path());
  // A second object on the same file plays the other process. The receiver's own suite must then
  // give the new value and not one it remembered from the earlier reads.
  other.set("ShareKey", PlistValue(foundation::PlistArray{"second"}));
  ASSERT_TRUE(other.synchronize());
  EXPECT_EQ(*ShareReceiver::read("s://dataUrl=ShareKey#text").find("items"), Value(Array{"second"}));
}

// Looks at the declaration as the host binds it and does not run the handler.
TEST(Receiver, AnswersThePromise) {
  jshost::HostObject o = ShareReceiver::hostObject();
  EXPECT_EQ(o.name, "share");
  jshost::BoundModule b = jshost::bindHostObject(o);
  ASSERT_EQ(b.methods.size(), 1u);
  EXPECT_EQ(b.methods[0].parsed.name, "read");
  EXPECT_TRUE(b.methods[0].parsed.promise);
  // Only the URL counts as a script argument; resolve and reject are supplied by the host for the
  // promise.
  EXPECT_EQ(b.methods[0].parsed.scriptArity(), 1u);
}
