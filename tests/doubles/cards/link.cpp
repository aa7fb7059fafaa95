/*
 * Plays a card in a virtual reader slot by connecting to a loopback port and answering the frames
 * that arrive there. insert() creates a Session and starts a thread in run(), which connects, lets
 * serve() handle frames through answer(), and reconnects until the session's stop event is set.
 * mutex_ guards the card, ATR, counters, session pointer and thread handle, while the Session's
 * own mutex guards its connected flag. Joining the thread must happen without mutex_, because the
 * thread takes that lock itself.
 */
#include "cards/link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "cards/apdu.h"
#include "cards/fault_plan.h"

namespace vcard {

namespace {

constexpr int kRetryMs = 20;
constexpr std::size_t kLogged = 4096;

// Answers a connected socket that the caller must close, or -1 on any failure, which run() treats
// as a reason to retry.
int connect_once(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Small answers go out at once instead of waiting for earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// One inserted period: the thread's stop event and its connection state.
struct Link::Session {
  int stop_fd = -1;
  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;

  Session() : stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (stop_fd < 0) throw std::runtime_error("vcard: eventfd failed");
  }
  ~Session() { ::close(stop_fd); }
  // Nothing reads the event back, so once set it stays set: a stopped Session cannot be reused and
  // each new insertion needs its own. A failed write on a full counter does no harm, as the event
  // is then already readable.
  void stop() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd, &one, sizeof one);
  }
  bool stopped() const {
    pollfd p{stop_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // Waits up to ms for the stop event; answers whether it came.
  bool wait_stop(int ms) const {
    pollfd p{stop_fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  void set_connected(bool c) {
    std::lock_guard<std::mutex> lock(mutex);
    connected = c;
    changed.notify_all();
  }
  // Reads exactly n bytes from fd, waking for the stop event; false on stop, end or error.
  bool read_full(int fd, uint8_t* out, std::size_t n) const {
    while (n) {
      // vpcd writes the length and the payload apart; a delayed ACK between them would cost
      // tens of milliseconds per round trip, so quick ACKs are asked before every read (the
      // kernel drops the setting after each).
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      // Waits without a timeout on both descriptors; the stop event is checked first, so it wins
      // over data that is already waiting.
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (p[1].revents) return false;
      ssize_t got = ::recv(fd, out, n, 0);
      if (got < 0 && errno == EINTR) continue;
      // Zero means that the peer closed the connection.
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
};

Link::Link(uint16_t port, std::shared_ptr<Card> card) : port_(port), card_(std::move(card)) {}

// The thread works on this object, so it has to be joined before the members go away.
Link::~Link() { remove(); }

uint16_t Link::port_of(const std::string& reader, const std::string& readers_file) {
  std::string path = readers_file;
  if (path.empty()) {
    const char* rig = std::getenv("PCSC_RIG");
    if (!rig || !*rig) throw std::runtime_error("vcard: PCSC_RIG is not set (not inside tests/peers/run-pcsc)");
    path = std::string(rig) + "/readers";
  }
  std::ifstream in(path);
  if (!in) throw std::runtime_error("vcard: cannot read " + path);
  std::string line;
  while (std::getline(in, line)) {
    // The last tab splits the line, so a reader name may itself contain tabs or spaces.
    auto tab = line.rfind('\t');
    if (tab == std::string::npos || line.substr(0, tab) != reader) continue;
    return static_cast<uint16_t>(std::stoul(line.substr(tab + 1)));
  }
  throw std::runtime_error("vcard: no reader \"" + reader + "\" in " + path);
}

std::unique_ptr<Link> Link::for_reader(const std::string& reader, std::shared_ptr<Card> card) {
  return std::make_unique<Link>(port_of(reader), std::move(card));
}

bool Link::insert(int wait_ms) {
  std::shared_ptr<Session> session;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (session_ && session_->stopped()) {
      // The card was pulled by a fault rule: its thread has ended by itself or is ending.
      std::thread ended = std::move(thread_);
      session_.reset();
      lock.unlock();
      if (ended.joinable()) ended.join();
      lock.lock();
    }
    // With a live session no second thread starts; the call only waits for the existing one to
    // connect.
    if (!session_) {
      session_ = std::make_shared<Session>();
      thread_ = std::thread(&Link::run, this, session_);
    }
    session = session_;
  }
  std::unique_lock<std::mutex> lock(session->mutex);
  // The predicate also covers a connection made before this wait began.
  return session->changed.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return session->connected; });
}

void Link::remove() {
  std::shared_ptr<Session> session;
  std::thread thread;
  {
    // Taking both handles out under the lock leaves a second remove() nothing to do. The join
    // below follows outside the lock, and must not run on the link's own thread, which cannot join
    // itself.
    std::lock_guard<std::mutex> lock(mutex_);
    session = std::move(session_);
    thread = std::move(thread_);
  }
  if (!session) return;
  session->stop();
  if (thread.joinable()) thread.join();
}

bool Link::swap(std::shared_ptr<Card> card, int wait_ms, int gap_ms) {
  // The old card must be out before card_ changes: the ending thread powers off whatever card_
  // holds, which would otherwise be the new card.
  remove();
  std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    card_ = std::move(card);
  }
  return insert(wait_ms);
}

bool Link::inserted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // After a fault pull session_ is still set but stopped, and that counts as out.
  return session_ != nullptr && !session_->stopped();
}

bool Link::connected() const {
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session = session_;
  }
  if (!session) return false;
  std::lock_guard<std::mutex> lock(session->mutex);
  return session->connected;
}

