// Files the platform's file manager moves and copies: a file URL or path to a path, a copy that
// never replaces its target, and the app's iCloud container with its no-replace move.
#ifndef FOUNDATION_FILES_H
#define FOUNDATION_FILES_H

#include <optional>
#include <string>

namespace foundation {

// The path of a "file:" URL (empty or "localhost" host, percent-decoded) or of an absolute path;
// none for anything else.
std::optional<std::string> pathOfFileUrl(const std::string& url);

// Copies the regular file from to the path to: into a temporary in the target's folder, synced,
// then linked to the target, so a copy is complete or absent. Throws std::runtime_error with
// "<path>: <reason>" ("<target>: File exists" when the target exists).
void copyItem(const std::string& from, const std::string& to);

// $VELMORAGOST_HOME/iCloud/<APP_ICLOUD_CONTAINER> when that folder exists, else none.
std::optional<std::string> ubiquityContainerDir();

// Moves the file into folder under its last path component, never over an existing name (across
// file systems: copied, synced, linked, then the source removed). False when it was not moved.
bool moveToUbiquity(const std::string& file, const std::string& folder);

}  // namespace foundation

#endif
