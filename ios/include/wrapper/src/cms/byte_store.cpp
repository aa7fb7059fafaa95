/*
 * Holds a run of bytes in memory, in a nameless spill file, as a view of an existing file, or as
 * the content embedded in another store's message, and hands it out in pieces through read.
 * Appending starts in memory and moves to the spill file past kMemoryLimit; a view or an embedded
 * store first turns into a copy of its own. Spill writes go through WriteBehind's thread when one
 * can be started, so whoever reads or links the file must drain that queue first. linkAs can give
 * the spill file a name in place of a copy.
 */
#include "cms/byte_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "azu/capi/capi_msg.h"
#include "azu/support/home.h"
#include "common/excep.h"
#include "utils/file_writer.h"

static const char* const kUnitPath = "ios/include/wrapper/src/cms/byte_store";

namespace {

// Writes at an explicit offset, so the descriptor's own position plays no part. A short write
// moves on by the bytes taken, an interrupted one is repeated, and a result of 0 counts as failure
// because repeating it might never end.
bool writeAll(int fd, const unsigned char* p, size_t n, uint64_t at) {
  while (n) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
    at += static_cast<uint64_t>(w);
  }
  return true;
}

// An unlinked file in the app home's tmp folder (0700), readable and writable by us alone.
int spillFile() {
  std::string dir = std::string(support_home_dir()) + "/tmp";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  // O_TMPFILE makes a file that has no name yet but may be given one later, which linkAs relies
  // on.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // For file systems without O_TMPFILE. A file whose name was removed cannot be linked again, so
  // linkAs returns false for it and the bytes have to be copied.
  std::string tmpl = dir + "/spill-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.data());
  return fd;
}

// The process's file-mode mask, read without changing it (umask(2) would, for every thread).
mode_t currentUmask() {
  FILE* f = std::fopen("/proc/self/status", "r");
  // Stays at 022 when the status file cannot be opened or has no Umask line.
  unsigned int mask = 022;
  if (f) {
    char line[128];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    std::fclose(f);
  }
  return static_cast<mode_t>(mask);
}

}  // namespace

// The writes of a spill store, made in order by a thread of their own. Pieces wait in a queue of
// at most kQueued bytes; the caller blocks only when it is full. The thread is woken once kBatch
// bytes wait (or by a drain), not for every piece. Written pieces are wiped and kept for reuse.
class ByteStore::WriteBehind {
 public:
  static constexpr size_t kQueued = 1u << 20;
  static constexpr size_t kBatch = 256u << 10;

  explicit WriteBehind(int fd) : m_fd(fd), m_thread([this] { run(); }) {}
  ~WriteBehind() {
    {
      // m_stop is set under the lock so that the thread cannot miss it between testing its
      // condition and going to sleep. It finishes the piece in hand and leaves the rest, which is
      // wiped here after the join.
      std::lock_guard<std::mutex> g(m_lock);
      m_stop = true;
    }
    m_work.notify_one();
    m_thread.join();
    for (std::string& piece : m_queue) std::memset(piece.data(), 0, piece.size());
  }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // A copy of the bytes joins the queue. False when an earlier write failed.
  bool push(const unsigned char* p, size_t n) {
    std::unique_lock<std::mutex> g(m_lock);
    // Room means fewer than kQueued bytes before this piece, so one piece may take the total past
    // the limit; a piece larger than the limit can therefore still enter. A failure also ends the
    // wait, since nothing will be written after it.
    waitForRoom(g, [&] { return m_failed || m_queuedBytes < kQueued; });
    if (m_failed) return false;
    std::string piece;
    if (!m_spare.empty()) {
      // Takes over a wiped string together with its capacity, so that assign seldom has to
      // allocate.
      piece.swap(m_spare.back());
      m_spare.pop_back();
    }
    piece.assign(reinterpret_cast<const char*>(p), n);
    return enqueue(g, std::move(piece));
  }

