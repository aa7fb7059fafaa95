// Shared smart-card connections. Locks, in the order they may be held together: the map mutex, a
// card mutex, the context mutex. A card mutex is held from the start of a transaction to its end,
// on one thread.
#include "carriers/framework/pcsc/shared.h"

#include <cassert>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "azu/support/registry.h"
#include "azu/support/testing.h"
#include "azu/support/trace.h"

namespace carriers::pcsc {

using namespace rtpcsc;

// Keeps one PC/SC connection per reader name and lends it to the reader contexts that ask,
// counting the holders and closing it with the last. A caller gets the connection, starts a
// transaction, transmits, ends the transaction and finally releases the connection. Calls that
// need the manager reach it through entry, which builds it on first use. Before a connection is
// lent or a transaction runs, its status is read and a lost one is repaired, first by a reconnect
// on the same handle, then by a new connect. With the cache setting off, each request has its own
// connection and context.
struct TSharedSmartcard {
  // Used with the cache off. With it on, connections are opened on the manager's cached context
  // and has_own_context stays false.
  SCARDCONTEXT own_context = 0;
  bool has_own_context = false;
  SCARDHANDLE handle = 0;
  // Tells whether handle is open. ConnectCarrier clears it as soon as it closes the old handle, so
  // a connect that then fails does not lead to a second disconnect.
  bool connected = false;
  // What PC/SC answered at the last connect or reconnect; a status query alone does not change it.
  uint32_t protocol = 0;
  std::string reader;
  // The number of holders, changed under the map mutex and not under card_mutex. It stays 0 with
  // the cache off, where a connection has a single holder.
  uint64_t refs = 0;
  // Not recursive: a thread with a transaction open on this card must not start another one or ask
  // for the same shared connection, since both lock this mutex again.
  std::mutex card_mutex;
#ifndef NDEBUG
  // Lets debug builds assert that the thread which unlocks card_mutex is the one that locked it,
  // as std::mutex requires.
  std::thread::id owner;
#endif
};

namespace {

constexpr uint32_t kServiceStopped = 0x8010001Eu;
constexpr uint32_t kNoReaders = 0x8010002Eu;
constexpr uint32_t kReaderUnavailable = 0x80100017u;
constexpr uint32_t kPcscNoMemory = 0x80100006u;
constexpr uint32_t kPcscInsufficient = 0x80100008u;
constexpr uint32_t kTransactionLost = 0x80100016u;  // not transacted
// The retry limits nest: each of the six transaction attempts checks the card with up to five
// status queries.
constexpr int kSoftAttempts = 5;
constexpr int kHardAttempts = 6;
constexpr int kTransactionAttempts = 6;
constexpr int kListAttempts = 6;
constexpr const char kCacheSetting[] = "\\config\\Parameters\\UseSmartcardManagerCache";

uint32_t u(LONG r) { return static_cast<uint32_t>(r); }

class SharedSmartcardsManager {
 public:
  SharedSmartcardsManager() {
    // The cache goes off only when the setting was read and is false; a failed read leaves it on.
    int value = 1;
    if (support_registry_get_bool(kCacheSetting, &value) == 0 && value == 0) cache_ = false;
    if (cache_) {
      std::lock_guard<std::mutex> lock(context_mutex_);
      // The throw leaves g_manager null, so the next call tries to build the manager again, while
      // this one ends as SUPSYS_ERR_INTERNAL in entry.
      if (RestartSCardContext(cached_, has_cached_) != 0) throw std::runtime_error("Initial SCardEstablishContext fail");
    }
  }
  // Only the test reset drops a manager: the records go, PC/SC is not called (its handles belong
  // to a backend that may be gone).
  ~SharedSmartcardsManager() {
    for (auto& [name, card] : connections_) delete card;
  }

