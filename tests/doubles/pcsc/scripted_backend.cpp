/*
 * Plays a PC/SC service in memory, with all state behind one mutex and one condition variable that
 * announces changes. A test sets up readers, cards and failures; the code under test then comes in
 * through the Backend calls. Such a call is logged, may be answered by a scripted failure, and
 * then claims its context, directly or through the card handle, before it touches a reader.
 * Handles keep the card serial and reset count they last saw, and comparing these with the
 * reader's reveals swaps and resets. Waiting releases the mutex, so whatever was looked up before
 * a wait has to be checked again after it.
 */
#include "tests/doubles/pcsc/scripted_backend.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace pcsc_double {

using namespace rtpcsc;
using Clock = std::chrono::steady_clock;

// The reader's side of the comparison made in handleCheck: cardSerial tells one card from the
// next, resets tells whether the same card was reset. An empty transactionOwner means that the
// card is free.
struct ScriptedBackend::Reader {
  std::string name;
  std::map<DWORD, Bytes> attributes;
  ControlHandler control;
  std::optional<ScriptedCard> card;
  uint64_t cardSerial = 0;  // grows with every inserted card
  int resets = 0;
  int apdus = 0;
  uint16_t counter = 0;
  std::optional<SCARDHANDLE> transactionOwner;
};

// epoch is fixed when the context is made. busy serves as the per-context lock, while waiting and
// cancelled are how cancel reaches a getStatusChange in progress.
struct ScriptedBackend::Context {
  uint64_t epoch;
  bool busy = false;
  bool waiting = false;
  bool cancelled = false;
};

// Refers to its context by id and its reader by name, not by pointer, so either may vanish first
// and the lookup then finds nothing. A cardSerial of 0 marks a direct connection made without a
// card.
struct ScriptedBackend::Handle {
  SCARDCONTEXT context;
  std::string reader;
  uint64_t share;
  uint64_t protocol;
  uint64_t cardSerial;
  int resetsSeen;
};

// Holds a context for the length of one call, as pcsc-lite's per-context lock does.
class ScriptedBackend::ContextUse {
 public:
  // The caller must hold mu_ through lock and keep it held until after this object is destroyed,
  // since the destructor writes to the context. Declaring the lock first gives that order.
  ContextUse(ScriptedBackend& b, std::unique_lock<std::mutex>& lock, SCARDCONTEXT id) : b_(b) {
    auto it = b.contexts_.find(id);
    if (it == b.contexts_.end()) {
      rv_ = SCARD_E_INVALID_HANDLE;
      return;
    }
    if (it->second->busy) {
      ++b.contended_;
      b.changed_.wait(lock, [&] {
        auto i = b.contexts_.find(id);
        return i == b.contexts_.end() || !i->second->busy;
      });
      // The wait released mu_, so the context may have been released meanwhile and the old
      // iterator cannot be used.
      it = b.contexts_.find(id);
      if (it == b.contexts_.end()) {
        rv_ = SCARD_E_INVALID_HANDLE;
        return;
      }
    }
    ctx_ = it->second.get();
    ctx_->busy = true;
    // A dead context is still claimed, and context() is valid for it. That lets releaseContext and
    // disconnect clean up after a stop while they report the status.
    if (dead()) rv_ = SCARD_E_NO_SERVICE;
  }
  ~ContextUse() {
    // Null when the id was unknown; there is nothing to give back then.
    if (ctx_) {
      ctx_->busy = false;
      b_.changed_.notify_all();
    }
  }
  // Checking running_ alone would not do: a context of epoch 1 meets a running service again after
  // a restart, but epoch_ is then 2. Needs a claimed context.
  bool dead() const { return !b_.running_ || ctx_->epoch != b_.epoch_; }
  LONG result() const { return rv_; }
  Context* context() const { return ctx_; }

 private:
  ScriptedBackend& b_;
  Context* ctx_ = nullptr;
  LONG rv_ = SCARD_S_SUCCESS;
};