  // The bytes themselves join the queue (wiped once written). False when an earlier write failed.
  bool push(std::string&& bytes) {
    std::unique_lock<std::mutex> g(m_lock);
    waitForRoom(g, [&] { return m_failed || m_queuedBytes < kQueued; });
    if (m_failed) return false;
    return enqueue(g, std::move(bytes));
  }

  // Waits until every piece is written; false when one failed.
  bool drain() {
    std::unique_lock<std::mutex> g(m_lock);
    // Lets the thread start on less than a batch; without it a short remainder would stay queued
    // and this wait would not end.
    m_flush = true;
    m_work.notify_one();
    // An empty queue is not enough: the piece being written has already left it, and m_writing
    // covers that one.
    waitForRoom(g, [&] { return m_failed || (m_queue.empty() && !m_writing); });
    m_flush = false;
    return !m_failed;
  }

 private:
  bool enqueue(std::unique_lock<std::mutex>& g, std::string&& piece) {
    const size_t n = piece.size();
    // Wakes the thread only when the total crosses kBatch. With 192 KiB waiting, a 64 KiB piece
    // reaches 256 KiB and wakes it; the next piece does not, as the thread is already due to run
    // until the queue is empty.
    const bool wake = m_queuedBytes < kBatch && m_queuedBytes + n >= kBatch;
    m_queuedBytes += n;
    m_queue.push_back(std::move(piece));
    g.unlock();
    if (wake) m_work.notify_one();
    return true;
  }

  template <class Pred>
  void waitForRoom(std::unique_lock<std::mutex>& g, Pred ready) {
    // Counted under the lock, so the thread can skip the notification when nobody waits.
    ++m_roomWaiters;
    m_room.wait(g, ready);
    --m_roomWaiters;
  }

  void run() {
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
      m_work.wait(g, [&] { return m_stop || (!m_queue.empty() && (m_flush || m_queuedBytes >= kBatch)); });
      if (m_stop) return;  // the store goes, and its file with it
      while (!m_queue.empty() && !m_stop) {
        std::string piece = std::move(m_queue.front());
        m_queue.pop_front();
        m_writing = true;
        // The lock is released for the write so that callers can go on queueing. m_at needs no
        // lock because this thread alone uses it.
        g.unlock();
        bool ok = writeAll(m_fd, reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), m_at);
        m_at += piece.size();
        std::memset(piece.data(), 0, piece.size());
        g.lock();
        m_writing = false;
        // Subtracted after the write, so m_queuedBytes includes the piece in hand and the limit
        // covers all bytes still in memory.
        m_queuedBytes -= piece.size();
        if (m_spare.size() < 16) m_spare.push_back(std::move(piece));
        if (!ok) m_failed = true;
        if (m_roomWaiters) m_room.notify_all();
        // The thread ends at the first failure. m_failed stays set, so later calls of push and
        // drain return false at once instead of waiting for it.
        if (m_failed) return;
      }
    }
  }

  const int m_fd;
  uint64_t m_at = 0;  // written by the thread alone
  std::mutex m_lock;
  std::condition_variable m_work;  // the thread waits for a batch
  std::condition_variable m_room;  // callers wait for room or for the queue to empty
  std::deque<std::string> m_queue;
  std::vector<std::string> m_spare;
  size_t m_queuedBytes = 0;
  int m_roomWaiters = 0;
  bool m_writing = false;
  bool m_flush = false;
  bool m_failed = false;
  bool m_stop = false;
  // Declared last: members are built in this order, and the thread uses the lock, the conditions
  // and the queue as soon as it starts.
  std::thread m_thread;
};

ByteStore::ByteStore() = default;

// The writer goes first because its thread writes to m_fd until it is joined; closing the file
// earlier could send a write to another file that had received the same number.
ByteStore::~ByteStore() {
  m_writer.reset();  // the file goes with the store: pending writes need not finish
  if (!m_mem.empty()) std::memset(m_mem.data(), 0, m_mem.size());
  if (m_fd >= 0) ::close(m_fd);
}

// Without this a read could reach past what the thread has written so far. With no writer, append
// has already written everything itself.
void ByteStore::finishWrites() {
  if (m_writer && !m_writer->drain()) KORVANE_THROW("ByteStore", "Error fwrite");
}

