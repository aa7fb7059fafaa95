/*
 * Turns an entry of the shared user defaults into a script value and offers that to scripts as a
 * promise method. The URL's fragment picks the road: media and file decode a list of records, text
 * gathers a list of strings, and the rest is handed back as a plain URL without touching the
 * defaults. Both reading roads fetch the entry by the URL's key and check its stored type before
 * using it. Refusals travel as DataError up to the handler, which turns them into a rejection.
 */
#include "ios/velmoragost_mobile/ShareReceiver.h"

#include "foundation/folders.h"
#include "foundation/user_defaults.h"
#include "share/handover/handover.h"

namespace {

constexpr const char* kErrorCode = "E_ShareData";
constexpr const char* kErrorDomain = "ShareReceiver";

// A record's file URL: file URLs pass unchanged, absolute paths become theirs.
std::string fileURLOf(const std::string& text, const std::string& what) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  if (text.rfind("file://", 0) == 0) return text;
  if (!text.empty() && text[0] == '/') return share::fileURLOfPath(text);
  throw ShareReceiver::DataError(what + " is not a file URL or an absolute path");
}

// Looks in the suite of the application group, whose name is derived from the bundle id; the
// sharing side must write under the same group and key. An empty key is refused before the suite
// is opened.
foundation::PlistValue entryUnder(const std::string& key) {
  if (key.empty()) throw ShareReceiver::DataError("the URL names no key");
  auto& suite = foundation::UserDefaults::suite(share::groupIdentifier(foundation::appBundleId()));
  std::optional<foundation::PlistValue> v = suite.get(key);
  if (!v) throw ShareReceiver::DataError("no entry under " + key);
  return *v;
}

jshost::Value mediaAnswer(const std::string& kind, const std::string& key) {
  foundation::PlistValue entry = entryUnder(key);
  if (entry.type() != foundation::PlistValue::Type::Data)
    throw ShareReceiver::DataError("the entry under " + key + " is no record data");
  const foundation::Bytes& data = entry.asData();
  std::vector<share::SharedMediaFile> records;
  std::string why;
  if (!share::decodeMediaList(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), records, why))
    throw ShareReceiver::DataError(why);
  jshost::Array files;
  for (size_t i = 0; i < records.size(); ++i) {
    const share::SharedMediaFile& r = records[i];
    // Counts from 1, so a bad path in the first record is reported as "record 1: path".
    std::string n = "record " + std::to_string(i + 1);
    jshost::Dictionary f;
    f["path"] = fileURLOf(r.path, n + ": path");
    // An absent thumbnail or duration leaves its key out altogether instead of setting it to null.
    if (r.thumbnail) f["thumbnail"] = fileURLOf(*r.thumbnail, n + ": thumbnail");
    if (r.duration) f["duration"] = *r.duration;
    f["type"] = static_cast<int>(r.type);
    files.push_back(std::move(f));
  }
  return jshost::Dictionary{{"kind", kind}, {"key", key}, {"files", std::move(files)}};
}

jshost::Value textAnswer(const std::string& key) {
  foundation::PlistValue entry = entryUnder(key);
  if (entry.type() != foundation::PlistValue::Type::Array)
    throw ShareReceiver::DataError("the entry under " + key + " is no list of texts");
  jshost::Array items;
  std::string joined;
  for (const auto& item : entry.asArray()) {
    // The texts accepted so far give the position: in a list of "t" and 5, one item is held when 5
    // is met, so the message says item 2.
    if (item.type() != foundation::PlistValue::Type::Text)
      throw ShareReceiver::DataError("item " + std::to_string(items.size() + 1) + " is not a text");
    // Separates all but the first. A text may itself contain a comma, so only items tells the
    // texts apart reliably.
    if (!items.empty()) joined += ",";
    joined += item.asText();
    items.push_back(item.asText());
  }
  return jshost::Dictionary{{"kind", "text"}, {"key", key}, {"text", "text:" + joined}, {"items", std::move(items)}};
}

// Kept at namespace scope because the host object stores its address.
const jshost::MethodDescriptor kRead{"", "read:(Text)url resolve:(Resolve)resolve reject:(Reject)reject"};

}  // namespace

jshost::Value ShareReceiver::read(const std::string& url) {
  std::optional<std::string> fragment = share::fragmentOf(url);
  // A URL without a fragment gives an empty kind, which matches none of the tests and so ends as a
  // plain URL.
  std::string kind = fragment.value_or("");
  if (kind == "media" || kind == "file") return mediaAnswer(kind, share::keyOf(url));
  if (kind == "text") return textAnswer(share::keyOf(url));
  return jshost::Dictionary{{"kind", "url"}, {"url", url}};
}

jshost::HostObject ShareReceiver::hostObject() {
  jshost::Handler read = [](std::vector<jshost::Value> args, jshost::Responder r) {
    try {
      r.resolve(ShareReceiver::read(args.at(0).asText()));
    } catch (const DataError& e) {
      // The code is the same for each refusal; the message is what tells them apart.
      r.reject(kErrorCode, e.what(), jshost::NativeError{kErrorDomain, 1, {}});
    }
  };
  return jshost::HostObject{"share", {jshost::Method{&kRead, read}}};
}