// A call on a card handle: its context held, the handle looked up.
class ScriptedBackend::HandleUse {
 public:
  // The handle is looked up twice because claiming its context may wait, and another call can drop
  // the handle in that time. The context id is copied first for the same reason.
  HandleUse(ScriptedBackend& b, std::unique_lock<std::mutex>& lock, SCARDHANDLE id) {
    auto it = b.handles_.find(id);
    if (it == b.handles_.end()) {
      rv_ = SCARD_E_INVALID_HANDLE;
      return;
    }
    SCARDCONTEXT ctx = it->second->context;
    use_.emplace(b, lock, ctx);
    rv_ = use_->result();
    it = b.handles_.find(id);
    if (it == b.handles_.end()) {
      // A status already set, such as SCARD_E_NO_SERVICE, takes precedence over the missing
      // handle.
      if (rv_ == SCARD_S_SUCCESS) rv_ = SCARD_E_INVALID_HANDLE;
      return;
    }
    h_ = it->second.get();
  }
  LONG result() const { return rv_; }
  Handle* handle() const { return h_; }

 private:
  std::optional<ContextUse> use_;
  Handle* h_ = nullptr;
  LONG rv_ = SCARD_S_SUCCESS;
};

ScriptedBackend::ScriptedBackend() = default;
ScriptedBackend::~ScriptedBackend() = default;

// Call with mu_ held. The pointer survives the adding of other readers, as the vector holds owning
// pointers, but not the removal of this one, so look it up again after a wait.
ScriptedBackend::Reader* ScriptedBackend::findReader(const std::string& name) {
  for (auto& r : readers_)
    if (r->name == name) return r.get();
  return nullptr;
}

const ScriptedBackend::Reader* ScriptedBackend::findReader(const std::string& name) const {
  for (auto& r : readers_)
    if (r->name == name) return r.get();
  return nullptr;
}

void ScriptedBackend::add_reader(const std::string& name, std::map<DWORD, Bytes> attributes) {
  std::lock_guard<std::mutex> lock(mu_);
  auto r = std::make_unique<Reader>();
  r->name = name;
  r->attributes = std::move(attributes);
  readers_.push_back(std::move(r));
  changed_.notify_all();
}

// Handles on the reader stay in handles_; handleCheck answers SCARD_E_READER_UNAVAILABLE for them
// from now on. The wake-up lets a plug-and-play wait see the new reader count.
void ScriptedBackend::remove_reader(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  readers_.erase(std::remove_if(readers_.begin(), readers_.end(),
                                [&](const auto& r) { return r->name == name; }),
                 readers_.end());
  changed_.notify_all();
}

void ScriptedBackend::set_control(const std::string& reader, ControlHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Reader* r = findReader(reader)) r->control = std::move(handler);
}

void ScriptedBackend::cardEvent(Reader& r) {
  ++r.counter;
  changed_.notify_all();
}

void ScriptedBackend::insert(const std::string& reader, ScriptedCard card) {
  std::lock_guard<std::mutex> lock(mu_);
  Reader* r = findReader(reader);
  if (!r) return;
  r->card = std::move(card);
  // Drawn from the counter that also numbers contexts and handles, so a serial is never 0 and does
  // not match a handle opened without a card.
  r->cardSerial = ++nextId_;
  cardEvent(*r);
}

void ScriptedBackend::remove(const std::string& reader) {
  std::lock_guard<std::mutex> lock(mu_);
  Reader* r = findReader(reader);
  // Removing from an empty reader is no event: the counter stays as it is and no wait is woken.
  if (!r || !r->card) return;
  r->card.reset();
  r->transactionOwner.reset();
  cardEvent(*r);
}

void ScriptedBackend::reset_by_other(const std::string& reader) {
  std::lock_guard<std::mutex> lock(mu_);
  // The event counter does not move, so status waits see no change. Handles find out through
  // handleCheck, as their resetsSeen now lags behind.
  if (Reader* r = findReader(reader)) ++r->resets;
}

void ScriptedBackend::swap(const std::string& reader, ScriptedCard card) {
  std::lock_guard<std::mutex> lock(mu_);
  Reader* r = findReader(reader);
  if (!r) return;
  r->card = std::move(card);
  r->cardSerial = ++nextId_;
  r->transactionOwner.reset();
  // The reader shows a card before and after, so a wait can recognise the swap by the counter
  // alone.
  r->counter += 2;  // a removal and an insertion
  changed_.notify_all();
}