void Link::set_atr(std::optional<Bytes> atr) {
  std::lock_guard<std::mutex> lock(mutex_);
  atr_ = std::move(atr);
}

std::shared_ptr<Card> Link::card() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return card_;
}

Link::Counters Link::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

void Link::clear_counters() {
  std::lock_guard<std::mutex> lock(mutex_);
  counters_ = Counters{};
}

void Link::run(std::shared_ptr<Session> session) {
  while (!session->stopped()) {
    int fd = connect_once(port_);
    if (fd < 0) {
      if (session->wait_stop(kRetryMs)) break;
      continue;
    }
    session->set_connected(true);
    bool pulled = false;
    serve(*session, fd, pulled);
    ::close(fd);
    session->set_connected(false);
    // A pull sets the thread's own stop event, ending the loop and making inserted() false; a
    // connection that is merely lost is retried.
    if (pulled) session->stop();
    if (session->wait_stop(kRetryMs)) break;
  }
  // A card taken out loses its power.
  if (auto card = this->card()) card->power_off();
}

bool Link::serve(Session& session, int fd, bool& pulled) {
  for (;;) {
    uint8_t len[2];
    if (!session.read_full(fd, len, 2)) return false;
    // The length is big-endian: 01 02 announces 258 bytes.
    Bytes payload(static_cast<std::size_t>(len[0] << 8 | len[1]));
    if (!payload.empty() && !session.read_full(fd, payload.data(), payload.size())) return false;
    Bytes out;
    try {
      out = answer(payload);
    } catch (const CardPulled&) {
      pulled = true;  // no answer: the connection closes, which vpcd reports as the card's removal
      return false;
    }
    if (payload.size() == 1 && payload[0] != 0x04) continue;  // power and reset have no answer
    // The length field holds at most 65535, so a longer answer is replaced by a bare 6F00.
    if (out.size() > 0xFFFF) out = reply(0x6F00);
    Bytes frame = {static_cast<uint8_t>(out.size() >> 8), static_cast<uint8_t>(out.size())};
    frame.insert(frame.end(), out.begin(), out.end());
    std::size_t sent = 0;
    while (sent < frame.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that could end
      // the process. A send may take only part of the frame, hence the loop.
      ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
  }
}

Bytes Link::answer(const Bytes& payload) {
  std::shared_ptr<Card> card;
  std::optional<Bytes> atr;
  {
    // The card and ATR are copied under the lock and used after it is released, so a slow card
    // does not block other callers. Commands are logged before they run, so one that pulls the
    // card is still counted, with answer length 0.
    std::lock_guard<std::mutex> lock(mutex_);
    card = card_;
    atr = atr_;
    if (payload.size() == 1 && payload[0] == 0x01) ++counters_.power_ons;
    if (payload.size() == 1 && payload[0] == 0x02) ++counters_.resets;
    if (payload.size() > 1) log_command(payload);
  }
  if (!card) return {};
  if (payload.size() == 1) {
    switch (payload[0]) {
      case 0x00: card->power_off(); return {};
      case 0x01: card->power_on(); return {};
      case 0x02: card->reset(); return {};
      case 0x04: return atr ? *atr : card->atr();
      default: return {};
    }
  }
  Bytes out;
  try {
    out = card->transmit(payload);
  } catch (const CardPulled&) {
    // Passed on to serve(), which closes the connection; this handler comes first so the general
    // one below cannot turn a pull into 6F00.
    throw;
  } catch (const std::exception&) {
    // Any other standard exception becomes a status word, since one escaping the thread would
    // terminate the process.
    out = reply(0x6F00);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  counters_.bytes_received += out.size();
  // The last entry is this command's, as only the link's thread adds entries; the log can be empty
  // if clear_counters() ran during the transmit.
  if (!counters_.log.empty()) counters_.log.back().answer = static_cast<uint32_t>(out.size());
  return out;
}

void Link::log_command(const Bytes& payload) {
  ++counters_.apdus;
  counters_.bytes_sent += payload.size();
  Logged entry;
  entry.header.assign(payload.begin(), payload.begin() + std::min<std::size_t>(4, payload.size()));
  // A command that does not parse is still logged, with nc and ne left at 0.
  if (auto c = parse(payload)) {
    entry.nc = static_cast<uint32_t>(c->data.size());
    entry.ne = c->ne;
    // all_of is true for an empty range, so a command without data has to be ruled out first.
    entry.zero_data = !c->data.empty() && std::all_of(c->data.begin(), c->data.end(), [](uint8_t b) { return b == 0; });
  }
  counters_.log.push_back(std::move(entry));
  // The 4097th entry pushes out the oldest, while the apdus count goes on rising.
  if (counters_.log.size() > kLogged) counters_.log.erase(counters_.log.begin());
}

}  // namespace vcard