  uint32_t GetSharedHandle(TPCSCContext_* ctx, uint32_t protocols, TSharedSmartcard** out);
  void ReleaseSharedHandle(TSharedSmartcard* card, uint32_t disposition);
  uint32_t ListReaders(char* buf, uint64_t* len);
  uint32_t CheckStatusAndSoftReconnect(TSharedSmartcard* card, uint32_t* state, uint32_t* protocol, uint8_t* atr,
                                       uint64_t* atr_len, bool* reconnected = nullptr);
  uint32_t StartTransaction(TPCSCContext_* ctx, TSharedSmartcard* card);
  uint32_t EndTransaction(TPCSCContext_* ctx, TSharedSmartcard* card);
  size_t connections() {
    std::lock_guard<std::mutex> lock(map_mutex_);
    return connections_.size();
  }

 private:
  static uint32_t RestartSCardContext(SCARDCONTEXT& place, bool& has);
  uint32_t RestartCached() {
    std::lock_guard<std::mutex> lock(context_mutex_);
    return RestartSCardContext(cached_, has_cached_);
  }
  uint32_t TryCreateConnect(const std::string& reader, uint32_t protocols, TSharedSmartcard** out);
  uint32_t CreateSmartcardHandle(const std::string& reader, uint32_t protocols, TSharedSmartcard** out);
  uint32_t ConnectCarrier(TSharedSmartcard* card, uint32_t protocols);
  uint32_t HardReconnectCarrier(TPCSCContext_* ctx, TSharedSmartcard* card, uint32_t protocols);
  uint32_t CheckSameCard(TPCSCContext_* ctx, TSharedSmartcard* card, bool* reconnected = nullptr);
  void Destroy(TSharedSmartcard* card, bool disconnect, uint32_t disposition);

  // Guarded by context_mutex_, because a restart swaps the context while other threads may be
  // connecting or listing readers with it.
  SCARDCONTEXT cached_ = 0;
  bool has_cached_ = false;
  // Keyed by reader name, guarded by map_mutex_ and filled only with the cache on.
  std::map<std::string, TSharedSmartcard*> connections_;
  std::mutex context_mutex_;
  std::mutex map_mutex_;
  bool cache_ = true;
};

std::mutex g_manager_lock;  // SmartcardManagerLock
SharedSmartcardsManager* g_manager = nullptr;

void reset_manager() {
  std::lock_guard<std::mutex> lock(g_manager_lock);
  delete g_manager;
  g_manager = nullptr;
}

SharedSmartcardsManager& GetManagerInstance() {
  // A local static is initialised once, so the hook is registered a single time however often the
  // manager is dropped and rebuilt.
  static const bool hooked = (support::testing::add_reset_hook(reset_manager), true);
  (void)hooked;
  // Held for the lookup only: a thread that then waits for a card does not keep the others from
  // reaching the manager.
  std::lock_guard<std::mutex> lock(g_manager_lock);
  if (g_manager == nullptr) g_manager = new SharedSmartcardsManager();
  return *g_manager;
}

// Replaces the context in place. The new one is established before the old one is released, so a
// failure leaves both arguments as they were.
uint32_t SharedSmartcardsManager::RestartSCardContext(SCARDCONTEXT& place, bool& has) {
  SCARDCONTEXT fresh = 0;
  uint32_t r = u(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &fresh));
  if (r != 0) return r;
  if (has) SCardReleaseContext(place);
  place = fresh;
  has = true;
  return 0;
}

// Ends a connection that the map no longer holds. The handle is closed before the card's own
// context is released, since it was opened on that context.
void SharedSmartcardsManager::Destroy(TSharedSmartcard* card, bool disconnect, uint32_t disposition) {
  if (card == nullptr) return;
  if (disconnect && card->connected) SCardDisconnect(card->handle, disposition);
  if (card->has_own_context) SCardReleaseContext(card->own_context);
  delete card;
}

// Opens the card's handle, closing an earlier one first. Handle, flag and protocol change together
// after success; after a failure the record is unconnected but can be tried again.
uint32_t SharedSmartcardsManager::ConnectCarrier(TSharedSmartcard* card, uint32_t protocols) {
  if (card->connected) {
    // A hard reconnect: the old handle is closed, or pcscd keeps it for the life of the process.
    SCardDisconnect(card->handle, SCARD_LEAVE_CARD);
    card->connected = false;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "readername: %s", card->reader.c_str());
  SCARDHANDLE handle = 0;
  DWORD active = 0;
  uint32_t r;
  if (cache_) {
    // Held across SCardConnect so that a restart on another thread cannot release the cached
    // context during the call.
    std::lock_guard<std::mutex> lock(context_mutex_);
    r = u(SCardConnect(cached_, card->reader.c_str(), SCARD_SHARE_SHARED, protocols, &handle, &active));
  } else {
    r = u(SCardConnect(card->own_context, card->reader.c_str(), SCARD_SHARE_SHARED, protocols, &handle, &active));
  }
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "SCardConnect result: 0x%x", r);
  if (r != 0) return r;
  card->handle = handle;
  card->connected = true;
  card->protocol = active;
  return 0;
}

