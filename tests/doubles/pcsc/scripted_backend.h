// A scripted PC/SC service for the framework stand-in (rtpcsc::testing::set_backend): readers,
// cards with an APDU handler, failures on demand and the service's stop and start.
//
// Where the callers depend on pcsc-lite's behaviour, it is copied:
// - the calls of one context are serialised: a call waits while a status wait runs on its
//   context (SCardCancel excepted), so code that shares one context between a waiting monitor
//   and other work hangs here as it does over pcscd;
// - after a stop every context made before it answers 0x8010001D, also once the service is back;
// - event states carry the reader's event counter in their high 16 bits, and the plug-and-play
//   entry reports "changed" when the reader count moves during the wait;
// - another application's reset or card swap shows on our handles as 0x80100068 or 0x80100069.
// It waits on condition variables only.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pcsc/rtpcsc.h"

namespace pcsc_double {

using Bytes = std::vector<uint8_t>;

struct ScriptedCard {
  Bytes atr = {0x3B, 0x80, 0x80, 0x01, 0x01};
  rtpcsc::DWORD protocol = rtpcsc::SCARD_PROTOCOL_T1;  // T=0 or T=1
  // Answers a command APDU with data || SW1 SW2. Null: 6D00 to everything.
  std::function<Bytes(const Bytes&)> apdu;
};

// A control call on a reader: the answer and the output bytes.
using ControlHandler = std::function<rtpcsc::LONG(rtpcsc::DWORD code, const Bytes& in, Bytes& out)>;

class ScriptedBackend : public rtpcsc::Backend {
 public:
  ScriptedBackend();
  ~ScriptedBackend() override;

  // Readers and their attributes (SCardGetAttrib); an attribute not given answers 0x8010001F.
  void add_reader(const std::string& name, std::map<rtpcsc::DWORD, Bytes> attributes = {});
  void remove_reader(const std::string& name);
  void set_control(const std::string& reader, ControlHandler handler);

  // Cards. reset_by_other and swap play another application: our handles then answer
  // 0x80100068 (until a reconnect) or 0x80100069.
  void insert(const std::string& reader, ScriptedCard card);
  void remove(const std::string& reader);
  void reset_by_other(const std::string& reader);
  void swap(const std::string& reader, ScriptedCard card);

  // The next `times` calls of the named method (as Backend names them: "connect", "status",
  // "getStatusChange" ...) answer status without doing anything.
  void fail_next(const std::string& call, rtpcsc::LONG status, int times = 1);
  // The next n status calls report protocol 0.
  void protocol_zero(int n);
  // The next length that a call hands back is this one (to see how the stand-in narrows it).
  void inflate_next_length(uint64_t length);
  // Adds to the event counter of a reader (what pcscd does on each card event).
  void bump_event_counter(const std::string& reader, uint16_t by);

  // The service: a stop ends every wait with 0x8010001D; contexts made before it stay dead.
  void stop_service();
  void start_service();

  // Observations.
  int live_handles() const;
  int live_contexts() const;
  int cancels() const;
  int resets(const std::string& reader) const;  // card resets: ours and others'
  int apdus(const std::string& reader) const;
  // Calls that had to wait because another call ran on their context. With one context per
  // thread this stays 0.
  int contended_calls() const;
  // Status waits blocked now, waiting for a change.
  int running_waits() const;
  // Blocks until n status waits are blocked (or the timeout passes); false on time-out.
  bool wait_for_waits(int n, int timeoutMs = 5000) const;
  // One line per call: "connect Reader A", "transmit", ...
  std::vector<std::string> log() const;
  size_t count(const std::string& call) const;

  // rtpcsc::Backend
  rtpcsc::LONG establishContext(uint64_t scope, rtpcsc::SCARDCONTEXT* context) override;
  rtpcsc::LONG releaseContext(rtpcsc::SCARDCONTEXT context) override;
  rtpcsc::LONG cancel(rtpcsc::SCARDCONTEXT context) override;
  rtpcsc::LONG listReaders(rtpcsc::SCARDCONTEXT context, const char* groups, char* readers,
                           uint64_t* length) override;
  rtpcsc::LONG getStatusChange(rtpcsc::SCARDCONTEXT context, uint64_t timeoutMs,
                               rtpcsc::BackendReaderState* states, uint64_t count) override;
  rtpcsc::LONG connect(rtpcsc::SCARDCONTEXT context, const char* reader, uint64_t shareMode,
                       uint64_t preferredProtocols, rtpcsc::SCARDHANDLE* card,
                       uint64_t* activeProtocol) override;
  rtpcsc::LONG reconnect(rtpcsc::SCARDHANDLE card, uint64_t shareMode,
                         uint64_t preferredProtocols, uint64_t initialization,
                         uint64_t* activeProtocol) override;
  rtpcsc::LONG disconnect(rtpcsc::SCARDHANDLE card, uint64_t disposition) override;
  rtpcsc::LONG status(rtpcsc::SCARDHANDLE card, char* readerName, uint64_t* readerLength,
                      uint64_t* state, uint64_t* protocol, rtpcsc::BYTE* atr,
                      uint64_t* atrLength) override;
  rtpcsc::LONG beginTransaction(rtpcsc::SCARDHANDLE card) override;
  rtpcsc::LONG endTransaction(rtpcsc::SCARDHANDLE card, uint64_t disposition) override;
  rtpcsc::LONG transmit(rtpcsc::SCARDHANDLE card, const rtpcsc::BackendIoRequest* sendPci,
                        const rtpcsc::BYTE* command, uint64_t commandLength,
                        rtpcsc::BackendIoRequest* recvPci, rtpcsc::BYTE* response,
                        uint64_t* responseLength) override;
  rtpcsc::LONG control(rtpcsc::SCARDHANDLE card, uint64_t code, const void* in,
                       uint64_t inLength, void* out, uint64_t outLength,
                       uint64_t* returned) override;
  rtpcsc::LONG getAttrib(rtpcsc::SCARDHANDLE card, uint64_t attribute, rtpcsc::BYTE* value,
                         uint64_t* length) override;

 private:
  struct Reader;
  struct Context;
  struct Handle;
  class ContextUse;
  class HandleUse;

  rtpcsc::LONG failure(const std::string& call);
  void logCall(const std::string& line);
  uint64_t takeLength(uint64_t real);
  void cardEvent(Reader& reader);
  uint64_t readerState(const Reader& reader) const;
  rtpcsc::LONG handleCheck(Handle& h) const;
  Reader* findReader(const std::string& name);
  const Reader* findReader(const std::string& name) const;
  void dropHandle(rtpcsc::SCARDHANDLE id, uint64_t disposition);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::map<rtpcsc::SCARDCONTEXT, std::unique_ptr<Context>> contexts_;
  std::map<rtpcsc::SCARDHANDLE, std::unique_ptr<Handle>> handles_;
  std::map<std::string, std::pair<rtpcsc::LONG, int>> failures_;
  std::vector<std::string> log_;
  std::optional<uint64_t> inflated_;
  bool running_ = true;
  uint64_t epoch_ = 1;  // contexts of an earlier epoch died with a stop
  uint64_t nextId_ = 0x1000;
  int protocolZero_ = 0;
  int cancels_ = 0;
  int contended_ = 0;
  int waits_ = 0;
};

}  // namespace pcsc_double