void ScriptedBackend::fail_next(const std::string& call, LONG status, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces what was scripted before for the same call. A count of zero or less scripts no
  // failure.
  failures_[call] = {status, times};
}

void ScriptedBackend::protocol_zero(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  protocolZero_ = n;
}

void ScriptedBackend::inflate_next_length(uint64_t length) {
  std::lock_guard<std::mutex> lock(mu_);
  inflated_ = length;
}

void ScriptedBackend::bump_event_counter(const std::string& reader, uint16_t by) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Reader* r = findReader(reader)) {
    // Wraps at 16 bits: 65535 plus 1 gives 0.
    r->counter = uint16_t(r->counter + by);
    changed_.notify_all();
  }
}

void ScriptedBackend::stop_service() {
  std::lock_guard<std::mutex> lock(mu_);
  running_ = false;
  // Raising the epoch is what keeps old contexts dead after start_service. They and their handles
  // stay in the maps until released, but no longer count as live.
  ++epoch_;
  for (auto& r : readers_) r->transactionOwner.reset();
  changed_.notify_all();
}

void ScriptedBackend::start_service() {
  std::lock_guard<std::mutex> lock(mu_);
  running_ = true;
  changed_.notify_all();
}

int ScriptedBackend::live_handles() const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (auto& [id, h] : handles_) {
    auto c = contexts_.find(h->context);
    if (running_ && c != contexts_.end() && c->second->epoch == epoch_) ++n;
  }
  return n;
}

int ScriptedBackend::live_contexts() const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (auto& [id, c] : contexts_)
    if (c->epoch == epoch_) ++n;
  return n;
}

int ScriptedBackend::cancels() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancels_;
}

int ScriptedBackend::resets(const std::string& reader) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Reader* r = findReader(reader);
  return r ? r->resets : 0;
}

int ScriptedBackend::apdus(const std::string& reader) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Reader* r = findReader(reader);
  return r ? r->apdus : 0;
}

int ScriptedBackend::contended_calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return contended_;
}

int ScriptedBackend::running_waits() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waits_;
}

bool ScriptedBackend::wait_for_waits(int n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mu_);
  // getStatusChange signals changed_ after raising waits_, which wakes this. More than n blocked
  // waits satisfy it too.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return waits_ >= n; });
}

std::vector<std::string> ScriptedBackend::log() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

size_t ScriptedBackend::count(const std::string& call) const {
  std::lock_guard<std::mutex> lock(mu_);
  return size_t(std::count_if(log_.begin(), log_.end(), [&](const std::string& l) {
    // The space keeps longer names apart: "connect" counts "connect Reader A" but would not count
    // a line that merely begins with those letters.
    return l == call || l.rfind(call + " ", 0) == 0;
  }));
}

// Under mu_.
LONG ScriptedBackend::failure(const std::string& call) {
  auto it = failures_.find(call);
  if (it == failures_.end() || it->second.second <= 0) return SCARD_S_SUCCESS;
  LONG rv = it->second.first;
  // With a count of 2 the next two calls fail, and the second removes the entry.
  if (--it->second.second == 0) failures_.erase(it);
  return rv;
}

void ScriptedBackend::logCall(const std::string& line) { log_.push_back(line); }

// Changes the reported length alone; the callers compare and copy with the real size. The first
// call to get here uses the value up.
uint64_t ScriptedBackend::takeLength(uint64_t real) {
  if (!inflated_) return real;
  uint64_t v = *inflated_;
  inflated_.reset();
  return v;
}

// Derives the state from the card and the open handles each time, so nothing has to be kept in
// step. A counter of 3 adds 0x30000.
uint64_t ScriptedBackend::readerState(const Reader& r) const {
  uint64_t st = r.card ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
  for (auto& [id, h] : handles_)
    if (h->reader == r.name) {
      st |= SCARD_STATE_INUSE;
      if (h->share == SCARD_SHARE_EXCLUSIVE) st |= SCARD_STATE_EXCLUSIVE;
    }
  return st | (uint64_t(r.counter) << 16);
}

