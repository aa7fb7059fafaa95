// The plain HTTP listener of tests/peers/http-peer on the private loopback, for CurlWrapper's
// timing cases.
#pragma once

#include <memory>
#include <string>

#include "peers.h"
#include "test_support.h"

namespace curl_test {

constexpr int kPort = 18894;

inline std::unique_ptr<azu::test::peers::Peer> httpPeer(const azu::test::TempDir& files) {
  return std::make_unique<azu::test::peers::Peer>(
      std::vector<std::string>{azu::test::source_dir() + "/tests/peers/http-peer", "--port", std::to_string(kPort),
                               "--pki", azu::test::pki_dir(), "--files", files.path(), "--lifetime", "100"},
      kPort, std::vector<std::string>{}, 110);
}

inline std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(kPort) + path; }

}  // namespace curl_test
