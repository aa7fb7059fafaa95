/*
 * Builds path-level file operations on the file system layer of an adapter, which gathers the
 * layers of an applet or a token. The operations work through the layer's current selection, so
 * they select a path before they create, write or remove; FileRead instead takes whatever is
 * selected. Errors surface as exceptions, and steps already done are not undone.
 */
#include "libapdu/file_ops.h"

#include "libapdu/applet.h"
#include "libapdu/exception.h"
#include "libapdu/token.h"

namespace libapdu {

namespace {

constexpr uint32_t kNotFound = 0x6A82;
constexpr unsigned kMaxDepth = 16;

template <class Layer>
Layer* present(Layer* layer) {
  if (layer == nullptr) ExternalRaise(status::not_offered);
  return layer;
}

void delete_tree(const CAdapter& a, const Path& path, unsigned depth) {
  a.fs->select(path);
  if (a.fs->info().type == 1) {
    a.fs->remove();
    return;
  }
  // The limit is tested before anything in this directory is removed, but siblings handled earlier
  // are already gone.
  if (depth >= kMaxDepth) ExternalRaise(0x6400);
  // Both lists are taken now, because the removals below move the selection.
  const std::vector<uint16_t> files = a.fs->list(1), dirs = a.fs->list(2);
  for (uint16_t id : files) {
    Path p = path;
    p.push_back(id);
    a.fs->select(p);
    a.fs->remove();
  }
  for (uint16_t id : dirs) {
    Path p = path;
    p.push_back(id);
    delete_tree(a, p, depth + 1);
  }
  // The directory is empty by now, as remove requires, and must be selected again.
  a.fs->select(path);
  a.fs->remove();
}

}  // namespace

CAdapter AppletToAdapter(IApplet& applet) {
  CAdapter a;
  a.fs = present(applet.fs());
  a.pin = present(applet.pin());
  a.info = present(applet.info());
  a.crypto = present(applet.crypto());
  a.label = present(applet.label());
  return a;
}

CAdapter TokenToAdapter(IToken& token) {
  CAdapter a;
  a.fs = &token.fs();
  a.pin = &token.pin();
  a.info = &token.info();
  a.crypto = &token.crypto();
  a.label = &token.label();
  return a;
}

void FileCreatePath(const CAdapter& a, const Path& path, const CFileInfo& info) {
  Path prefix = path;
  for (;;) {
    try {
      a.fs->select(prefix);
      break;
    } catch (const CAException& e) {
      // Only "not found" shortens the prefix. If just 3F00 exists, {3F00, 0B00, 0C00} shrinks to
      // {3F00}, and the loop below creates 0B00 and then 0C00.
      if (e.code != kNotFound || prefix.empty()) throw;
      prefix.pop_back();
    }
  }
  for (size_t i = prefix.size(); i < path.size(); ++i) {
    a.fs->select(prefix);
    a.fs->create(path[i], info, Bytes{});
    prefix.push_back(path[i]);
  }
}

void FileCreateAndWrite(const CAdapter& a, const Path& path, const CFileInfo& info, const Bytes& data) {
  if (path.empty()) ExternalRaise(status::wrong_shape);
  const Path parent(path.begin(), path.end() - 1);
  a.fs->select(parent);
  a.fs->create(path.back(), info, Bytes{});
  // Creation leaves the parent selected, so the new file must be selected before the write.
  a.fs->select(path);
  a.fs->write(data, 0);
}

void FileDeletePath(const CAdapter& a, const Path& path) { delete_tree(a, path, 0); }

Bytes FileRead(const CAdapter& a) {
  Bytes content(a.fs->info().size);
  if (!content.empty()) a.fs->read(content, 0);
  return content;
}

uint8_t PinExtractAccess(const Path& pinPath) {
  // A zero low byte is refused because a zero access value stands for no protection.
  if (pinPath.empty() || (pinPath.back() & 0xFF) == 0) ExternalRaise(status::security);
  return uint8_t(pinPath.back() & 0xFF);
}

CFileInfo FileMakeDirInfo(const CAdapter& a) {
  const uint8_t r = PinExtractAccess(a.pin->pathUser());
  return CFileInfo{2, 0, 0, r, 3};
}

CFileInfo FileMakeFileInfo(const CAdapter& a, uint16_t size, bool protectRead) {
  const uint8_t r = PinExtractAccess(a.pin->pathUser());
  return CFileInfo{1, size, uint8_t(protectRead ? r : 0), r, 3};
}

}  // namespace libapdu