// Under mu_: whether the handle may reach its card.
LONG ScriptedBackend::handleCheck(Handle& h) const {
  // Success guarantees that the reader exists and holds a card, which status, transmit and
  // beginTransaction rely on when they dereference both. A swapped card is reported as removed
  // even if there were resets as well.
  const Reader* r = findReader(h.reader);
  if (!r) return SCARD_E_READER_UNAVAILABLE;
  if (!r->card || r->cardSerial != h.cardSerial) return SCARD_W_REMOVED_CARD;
  if (r->resets != h.resetsSeen) return SCARD_W_RESET_CARD;
  return SCARD_S_SUCCESS;
}

// Call with mu_ held; an unknown id is ignored. A reset or unpower disposition raises the reader's
// count, so the other handles on that card get SCARD_W_RESET_CARD. The wake-up lets a waiting
// beginTransaction take over a freed card.
void ScriptedBackend::dropHandle(SCARDHANDLE id, uint64_t disposition) {
  auto it = handles_.find(id);
  if (it == handles_.end()) return;
  if (Reader* r = findReader(it->second->reader)) {
    if (r->transactionOwner == id) r->transactionOwner.reset();
    if (disposition == SCARD_RESET_CARD || disposition == SCARD_UNPOWER_CARD) ++r->resets;
  }
  handles_.erase(it);
  changed_.notify_all();
}

LONG ScriptedBackend::establishContext(uint64_t, SCARDCONTEXT* context) {
  std::lock_guard<std::mutex> lock(mu_);
  logCall("establishContext");
  if (LONG rv = failure("establishContext")) return rv;
  if (!running_) return SCARD_E_NO_SERVICE;
  SCARDCONTEXT id = ++nextId_;
  contexts_[id] = std::make_unique<Context>(Context{epoch_});
  *context = id;
  return SCARD_S_SUCCESS;
}

LONG ScriptedBackend::releaseContext(SCARDCONTEXT context) {
  std::unique_lock<std::mutex> lock(mu_);
  logCall("releaseContext");
  if (LONG rv = failure("releaseContext")) return rv;
  LONG rv;
  {
    // The inner block ends the claim before the context is erased below; otherwise the destructor
    // would write to freed memory. mu_ stays held in between, so no other call can claim the
    // context first.
    ContextUse use(*this, lock, context);
    rv = use.result();
    // A context that died with a stop goes on to be cleaned up, and the caller still gets
    // SCARD_E_NO_SERVICE.
    if (rv == SCARD_E_INVALID_HANDLE) return rv;
  }
  // Ids are collected first because dropHandle erases from the map this loop walks.
  std::vector<SCARDHANDLE> owned;
  for (auto& [id, h] : handles_)
    if (h->context == context) owned.push_back(id);
  for (SCARDHANDLE id : owned) dropHandle(id, SCARD_LEAVE_CARD);
  contexts_.erase(context);
  changed_.notify_all();
  return rv;
}

LONG ScriptedBackend::cancel(SCARDCONTEXT context) {
  // Takes mu_ but does not claim the context: the wait to be cancelled holds that claim, so
  // claiming would block until the wait had ended by itself.
  std::lock_guard<std::mutex> lock(mu_);
  logCall("cancel");
  ++cancels_;
  auto it = contexts_.find(context);
  if (it == contexts_.end()) return SCARD_E_INVALID_HANDLE;
  if (!running_ || it->second->epoch != epoch_) return SCARD_E_NO_SERVICE;
  // Only a wait in progress is cancelled, as with pcscd.
  if (it->second->waiting) {
    it->second->cancelled = true;
    changed_.notify_all();
  }
  return SCARD_S_SUCCESS;
}

