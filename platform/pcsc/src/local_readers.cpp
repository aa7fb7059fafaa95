// Local virtual readers beside pcsc-lite's: a composite backend over whichever backend is set. A
// context without a pcsc-lite part (pcscd not running) still lists and reaches the local readers.
#include "local_readers.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "azu/support/trace.h"

namespace rtpcsc {
namespace {

// The top byte marks a value as local and the low bytes hold a counter, so the first local context
// is 0xF200000000000001. is_local_context and is_local_handle compare that byte alone to decide
// where a call goes.
constexpr uint64_t kLocalContext = 0xF200000000000000ull;
constexpr uint64_t kLocalHandle = 0xF100000000000000ull;
constexpr uint64_t kStatePresent = SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE;

// Guards g_providers and nothing else; the composite's tables have their own mutex.
std::mutex g_mutex;
std::vector<LocalReaderProvider*> g_providers;

// What a local handle stands for. The card is borrowed from its provider and must stay valid for
// as long as the entry exists, since later calls on the handle use this pointer without asking the
// provider again.
struct Connection {
  std::string reader;
  LocalCard* card;
};

// Asks the providers in the order of their registration; the first that knows the name wins. The
// list is copied so that no provider is called under g_mutex, where one that registers another
// provider would deadlock.
LocalCard* find_card(const std::string& reader) {
  std::vector<LocalReaderProvider*> providers;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    providers = g_providers;
  }
  for (LocalReaderProvider* p : providers)
    if (LocalCard* c = p->card(reader)) return c;
  return nullptr;
}

// Works on a copy of the list for the same reason as find_card. Names are gathered provider by
// provider, and duplicates stay in.
std::vector<std::string> local_names() {
  std::vector<LocalReaderProvider*> providers;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    providers = g_providers;
  }
  std::vector<std::string> names;
  for (LocalReaderProvider* p : providers)
    for (const std::string& n : p->readers()) names.push_back(n);
  return names;
}

// Calls on a handle or context are routed by its top byte: local ones are answered from a
// LocalCard, the others go to inner_ unchanged. connect and getStatusChange look at the reader
// name as well, so a context of the inner backend can also reach local readers.
class Composite final : public Backend {
 public:
  void set_inner(Backend& inner) { inner_ = &inner; }

  LONG establishContext(uint64_t scope, SCARDCONTEXT* context) override {
    LONG rv = inner_->establishContext(scope, context);
    // Without the service a context stands for the local readers, where there are any.
    if (rv == SCARD_S_SUCCESS || local_names().empty()) return rv;
    // The lock covers the counter too, which contexts and handles share, so no two of them get the
    // same number.
    std::lock_guard<std::mutex> lock(mutex_);
    *context = kLocalContext | ++next_;
    local_contexts_.push_back(*context);
    return SCARD_S_SUCCESS;
  }
  LONG releaseContext(SCARDCONTEXT context) override {
    if (!is_local_context(context)) return inner_->releaseContext(context);
    std::lock_guard<std::mutex> lock(mutex_);
    local_contexts_.erase(std::remove(local_contexts_.begin(), local_contexts_.end(), context), local_contexts_.end());
    return SCARD_S_SUCCESS;
  }
  LONG cancel(SCARDCONTEXT context) override {
    return is_local_context(context) ? SCARD_S_SUCCESS : inner_->cancel(context);
  }

