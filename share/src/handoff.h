// The hand-over: the entry in the group's user defaults, and the URL that opens the application.
#ifndef SHARE_HANDOFF_H
#define SHARE_HANDOFF_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "share/handover/handover.h"

namespace share {

// Sets the entry under key in the suite "group." + bundleId (media and file: the records' JSON
// as data; text: the texts as an array of strings) and writes the suite at once. A suite that
// cannot be opened gets nothing.
void storeSharedData(RedirectType kind, const std::string& bundleId, std::string_view key,
                     const SharedMediaList& media, const std::vector<std::string>& text);

// Asks the system to open the URL, standing in for the responder chain:
// $VELMORAGOST_OPEN_URL_CMD URL when set (waited for; status 0 is delivered), else the running
// application's socket, else a new application (`velmoragost_mobile --open-url URL` from this
// program's folder or $VELMORAGOST_APP, in a session of its own, not waited for). Without a URL
// nothing is sent. True when delivered.
bool openURL(const std::optional<std::string>& url);

// The folder of the running program.
std::string programFolder();

}  // namespace share

#endif