LONG ScriptedBackend::listReaders(SCARDCONTEXT context, const char*, char* readers,
                                  uint64_t* length) {
  std::unique_lock<std::mutex> lock(mu_);
  logCall("listReaders");
  if (LONG rv = failure("listReaders")) return rv;
  ContextUse use(*this, lock, context);
  if (use.result()) return use.result();
  if (readers_.empty()) return SCARD_E_NO_READERS_AVAILABLE;
  // Builds a multi-string: names A and B give A, null, B, null, null, which is 5 bytes. The final
  // null is part of the reported size.
  std::string all;
  for (auto& r : readers_) {
    all += r->name;
    all += '\0';
  }
  all += '\0';
  // The caller's capacity has to be saved before the same variable receives the needed length.
  uint64_t room = *length;
  *length = takeLength(all.size());
  if (!readers) return SCARD_S_SUCCESS;
  if (room < all.size()) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(readers, all.data(), all.size());
  return SCARD_S_SUCCESS;
}

LONG ScriptedBackend::getStatusChange(SCARDCONTEXT context, uint64_t timeoutMs,
                                      BackendReaderState* states, uint64_t count) {
  std::unique_lock<std::mutex> lock(mu_);
  logCall("getStatusChange");
  if (LONG rv = failure("getStatusChange")) return rv;
  ContextUse use(*this, lock, context);
  if (use.result()) return use.result();
  Context& ctx = *use.context();
  std::optional<Clock::time_point> deadline;
  // A fixed point in time, so unrelated wake-ups do not prolong the wait. INFINITE leaves it
  // empty.
  if (timeoutMs != INFINITE) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  ctx.waiting = true;
  // Drops a cancellation left from earlier, so that only one arriving during this wait can end it.
  ctx.cancelled = false;
  const size_t readersAtStart = readers_.size();
  bool blocked = false;
  LONG rv;
  for (;;) {
    // Examined again after each wake-up, and before the readers, so a stop or a cancellation wins
    // over a card change that came with it.
    if (use.dead()) {
      rv = SCARD_E_NO_SERVICE;
      break;
    }
    if (ctx.cancelled) {
      rv = SCARD_E_CANCELLED;
      break;
    }
    bool any = false;
    for (uint64_t i = 0; i < count; ++i) {
      BackendReaderState& s = states[i];
      uint64_t cur = s.currentState;
      if (s.reader && std::strcmp(s.reader, PNP_NOTIFICATION) == 0) {
        // As pcsc-lite does: "changed" when the reader count moved during this wait.
        bool change = readers_.size() != readersAtStart;
        s.eventState = change ? SCARD_STATE_CHANGED : 0;
        any = any || change;
        continue;
      }
      if (cur & SCARD_STATE_IGNORE) {
        s.eventState = SCARD_STATE_IGNORE;
        continue;
      }
      const Reader* r = s.reader ? findReader(s.reader) : nullptr;
      if (!r) {
        // An unknown reader ends the call at once instead of being waited for.
        s.eventState = SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED | SCARD_STATE_IGNORE;
        any = true;
        continue;
      }
      uint64_t st = readerState(*r);
      const uint64_t presence = SCARD_STATE_PRESENT | SCARD_STATE_EMPTY;
      // Three ways to count as changed: the caller knows nothing yet, presence differs, or the
      // counters differ. A caller's counter of 0 is not compared. With a card known at counter 2,
      // a swap to counter 4 is a change although presence is the same.
      bool change = cur == SCARD_STATE_UNAWARE || (cur & presence) != (st & presence) ||
                    ((cur >> 16) != 0 && (cur >> 16) != (st >> 16));
      s.eventState = st | (change ? SCARD_STATE_CHANGED : 0);
      s.atrLength = r->card ? std::min(r->card->atr.size(), MAX_ATR_SIZE) : 0;
      if (r->card) std::copy_n(r->card->atr.begin(), s.atrLength, s.atr);
      any = any || change;
    }
    if (any) {
      rv = SCARD_S_SUCCESS;
      break;
    }
    // Counted once per call however often it wakes, and not at all if the first pass finds a
    // change. The signal is for wait_for_waits.
    if (!blocked) {
      blocked = true;
      ++waits_;
      changed_.notify_all();
    }
    if (deadline) {
      if (changed_.wait_until(lock, *deadline) == std::cv_status::timeout &&
          Clock::now() >= *deadline) {
        rv = SCARD_E_TIMEOUT;
        break;
      }
    } else {
      changed_.wait(lock);
    }
  }
  // The loop is left by break alone, so this runs for every outcome and keeps waits_ balanced.
  ctx.waiting = false;
  ctx.cancelled = false;
  if (blocked) --waits_;
  changed_.notify_all();
  return rv;
}