KorvaneHandle<ByteStore> ByteStore::ofBytes(const void* data, size_t size) {
  KorvaneHandle<ByteStore> s(new ByteStore);
  s->append(data, size);
  return s;
}

KorvaneHandle<ByteStore> ByteStore::ofFile(const std::string& path) {
  try {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) KORVANE_THROW("ByteStore", "fopen. Error: 0x%08x", CSP_GetLastError());
    KorvaneHandle<ByteStore> s(new ByteStore);
    s->m_fd = fd;
    s->m_kind = FILE_VIEW;
    s->m_path = path;
    // The state taken here is what checkUnchanged later compares with, before each read of the
    // view.
    if (::fstat(fd, &s->m_stat) != 0 || !S_ISREG(s->m_stat.st_mode)) KORVANE_THROW("ByteStore", "Error fread");
    if (s->m_stat.st_size == 0) KORVANE_THROW("ByteStore", "File is empty");
    // Lengths are unsigned 32-bit further on.
    if (static_cast<unsigned long long>(s->m_stat.st_size) > 0xFFFFFFFFull)
      KORVANE_THROW("ByteStore", "File is too large");
    s->m_size = static_cast<uint64_t>(s->m_stat.st_size);
    return s;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP("ByteStore", e, "Error readFile");
  }
}

KorvaneHandle<ByteStore> ByteStore::embeddedIn(KorvaneHandle<ByteStore> message) {
  KorvaneHandle<ByteStore> s(new ByteStore);
  s->m_kind = EMBEDDED;
  s->m_message = message;
  // The content's length is not known before decoding; size decodes the whole message once and
  // keeps the result.
  s->m_sizeKnown = false;
  return s;
}

uint64_t ByteStore::size() {
  if (!m_sizeKnown) {
    uint64_t n = 0;
    readEmbedded([&](const unsigned char*, size_t k, bool) {
      n += k;
      return true;
    });
    m_size = n;
    m_sizeKnown = true;
  }
  return m_size;
}

void ByteStore::spillOut() {
  m_fd = spillFile();
  if (m_fd < 0) KORVANE_THROW("ByteStore", "Error create spill file");
  m_kind = SPILL;
  try {
    // The writer counts its offsets from 0, so the bytes from memory must be its first piece,
    // ahead of anything append adds.
    m_writer = std::make_unique<WriteBehind>(m_fd);
  } catch (const std::system_error&) {
    // no thread to be had: the caller writes
  }
  // The bytes held so far become the writer's first piece.
  bool written = m_writer ? m_writer->push(std::move(m_mem))
                          : writeAll(m_fd, reinterpret_cast<const unsigned char*>(m_mem.data()), m_mem.size(), 0);
  if (!m_mem.empty()) std::memset(m_mem.data(), 0, m_mem.size());
  // Swapping with an empty string gives the memory back, which clear would not do.
  std::string().swap(m_mem);
  if (!written) KORVANE_THROW("ByteStore", "Error fwrite");
}

void ByteStore::becomeCopy() {
  // The copy is completed before this store changes, so a read that throws leaves it as it was. It
  // starts as a memory store and may spill on the way.
  ByteStore copy;
  read([&](const unsigned char* p, size_t n, bool) {
    copy.append(p, n);
    return true;
  });
  if (m_fd >= 0) ::close(m_fd);
  m_fd = copy.m_fd;
  // The descriptor now belongs to this store; without the -1 the local copy's destructor would
  // close it. The writer keeps the same descriptor number, so it can move over while its thread
  // runs.
  copy.m_fd = -1;
  m_mem.swap(copy.m_mem);
  m_writer = std::move(copy.m_writer);
  m_kind = copy.m_kind;
  m_size = copy.m_size;
  m_sizeKnown = true;
  m_message = KorvaneHandle<ByteStore>();
}

