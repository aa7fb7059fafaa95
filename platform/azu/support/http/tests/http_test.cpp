// The transport against local servers on a private loopback: statuses, transport failures,
// time-out from the configuration, credentials, size cap, redirects and the proxy environment.
#include "azu/support/http/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "azu/support/registry.h"
#include "peers.h"
#include "test_support.h"

namespace {

using azu::http::perform;
using azu::http::Request;
using azu::http::Response;
using azu::test::TempDir;
using azu::test::TempHome;
using azu::test::peers::Peer;
using azu::test::peers::tsa_shim;

constexpr int kPort = 18080;
constexpr int kOtherPort = 18081;

Request post_to(int port) {
  Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  r.content_type = "application/timestamp-query";
  r.body = {0x30, 0x00};
  return r;
}

struct Row {
  const char* name;
  std::vector<std::string> shim;  // empty: nothing listens
  uint32_t hr;
  long status;
  size_t body;
};

TEST(Transport, StatusTable) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  const std::vector<Row> rows = {
      {"ok", {}, 0, 200, 0},
      {"server error", {"--http-status", "500"}, 0x801901F4u, 500, 7},
      {"proxy auth status", {"--http-status", "407"}, 0x80190197u, 407, 7},
      {"not DER is still 200", {"--garbage"}, 0, 200, 22},
      {"16 MiB passes", {"--body-size", std::to_string(16 << 20)}, 0, 200, size_t{16} << 20},
      {"20 MiB is too large", {"--body-size", std::to_string(20 << 20)}, 0x8007007Au, 200, 0},
      {"no redirect", {"--redirect", "http://127.0.0.1:18081/"}, 0x8019012Eu, 302, 0},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv = {tsa_shim(), "--port", std::to_string(kPort), "--max-requests", "1"};
    argv.insert(argv.end(), row.shim.begin(), row.shim.end());
    Peer shim(argv, kPort);
    ASSERT_TRUE(shim.up()) << row.name;
    Response resp;
    EXPECT_EQ(perform(post_to(kPort), resp), row.hr) << row.name;
    EXPECT_EQ(resp.http_status, row.status) << row.name;
    EXPECT_EQ(resp.body.size(), row.body) << row.name;
    shim.stop();
  }
}

TEST(Transport, TransportFailures) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  Response resp;
  // Nothing listens.
  EXPECT_EQ(perform(post_to(kPort), resp), 0x80072EFDu);
  EXPECT_EQ(resp.http_status, 0);
  // No name service on the private loopback.
  Request r = post_to(kPort);
  r.url = "http://tsa.example.invalid/";
  EXPECT_EQ(perform(r, resp), 0x80072EE7u);
  EXPECT_EQ(resp.http_status, 0);
  // Not http(s).
  r.url = "file:///etc/passwd";
  EXPECT_EQ(perform(r, resp), 0x80070057u);
  EXPECT_TRUE(resp.body.empty());
}

TEST(Transport, TimeoutFromConfiguration) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  ASSERT_EQ(support_registry_put_long("\\config\\Parameters\\http_timeout_ms", 700), 0u);
  EXPECT_EQ(azu::http::configured_timeout_ms(), 700u);
  Peer shim({tsa_shim(), "--port", std::to_string(kPort), "--max-requests", "2", "--delay", "3"}, kPort);
  ASSERT_TRUE(shim.up());
  Response resp;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(perform(post_to(kPort), resp), 0x80072EE2u);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_GE(ms.count(), 600);
  EXPECT_LT(ms.count(), 2500);
  EXPECT_EQ(resp.http_status, 0);
  // The request's own time-out wins over the configured one.
  Request r = post_to(kPort);
  r.timeout_ms = 6000;
  EXPECT_EQ(perform(r, resp), 0u);
}

TEST(Transport, DefaultTimeoutIsThirtySeconds) {
  TempHome home;
  EXPECT_EQ(azu::http::configured_timeout_ms(), 30000u);
  ASSERT_EQ(support_registry_put_long("\\config\\Parameters\\http_timeout_ms", 0), 0u);
  EXPECT_EQ(azu::http::configured_timeout_ms(), 30000u);
}

TEST(Transport, BasicCredentials) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  Peer shim({tsa_shim(), "--port", std::to_string(kPort), "--max-requests", "4", "--basic", "u:p"}, kPort);
  ASSERT_TRUE(shim.up());
  Response resp;
  Request r = post_to(kPort);
  EXPECT_EQ(perform(r, resp), 0x80190191u);
  EXPECT_EQ(resp.http_status, 401);
  // A user name without an authentication kind sends nothing.
  r.server.user = "u";
  r.server.set_password("p");
  EXPECT_EQ(perform(r, resp), 0x80190191u);
  r.server.auth_type = azu::http::kAuthBasic;
  EXPECT_EQ(perform(r, resp), 0u);
  EXPECT_EQ(resp.http_status, 200);
  r.server.set_password("wrong");
  EXPECT_EQ(perform(r, resp), 0x80190191u);
}

