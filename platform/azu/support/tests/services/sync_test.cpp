// Named mutexes, critical sections and reader/writer locks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "azu/status.h"
#include "azu/support/support.h"
#include "test_support.h"

namespace {

std::string lock_file(const azu::test::TempHome& home, const std::string& name) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(name.data(), name.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < len; ++i) {
    snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return home.file("run/mutex/" + hex);
}

// True when another open file description could take the lock file of the name right now.
bool lockable(const azu::test::TempHome& home, const std::string& name) {
  int fd = open(lock_file(home, name).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return ok;
}

bool read_full(int fd, void* buf, size_t n, int timeout_ms) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return false;
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The parent holds the mutex "X"; a forked child opens its own handle, reports that it is about to
// lock, locks, and sends the time it got the lock. Answers {time the parent unlocked, time the
// child got it}; the parent unlocks after 300 ms or once the child has reported (no wait).
struct ForkResult {
  uint64_t parent_unlock = 0;
  uint64_t child_locked = 0;
  bool child_reported_while_held = false;
  int child_status = -1;
};

ForkResult fork_contention(uint32_t flags) {
  ForkResult r;
  ubi_mutex_t h = nullptr;
  EXPECT_EQ(ubi_mutex_open(&h, "X", flags), AZU_OK);
  EXPECT_EQ(ubi_mutex_lock(h), AZU_OK);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    ubi_mutex_t c = nullptr;
    if (ubi_mutex_open(&c, "X", flags) != AZU_OK) _exit(2);
    char ready = 'r';
    if (write(fds[1], &ready, 1) != 1) _exit(3);
    if (ubi_mutex_lock(c) != AZU_OK) _exit(4);
    uint64_t t = support_ms_clock();
    if (write(fds[1], &t, sizeof t) != sizeof t) _exit(5);
    ubi_mutex_unlock(c);
    ubi_mutex_close(c);
    _exit(0);
  }
  close(fds[1]);
  char ready = 0;
  EXPECT_TRUE(read_full(fds[0], &ready, 1, 10000));
  // Either the child reports within 300 ms (it did not wait) or the parent lets go.
  r.child_reported_while_held = read_full(fds[0], &r.child_locked, sizeof r.child_locked, 300);
  r.parent_unlock = support_ms_clock();
  EXPECT_EQ(ubi_mutex_unlock(h), AZU_OK);
  if (!r.child_reported_while_held) {
    EXPECT_TRUE(read_full(fds[0], &r.child_locked, sizeof r.child_locked, 10000));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.child_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ubi_mutex_close(h);
  return r;
}

}  // namespace

TEST(NamedMutex, ExcludesAnotherProcess) {
  azu::test::TempHome home;
  ForkResult r = fork_contention(UBI_MUTEX_SYSTEM);
  EXPECT_EQ(r.child_status, 0);
  EXPECT_FALSE(r.child_reported_while_held) << "the child got the mutex the parent held";
  EXPECT_GE(r.child_locked, r.parent_unlock);
}

TEST(NamedMutex, ProcessLocalDoesNotWaitForAnotherProcess) {
  azu::test::TempHome home;
  ForkResult r = fork_contention(UBI_MUTEX_PROCESS_LOCAL);
  EXPECT_EQ(r.child_status, 0);
  EXPECT_TRUE(r.child_reported_while_held) << "a process-local mutex waited for another process";
}

TEST(NamedMutex, HandlesOnTwoThreadsExcludeEachOther) {
  azu::test::TempHome home;
  for (uint32_t flags : {UBI_MUTEX_SYSTEM, UBI_MUTEX_PROCESS_LOCAL}) {
    SCOPED_TRACE(flags);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> failures{0};
    auto worker = [&] {
      ubi_mutex_t h = nullptr;
      if (ubi_mutex_open(&h, "shared", flags) != AZU_OK) {
        failures++;
        return;
      }
      for (int i = 0; i < 200; ++i) {
        if (ubi_mutex_lock(h) != AZU_OK) failures++;
        if (inside.fetch_add(1) != 0) overlap = true;
        std::this_thread::yield();
        inside.fetch_sub(1);
        if (ubi_mutex_unlock(h) != AZU_OK) failures++;
      }
      ubi_mutex_close(h);
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(overlap.load());
  }
}

TEST(NamedMutex, HandleStates) {
  azu::test::TempHome home;
  for (uint32_t flags : {UBI_MUTEX_SYSTEM, UBI_MUTEX_PROCESS_LOCAL}) {
    SCOPED_TRACE(flags);
    ubi_mutex_t a = nullptr, b = nullptr;
    ASSERT_EQ(ubi_mutex_open(&a, "states", flags), AZU_OK);
    ASSERT_EQ(ubi_mutex_open(&b, "states", flags), AZU_OK);
    EXPECT_EQ(ubi_mutex_unlock(a), AZU_ERROR_INVALID_PARAMETER);  // not held
    ASSERT_EQ(ubi_mutex_lock(a), AZU_OK);
    EXPECT_EQ(ubi_mutex_lock(a), AZU_ERROR_BUSY);  // second lock through one handle
    EXPECT_EQ(ubi_mutex_unlock(b), AZU_ERROR_INVALID_PARAMETER);  // another handle's hold
    // A handle still waiting does not hold: unlocking through it must not cut the wait short.
    std::atomic<uint32_t> waited{1};
    std::thread waiter([&] {
      waited = ubi_mutex_lock(b);
      if (waited == AZU_OK) ubi_mutex_unlock(b);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ubi_mutex_unlock(b), AZU_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(waited.load(), 1u);
    ASSERT_EQ(ubi_mutex_unlock(a), AZU_OK);
    waiter.join();
    EXPECT_EQ(waited.load(), AZU_OK);
    ASSERT_EQ(ubi_mutex_lock(a), AZU_OK);
    EXPECT_EQ(ubi_mutex_close(a), AZU_OK);  // releases the hold
    EXPECT_EQ(ubi_mutex_lock(b), AZU_OK);   // would block forever otherwise
    EXPECT_EQ(ubi_mutex_unlock(b), AZU_OK);
    EXPECT_EQ(ubi_mutex_close(b), AZU_OK);
  }
  EXPECT_EQ(ubi_mutex_lock(nullptr), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ubi_mutex_close(nullptr), AZU_OK);
}

TEST(NamedMutex, NamesAreArbitraryBytes) {
  azu::test::TempHome home;
  std::string name(1023, 'n');
  name[10] = '\0';
  name[20] = '\\';
  name[30] = '/';
  std::string other = name;
  other[1022] = 'o';  // differs only after the NUL

  ubi_mutex_t h = nullptr;
  ASSERT_EQ(ubi_mutex_open_bytes(&h, name.data(), name.size(), 0), AZU_OK);
  ASSERT_EQ(ubi_mutex_lock(h), AZU_OK);
  EXPECT_FALSE(lockable(home, name));
  ubi_mutex_t o = nullptr;
  ASSERT_EQ(ubi_mutex_open_bytes(&o, other.data(), other.size(), 0), AZU_OK);
  EXPECT_TRUE(lockable(home, other));  // another mutex
  ubi_mutex_close(o);
  EXPECT_EQ(ubi_mutex_unlock(h), AZU_OK);
  EXPECT_TRUE(lockable(home, name));
  ASSERT_EQ(ubi_mutex_lock(h), AZU_OK);
  EXPECT_EQ(ubi_mutex_close(h), AZU_OK);
  EXPECT_TRUE(lockable(home, name));  // close let go

  struct Case {
    size_t len;
    uint32_t flags;
  };
  for (Case c : {Case{1024, 0}, Case{1024, 4}, Case{0, 0}, Case{5, 1}, Case{5, 2}, Case{5, 8},
                 Case{5, 5}}) {
    SCOPED_TRACE(testing::Message() << c.len << " bytes, flags " << c.flags);
    std::string n(c.len, '\\');
    ubi_mutex_t x = nullptr;
    EXPECT_EQ(ubi_mutex_open_bytes(&x, n.data(), n.size(), c.flags), AZU_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(x, nullptr);
  }
  ubi_mutex_t x = nullptr;
  EXPECT_EQ(ubi_mutex_open(&x, std::string(1024, 'a').c_str(), 0), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ubi_mutex_open(&x, std::string(1023, 'a').c_str(), 0), AZU_OK);
  ubi_mutex_close(x);
}

TEST(Section, EnterLeave) {
  support_section s;
  ASSERT_EQ(support_section_init(&s), AZU_OK);
  int counter = 0;
  auto worker = [&] {
    for (int i = 0; i < 1000; ++i) {
      support_section_enter(&s);
      counter++;
      support_section_leave(&s);
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_EQ(counter, 2000);
  EXPECT_EQ(support_section_done(&s), AZU_OK);
  EXPECT_EQ(support_section_enter(&s), AZU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(support_section_init(nullptr), AZU_ERROR_INVALID_PARAMETER);
}

TEST(RwLock, ReadersShareWritersExclude) {
  RZ_CALL_CTX_ ctx;
  rInitCallCtx(&ctx, nullptr, nullptr, 0);
  RZC_RWLOCK_ lock;
  ASSERT_NE(RZC_RWLOCK_INIT(&ctx, &lock, 3), 0);
  EXPECT_EQ(lock.kind, 3);
  ASSERT_NE(RZC_RWLOCK_RDLOCK_impl(&ctx, &lock), 0);
  // A second reader on another thread gets in; a writer does not.
  std::atomic<int> reader{0}, writer{0};
  std::thread r([&] {
    reader = RZC_RWLOCK_RDLOCK_impl(nullptr, &lock);
    if (reader) RZC_RWLOCK_UNLOCK(nullptr, &lock);
  });
  r.join();
  EXPECT_NE(reader.load(), 0);
  std::thread w([&] {
    writer = pthread_rwlock_trywrlock(&lock.lock) == 0 ? 1 : 0;
    if (writer) pthread_rwlock_unlock(&lock.lock);
  });
  w.join();
  EXPECT_EQ(writer.load(), 0);
  EXPECT_NE(RZC_RWLOCK_UNLOCK(&ctx, &lock), 0);
  ASSERT_NE(RZC_RWLOCK_WRLOCK_impl(&ctx, &lock), 0);
  EXPECT_NE(RZC_RWLOCK_UNLOCK(&ctx, &lock), 0);
  RZC_RWLOCK_DESTROY(&ctx, &lock);

  EXPECT_EQ(RZC_RWLOCK_RDLOCK_impl(&ctx, &lock), 0);  // destroyed
  EXPECT_EQ(rGetLastError(&ctx), AZU_NTE_FAIL);
  rSetLastError(&ctx, 0);
  EXPECT_EQ(RZC_RWLOCK_WRLOCK_impl(&ctx, nullptr), 0);
  EXPECT_EQ(rGetLastError(&ctx), AZU_NTE_FAIL);
  rDoneCallCtx(&ctx);
}