// Makes a record and connects it. The result is written on success only; on failure the record and
// its own context, if any, are already gone.
uint32_t SharedSmartcardsManager::CreateSmartcardHandle(const std::string& reader, uint32_t protocols,
                                                        TSharedSmartcard** out) {
  auto* card = new (std::nothrow) TSharedSmartcard();
  if (card == nullptr) return kPcscNoMemory;
  card->reader = reader;
  if (!cache_) {
    uint32_t r = RestartSCardContext(card->own_context, card->has_own_context);
    if (r != 0) {
      delete card;
      return r;
    }
  }
  uint32_t r = ConnectCarrier(card, protocols);
  if (r != 0) {
    Destroy(card, false, SCARD_LEAVE_CARD);
    return r;
  }
  *out = card;
  return 0;
}

// Tries at most twice. With the cache on, a missing reader ends the attempt at once, a stopped
// service first gets a new cached context, and other errors are simply tried again. With the cache
// off, the second try establishes a fresh context of its own, so each kind of failure is repeated.
uint32_t SharedSmartcardsManager::TryCreateConnect(const std::string& reader, uint32_t protocols,
                                                   TSharedSmartcard** out) {
  uint32_t r = CreateSmartcardHandle(reader, protocols, out);
  if (r == 0) return 0;
  if (cache_) {
    if (r == kReaderUnavailable || r == kNoReaders) return r;
    if (r == kServiceStopped) {
      uint32_t rs = RestartCached();
      if (rs != 0) return rs;
    }
  }
  return CreateSmartcardHandle(reader, protocols, out);
}

// Answers 0 only after a status query that succeeds and shows a protocol, so the ATR and protocol
// it returns are read after the last reconnect. The ATR length must hold the buffer's size on
// entry and is changed on success only. When all five rounds pass without such a query, the card
// counts as gone.
uint32_t SharedSmartcardsManager::CheckStatusAndSoftReconnect(TSharedSmartcard* card, uint32_t* state,
                                                              uint32_t* protocol, uint8_t* atr, uint64_t* atr_len,
                                                              bool* reconnected) {
  if (reconnected != nullptr) *reconnected = false;
  for (int attempt = 0; attempt < kSoftAttempts; ++attempt) {
    DWORD st = 0;
    DWORD proto = 0;
    DWORD alen = static_cast<DWORD>(*atr_len);
    uint32_t r = u(SCardStatus(card->handle, nullptr, nullptr, &st, &proto, atr, &alen));
    SUPPORT_TRACE(SUPPORT_TRACE_INFO, "SCardStatus result: 0x%x", r);
    // A successful call with protocol 0 means none is active on the handle, so it is treated like
    // a failed query.
    if (r == 0 && proto != 0) {
      if (state != nullptr) *state = st;
      if (protocol != nullptr) *protocol = proto;
      *atr_len = alen;
      return 0;
    }
    DWORD active = 0;
    // The reset makes the card forget its session state, such as a selected application or a
    // verified PIN. This is why the caller can ask, through reconnected, whether it happened.
    r = u(SCardReconnect(card->handle, SCARD_SHARE_SHARED, SCARD_PROTOCOL_ANY, SCARD_RESET_CARD, &active));
    if (r != 0) {
      SUPPORT_TRACE(SUPPORT_TRACE_INFO, "SCardReconnect result: 0x%x", r);
      return r;
    }
    card->protocol = active;
    if (reconnected != nullptr) *reconnected = true;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "SCardStatus too many reconnects: %s", card->reader.c_str());
  return kStNoCard;
}

