// Bytes of a signed message or of its content, read in pieces of 64 KiB so that memory does not
// grow with the size of a file. Four kinds:
// - memory: appended bytes, up to 4 MiB; past that they move into a spill file;
// - spill: an unlinked file in $VELMORAGOST_HOME/tmp (folder 0700, file 0600), gone with the store;
//   appended bytes are written by a thread of the store's own, so that the caller's hashing goes
//   on meanwhile (at most 1 MiB waits; a failed write is reported by the next append or read);
// - file view: a named file, opened once; its size, inode and modification time are checked
//   again before every pass ("File changed while in use");
// - embedded: the content carried inside a signed message, extracted only when read.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/smartbuffer.h"

class ByteStore {
 public:
  static constexpr size_t kPiece = 65536;
  static constexpr size_t kMemoryLimit = 4u << 20;

  // A sink of one pass: a piece and whether it carries the last byte; false stops the pass.
  using Sink = std::function<bool(const unsigned char* data, size_t size, bool last)>;

  ByteStore();  // memory, empty
  ~ByteStore();
  ByteStore(const ByteStore&) = delete;
  ByteStore& operator=(const ByteStore&) = delete;

  // A memory (or spilled) store holding a copy of the bytes.
  static KorvaneHandle<ByteStore> ofBytes(const void* data, size_t size);
  // A view of the named file. Throws the texts of Tools::readFile: "fopen. Error: 0x%08x",
  // "File is too large" (4 GiB or more).
  static KorvaneHandle<ByteStore> ofFile(const std::string& path);
  // The content inside a signed message held by message (detached messages carry none).
  static KorvaneHandle<ByteStore> embeddedIn(KorvaneHandle<ByteStore> message);

  bool isFileView() const { return m_kind == FILE_VIEW; }
  uint64_t size();
  bool empty() { return size() == 0; }
  // Appends to a memory or spill store (a view or an embedded store first becomes a copy).
  void append(const void* data, size_t size);
  // One pass in pieces of at most kPiece bytes, the piece with the last byte flagged; an empty
  // store makes no call. False when the sink stopped it.
  bool read(const Sink& sink);
  // The bytes whole (for callers that need them in memory).
  std::string materialise();
  // A spill store's file linked in as path (through a temporary beside it and a rename), so its
  // bytes are not written a second time. False when that cannot be done (another kind of store,
  // another file system, a destination that is not a regular file): the caller copies instead.
  bool linkAs(const std::string& path);

 private:
  enum Kind { MEMORY, SPILL, FILE_VIEW, EMBEDDED };
  class WriteBehind;
  void spillOut();
  void finishWrites();
  void checkUnchanged();
  void becomeCopy();
  bool readFd(const Sink& sink);
  bool readEmbedded(const Sink& sink);

  Kind m_kind = MEMORY;
  std::string m_mem;
  int m_fd = -1;
  uint64_t m_size = 0;
  bool m_sizeKnown = true;
  bool m_linked = false;
  std::string m_path;
  struct stat m_stat {};
  KorvaneHandle<ByteStore> m_message;
  std::unique_ptr<WriteBehind> m_writer;  // a spill store's pending writes (none: the caller writes)
};
