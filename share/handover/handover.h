// What the share program hands to the application: the records of the copied files, the entry
// that holds them in the application group's user defaults, and the URL that opens the
// application. The share program writes them; the application's receiver reads them.
#ifndef SHARE_HANDOVER_H
#define SHARE_HANDOVER_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace share {

// The kind of a copied file, written as its integer.
enum class SharedMediaType : int { image = 0, video = 1, file = 2 };

// The record of one copied file.
struct SharedMediaFile {
  std::string path;                      // file URL text in the container
  std::optional<std::string> thumbnail;  // file URL text; videos only
  std::optional<double> duration;        // milliseconds, a whole number; videos only
  SharedMediaType type = SharedMediaType::file;
};
using SharedMediaList = std::vector<std::shared_ptr<SharedMediaFile>>;

// The kind of the entry named in the URL.
enum class RedirectType { media, text, file };
const char* redirectName(RedirectType kind);

// The key of the entry; also part of the URL, whose receiver splits at "=" and "#".
constexpr std::string_view kSharedKey = "ShareKey";
static_assert(kSharedKey.find('=') == std::string_view::npos && kSharedKey.find('#') == std::string_view::npos,
              "the shared key must hold neither \"=\" nor \"#\"");

// "group." + the application's bundle identifier: the container and the user-defaults suite.
std::string groupIdentifier(const std::string& bundleId);

// The record list as compact JSON, members in the order path, thumbnail, duration, type, with
// "/" written as "\/". Durations must be finite whole numbers below 2^53.
std::string encodeMediaList(const SharedMediaList& list);

// scheme + "://dataUrl=" + key + "#" + the kind's name.
std::string handOverURL(const std::string& scheme, std::string_view key, RedirectType kind);
// A scheme as RFC 3986 allows it: a letter, then letters, digits, "+", "-" and ".".
bool validScheme(const std::string& scheme);
// The URL when text parses as one (a valid scheme before "://"), else none.
std::optional<std::string> parseURL(const std::string& text);

// The parts of a URL the receiver reads: the host (between "://" and the first "/", "?" or "#"),
// its last "="-piece, and the fragment (after the first "#"; none without one).
std::string hostOf(const std::string& url);
std::string keyOf(const std::string& url);
std::optional<std::string> fragmentOf(const std::string& url);

// "file://" + path, every byte outside the unreserved and sub-delimiter characters, ":", "@" and
// "/" written as %XX (upper-case hex).
std::string fileURLOfPath(const std::string& absolutePath);
// Percent-decoding: "%XX" becomes its byte; anything else stays.
std::string percentDecode(std::string_view text);

// The strict reader of an entry's JSON, with its bounds.
constexpr size_t kMaxEntryBytes = 1024 * 1024;
constexpr size_t kMaxRecords = 10000;
// Decodes strict JSON into records (unknown members ignored). False with the fault in why,
// records counted from 1: "record 2: type must be 0, 1 or 2".
bool decodeMediaList(std::string_view json, std::vector<SharedMediaFile>& out, std::string& why);

}  // namespace share

#endif
