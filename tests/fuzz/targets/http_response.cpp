// HTTP answers: a loopback server thread of the target reads each request of the kit's transport
// and answers with the input, written in splits, then closes. The status is one of the transport's
// table, the HTTP status stays in the response, and the body never exceeds the cap. Runs inside a
// private network namespace (tests/util/netns-run).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "azu/support/http/http.h"
#include "fuzz.h"
#include "openssl_seeds.h"
#include "split.h"

namespace {

int listen_fd = -1;
int port = 0;
const std::vector<uint8_t> kRequestBody{0x30, 0x00};

// Reads the request up to its two-byte body (a client that goes away ends the read), then writes
// the answer in the input's splits and closes.
void answer_one(const azufuzz::SplitInput& in) {
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string request;
  char buf[4096];
  for (;;) {
    const size_t end = request.find("\r\n\r\n");
    if (end != std::string::npos && request.size() >= end + 4 + kRequestBody.size()) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, size_t(n));
  }
  azufuzz::feed_in_splits(in, [&](const uint8_t* p, size_t n) {
    for (size_t at = 0; at < n;) {
      const ssize_t w = ::send(fd, p + at, n - at, MSG_NOSIGNAL);
      if (w <= 0) return false;
      at += size_t(w);
    }
    return true;
  });
  ::shutdown(fd, SHUT_WR);
  // Drain what the client still sends, so that the close does not reset the connection.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

bool in_table(uint32_t hr) {
  switch (hr) {
    case 0:
    case 0x80072EE7u:
    case 0x80072EFDu:
    case 0x80072EE2u:
    case 0x80072EFEu:
    case 0x80072F8Fu:
    case 0x8007007Au:
    case 0x80070057u:
      return true;
    default:
      return hr > 0x80190000u && hr <= 0x80190000u + 999u;
  }
}

std::string wrapped(const std::string& head, const FuzzBytes& body) {
  return std::string("\1\2\3\4") + head + std::string(body.begin(), body.end());
}

}  // namespace

extern "C" void azu_fuzz_setup() {
  listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(listen_fd >= 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  socklen_t len = sizeof a;
  FUZZ_CHECK(::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0);
  port = ntohs(a.sin_port);
  FUZZ_CHECK(::listen(listen_fd, 4) == 0);
}

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  const std::string out = dir;
  azufuzz::openssl_seeds(dir,
                         "printf data >$OUT/.data; "
                         "openssl ts -query -data $OUT/.data -md_gost12_256 -cert -out $OUT/.q; "
                         "openssl ts -reply -config pki.cnf -section tsa -queryfile $OUT/.q -out $OUT/.tsr; "
                         "openssl ocsp -issuer ca.crt -cert user256.crt -reqout $OUT/.oreq; "
                         "openssl ocsp -index demoCA/index.txt -rsigner ocsp.crt -rkey ocsp.key -CA ca.crt "
                         "-reqin $OUT/.oreq -respout $OUT/.ocsp");
  const FuzzBytes tsr = azufuzz::read_file(out + "/.tsr");
  const FuzzBytes ocsp = azufuzz::read_file(out + "/.ocsp");
  for (const char* f : {"/.data", "/.q", "/.tsr", "/.oreq", "/.ocsp"}) std::remove((out + f).c_str());
  auto length = [](const FuzzBytes& b) { return std::to_string(b.size()); };
  char chunk[16];
  std::snprintf(chunk, sizeof chunk, "%zx\r\n", tsr.size());
  azufuzz::write_seed(dir, "tsp-200", wrapped("HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\n"
                                              "Content-Length: " + length(tsr) + "\r\n\r\n", tsr));
  azufuzz::write_seed(dir, "ocsp-200", wrapped("HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\n"
                                               "Content-Length: " + length(ocsp) + "\r\n\r\n", ocsp));
  azufuzz::write_seed(dir, "tsp-chunked", wrapped("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                                      std::string(chunk), tsr) + "\r\n0\r\n\r\n");
  azufuzz::write_seed(dir, "404", wrapped("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", {}));
  azufuzz::write_seed(dir, "302", wrapped("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\n"
                                          "Content-Length: 0\r\n\r\n", {}));
  azufuzz::write_seed(dir, "407", wrapped("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                          "Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n", {}));
  azufuzz::write_seed(dir, "no-length", wrapped("HTTP/1.1 200 OK\r\n\r\n", ocsp));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const azufuzz::SplitInput in = azufuzz::split_input(data, size);
  std::thread server(answer_one, in);
  azu::http::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  request.content_type = "application/timestamp-query";
  request.body = kRequestBody;
  request.timeout_ms = 10000;
  azu::http::Response response;
  const uint32_t hr = azu::http::perform(request, response);
  server.join();
  FUZZ_CHECK(in_table(hr));
  if (hr >= 0x80190000u && hr <= 0x80190000u + 999u) FUZZ_CHECK(response.http_status == long(hr - 0x80190000u));
  if (hr == 0) FUZZ_CHECK(response.http_status == 200);
  FUZZ_CHECK(response.body.size() <= azu::http::kMaxResponse);
  return 0;
}