void ByteStore::append(const void* data, size_t size) {
  if (size == 0) return;
  if (m_kind == FILE_VIEW || m_kind == EMBEDDED) becomeCopy();
  auto* p = static_cast<const unsigned char*>(data);
  // A total of exactly kMemoryLimit still stays in memory.
  if (m_kind == MEMORY && m_size + size > kMemoryLimit) spillOut();
  if (m_kind == MEMORY) {
    m_mem.append(reinterpret_cast<const char*>(p), size);
  } else {
    // A false from push tells of an earlier piece that failed, so a write error may surface at a
    // later append or at the next drain. The direct write uses m_size as its offset, which is why
    // m_size grows only afterwards.
    bool written = m_writer ? m_writer->push(p, size) : writeAll(m_fd, p, size, m_size);
    if (!written) KORVANE_THROW("ByteStore", "Error fwrite");
  }
  m_size += size;
}

void ByteStore::checkUnchanged() {
  struct stat now {};
  struct stat named {};
  // Two looks are needed: fstat on the open file shows a change of its content, while stat on the
  // path shows that the name now leads to another file, which the descriptor alone would not
  // reveal.
  if (::fstat(m_fd, &now) != 0 || ::stat(m_path.c_str(), &named) != 0 || now.st_size != m_stat.st_size ||
      now.st_ino != m_stat.st_ino || named.st_ino != m_stat.st_ino || named.st_dev != m_stat.st_dev ||
      now.st_mtim.tv_sec != m_stat.st_mtim.tv_sec || now.st_mtim.tv_nsec != m_stat.st_mtim.tv_nsec)
    KORVANE_THROW("ByteStore", "File changed while in use");
}

bool ByteStore::readFd(const Sink& sink) {
  std::vector<unsigned char> piece(m_size < kPiece ? static_cast<size_t>(m_size) : kPiece);
  for (uint64_t at = 0; at < m_size;) {
    size_t n = m_size - at < kPiece ? static_cast<size_t>(m_size - at) : kPiece;
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(m_fd, piece.data() + got, n - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      // Reaching the end before m_size bytes means that the file became shorter, so 0 is an error
      // here too.
      if (r <= 0) KORVANE_THROW("ByteStore", m_kind == FILE_VIEW ? "File changed while in use" : "Error fread");
      got += static_cast<size_t>(r);
    }
    at += n;
    // Each piece is filled completely before it is handed on. With 64 KiB pieces, 150000 bytes
    // arrive as 65536, 65536 and 18928, the last marked as final; a size of 0 makes no call at
    // all.
    if (!sink(piece.data(), n, at == m_size)) return false;
  }
  return true;
}

namespace {

// Regroups the content octets a decoder gives into pieces of 64 KiB, holding one full piece back
// until it is known whether more follows.
struct Regroup {
  const ByteStore::Sink* sink;
  std::string held, cur;
  bool stopped = false;
  void add(const unsigned char* p, size_t n) {
    while (n && !stopped) {
      size_t k = std::min(n, ByteStore::kPiece - cur.size());
      cur.append(reinterpret_cast<const char*>(p), k);
      p += k;
      n -= k;
      if (cur.size() == ByteStore::kPiece) {
        // A second full piece proves that held was not the last. Of 100 KiB, 64 wait in held and
        // 36 in cur, and finish sends both; of exactly 128 KiB, the first half leaves here and
        // finish sends the second as final.
        if (!held.empty() && !(*sink)(reinterpret_cast<const unsigned char*>(held.data()), held.size(), false))
          stopped = true;
        held.swap(cur);
        cur.clear();
      }
    }
  }
  bool finish() {
    if (stopped) return false;
    if (cur.empty() && held.empty()) return true;
    if (cur.empty()) return (*sink)(reinterpret_cast<const unsigned char*>(held.data()), held.size(), true);
    if (!held.empty() && !(*sink)(reinterpret_cast<const unsigned char*>(held.data()), held.size(), false)) return false;
    return (*sink)(reinterpret_cast<const unsigned char*>(cur.data()), cur.size(), true);
  }
  static BOOL cb(const void* arg, BYTE* pb, DWORD cb, BOOL) {
    auto* g = static_cast<Regroup*>(const_cast<void*>(arg));
    g->add(pb, cb);
    // FALSE makes CryptMsgUpdate fail, and readEmbedded looks at stopped to tell a sink that has
    // had enough from a real decoding error.
    return g->stopped ? FALSE : TRUE;
  }
};

struct MsgCloser {
  void operator()(void* h) const { CryptMsgClose(h); }
};

}  // namespace