LONG ScriptedBackend::connect(SCARDCONTEXT context, const char* reader, uint64_t shareMode,
                              uint64_t preferredProtocols, SCARDHANDLE* card,
                              uint64_t* activeProtocol) {
  std::unique_lock<std::mutex> lock(mu_);
  logCall(std::string("connect ") + reader);
  if (LONG rv = failure("connect")) return rv;
  ContextUse use(*this, lock, context);
  if (use.result()) return use.result();
  Reader* r = findReader(reader);
  if (!r) return SCARD_E_UNKNOWN_READER;
  // An exclusive handle shuts out all newcomers, direct ones included. A new exclusive connection
  // fails if a shared handle is open, but tolerates direct ones.
  for (auto& [id, h] : handles_)
    if (h->reader == r->name &&
        (h->share == SCARD_SHARE_EXCLUSIVE ||
         (shareMode == SCARD_SHARE_EXCLUSIVE && h->share != SCARD_SHARE_DIRECT)))
      return SCARD_E_SHARING_VIOLATION;
  uint64_t protocol = 0;
  if (shareMode != SCARD_SHARE_DIRECT) {
    if (!r->card) return SCARD_E_NO_SMARTCARD;
    // Protocols are bit masks: a T=1 card with T=0 and T=1 accepted yields T=1, while T=0 alone
    // yields 0 and a mismatch. A direct connection may end up with 0.
    protocol = r->card->protocol & preferredProtocols;
    if (!protocol) return SCARD_E_PROTO_MISMATCH;
  } else if (r->card && preferredProtocols) {
    protocol = r->card->protocol & preferredProtocols;
  }
  SCARDHANDLE id = ++nextId_;
  // Records the card and reset count as seen now. Without a card the serial is 0, so handleCheck
  // fails until a reconnect, but control and getAttrib work because they do not call it.
  handles_[id] = std::make_unique<Handle>(
      Handle{context, r->name, shareMode, protocol, r->card ? r->cardSerial : 0, r->resets});
  *card = id;
  *activeProtocol = protocol;
  changed_.notify_all();
  return SCARD_S_SUCCESS;
}

LONG ScriptedBackend::reconnect(SCARDHANDLE card, uint64_t shareMode, uint64_t preferredProtocols,
                                uint64_t initialization, uint64_t* activeProtocol) {
  std::unique_lock<std::mutex> lock(mu_);
  logCall("reconnect");
  if (LONG rv = failure("reconnect")) return rv;
  HandleUse use(*this, lock, card);
  if (use.result()) return use.result();
  // handleCheck is deliberately absent from this path: reconnecting is how a handle recovers from
  // a reset or a changed card.
  Handle& h = *use.handle();
  Reader* r = findReader(h.reader);
  if (!r) return SCARD_E_READER_UNAVAILABLE;
  if (!r->card) return SCARD_E_NO_SMARTCARD;
  uint64_t protocol = r->card->protocol & preferredProtocols;
  if (!protocol) return SCARD_E_PROTO_MISMATCH;
  if (initialization == SCARD_RESET_CARD || initialization == SCARD_UNPOWER_CARD) ++r->resets;
  if (r->transactionOwner == card) r->transactionOwner.reset();
  h.share = shareMode;
  h.protocol = protocol;
  h.cardSerial = r->cardSerial;
  // Copied after the reset above was counted, so this handle accepts its own reset while the
  // others on the card report it.
  h.resetsSeen = r->resets;
  *activeProtocol = protocol;
  changed_.notify_all();
  return SCARD_S_SUCCESS;
}

LONG ScriptedBackend::disconnect(SCARDHANDLE card, uint64_t disposition) {
  std::unique_lock<std::mutex> lock(mu_);
  logCall("disconnect");
  if (LONG rv = failure("disconnect")) return rv;
  HandleUse use(*this, lock, card);
  // With a dead context the handle is still dropped below, and the caller then gets
  // SCARD_E_NO_SERVICE.
  if (use.result() == SCARD_E_INVALID_HANDLE) return use.result();
  dropHandle(card, disposition);
  return use.result();
}

