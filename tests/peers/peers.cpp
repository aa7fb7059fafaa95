#include "peers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <thread>

namespace azu::test::peers {

namespace {
constexpr const char* kMarker = "AZU_IN_PRIVATE_NET";

// Whether something listens on the port, read from the kernel's socket tables: a probing
// connection would be taken for a request (and openssl ocsp stalls on one that sends nothing).
bool listening(int port) {
  char want[8];
  snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = fopen(table, "r");
    if (!f) continue;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
      char local[128], remote[128], state[8];
      if (sscanf(line, "%*d: %127s %127s %7s", local, remote, state) != 3) continue;
      const char* colon = strrchr(local, ':');
      found = colon && strcmp(colon, want) == 0 && strcmp(state, "0A") == 0;
    }
    fclose(f);
    if (found) return true;
  }
  return false;
}
}  // namespace

bool in_private_net() {
  const char* v = std::getenv(kMarker);
  return v != nullptr && std::string(v) == "1";
}

ProcessResult rerun_in_private_net() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return ProcessResult{127, "", "cannot read /proc/self/exe"};
  exe[n] = 0;
  ProcessOptions opts;
  opts.env.push_back(std::string(kMarker) + "=1");
  opts.timeout = std::chrono::seconds(120);
  ProcessResult r = run_program({netns_run(), exe, "--gtest_filter=" + filter, "--gtest_color=no"}, opts);
  // A filter that matched nothing would pass silently.
  if (r.status == 0 && r.out.find("[  PASSED  ] 1 test.") == std::string::npos) r.status = 1;
  return r;
}

Peer::Peer(const std::vector<std::string>& argv, int port, const std::vector<std::string>& env,
           int lifetime_s) {
  if (!in_private_net()) return;  // peers only ever run on the private loopback
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<std::string> full = {"timeout", std::to_string(lifetime_s)};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
  if (pid < 0) return;
  setpgid(pid, pid);
  for (int i = 0; i < 200; ++i) {
    if (listening(port)) {
      up_ = true;
      return;
    }
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void Peer::stop() {
  if (pid_ > 0) {
    kill(-pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
}

Peer::~Peer() { stop(); }

std::string tsa_shim() { return source_dir() + "/tests/peers/tsa-shim"; }

std::string gost_conf_env() { return "OPENSSL_CONF=" + pki_file("gost.cnf"); }

std::string write_tsa_peer_config(const std::string& dir) {
  std::string path = write_tsa_config(dir);
  std::string text = read_file(path);
  text +=
      "clock_precision_digits = 3\n"
      "accuracy = secs:1, millisecs:500\n"
      "digests = md_gost12_256, md_gost12_512, md_gost94, sha256\n"
      "\n[ tsa_strict ]\n"
      "serial = " + dir + "/tsaserial\n"
      "crypto_device = builtin\n"
      "signer_cert = " + pki_file("tsa.crt") + "\n"
      "certs = " + pki_file("ca.crt") + "\n"
      "signer_key = " + pki_file("tsa.key") + "\n"
      "signer_digest = md_gost12_256\n"
      "default_policy = 1.2.3.4.1\n"
      "digests = sha256\n"
      "ess_cert_id_alg = sha256\n";
  write_file(path, text);
  return path;
}

std::string write_private_tsa_config(const std::string& dir) {
  const std::string serial = dir + "/tsaserial";
  write_file(serial, "01\n");
  const std::string path = dir + "/tsa-private.cnf";
  // The later assignment of a name in a section wins: everything but the serial file stays.
  write_file(path, ".include " + pki_file("pki.cnf") + "\n\n[ tsa ]\nserial = " + serial + "\n\n[ tsa_strict ]\nserial = " +
                       serial + "\n");
  return path;
}

std::vector<std::string> ocsp_responder_argv(int port, const std::string& signer,
                                             const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"openssl", "ocsp", "-index", pki_file("demoCA/index.txt"),
                                   "-CA", pki_file("ca.crt"), "-rsigner", pki_file(signer + ".crt"),
                                   "-rkey", pki_file(signer + ".key"), "-rmd", "md_gost12_256",
                                   "-port", std::to_string(port), "-nrequest", "20"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::vector<std::string> slow_http_argv(int port, int delay_s) {
  return {source_dir() + "/tests/peers/slow-http", "--port", std::to_string(port), "--delay", std::to_string(delay_s)};
}

std::vector<std::string> crl_server_argv(int port, const std::string& log) {
  return {"sh", "-c", "exec python3 -m http.server --bind 127.0.0.1 --directory \"$0\" \"$1\" 2>>\"$2\"",
          pki_file("crl"), std::to_string(port), log};
}

LocalPeers::LocalPeers() : tsa_config(write_private_tsa_config(tsa_dir.path())) {}

void LocalPeers::start(const std::vector<std::string>& argv, int port) {
  running.push_back(std::make_unique<Peer>(argv, port, std::vector<std::string>{gost_conf_env()}));
  ASSERT_TRUE(running.back()->up()) << argv[0] << " on " << port;
}

void LocalPeers::tsa(int port, const char* section) {
  start({tsa_shim(), "--port", std::to_string(port), "--config", tsa_config, "--section", section}, port);
}

void LocalPeers::ocsp() { start(ocsp_responder_argv(kOcsp, "ocsp", {"-ndays", "1"}), kOcsp); }

void LocalPeers::ocsp2() {
  start({"openssl", "ocsp", "-index", pki_file("interCA/index.txt"), "-CA", pki_file("inter.crt"), "-rsigner",
         pki_file("inter.crt"), "-rkey", pki_file("inter.key"), "-rmd", "md_gost12_256", "-ndays", "1", "-port",
         std::to_string(kOcsp2), "-nrequest", "20"},
        kOcsp2);
}

void LocalPeers::crl(const std::string& log) { start(crl_server_argv(kCrl, log), kCrl); }

}  // namespace azu::test::peers