// The status is usable and, for a connected carrier, shows the same protocol and the whole ATR.
uint32_t SharedSmartcardsManager::CheckSameCard(TPCSCContext_* ctx, TSharedSmartcard* card, bool* reconnected) {
  uint8_t atr[kAtrBuffer];
  uint64_t atr_len = sizeof(atr);
  uint32_t protocol = 0;
  uint32_t r = CheckStatusAndSoftReconnect(card, nullptr, &protocol, atr, &atr_len, reconnected);
  if (r != 0) return r;
  // Without a recorded ATR no carrier is connected yet, so there is nothing to compare and a
  // usable status is enough.
  if (ctx == nullptr || ctx->atr == nullptr) return 0;
  // Lengths are compared before the bytes: a 20-byte ATR against a recorded one of 19 is refused
  // without reaching memcmp.
  if (protocol != ctx->protocol || atr_len != ctx->atr_len || memcmp(atr, ctx->atr, atr_len) != 0) return kStNoCard;
  return 0;
}

// Opens a new handle and checks that the same card is behind it. Only a stopped service is worth
// another round, with a new context; other errors, an exchanged card among them, end the loop at
// once.
uint32_t SharedSmartcardsManager::HardReconnectCarrier(TPCSCContext_* ctx, TSharedSmartcard* card,
                                                       uint32_t protocols) {
  for (int attempt = 0; attempt < kHardAttempts; ++attempt) {
    uint32_t r = ConnectCarrier(card, protocols);
    if (r == 0) r = CheckSameCard(ctx, card);
    if (r == 0) return 0;
    if (r != kServiceStopped) return r;
    // With the cache on, this also replaces the context under the connections of other readers.
    // Their next status check fails and sends them through a hard reconnect of their own.
    r = cache_ ? RestartCached() : RestartSCardContext(card->own_context, card->has_own_context);
    if (r != 0) return r;
  }
  return kStNoCard;
}

// Works in two steps under different locks. The holder is counted before the wait for the card
// mutex, so a release by another holder in the meantime sees a count of at least 2 and does not
// destroy the record.
uint32_t SharedSmartcardsManager::GetSharedHandle(TPCSCContext_* ctx, uint32_t protocols, TSharedSmartcard** out) {
  const std::string reader = ctx->reader_name;
  TSharedSmartcard* card = nullptr;
  {
    // Found or made and counted under the map mutex alone: a transaction on this card may hold
    // its card mutex for long, and other readers must not wait for it.
    std::lock_guard<std::mutex> lock(map_mutex_);
    if (cache_) {
      auto it = connections_.find(reader);
      if (it != connections_.end()) card = it->second;
    }
    if (card == nullptr) {
      // The caller's protocols matter only here, when the connection is made; an existing one
      // keeps its protocol, and the repair below accepts either.
      uint32_t r = TryCreateConnect(reader, protocols, &card);
      if (r != 0) return r;
      if (cache_) connections_[reader] = card;
    }
    if (cache_) {
      card->refs++;
      SUPPORT_TRACE(SUPPORT_TRACE_INFO, "returned shared handle, connections amount: 0x%x",
                    static_cast<unsigned>(card->refs));
    }
  }
  uint32_t r;
  {
    std::lock_guard<std::mutex> lock(card->card_mutex);
    uint8_t atr[kAtrBuffer];
    uint64_t atr_len = sizeof(atr);
    r = CheckStatusAndSoftReconnect(card, nullptr, nullptr, atr, &atr_len);
    if (r != 0) r = HardReconnectCarrier(ctx, card, SCARD_PROTOCOL_ANY);
  }
  if (r != 0) {
    // Gives back the count taken above. It must follow the unlocking of the card mutex, since the
    // last release deletes the record together with that mutex.
    ReleaseSharedHandle(card, SCARD_LEAVE_CARD);
    return r;
  }
  *out = card;
  return 0;
}

