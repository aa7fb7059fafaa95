// One applet's layers as a bundle, and the file operations built on them.
#pragma once

#include <cstdint>

#include "libapdu/bytes.h"
#include "libapdu/layers.h"

namespace libapdu {

class IApplet;
class IToken;

// References to one applet's layers; it owns nothing and is taken afresh at each call, so a
// replaced layer is never reached through an old adapter. A default adapter refers to the stubs.
struct CAdapter {
  IAppFS* fs = &IAppFS::stub;
  IAppPin* pin = &IAppPin::stub;
  IAppInfo* info = &IAppInfo::stub;
  IAppCrypto* crypto = &IAppCrypto::stub;
  IAppLabel* label = &IAppLabel::stub;
};

// Raise 0xFACE for a missing layer (and 0x6900 without a current applet, for the token).
CAdapter AppletToAdapter(IApplet& applet);
CAdapter TokenToAdapter(IToken& token);

// Makes every missing directory of the path exist. Only 0x6A82 (not found) makes the search for
// the longest existing prefix go on; any other failure is raised at once.
void FileCreatePath(const CAdapter& a, const Path& path, const CFileInfo& info);
// Creates the path's last file in the directory the rest names, then writes the data into it.
void FileCreateAndWrite(const CAdapter& a, const Path& path, const CFileInfo& info, const Bytes& data);
// Deletes the file, or the directory tree, at the path; at most 16 levels below it (then 0x6400,
// with nothing removed at the level that refuses).
void FileDeletePath(const CAdapter& a, const Path& path);
// The current file's whole contents.
Bytes FileRead(const CAdapter& a);
// Descriptions of a new directory and a new file, guarded by the user PIN.
CFileInfo FileMakeDirInfo(const CAdapter& a);
CFileInfo FileMakeFileInfo(const CAdapter& a, uint16_t size, bool protectRead);
// The low byte of the path's last identifier: the PIN's reference on the card. An empty path or a
// reference of 0 (which would mean free access) raises 0x6900.
uint8_t PinExtractAccess(const Path& pinPath);

}  // namespace libapdu