LONG ScriptedBackend::status(SCARDHANDLE card, char* readerName, uint64_t* readerLength,
                             uint64_t* state, uint64_t* protocol, BYTE* atr,
                             uint64_t* atrLength) {
  std::unique_lock<std::mutex> lock(mu_);
  logCall("status");
  if (LONG rv = failure("status")) return rv;
  HandleUse use(*this, lock, card);
  if (use.result()) return use.result();
  Handle& h = *use.handle();
  if (LONG rv = handleCheck(h)) return rv;
  // The successful handleCheck makes this dereference valid, and that of r.card below.
  const Reader& r = *findReader(h.reader);
  LONG rv = SCARD_S_SUCCESS;
  if (readerLength) {
    // Counts the terminating null: "Reader A" needs 9 bytes. A buffer too small for the name does
    // not keep the ATR, state and protocol from being filled in.
    uint64_t need = r.name.size() + 1;
    uint64_t room = *readerLength;
    *readerLength = takeLength(need);
    if (readerName) {
      if (room < need)
        rv = SCARD_E_INSUFFICIENT_BUFFER;
      else
        std::memcpy(readerName, r.name.c_str(), need);
    }
  }
  if (atrLength) {
    uint64_t room = *atrLength;
    *atrLength = r.card->atr.size();
    if (atr) {
      if (room < r.card->atr.size())
        rv = SCARD_E_INSUFFICIENT_BUFFER;
      else
        std::copy(r.card->atr.begin(), r.card->atr.end(), atr);
    }
  }
  *state = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE;
  // Used up only by calls that get this far; failed ones do not count.
  if (protocolZero_ > 0) {
    --protocolZero_;
    *protocol = 0;
  } else {
    *protocol = h.protocol;
  }
  return rv;
}

LONG ScriptedBackend::beginTransaction(SCARDHANDLE card) {
  std::unique_lock<std::mutex> lock(mu_);
  logCall("beginTransaction");
  if (LONG rv = failure("beginTransaction")) return rv;
  HandleUse use(*this, lock, card);
  if (use.result()) return use.result();
  for (;;) {
    // Looked up afresh on each pass, since the wait below releases mu_. A card removed meanwhile
    // ends the wait through handleCheck.
    auto it = handles_.find(card);
    if (it == handles_.end()) return SCARD_E_INVALID_HANDLE;
    if (LONG rv = handleCheck(*it->second)) return rv;
    Reader* r = findReader(it->second->reader);
    // Beginning again as the owner succeeds but is not counted, so a single endTransaction frees
    // the card.
    if (!r->transactionOwner || *r->transactionOwner == card) {
      r->transactionOwner = card;
      return SCARD_S_SUCCESS;
    }
    changed_.wait(lock);
  }
}

LONG ScriptedBackend::endTransaction(SCARDHANDLE card, uint64_t disposition) {
  std::unique_lock<std::mutex> lock(mu_);
  logCall("endTransaction");
  if (LONG rv = failure("endTransaction")) return rv;
  HandleUse use(*this, lock, card);
  if (use.result()) return use.result();
  Handle& h = *use.handle();
  Reader* r = findReader(h.reader);
  // Ownership is given up before handleCheck, so a handle whose card was reset still lets the
  // waiting ones proceed, even though it gets an error itself.
  if (r && r->transactionOwner == card) r->transactionOwner.reset();
  changed_.notify_all();
  if (LONG rv = handleCheck(h)) return rv;
  if (disposition == SCARD_RESET_CARD || disposition == SCARD_UNPOWER_CARD) {
    ++r->resets;
    // Keeps the handle that asked for the reset usable; the others must reconnect.
    h.resetsSeen = r->resets;
  }
  return SCARD_S_SUCCESS;
}