// The disposition takes effect only with the last holder. With two holders, the first release
// lowers the count from 2 to 1 and its disposition is dropped; the second removes the map entry
// and disconnects.
void SharedSmartcardsManager::ReleaseSharedHandle(TSharedSmartcard* card, uint32_t disposition) {
  if (card == nullptr) return;
  if (!cache_) {
    Destroy(card, true, disposition);
    return;
  }
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(map_mutex_);
    SUPPORT_TRACE(SUPPORT_TRACE_INFO, "releasing shared handle, connections before release: 0x%x",
                  static_cast<unsigned>(card->refs));
    if (card->refs <= 1) {
      last = true;
      auto it = connections_.find(card->reader);
      if (it != connections_.end() && it->second == card) connections_.erase(it);
    } else {
      card->refs--;
    }
  }
  // Runs after the map mutex is free, so a slow disconnect does not hold up other readers. The
  // record has left the map and can no longer be found by a new caller.
  if (last) Destroy(card, true, disposition);
}

// On success this returns with the card mutex still locked, and EndTransaction unlocks it. On
// failure it is unlocked here, and EndTransaction must not be called.
uint32_t SharedSmartcardsManager::StartTransaction(TPCSCContext_* ctx, TSharedSmartcard* card) {
  card->card_mutex.lock();
#ifndef NDEBUG
  card->owner = std::this_thread::get_id();
#endif
  uint8_t atr[kAtrBuffer];
  uint64_t atr_len = sizeof(atr);
  uint32_t r = CheckStatusAndSoftReconnect(card, nullptr, nullptr, atr, &atr_len);
  if (r != 0) r = HardReconnectCarrier(ctx, card, SCARD_PROTOCOL_ANY);
  if (r == 0) {
    for (int attempt = 0; attempt < kTransactionAttempts; ++attempt) {
      uint32_t begin = u(SCardBeginTransaction(card->handle));
      SUPPORT_TRACE(SUPPORT_TRACE_INFO, "SCardBeginTransaction res: 0x%x", begin);
      bool reconnected = false;
      // Checked after the begin, because the card may have been exchanged or reset while the call
      // waited for another transaction to finish.
      uint32_t check = CheckSameCard(ctx, card, &reconnected);
      r = check != 0 ? check : begin;
      // A reset seen after the begin ended the transaction with it: it is begun again.
      if (r == 0 && reconnected) r = kTransactionLost;
      if (r == 0) break;
    }
  }
  if (r != 0) {
#ifndef NDEBUG
    card->owner = std::thread::id();
#endif
    card->card_mutex.unlock();
    return r;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "started transaction on shared handle 0x%x", static_cast<unsigned>(card->handle));
  return 0;
}

