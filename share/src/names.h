// Names and copies in the container: the parts of a shared URL, the names files are copied
// under, and the copy itself.
#ifndef SHARE_NAMES_H
#define SHARE_NAMES_H

#include <memory>
#include <string>
#include <string_view>

#include "share/handover/handover.h"

namespace share {

class SharedFd;

bool validUtf8(std::string_view text);
// A scheme (RFC 3986) and ":" in front.
bool absoluteURL(std::string_view text);
// An absolute URL with the scheme "file".
bool fileURL(std::string_view text);

// The URL's encoded path (after the scheme and authority, before "?" or "#").
std::string encodedPath(const std::string& url);
// The file-system path of a file URL: its path, percent-decoded.
std::string filePath(const std::string& url);
// The path's last segment (one trailing "/" ignored), percent-decoded: "..%2Fx" gives "../x".
std::string lastPathComponent(const std::string& url);

// A new random UUID as text: 36 characters, upper-case hex in groups 8-4-4-4-12.
std::string uuidText();

// The extension of a copied image, video or unnamed file: the last "."-part of the last path
// component when it has two or more, else PNG, MP4 or TXT by the type. A part holding "/" or NUL
// counts as none.
std::string fileExtension(const std::string& url, SharedMediaType type);

// The name a shared file is copied under: its own, unless that is no plain name or "Library"
// (the suite's folder in the same root); then a UUID and the extension.
std::string sharedFileName(const std::string& url);
// True when the name may stand in the root: a plain name that is not "Library".
bool usableName(const std::string& name);

// root + "/" + name, unless something other than a regular file or a symbolic link sits there;
// then root + "/" + a UUID name with the extension.
std::string destinationIn(const std::string& root, const std::string& name, const std::string& extension);

// Copies the file of the source file URL (or the descriptor it was opened through) to the
// destination path: the source opened once and a regular file once links are followed, copied in
// 64 KiB pieces to a temporary name in the destination's folder, synced and renamed onto the
// destination (a symbolic link there is replaced, not followed). On failure the console line
// "Cannot copy item at <source> to <destination>: <error>" is written, nothing is left under the
// temporary name and an earlier file of the destination's name stays. True when copied.
bool copySharedFile(const std::string& sourceURL, const std::shared_ptr<SharedFd>& fd, const std::string& destination);

// Writes one line to the console (standard output) at once.
void consoleLine(const std::string& line);

}  // namespace share

#endif
