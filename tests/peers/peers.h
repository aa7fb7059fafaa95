// Test peers on a private loopback: the running test case re-runs itself inside
// tests/util/netns-run, and there starts the local servers it needs (the time-stamp shim, the
// openssl OCSP responder, plain HTTP servers). Every peer is bounded in requests and lifetime and
// is stopped by its process id when the test ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace azu::test::peers {

// True inside the private namespace that rerun_in_private_net made.
bool in_private_net();
// Runs the current test case again, alone, inside tests/util/netns-run.
ProcessResult rerun_in_private_net();

// The first statement of a test that talks to peers: outside the namespace the case re-runs itself
// inside and reports that run's outcome; inside it goes on.
#define AZU_IN_PRIVATE_NET()                                                            \
  do {                                                                                 \
    if (!::azu::test::peers::in_private_net()) {                                       \
      auto rerun_result_ = ::azu::test::peers::rerun_in_private_net();                 \
      ASSERT_EQ(rerun_result_.status, 0) << rerun_result_.output();                    \
      return;                                                                          \
    }                                                                                  \
  } while (0)

// A server process (under `timeout`, in its own process group), waited for until it accepts on
// 127.0.0.1:port. The destructor stops it.
class Peer {
 public:
  Peer(const std::vector<std::string>& argv, int port, const std::vector<std::string>& env = {},
       int lifetime_s = 90);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool up() const { return up_; }
  void stop();

 private:
  int pid_ = -1;
  bool up_ = false;
};

// tests/peers/tsa-shim
std::string tsa_shim();
// "OPENSSL_CONF=<pki>/gost.cnf", for peers that run openssl.
std::string gost_conf_env();

// A TSA configuration in dir with its own serial file and the settings the kit's suites expect:
// millisecond genTime, accuracy secs 1 millis 500, GOST 94 accepted; plus a section "tsa_strict"
// that accepts SHA-256 only. Returns its path.
std::string write_tsa_peer_config(const std::string& dir);

// A configuration over the PKI's pki.cnf whose TSA sections "tsa" and "tsa_strict" number their
// tokens in a serial file of dir (suites running at once never share one). Returns its path.
std::string write_private_tsa_config(const std::string& dir);

// The openssl OCSP responder over the PKI's CA database on port (AIA of the PKI: 8888).
std::vector<std::string> ocsp_responder_argv(int port, const std::string& signer = "ocsp",
                                             const std::vector<std::string>& extra = {});

// tests/peers/slow-http on port: accepts, waits delay_s seconds, answers 503.
std::vector<std::string> slow_http_argv(int port, int delay_s);
// A plain HTTP server of the PKI's crl/ folder (ca.crl, inter.crl) on port; each request it
// serves is logged to log.
std::vector<std::string> crl_server_argv(int port, const std::string& log);

// The peers behind the service addresses of the test PKI (build/pki/peers.env), each started on
// demand and stopped with the object: the TSA sections (tokens numbered in a serial file of the
// object's own), the CA's and the intermediate CA's responders and the CRL server.
struct LocalPeers {
  static constexpr int kOcsp = 8888;
  static constexpr int kCrl = 8889;
  static constexpr int kOcsp2 = 8890;
  static constexpr int kTsa = 8891;
  static constexpr int kTsaStrict = 8892;

  LocalPeers();
  // Starts a peer and asserts that it listens.
  void start(const std::vector<std::string>& argv, int port);
  void tsa(int port = kTsa, const char* section = "tsa");
  void ocsp();
  void ocsp2();
  // Logs the CRL requests to log.
  void crl(const std::string& log);

  TempDir tsa_dir;
  std::string tsa_config;
  std::vector<std::unique_ptr<Peer>> running;
};

}  // namespace azu::test::peers
