// The app's folders under its home.
#ifndef FOUNDATION_FOLDERS_H
#define FOUNDATION_FOLDERS_H

#include <string>

namespace foundation {

// $VELMORAGOST_HOME, else $XDG_DATA_HOME/velmoragost_mobile, else
// ~/.local/share/velmoragost_mobile. Not created.
std::string homeDir();

// The application's bundle identifier (the build setting APP_BUNDLE_ID).
std::string appBundleId();

// Each folder is made on demand (missing parts 0700). Throws std::runtime_error when a folder
// cannot be made.
std::string documentsDir();
std::string appGroupDir(const std::string& id);  // AppGroup/<id>; id is one plain name
std::string runDir();

// Makes path and its missing parents (0700 each). False when a part cannot be made or is no
// folder.
bool makeFolders(const std::string& path);

// True for a plain file-name element: not empty, not "." or "..", no "/" and no NUL.
bool plainName(const std::string& name);

}  // namespace foundation

#endif