// Unlocks the card mutex whatever the result, so a failed end does not block other threads. The
// caller must not repeat the call after an error.
uint32_t SharedSmartcardsManager::EndTransaction(TPCSCContext_* ctx, TSharedSmartcard* card) {
#ifndef NDEBUG
  assert(card->owner == std::this_thread::get_id() && "a transaction ends on the thread that started it");
#endif
  uint32_t r = 0;
  for (int attempt = 0; attempt < kTransactionAttempts; ++attempt) {
    uint32_t end = u(SCardEndTransaction(card->handle, ctx != nullptr ? ctx->end_disposition : 0));
    SUPPORT_TRACE(SUPPORT_TRACE_INFO, "SCardEndTransaction res: 0x%x", end);
    uint32_t check = CheckSameCard(ctx, card);
    // The error of the end itself takes precedence over that of the check.
    r = end != 0 ? end : check;
    if (r == 0) break;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "ended transaction of shared handle 0x%x", static_cast<unsigned>(card->handle));
#ifndef NDEBUG
  card->owner = std::thread::id();
#endif
  card->card_mutex.unlock();
  return r;
}

// The length is written back even on an error, so a buffer that is too small learns the size it
// needs. The no-readers result is changed here because scard_error would turn it into kStNoModule.
uint32_t SharedSmartcardsManager::ListReaders(char* buf, uint64_t* len) {
  // Clamped because a plain cast to a 32-bit DWORD would turn a capacity of 0x100000000 into 0.
  DWORD dlen = *len > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(*len);
  uint32_t r;
  if (!cache_) {
    SCARDCONTEXT c = 0;
    r = u(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &c));
    if (r != 0) return r;
    r = u(SCardListReaders(c, nullptr, buf, &dlen));
    SCardReleaseContext(c);
    *len = dlen;
    return r == kNoReaders ? kReaderUnavailable : r;
  }
  r = 0;
  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    {
      std::lock_guard<std::mutex> lock(context_mutex_);
      r = u(SCardListReaders(cached_, nullptr, buf, &dlen));
    }
    *len = dlen;
    if (r == 0) return 0;
    if (r == kNoReaders) {
      SUPPORT_TRACE(SUPPORT_TRACE_INFO, "SCardListReaders error: 0x%x", r);
      return kReaderUnavailable;
    }
    if (r == kPcscInsufficient || r == kReaderUnavailable) return r;
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "SCardListReaders error: 0x%x", r);
    // Errors that get this far are met with a new context and another try. If none can be had, the
    // listing error is returned, not that of the restart.
    if (RestartCached() != 0) return r;
  }
  return r;
}

template <class F>
uint32_t entry(F&& f) {
  // A failed allocation, a mutex error and the throw of the manager's constructor all become one
  // status here.
  try {
    return f(GetManagerInstance());
  } catch (...) {
    return SUPSYS_ERR_INTERNAL;
  }
}

}  // namespace

// Several PC/SC results share a carrier status, so the original cannot be recovered from it. Those
// without a case become kStNoModule: 0x80100016, left when resets cost a transaction all its
// attempts, is one of them.
uint32_t scard_error(uint32_t r) {
  if ((r & 0x252D1000u) == 0x252D1000u) return r;
  switch (r) {
    case 0: return 0;
    case 0x80100002u: case 0x80100012u: return kStCancelled;
    case 0x80100006u: return SUPSYS_ERR_NO_MEMORY;
    case 0x80100008u: return SUPSYS_ERR_MORE_DATA;
    case 0x80100009u: case 0x8010000Au: case 0x80100013u: case 0x80100017u: case 0x8010001Au:
      return kReaderUnavailable;
    case 0x8010000Cu: case 0x8010000Du: case 0x80100010u: case 0x80100015u: case 0x8010001Cu:
    case 0x80100065u: case 0x80100066u: case 0x80100069u: case 0x00023034u:
      return kStNoCard;
    case 0x80100067u: case 0x80100068u: return 0x80100010u;
    default: return kStNoModule;
  }
}

