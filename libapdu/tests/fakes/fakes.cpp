/*
 * Keeps an in-memory tree as a map from full path to node, so parent and child are related just by
 * a shared prefix. select sets the current path, and the other operations work from it. Selects,
 * creates, removes and writes go into a log that tests compare.
 */
#include "fakes/fakes.h"

#include <algorithm>
#include <cstdio>

namespace apdutest {

using libapdu::ExternalRaise;

std::string path_text(const Path& p) {
  std::string s;
  for (uint16_t id : p) {
    char b[8];
    std::snprintf(b, sizeof b, "%s%04X", s.empty() ? "" : " ", unsigned(id));
    s += b;
  }
  return s;
}

FakeFs::FakeFs() { nodes_[{0x3F00}] = Node{CFileInfo{2, 0, 0, 0, 3}, {}}; }

void FakeFs::add_dir(const Path& path) { nodes_[path] = Node{CFileInfo{2, 0, 0, 1, 3}, {}}; }

void FakeFs::add_file(const Path& path, Bytes content) {
  nodes_[path] = Node{CFileInfo{1, uint16_t(content.size()), 0, 1, 3}, std::move(content)};
}

void FakeFs::maybe_fail(const std::string& op) {
  auto it = failures_.find(op);
  if (it == failures_.end()) return;
  const uint32_t code = it->second;
  // Erased before the throw, so a planned failure fires once and the next call of the same
  // operation goes through.
  failures_.erase(it);
  throw libapdu::CAException(code);
}

void FakeFs::select(Path path) {
  log.push_back("select " + path_text(path));
  // Runs after the logging, so a failed select still shows in the log, and current_ keeps its old
  // value.
  maybe_fail("select");
  if (!exists(path)) ExternalRaise(0x6A82);
  current_ = path;
}

void FakeFs::create(uint16_t id, CFileInfo info, const Bytes& data) {
  Path p = current_;
  p.push_back(id);
  log.push_back("create " + path_text(p));
  maybe_fail("create");
  nodes_[p] = Node{info, data};
  // The described size wins over the data: size 5 with two bytes given leaves three zero bytes
  // after them.
  if (info.type == 1) nodes_[p].content.resize(info.size);
}

void FakeFs::remove() {
  log.push_back("remove " + path_text(current_));
  maybe_fail("remove");
  nodes_.erase(current_);
}

CFileInfo FakeFs::info() { return nodes_.at(current_).info; }

std::vector<uint16_t> FakeFs::list(uint8_t kind) {
  std::vector<uint16_t> out;
  for (const auto& [path, node] : nodes_)
    if (path.size() == current_.size() + 1 && std::equal(current_.begin(), current_.end(), path.begin()) &&
        node.info.type == kind)
      out.push_back(path.back());
  return out;
}

void FakeFs::read(Bytes& buffer, uint16_t offset) {
  const Bytes& c = nodes_.at(current_).content;
  if (size_t(offset) + buffer.size() > c.size()) ExternalRaise(0x6B00);
  std::copy(c.begin() + offset, c.begin() + offset + long(buffer.size()), buffer.begin());
}

void FakeFs::write(const Bytes& data, uint16_t offset) {
  log.push_back("write " + path_text(current_));
  Bytes& c = nodes_.at(current_).content;
  // Grows the content alone; info.size stays as it was at creation.
  if (size_t(offset) + data.size() > c.size()) c.resize(size_t(offset) + data.size());
  std::copy(data.begin(), data.end(), c.begin() + offset);
}

}  // namespace apdutest
