// The app socket's client lines: the line reader fed whole and in splits gives the same URLs; each
// is at most 8 KiB, holds no CR or LF and is never empty, and an overlong line is dropped whole
// (checked against a plain model of the lines). The replay build also sends every input through a
// real app socket in a temporary home and compares the URLs with the line reader's.
#include <string>
#include <vector>

#include "fuzz.h"
#include "jshost/urls.h"
#include "split.h"

#ifdef AZU_FUZZ_REPLAY
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#endif

namespace {

using Urls = std::vector<std::string>;

Urls read_lines(const azufuzz::SplitInput& in, bool split) {
  Urls urls;
  jshost::UrlLineReader reader([&](std::string u) { urls.push_back(std::move(u)); }, [] {});
  if (split) {
    azufuzz::feed_in_splits(in, [&](const uint8_t* p, size_t n) {
      reader.feed(reinterpret_cast<const char*>(p), n);
      return true;
    });
  } else {
    reader.feed(reinterpret_cast<const char*>(in.data), in.size);
  }
  reader.finish();
  return urls;
}

// The lines between LFs, CRs taken out, empty and overlong ones left out.
Urls model(const azufuzz::SplitInput& in) {
  Urls urls;
  std::string line;
  auto end = [&] {
    if (!line.empty() && line.size() <= jshost::kMaxUrlLength) urls.push_back(line);
    line.clear();
  };
  for (size_t i = 0; i < in.size; ++i) {
    const char c = char(in.data[i]);
    if (c == '\n') end();
    else if (c != '\r') line += c;
  }
  end();
  return urls;
}

#ifdef AZU_FUZZ_REPLAY
// A listening app socket in a temporary home; each input goes through one client connection,
// followed by a second one whose marker line shows that the first was read.
struct Socket {
  std::filesystem::path home;
  jshost::UrlChannel channel;
  std::mutex mu;
  std::condition_variable cv;
  Urls got;

  Socket() {
    char tmpl[] = "/tmp/azu-fuzz-urls.XXXXXX";
    home = ::mkdtemp(tmpl);
    FUZZ_CHECK(channel.open((home / "app.sock").string(), std::nullopt, [this](std::string u) {
      std::lock_guard<std::mutex> g(mu);
      got.push_back(std::move(u));
      cv.notify_all();
    }) == jshost::UrlChannel::Opened::Listening);
  }
  ~Socket() {
    channel.close();
    std::filesystem::remove_all(home);
  }

  void send(const uint8_t* p, size_t n) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = (home / "app.sock").string();
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    for (size_t at = 0; at < n;) {
      const ssize_t w = ::send(fd, p + at, n - at, MSG_NOSIGNAL);
      FUZZ_CHECK(w > 0);
      at += size_t(w);
    }
    ::close(fd);
  }

  Urls through(const azufuzz::SplitInput& in) {
    static unsigned serial = 0;
    const std::string marker = "end-of-input-" + std::to_string(++serial);
    {
      std::lock_guard<std::mutex> g(mu);
      got.clear();
    }
    send(in.data, in.size);
    const std::string line = marker + "\n";
    send(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    std::unique_lock<std::mutex> g(mu);
    FUZZ_CHECK(cv.wait_for(g, std::chrono::seconds(20), [&] { return !got.empty() && got.back() == marker; }));
    got.pop_back();
    return got;
  }
};

Socket* app_socket = nullptr;
#endif

}  // namespace

extern "C" void azu_fuzz_setup() {
#ifdef AZU_FUZZ_REPLAY
  app_socket = new Socket();
#endif
}

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  azufuzz::write_seed(dir, "two", std::string("\1\2\3\4azu://open?x=1\nazu://sign?file=%2Ftmp%2Fa\r\n"));
  azufuzz::write_seed(dir, "blank", std::string("\7\7\7\7\n\r\n\n last line without LF"));
  azufuzz::write_seed(dir, "overlong", std::string("\1\1\1\1") + std::string(8193, 'a') + "\nkept\n" +
                                           std::string(8192, 'b') + "\r\n");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const azufuzz::SplitInput in = azufuzz::split_input(data, size);
  const Urls whole = read_lines(in, false);
  FUZZ_CHECK(read_lines(in, true) == whole);
  for (const std::string& u : whole) {
    FUZZ_CHECK(!u.empty() && u.size() <= jshost::kMaxUrlLength);
    FUZZ_CHECK(u.find_first_of("\r\n") == std::string::npos);
  }
  FUZZ_CHECK(whole == model(in));
#ifdef AZU_FUZZ_REPLAY
  FUZZ_CHECK(app_socket->through(in) == whole);
#endif
  return 0;
}
