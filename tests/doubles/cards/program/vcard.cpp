// vcard: serves card models over vpcd and drives them.
//   vcard serve --port P --model M[:ARGS] [--removed] --control SOCKET
//   vcard ctl (SOCKET | --reader NAME) insert|remove|atr HEX|events|log [--sizes]|digest|fault RULE
//   vcard atr MODEL[:ARGS]
//   vcard wait READER present|absent [--timeout-ms N]
//   vcard bench-client --repeat N READER HEX
// serve keeps one card on one vpcd port and answers control commands on a Unix socket until
// SIGTERM; ctl sends one command there (--reader finds the socket of a reader of the running rig,
// $PCSC_RIG/cards/<port>.sock). atr prints a model's ATR in hex (for configuring the modules that
// match it). wait and bench-client are bare pcsc-lite clients.
#include <PCSC/winscard.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cards/card.h"
#include "cards/fault_plan.h"
#include "cards/link.h"

namespace {

using vcard::Bytes;

[[noreturn]] void usage() {
  std::cerr << "usage: vcard serve --port P --model M[:ARGS] [--removed] --control SOCKET\n"
               "       vcard ctl (SOCKET | --reader NAME) insert|remove|atr HEX|events|log [--sizes]|digest|fault RULE\n"
               "       vcard atr MODEL[:ARGS]\n"
               "       vcard wait READER present|absent [--timeout-ms N]\n"
               "       vcard bench-client --repeat N READER HEX\n";
  std::exit(2);
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// ---- serve ----------------------------------------------------------------------------------

constexpr std::size_t kMaxControlLine = 4096;

std::string run_control(vcard::Link& link, const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "insert") return link.insert() ? "ok\n" : "error: not connected to vpcd within 5 s\n";
  if (verb == "remove") {
    link.remove();
    return "ok\n";
  }
  if (verb == "atr") {
    std::string hex, part;
    while (in >> part) hex += part;
    Bytes atr = vcard::from_hex(hex);
    if (atr.empty() || atr.size() > 33) return "error: an ATR has 1 to 33 bytes\n";
    link.set_atr(atr);
    // The new ATR is seen at the next insertion: an inserted card is taken out and put back.
    if (link.inserted() && !link.swap(link.card())) return "error: not connected to vpcd within 5 s\n";
    return "ok\n";
  }
  if (verb == "events") {
    auto c = link.counters();
    std::ostringstream out;
    out << "inserted " << (link.inserted() ? "yes" : "no") << "\npower-ons " << c.power_ons << "\nresets "
        << c.resets << "\napdus " << c.apdus << "\nsent " << c.bytes_sent << "\nreceived " << c.bytes_received << "\n";
    return out.str();
  }
  if (verb == "fault") {
    // A rule of the fault plan (PREFIX[@+N]:ACTION) or a write rule (remove-after-write:FID[#N],
    // remove-before-write:FID[#N]), counting from now; a pull takes the card out.
    std::string rule;
    in >> rule;
    auto* faulting = dynamic_cast<vcard::FaultingCard*>(link.card().get());
    if (rule.empty() || !faulting) return "error: fault takes one rule PREFIX[@+N]:ACTION\n";
    try {
      faulting->arm(rule);
    } catch (const std::invalid_argument& e) {
      return std::string("error: ") + e.what() + "\n";
    }
    return "ok\n";
  }
  if (verb == "digest") {
    const std::string d = link.card()->digest();
    return d.empty() ? "error: this card offers no digest\n" : d + "\n";
  }
  if (verb == "log") {
    // The headers of the logged commands; with --sizes each with its lengths.
    std::string option;
    in >> option;
    if (!option.empty() && option != "--sizes") return "error: log takes only --sizes\n";
    const auto log = link.counters().log;
    std::ostringstream out;
    for (std::size_t i = 0; i < log.size(); ++i) {
      out << vcard::to_hex(log[i].header, true);
      if (!option.empty())
        out << " nc=" << log[i].nc << " ne=" << log[i].ne << " zero=" << (log[i].zero_data ? 1 : 0)
            << " answer=" << log[i].answer;
      out << "\n";
    }
    return out.str();
  }
  return "error: unknown command \"" + verb + "\"\n";
}

int serve(int argc, char** argv) {
  int port = -1;
  std::string model, control;
  bool removed = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--model" && i + 1 < argc) {
      model = argv[++i];
    } else if (a == "--control" && i + 1 < argc) {
      control = argv[++i];
    } else if (a == "--removed") {
      removed = true;
    } else {
      usage();
    }
  }
  if (port <= 0 || port > 65535 || model.empty() || control.empty()) usage();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  int sig_fd = signalfd(-1, &signals, SFD_CLOEXEC);

  // Served cards take fault rules while they run ("fault RULE"), so each is a faulting card.
  std::shared_ptr<vcard::Card> card = vcard::make_card(model);
  if (!dynamic_cast<vcard::FaultingCard*>(card.get())) card = std::make_shared<vcard::FaultingCard>(card);
  vcard::Link link(static_cast<uint16_t>(port), card);

  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = unix_address(control);
  unlink(control.c_str());
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 8) != 0)
    throw std::runtime_error("cannot listen on " + control + ": " + std::strerror(errno));
  if (!removed) link.insert(0);

  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) break;
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string line;
    char c;
    while (line.size() < kMaxControlLine && read(conn, &c, 1) == 1 && c != '\n') line += c;
    std::string out;
    try {
      out = run_control(link, line);
    } catch (const std::exception& e) {
      out = std::string("error: ") + e.what() + "\n";
    }
    [[maybe_unused]] ssize_t n = write(conn, out.data(), out.size());
    close(conn);
  }
  link.remove();
  close(listener);
  unlink(control.c_str());
  return 0;
}

