// One card in one vpcd slot: a client of vpcd's socket (127.0.0.1:port) that answers for the
// card. vpcd frames are a 2-byte big-endian length and the payload; a 1-byte payload is control
// (00 power off, 01 power on, 02 reset, 04 send the ATR), a longer one a C-APDU answered with the
// card's R-APDU. A card is inserted while connected: remove() closes the socket, which pcscd sees
// as a card removal.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cards/card.h"

namespace vcard {

class Link {
 public:
  Link(uint16_t port, std::shared_ptr<Card> card);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The link of a reader of the running rig: the port comes from $PCSC_RIG/readers
  // ("READER\tPORT" lines). Throws std::runtime_error when there is no rig or no such reader.
  static std::unique_ptr<Link> for_reader(const std::string& reader, std::shared_ptr<Card> card);
  // The port of a reader of the rig's readers file (readers_file empty: $PCSC_RIG/readers).
  static uint16_t port_of(const std::string& reader, const std::string& readers_file = {});

  // Inserts the card: the link connects (again after every loss of the connection, retrying
  // every 20 ms) until remove() or destruction. Answers whether it was connected within the
  // wait (5 s by default); it keeps trying afterwards either way.
  bool insert(int wait_ms = 5000);
  // A card a fault rule pulled (vcard::CardPulled) is out as after remove(), until insert().
  // Removes the card: the connection is closed and the link's thread ends.
  void remove();
  // Removes the card, puts another in its place and inserts it. pcscd polls a vpcd slot about
  // every 400 ms and would miss a card that is out for less, so the slot stays empty for gap_ms.
  bool swap(std::shared_ptr<Card> card, int wait_ms = 5000, int gap_ms = 1000);
  bool inserted() const;
  bool connected() const;
  // An ATR to report in place of the card's own (nothing: the card's), from the next request on.
  void set_atr(std::optional<Bytes> atr);
  std::shared_ptr<Card> card() const;

  // One command as the card saw it: its header, the data and expected lengths (Nc, Ne), whether
  // its data bytes are all zero, and the length of the answer (status word included).
  struct Logged {
    Bytes header;
    uint32_t nc = 0, ne = 0;
    bool zero_data = false;
    uint32_t answer = 0;
  };
  struct Counters {
    uint64_t power_ons = 0;
    uint64_t resets = 0;
    uint64_t apdus = 0;
    uint64_t bytes_sent = 0;      // command bytes, as the reader sent them
    uint64_t bytes_received = 0;  // answer bytes, status words included
    std::vector<Logged> log;      // the last 4096 commands, oldest first
  };
  Counters counters() const;
  void clear_counters();

 private:
  struct Session;
  void run(std::shared_ptr<Session> session);
  bool serve(Session& session, int fd, bool& pulled);
  Bytes answer(const Bytes& payload);
  void log_command(const Bytes& payload);  // with mutex_ held

  const uint16_t port_;
  mutable std::mutex mutex_;
  std::shared_ptr<Card> card_;
  std::optional<Bytes> atr_;
  Counters counters_;
  std::shared_ptr<Session> session_;
  std::thread thread_;
};

}  // namespace vcard