TEST(Transport, ProxyOnlyFromTheRequest) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  TempDir dir;
  const std::string proxy_log = dir.file("proxy.log");
  // A "proxy" that refuses everything with 407 and logs what it sees.
  Peer proxy({tsa_shim(), "--port", std::to_string(kOtherPort), "--max-requests", "3", "--http-status",
              "407", "--log", proxy_log},
             kOtherPort);
  Peer server({tsa_shim(), "--port", std::to_string(kPort), "--max-requests", "3"}, kPort);
  ASSERT_TRUE(proxy.up() && server.up());
  azu::test::write_file(proxy_log, "");
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(kOtherPort) + "/";
  {
    azu::test::ScopedEnv e1("http_proxy", proxy_url.c_str());
    azu::test::ScopedEnv e2("HTTP_PROXY", proxy_url.c_str());
    azu::test::ScopedEnv e3("ALL_PROXY", proxy_url.c_str());
    Response resp;
    EXPECT_EQ(perform(post_to(kPort), resp), 0u);
    EXPECT_EQ(resp.http_status, 200);
  }
  EXPECT_EQ(azu::test::read_file(proxy_log), "");
  // The request's proxy is used.
  Request r = post_to(kPort);
  r.proxy = proxy_url;
  r.proxy_credentials.auth_type = azu::http::kAuthBasic;
  r.proxy_credentials.user = "u";
  r.proxy_credentials.set_password("p");
  Response resp;
  EXPECT_EQ(perform(r, resp), 0x80190197u);
  EXPECT_EQ(resp.http_status, 407);
  EXPECT_NE(azu::test::read_file(proxy_log).find("POST"), std::string::npos);
}

// A real proxy with Basic authentication (tinyproxy): the right credentials pass and its log shows
// the request; none give 407; wrong ones are refused with the proxy's HTTP error (tinyproxy answers
// 401 there).
TEST(Transport, ProxyWithBasicAuthentication) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  TempDir dir;
  const std::string log = dir.file("tinyproxy.log");
  azu::test::write_file(dir.file("tinyproxy.conf"), "Port " + std::to_string(kOtherPort) +
                                                        "\nListen 127.0.0.1\nTimeout 10\nLogLevel Info\nLogFile \"" + log +
                                                        "\"\nBasicAuth u p\n");
  Peer proxy({"tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")}, kOtherPort);
  Peer server({tsa_shim(), "--port", std::to_string(kPort), "--max-requests", "3"}, kPort);
  ASSERT_TRUE(proxy.up() && server.up());
  Request r = post_to(kPort);
  r.proxy = "http://127.0.0.1:" + std::to_string(kOtherPort) + "/";
  Response resp;
  EXPECT_EQ(perform(r, resp), 0x80190197u);
  EXPECT_EQ(resp.http_status, 407);
  r.proxy_credentials.auth_type = azu::http::kAuthBasic;
  r.proxy_credentials.user = "u";
  r.proxy_credentials.set_password("p");
  EXPECT_EQ(perform(r, resp), 0u);
  EXPECT_EQ(resp.http_status, 200);
  EXPECT_NE(azu::test::read_file(log).find("127.0.0.1:" + std::to_string(kPort)), std::string::npos);
  r.proxy_credentials.set_password("wrong");
  const uint32_t hr = perform(r, resp);
  EXPECT_TRUE(hr == 0x80190197u || hr == 0x80190191u) << std::hex << hr;
}

TEST(Transport, GetAndManyThreads) {
  AZU_IN_PRIVATE_NET();
  TempHome home;
  Peer server({tsa_shim(), "--port", std::to_string(kPort), "--max-requests", "16", "--body-size", "1000"},
              kPort);
  ASSERT_TRUE(server.up());
  std::vector<std::thread> threads;
  std::vector<uint32_t> results(8, 1);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Request r = post_to(kPort);
      r.post = (i % 2) == 0;
      Response resp;
      results[i] = perform(r, resp);
      if (results[i] == 0 && resp.body.size() != 1000) results[i] = 2;
    });
  }
  for (auto& t : threads) t.join();
  for (uint32_t hr : results) EXPECT_EQ(hr, 0u);
}

}  // namespace