  // Builds one multi-string from the inner backend's readers and the local ones: each name with
  // its NUL, then one more NUL. "A" and "BC" give "A\0BC\0\0", a length of 6.
  LONG listReaders(SCARDCONTEXT context, const char* groups, char* readers, uint64_t* length) override {
    std::string all;
    // A context made while the service was down stands for the local readers alone; once the
    // service is back its callers renew it, as they renew a context of a service that stopped.
    if (is_local_context(context) && service_is_back()) return SCARD_E_SERVICE_STOPPED;
    if (!is_local_context(context)) {
      // The first call learns the size, the second fetches the names. They are copied one by one,
      // without the inner list's final NUL, so that the local names can follow.
      uint64_t n = 0;
      LONG rv = inner_->listReaders(context, groups, nullptr, &n);
      if (rv == SCARD_S_SUCCESS && n > 0) {
        std::vector<char> buf(n);
        rv = inner_->listReaders(context, groups, buf.data(), &n);
        if (rv == SCARD_S_SUCCESS)
          for (size_t i = 0; i < n && buf[i] != 0; i += strlen(buf.data() + i) + 1) all.append(buf.data() + i).push_back(0);
      }
      // No readers in the inner backend is no failure yet, since local names may still fill the
      // list. Any other error is passed on.
      if (rv != SCARD_S_SUCCESS && rv != SCARD_E_NO_READERS_AVAILABLE) return rv;
    }
    for (const std::string& n : local_names()) all.append(n).push_back(0);
    if (all.empty()) return SCARD_E_NO_READERS_AVAILABLE;
    all.push_back(0);
    // *length is the caller's room on entry and the needed size on return. The room is saved
    // first, so that a caller with a null or short buffer still learns the size.
    const uint64_t room = *length;
    *length = all.size();
    if (readers == nullptr) return SCARD_S_SUCCESS;
    if (room < all.size()) return SCARD_E_INSUFFICIENT_BUFFER;
    memcpy(readers, all.data(), all.size());
    return SCARD_S_SUCCESS;
  }