bool ByteStore::readEmbedded(const Sink& sink) {
  Regroup g{&sink};
  // CMSG_INDEFINITE_LENGTH because the content's length is not known in advance. The decoder calls
  // back into g, which must therefore outlive msg; being declared first, it does.
  CMSG_STREAM_INFO si{CMSG_INDEFINITE_LENGTH, &Regroup::cb, &g};
  std::unique_ptr<void, MsgCloser> msg(CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                            AZU_CMSG_STRUCTURE_ONLY_FLAG, 0, 0, nullptr, &si));
  if (!msg) KORVANE_THROW("ByteStore", "CryptMsgOpenToDecode. Error: 0x%08x", CSP_GetLastError());
  // Reads the outer store through the same interface, so a message inside a message decodes level
  // by level.
  bool fed = m_message->read([&](const unsigned char* p, size_t n, bool last) {
    if (!CryptMsgUpdate(msg.get(), p, static_cast<DWORD>(n), last ? TRUE : FALSE)) {
      if (g.stopped) return false;
      KORVANE_THROW("ByteStore", "CryptMsgUpdate. Error: 0x%08x", CSP_GetLastError());
    }
    return true;
  });
  if (!fed) return false;
  return g.finish();
}

// Returns false only when the sink asked to stop; failures are thrown. In the memory case the sink
// gets a pointer into m_mem, so it must not append to the same store.
bool ByteStore::read(const Sink& sink) {
  switch (m_kind) {
    case MEMORY:
      for (size_t at = 0; at < m_mem.size();) {
        size_t n = std::min(kPiece, m_mem.size() - at);
        if (!sink(reinterpret_cast<const unsigned char*>(m_mem.data()) + at, n, at + n == m_mem.size())) return false;
        at += n;
      }
      return true;
    case FILE_VIEW:
      checkUnchanged();
      return readFd(sink);
    case SPILL:
      finishWrites();
      return readFd(sink);
    case EMBEDDED:
      return readEmbedded(sink);
  }
  return true;
}

bool ByteStore::linkAs(const std::string& path) {
  if (m_kind != SPILL || m_fd < 0 || m_linked || isNonRegularFile(path)) return false;
  if (m_writer && !m_writer->drain()) return false;  // the copy that follows reports the failure
  // The temporary name lies beside the destination because rename works only within one file
  // system.
  std::string temp = path + ".tmp-XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  // A free name beside the destination: made, then removed, then taken by the link.
  int probe = ::mkostemp(name.data(), O_CLOEXEC);
  if (probe < 0) return false;
  ::close(probe);
  ::unlink(name.data());
  std::string self = "/proc/self/fd/" + std::to_string(m_fd);
  // linkat does not replace an existing name, hence the removal just before. Following the /proc
  // link gives the open, nameless file a name; across file systems this fails and the caller gets
  // false.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.data(), AT_SYMLINK_FOLLOW) != 0) return false;
  // The spill file was made with mode 0600. The usual mode, 0644 under a mask of 022, is set
  // before the rename, so the destination appears complete and with its final rights in one step.
  if (::chmod(name.data(), 0666 & ~currentUmask()) != 0 || ::rename(name.data(), path.c_str()) != 0) {
    ::unlink(name.data());
    return false;
  }
  m_linked = true;  // a second destination gets a copy of its own
  return true;
}

std::string ByteStore::materialise() {
  std::string out;
  // Memory content is copied directly; the other kinds go through read, with its checks and its
  // wait for pending writes, and end up whole in memory.
  if (m_kind == MEMORY) return m_mem;
  read([&](const unsigned char* p, size_t n, bool) {
    out.append(reinterpret_cast<const char*>(p), n);
    return true;
  });
  return out;
}