LONG ScriptedBackend::transmit(SCARDHANDLE card, const BackendIoRequest* sendPci,
                               const BYTE* command, uint64_t commandLength,
                               BackendIoRequest* recvPci, BYTE* response,
                               uint64_t* responseLength) {
  std::unique_lock<std::mutex> lock(mu_);
  logCall("transmit");
  if (LONG rv = failure("transmit")) return rv;
  HandleUse use(*this, lock, card);
  if (use.result()) return use.result();
  Handle& h = *use.handle();
  if (LONG rv = handleCheck(h)) return rv;
  // The protocol in the request header must be the one agreed at connect or reconnect.
  if (!sendPci || sendPci->protocol != h.protocol) return SCARD_E_PROTO_MISMATCH;
  Reader* r = findReader(h.reader);
  // Another handle's transaction holds the card until it ends.
  while (r && r->transactionOwner && *r->transactionOwner != card) {
    changed_.wait(lock);
    r = findReader(h.reader);
    // Reader and card may have changed during the wait. h itself remains valid, because disconnect
    // and releaseContext need the context that this call holds.
    if (LONG rv = handleCheck(h)) return rv;
  }
  Bytes cmd(command, command + commandLength);
  // The card's handler runs with mu_ held, so it must not call back into this backend: the mutex
  // is not recursive. A card without a handler answers 6D00.
  Bytes answer = r->card->apdu ? r->card->apdu(cmd) : Bytes{0x6D, 0x00};
  ++r->apdus;
  if (recvPci) recvPci->protocol = h.protocol;
  uint64_t room = *responseLength;
  *responseLength = takeLength(answer.size());
  // The command has been carried out and counted by now, so repeating it with a larger buffer runs
  // it a second time.
  if (room < answer.size()) return SCARD_E_INSUFFICIENT_BUFFER;
  std::copy(answer.begin(), answer.end(), response);
  return SCARD_S_SUCCESS;
}

LONG ScriptedBackend::control(SCARDHANDLE card, uint64_t code, const void* in, uint64_t inLength,
                              void* out, uint64_t outLength, uint64_t* returned) {
  std::unique_lock<std::mutex> lock(mu_);
  logCall("control " + std::to_string(code));
  if (LONG rv = failure("control")) return rv;
  HandleUse use(*this, lock, card);
  if (use.result()) return use.result();
  Reader* r = findReader(use.handle()->reader);
  if (!r) return SCARD_E_READER_UNAVAILABLE;
  if (!r->control) return SCARD_E_UNSUPPORTED_FEATURE;
  const BYTE* p = static_cast<const BYTE*>(in);
  // A null input gives an empty vector whatever inLength says.
  Bytes input(p, p + (in ? inLength : 0));
  Bytes output;
  // Also runs under mu_, with the same ban on calling back. The length is reported even when the
  // handler fails, but the output bytes are not copied then.
  LONG rv = r->control(DWORD(code), input, output);
  *returned = takeLength(output.size());
  if (rv) return rv;
  if (output.size() > outLength) return SCARD_E_INSUFFICIENT_BUFFER;
  // Skipped for empty output, where the pointers may be null.
  if (!output.empty()) std::memcpy(out, output.data(), output.size());
  return SCARD_S_SUCCESS;
}

LONG ScriptedBackend::getAttrib(SCARDHANDLE card, uint64_t attribute, BYTE* value,
                                uint64_t* length) {
  std::unique_lock<std::mutex> lock(mu_);
  logCall("getAttrib " + std::to_string(attribute));
  if (LONG rv = failure("getAttrib")) return rv;
  HandleUse use(*this, lock, card);
  if (use.result()) return use.result();
  Reader* r = findReader(use.handle()->reader);
  if (!r) return SCARD_E_READER_UNAVAILABLE;
  auto it = r->attributes.find(DWORD(attribute));
  if (it == r->attributes.end()) return SCARD_E_UNSUPPORTED_FEATURE;
  uint64_t room = *length;
  *length = takeLength(it->second.size());
  // A null value asks for the size alone. As in control, the card is not checked, so attributes
  // can be read from an empty reader.
  if (!value) return SCARD_S_SUCCESS;
  if (room < it->second.size()) return SCARD_E_INSUFFICIENT_BUFFER;
  std::copy(it->second.begin(), it->second.end(), value);
  return SCARD_S_SUCCESS;
}

}  // namespace pcsc_double
