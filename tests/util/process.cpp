// Child processes for tests: forked functions and programs run with argv and their own environment.
#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace azu::test {

namespace {

using Clock = std::chrono::steady_clock;

int decode(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return 255;
}

// Waits for pid until the deadline; kills it (its group when group is set) once the deadline
// passes. Returns the decoded status or kTimedOut.
int wait_until(pid_t pid, Clock::time_point deadline, bool group) {
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    int ws = 0;
    pid_t r = waitpid(pid, &ws, WNOHANG);
    if (r == pid) return decode(ws);
    if (r < 0 && errno != EINTR) return 255;
    if (Clock::now() >= deadline) {
      kill(group ? -pid : pid, SIGKILL);
      while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
      }
      return kTimedOut;
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(10)) pause *= 2;
  }
}

void ignore_sigpipe_once() {
  static const bool done = [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
    return true;
  }();
  (void)done;
}

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

void make_pipe(Fd& r, Fd& w) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("tests/util/process: pipe: ") + std::strerror(errno));
  }
  r.fd = p[0];
  w.fd = p[1];
}

std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> build_env(const ProcessOptions& opts) {
  std::vector<std::string> env;
  if (!opts.clear_env) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  auto drop = [&env](const std::string& name) {
    std::erase_if(env, [&name](const std::string& e) { return name_of(e) == name; });
  };
  for (const auto& n : opts.env_unset) drop(n);
  for (const auto& e : opts.env) {
    drop(name_of(e));
    env.push_back(e);
  }
  return env;
}

}  // namespace

int run_child_impl(const std::function<int()>& fn, std::chrono::milliseconds timeout) {
  std::fflush(nullptr);
  const auto deadline = Clock::now() + timeout;
  pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error(std::string("tests/util/process: fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    int rc = 125;
    try {
      rc = fn();
    } catch (...) {
      rc = 125;
    }
    std::fflush(nullptr);
    _exit(rc & 0xff);
  }
  return wait_until(pid, deadline, false);
}

ProcessResult run_program(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (argv.empty()) throw std::invalid_argument("tests/util/process: empty argv");
  ignore_sigpipe_once();

  // Everything the child needs is made before fork: the child only calls async-signal-safe
  // functions.
  std::vector<std::string> env = build_env(opts);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();

  Fd in_r, in_w, out_r, out_w, err_r, err_w, exec_r, exec_w;
  make_pipe(in_r, in_w);
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);
  make_pipe(exec_r, exec_w);

  std::fflush(nullptr);
  const auto deadline = Clock::now() + opts.timeout;
  pid_t pid = fork();
  if (pid < 0) {
    throw std::runtime_error(std::string("tests/util/process: fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    int err = 0;
    if (dup2(in_r.fd, 0) < 0 || dup2(out_w.fd, 1) < 0 || dup2(err_w.fd, 2) < 0) err = errno;
    if (!err && cwd && chdir(cwd) != 0) err = errno;
    if (!err) {
      execvpe(cargv[0], cargv.data(), cenv.data());
      err = errno;
    }
    // Tells the parent why the program did not start.
    ssize_t n = write(exec_w.fd, &err, sizeof err);
    (void)n;
    _exit(127);
  }
  setpgid(pid, pid);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  exec_w.reset();

  ProcessResult res;
  std::size_t in_off = 0;
  if (opts.input.empty()) {
    in_w.reset();
  } else {
    // A blocking write larger than the pipe's free space would wait for the child, which may
    // itself wait for us to read its output.
    fcntl(in_w.fd, F_SETFL, fcntl(in_w.fd, F_GETFL) | O_NONBLOCK);
  }
  for (;;) {
    pollfd fds[3];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1;
    if (out_r.fd >= 0) fds[i_out = n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) fds[i_err = n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) fds[i_in = n++] = {in_w.fd, POLLOUT, 0};
    if (n == 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[65536];
    auto drain = [&buf](int idx, pollfd* f, Fd& fd, std::string& to) {
      if (idx < 0 || !(f[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = read(fd.fd, buf, sizeof buf);
      if (got > 0) {
        to.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fd.reset();
      }
    };
    drain(i_out, fds, out_r, res.out);
    drain(i_err, fds, err_r, res.err);
    if (i_in >= 0 && (fds[i_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(in_w.fd, opts.input.data() + in_off, opts.input.size() - in_off);
      if (put > 0) in_off += static_cast<std::size_t>(put);
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || in_off == opts.input.size()) in_w.reset();
    }
  }
  res.status = wait_until(pid, deadline, true);
  // Whatever the program left running in its group (a peer started in the background) ends too.
  kill(-pid, SIGKILL);
  if (res.status == 127) {
    int err = 0;
    if (read(exec_r.fd, &err, sizeof err) == static_cast<ssize_t>(sizeof err)) {
      res.err += "tests/util/process: cannot run " + argv[0] + ": " + std::strerror(err) + "\n";
    }
  }
  return res;
}

}  // namespace azu::test