uint32_t get_shared_smartcardhandle(TPCSCContext_* ctx, uint32_t protocols, TSharedSmartcard** out) {
  if (ctx == nullptr || ctx->reader_name == nullptr || out == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  return entry([&](SharedSmartcardsManager& m) { return scard_error(m.GetSharedHandle(ctx, protocols, out)); });
}

// A null card is accepted and does nothing.
uint32_t release_shared_smartcardhandle(TSharedSmartcard* card, uint32_t disposition) {
  return entry([&](SharedSmartcardsManager& m) {
    m.ReleaseSharedHandle(card, disposition);
    return 0u;
  });
}

uint32_t list_readers(char* buf, uint64_t* len) {
  if (len == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  return entry([&](SharedSmartcardsManager& m) { return scard_error(m.ListReaders(buf, len)); });
}

// More than a query: when the status cannot be read, it reconnects and resets the card. The state
// and protocol pointers may be null.
uint32_t get_card_info_by_handle(TSharedSmartcard* card, uint32_t* state, uint32_t* protocol, uint8_t* atr,
                                 uint64_t* atr_len) {
  if (card == nullptr || atr == nullptr || atr_len == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  return entry([&](SharedSmartcardsManager& m) {
    return scard_error(m.CheckStatusAndSoftReconnect(card, state, protocol, atr, atr_len));
  });
}

uint32_t start_transaction(TPCSCContext_* ctx, TSharedSmartcard* card) {
  if (card == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  return entry([&](SharedSmartcardsManager& m) { return scard_error(m.StartTransaction(ctx, card)); });
}

uint32_t end_transaction(TPCSCContext_* ctx, TSharedSmartcard* card) {
  if (card == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  return entry([&](SharedSmartcardsManager& m) { return scard_error(m.EndTransaction(ctx, card)); });
}

uint32_t shared_protocol(const TSharedSmartcard* card) { return card != nullptr ? card->protocol : 0; }

// Takes no lock, relying on the caller's transaction to keep other threads off the card. The
// response length is the buffer's capacity on entry and the number of received bytes on return.
uint32_t transmit(TSharedSmartcard* card, const SCARD_IO_REQUEST* pci, const uint8_t* cmd, uint64_t cmd_len,
                  uint8_t* resp, uint64_t* resp_len) {
  if (card == nullptr || !card->connected) return kStNoCard;
  DWORD len = static_cast<DWORD>(*resp_len);
  uint32_t r = u(SCardTransmit(card->handle, pci, cmd, static_cast<DWORD>(cmd_len), nullptr, resp, &len));
  *resp_len = len;
  return r;
}

// Only asks for the status and never reconnects, so it does not reset the card. A card that is
// still present costs the full wait of 15 polls of 100 ms, about 1.5 seconds; status errors other
// than the two for a missing card just lead to the next poll.
uint32_t card_left(TSharedSmartcard* card) {
  if (card == nullptr || !card->connected) return kStNoCard;
  // The service notices a removal at its next poll of the reader (some hundred milliseconds).
  for (int i = 0; i < kLeftPolls; ++i) {
    DWORD st = 0, proto = 0, alen = 0;
    const uint32_t r = u(SCardStatus(card->handle, nullptr, nullptr, &st, &proto, nullptr, &alen));
    if (r == kStNoCard || r == u(SCARD_E_NO_SMARTCARD) || (r == 0 && (st & SCARD_ABSENT))) return kStNoCard;
    std::this_thread::sleep_for(std::chrono::milliseconds(kLeftPollMs));
  }
  return 0;
}

}  // namespace carriers::pcsc

namespace carriers::testing {

// Reads g_manager directly, since going through GetManagerInstance would create the manager it
// asks about.
size_t shared_connections() {
  std::lock_guard<std::mutex> lock(carriers::pcsc::g_manager_lock);
  return carriers::pcsc::g_manager != nullptr ? carriers::pcsc::g_manager->connections() : 0;
}

uint64_t shared_references(const carriers::pcsc::TSharedSmartcard* card) { return card != nullptr ? card->refs : 0; }

}  // namespace carriers::testing