  LONG getStatusChange(SCARDCONTEXT context, uint64_t timeoutMs, BackendReaderState* states, uint64_t count) override {
    // Positions of the entries that are not local: those without a name and those whose name no
    // provider knows. They keep their order, so that results can be copied back.
    std::vector<uint64_t> inner_index;
    for (uint64_t i = 0; i < count; ++i)
      if (states[i].reader == nullptr || find_card(states[i].reader) == nullptr) inner_index.push_back(i);
    const bool has_inner = !is_local_context(context) && !inner_index.empty();
    // Without a local entry the inner backend does the whole wait in one call, with no polling.
    if (inner_index.size() == count && !is_local_context(context))
      return inner_->getStatusChange(context, timeoutMs, states, count);
    // Only consulted for a finite time-out; the checks below test for INFINITE first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      // Tested in each round, so a wait that began while the service was down ends once it is
      // back.
      if (is_local_context(context) && service_is_back()) return SCARD_E_SERVICE_STOPPED;
      const bool changed = poll_local(states, count);
      // Local cards are polled, so a wait is cut into slices of at most 200 ms. With timeoutMs 500
      // they are about 200, 200 and 100 ms, then the call times out. After a local change the
      // slice is 0: the inner backend is asked once without waiting, so that its changes are
      // reported in the same answer.
      uint64_t slice = changed ? 0 : 200;
      if (timeoutMs != INFINITE) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        slice = std::min<uint64_t>(slice, left > 0 ? static_cast<uint64_t>(left) : 0);
      }
      if (has_inner) {
        // The inner backend needs its entries side by side, so they are copied out and then back
        // to their own places, whatever the call returned.
        std::vector<BackendReaderState> sub;
        for (uint64_t i : inner_index) sub.push_back(states[i]);
        LONG rv = inner_->getStatusChange(context, slice, sub.data(), sub.size());
        for (size_t k = 0; k < inner_index.size(); ++k) states[inner_index[k]] = sub[k];
        // The local entries were already filled in by poll_local in this round, so the whole array
        // is current.
        if (rv == SCARD_S_SUCCESS) return rv;
        // A local change takes precedence over an inner error.
        if (rv != SCARD_E_TIMEOUT) return changed ? SCARD_S_SUCCESS : rv;
      } else if (!changed && slice > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
      }
      if (changed) return SCARD_S_SUCCESS;
      if (timeoutMs != INFINITE && std::chrono::steady_clock::now() >= deadline) return SCARD_E_TIMEOUT;
    }
  }

  LONG connect(SCARDCONTEXT context, const char* reader, uint64_t shareMode, uint64_t preferredProtocols,
               SCARDHANDLE* card, uint64_t* activeProtocol) override {
    // The name decides before the context does: a local reader is connected here even under a
    // context of the inner backend.
    LocalCard* c = reader != nullptr ? find_card(reader) : nullptr;
    if (c == nullptr) {
      if (is_local_context(context)) return SCARD_E_UNKNOWN_READER;
      return inner_->connect(context, reader, shareMode, preferredProtocols, card, activeProtocol);
    }
    if (!c->present()) return SCARD_E_NO_SMARTCARD;
    // Local cards speak T=1 alone. A shared connection that offers just T=0 is refused, while a
    // direct one needs no protocol.
    if ((preferredProtocols & SCARD_PROTOCOL_T1) == 0 && shareMode != SCARD_SHARE_DIRECT) return SCARD_E_PROTO_MISMATCH;
    // Called before mutex_ is taken, so that a slow card does not hold up calls on other handles.
    c->power_on();
    std::lock_guard<std::mutex> lock(mutex_);
    *card = kLocalHandle | ++next_;
    connections_[*card] = Connection{reader, c};
    if (activeProtocol != nullptr) *activeProtocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
  }
  LONG reconnect(SCARDHANDLE card, uint64_t shareMode, uint64_t preferredProtocols, uint64_t initialization,
                 uint64_t* activeProtocol) override {
    if (!is_local_handle(card)) return inner_->reconnect(card, shareMode, preferredProtocols, initialization, activeProtocol);
    LocalCard* c = card_of(card);
    if (c == nullptr) return SCARD_E_INVALID_HANDLE;
    if (!c->present()) return SCARD_W_REMOVED_CARD;
    // Power down and up is a cold reset, the other branch a warm one. Any other value leaves the
    // card as it is.
    if (initialization == SCARD_UNPOWER_CARD) {
      c->power_off();
      c->power_on();
    } else if (initialization == SCARD_RESET_CARD) {
      c->reset();
    }
    if (activeProtocol != nullptr) *activeProtocol = SCARD_PROTOCOL_T1;
    return SCARD_S_SUCCESS;
  }
  LONG disconnect(SCARDHANDLE card, uint64_t disposition) override {
    if (!is_local_handle(card)) return inner_->disconnect(card, disposition);
    // Presence is not tested, so a handle can still be closed after its card was removed.
    LocalCard* c = card_of(card);
    if (c == nullptr) return SCARD_E_INVALID_HANDLE;
    if (disposition == SCARD_RESET_CARD) c->reset();
    if (disposition == SCARD_UNPOWER_CARD || disposition == SCARD_EJECT_CARD) c->power_off();
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(card);
    return SCARD_S_SUCCESS;
  }
  LONG status(SCARDHANDLE card, char* readerName, uint64_t* readerLength, uint64_t* state, uint64_t* protocol,
              BYTE* atr, uint64_t* atrLength) override {
    if (!is_local_handle(card)) return inner_->status(card, readerName, readerLength, state, protocol, atr, atrLength);
    std::string reader;
    LocalCard* c = card_of(card, &reader);
    if (c == nullptr) return SCARD_E_INVALID_HANDLE;
    if (!c->present()) return SCARD_W_REMOVED_CARD;
    LONG rv = SCARD_S_SUCCESS;
    if (readerLength != nullptr) {
      // The name is returned as a multi-string, hence two NULs: "VCR" needs 5 bytes. A short
      // buffer sets rv but does not return, so that the ATR length, state and protocol are still
      // filled in.
      const uint64_t room = *readerLength;
      *readerLength = reader.size() + 2;
      if (readerName != nullptr) {
        if (room < reader.size() + 2) rv = SCARD_E_INSUFFICIENT_BUFFER;
        else memcpy(readerName, reader.c_str(), reader.size() + 1), readerName[reader.size() + 1] = 0;
      }
    }
    const std::vector<BYTE> a = c->atr();
    if (atrLength != nullptr) {
      const uint64_t room = *atrLength;
      *atrLength = a.size();
      if (atr != nullptr) {
        if (room < a.size()) rv = SCARD_E_INSUFFICIENT_BUFFER;
        else std::copy(a.begin(), a.end(), atr);
      }
    }
    if (state != nullptr) *state = kStatePresent;
    if (protocol != nullptr) *protocol = SCARD_PROTOCOL_T1;
    return rv;
  }
  LONG beginTransaction(SCARDHANDLE card) override {
    if (!is_local_handle(card)) return inner_->beginTransaction(card);
    LocalCard* c = card_of(card);
    if (c == nullptr) return SCARD_E_INVALID_HANDLE;
    if (!c->present()) return SCARD_W_REMOVED_CARD;
    c->begin_transaction();
    return SCARD_S_SUCCESS;
  }
  LONG endTransaction(SCARDHANDLE card, uint64_t disposition) override {
    if (!is_local_handle(card)) return inner_->endTransaction(card, disposition);
    LocalCard* c = card_of(card);
    if (c == nullptr) return SCARD_E_INVALID_HANDLE;
    // The transaction is closed before a reset, and also when the card has gone, so that a removed
    // card does not leave it open.
    c->end_transaction();
    if (disposition == SCARD_RESET_CARD) c->reset();
    return SCARD_S_SUCCESS;
  }
  LONG transmit(SCARDHANDLE card, const BackendIoRequest* sendPci, const BYTE* command, uint64_t commandLength,
                BackendIoRequest* recvPci, BYTE* response, uint64_t* responseLength) override {
    if (!is_local_handle(card))
      return inner_->transmit(card, sendPci, command, commandLength, recvPci, response, responseLength);
    LocalCard* c = card_of(card);
    if (c == nullptr) return SCARD_E_INVALID_HANDLE;
    if (!c->present()) return SCARD_W_REMOVED_CARD;
    // A command APDU has at least its four header bytes CLA, INS, P1 and P2.
    if (commandLength < 4) return SCARD_E_INVALID_PARAMETER;
    const std::vector<BYTE> answer = c->transmit(std::vector<BYTE>(command, command + commandLength));
    if (recvPci != nullptr) recvPci->protocol = SCARD_PROTOCOL_T1;
    // A valid answer ends with the two status bytes SW1 and SW2; anything shorter counts as a
    // failed exchange.
    if (answer.size() < 2) return SCARD_F_COMM_ERROR;
    if (*responseLength < answer.size()) {
      *responseLength = answer.size();
      return SCARD_E_INSUFFICIENT_BUFFER;
    }
    std::copy(answer.begin(), answer.end(), response);
    *responseLength = answer.size();
    return SCARD_S_SUCCESS;
  }
  LONG control(SCARDHANDLE card, uint64_t code, const void* in, uint64_t inLength, void* out, uint64_t outLength,
               uint64_t* returned) override {
    if (!is_local_handle(card)) return inner_->control(card, code, in, inLength, out, outLength, returned);
    return SCARD_E_UNSUPPORTED_FEATURE;
  }
  LONG getAttrib(SCARDHANDLE card, uint64_t attribute, BYTE* value, uint64_t* length) override {
    if (!is_local_handle(card)) return inner_->getAttrib(card, attribute, value, length);
    if (card_of(card) == nullptr) return SCARD_E_INVALID_HANDLE;
    if (attribute != SCARD_ATTR_VENDOR_IFD_TYPE) return SCARD_E_UNSUPPORTED_FEATURE;
    // Same exchange of room and size as in listReaders: a null value asks for the length alone.
    const uint64_t room = *length;
    *length = 1;
    if (value == nullptr) return SCARD_S_SUCCESS;
    if (room < 1) return SCARD_E_INSUFFICIENT_BUFFER;
    value[0] = READER_KIND_USB;
    return SCARD_S_SUCCESS;
  }

  // next_ keeps counting, so a handle or context from before is not given out again and an old
  // handle finds no connection.
  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.clear();
    local_contexts_.clear();
  }

 private:
  // Tests the mark, not whether the handle is open. A closed local handle therefore stays here and
  // gets SCARD_E_INVALID_HANDLE from card_of's null instead of reaching the inner backend.
  static bool is_local_handle(SCARDHANDLE h) { return (h & 0xFF00000000000000ull) == kLocalHandle; }
  // Probes by opening a context on the inner backend and releasing it at once, so no context is
  // left over.
  bool service_is_back() {
    SCARDCONTEXT probe = 0;
    if (inner_->establishContext(SCARD_SCOPE_SYSTEM, &probe) != SCARD_S_SUCCESS) return false;
    inner_->releaseContext(probe);
    return true;
  }
  bool is_local_context(SCARDCONTEXT c) const { return (c & 0xFF00000000000000ull) == kLocalContext; }

  // Null for an unknown handle. The lock ends with this call, so callers talk to the card without
  // holding mutex_.
  LocalCard* card_of(SCARDHANDLE h, std::string* reader = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(h);
    if (it == connections_.end()) return nullptr;
    if (reader != nullptr) *reader = it->second.reader;
    return it->second.card;
  }

  // The local entries' states; true when one changed from what the caller knew.
  static bool poll_local(BackendReaderState* states, uint64_t count) {
    bool changed = false;
    for (uint64_t i = 0; i < count; ++i) {
      if (states[i].reader == nullptr) continue;
      LocalCard* c = find_card(states[i].reader);
      if (c == nullptr) continue;
      const bool present = c->present();
      uint64_t now = present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
      // Cleared first, so that an empty reader does not show the ATR of an earlier card.
      states[i].atrLength = 0;
      if (present) {
        const std::vector<BYTE> a = c->atr();
        states[i].atrLength = std::min<size_t>(a.size(), MAX_ATR_SIZE);
        std::copy(a.begin(), a.begin() + states[i].atrLength, states[i].atr);
      }
      // Only presence is compared. A caller that passes 0 knows neither state, so the first poll
      // reports a change at once; one that passes EMPTY gets PRESENT with CHANGED when a card is
      // there.
      const uint64_t known = states[i].currentState & (SCARD_STATE_PRESENT | SCARD_STATE_EMPTY);
      if (known != now) {
        now |= SCARD_STATE_CHANGED;
        changed = true;
      }
      states[i].eventState = now;
    }
    return changed;
  }

  // Borrowed, and null until with_local_readers sets it, which it does before handing the
  // composite out.
  Backend* inner_ = nullptr;
  std::mutex mutex_;
  uint64_t next_ = 0;
  std::vector<SCARDCONTEXT> local_contexts_;
  std::map<SCARDHANDLE, Connection> connections_;
};

// One instance for the process, made at first use, so local connections survive a change of the
// inner backend.
Composite& composite() {
  static Composite c;
  return c;
}

}  // namespace

void register_local_readers(LocalReaderProvider* provider) {
  if (provider == nullptr) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  // A provider registered twice is kept once; otherwise its readers would be listed twice.
  if (std::find(g_providers.begin(), g_providers.end(), provider) == g_providers.end()) g_providers.push_back(provider);
}

namespace testing {
void unregister_local_readers(LocalReaderProvider* provider) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_providers.erase(std::remove(g_providers.begin(), g_providers.end(), provider), g_providers.end());
}
}  // namespace testing

namespace detail {

Backend& with_local_readers(Backend& inner) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_providers.empty()) return inner;
  }
  Composite& c = composite();
  c.set_inner(inner);
  return c;
}

void forget_local_connections() { composite().forget(); }

}  // namespace detail
}  // namespace rtpcsc