// ---- ctl ------------------------------------------------------------------------------------

bool wait_state(const std::string& reader, bool want_present, long timeout_ms);

int ctl(int argc, char** argv) {
  if (argc < 4) usage();
  int i = 2;
  std::string socket_path, reader;
  if (std::string(argv[i]) == "--reader") {
    if (argc < 5) usage();
    reader = argv[i + 1];
    const char* rig = std::getenv("PCSC_RIG");
    if (!rig) throw std::runtime_error("PCSC_RIG is not set (not inside tests/peers/run-pcsc)");
    socket_path = std::string(rig) + "/cards/" + std::to_string(vcard::Link::port_of(argv[i + 1])) + ".sock";
    i += 2;
  } else {
    socket_path = argv[i++];
  }
  std::string line;
  for (; i < argc; ++i) line += (line.empty() ? "" : " ") + std::string(argv[i]);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = unix_address(socket_path);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot reach " + socket_path + ": " + std::strerror(errno));
  line += "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write failed");
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  if (out.rfind("error: ", 0) == 0) {
    std::cerr << "vcard: " << out.substr(7);
    return 1;
  }
  if (out != "ok\n") std::cout << out;
  // A card put back is used at once by what follows: the insert returns once pcscd has seen it (it
  // polls a vpcd slot about every 400 ms), or after 5 s where no pcscd watches the reader.
  if (!reader.empty() && line == "insert\n") wait_state(reader, true, 5000);
  return 0;
}

// ---- pcsc-lite clients ----------------------------------------------------------------------

[[noreturn]] void pcsc_fail(const char* what, LONG rc) {
  std::fprintf(stderr, "vcard: %s: 0x%08lX (%s)\n", what, static_cast<unsigned long>(rc), pcsc_stringify_error(rc));
  std::exit(1);
}

// Waits until pcscd sees the reader's card present (or absent); answers whether it did in time.
bool wait_state(const std::string& reader, bool want_present, long timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  SCARDCONTEXT ctx = 0;
  for (;;) {
    LONG rc = ctx ? SCARD_S_SUCCESS : SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
    if (rc == SCARD_S_SUCCESS) {
      SCARD_READERSTATE state{};
      state.szReader = reader.c_str();
      state.dwCurrentState = SCARD_STATE_UNAWARE;
      rc = SCardGetStatusChange(ctx, 0, &state, 1);
      if (rc == SCARD_S_SUCCESS && !(state.dwEventState & (SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE))) {
        const bool present = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
        if (present == want_present) break;
        state.dwCurrentState = state.dwEventState;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() > 0) {
          SCardGetStatusChange(ctx, static_cast<DWORD>(std::min<long>(left.count(), 500)), &state, 1);
          continue;
        }
      } else if (rc == SCARD_E_NO_SERVICE || rc == SCARD_E_SERVICE_STOPPED) {
        SCardReleaseContext(ctx);
        ctx = 0;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (ctx) SCardReleaseContext(ctx);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  SCardReleaseContext(ctx);
  return true;
}

int wait_for(int argc, char** argv) {
  if (argc < 4) usage();
  std::string reader = argv[2], want = argv[3];
  long timeout_ms = 10000;
  for (int i = 4; i < argc; ++i) {
    if (std::string(argv[i]) == "--timeout-ms" && i + 1 < argc) {
      timeout_ms = std::atol(argv[++i]);
    } else {
      usage();
    }
  }
  if (want != "present" && want != "absent") usage();
  if (wait_state(reader, want == "present", timeout_ms)) return 0;
  std::cerr << "vcard: " << reader << " not " << want << " within " << timeout_ms << " ms\n";
  return 1;
}

int bench_client(int argc, char** argv) {
  if (argc != 6 || std::string(argv[2]) != "--repeat") usage();
  const long repeat = std::atol(argv[3]);
  const std::string reader = argv[4];
  const Bytes apdu = vcard::from_hex(argv[5]);
  if (repeat <= 0 || apdu.size() < 4) usage();
  SCARDCONTEXT ctx;
  LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
  if (rc != SCARD_S_SUCCESS) pcsc_fail("SCardEstablishContext", rc);
  SCARDHANDLE card;
  DWORD protocol = 0;
  rc = SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (rc != SCARD_S_SUCCESS) pcsc_fail("SCardConnect", rc);
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
  rc = SCardBeginTransaction(card);
  if (rc != SCARD_S_SUCCESS) pcsc_fail("SCardBeginTransaction", rc);
  std::vector<uint8_t> answer(65538);
  DWORD got = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < repeat; ++i) {
    got = answer.size();
    rc = SCardTransmit(card, pci, apdu.data(), apdu.size(), nullptr, answer.data(), &got);
    if (rc != SCARD_S_SUCCESS) pcsc_fail("SCardTransmit", rc);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  SCardEndTransaction(card, SCARD_LEAVE_CARD);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(ctx);
  std::cout << vcard::to_hex(answer.data(), got) << "\n";
  std::fprintf(stderr, "%ld round trips, %.3f s\n", repeat, seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string command = argv[1];
  try {
    if (command == "serve") return serve(argc, argv);
    if (command == "ctl") return ctl(argc, argv);
    if (command == "atr" && argc == 3) {
      std::cout << vcard::to_hex(vcard::make_card(argv[2])->atr()) << "\n";
      return 0;
    }
    if (command == "wait") return wait_for(argc, argv);
    if (command == "bench-client") return bench_client(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vcard: " << e.what() << "\n";
    return 1;
  }
  usage();
}
