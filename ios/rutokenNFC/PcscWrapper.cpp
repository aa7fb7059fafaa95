/*
 * Keeps a current list of readers and runs the NFC steps on one of them. create() opens both
 * contexts, publishes a first list and starts the monitor thread, which waits for a change,
 * publishes again when a reader came or went, and starts the next wait from the states it last
 * saw. startNfc and stopNfc open a direct connection by reader name and turn PC/SC results into a
 * ReaderStatus. stopMutex_ guards the two flags through which the destructor and the monitor agree
 * on the end.
 */
#include "ios/rutokenNFC/PcscWrapper.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "azu/support/trace.h"
#include "ui/idiom.h"

using namespace rtpcsc;

namespace {

// pcsc-lite keeps an event counter in the high 16 bits of each state: exact comparisons read
// the low 16 bits.
constexpr DWORD kLowWord = 0xFFFF;
// startNfc compares the whole low word with this value, so PRESENT and CHANGED without INUSE does
// not count as an arrival.
constexpr DWORD kCardArrived = SCARD_STATE_INUSE | SCARD_STATE_PRESENT | SCARD_STATE_CHANGED;
constexpr DWORD kReaderGone = SCARD_STATE_IGNORE | SCARD_STATE_CHANGED | SCARD_STATE_UNKNOWN;

// These codes mean that the context handle itself no longer works, so only a new context helps;
// after other errors the old one is kept.
bool contextLost(LONG rv) {
  return rv == SCARD_E_SERVICE_STOPPED || rv == SCARD_E_NO_SERVICE || rv == SCARD_E_INVALID_HANDLE;
}

ReaderType typeOfByte(BYTE b) {
  // The range check keeps the cast within the enumerators: 3 becomes vcr, while 0 or 5 becomes
  // unknown.
  return b >= 1 && b <= 4 ? static_cast<ReaderType>(b) : ReaderType::unknown;
}

// Current state = event state without "changed"; event state = 0. The high word stays, so the
// next wait misses no event.
void settle(StatesHolder& holder) {
  for (SCARD_READERSTATEA& s : holder.states) {
    // With counter 1 in the high word, 0x00010022 (present, changed) becomes 0x00010020.
    s.dwCurrentState = s.dwEventState & ~SCARD_STATE_CHANGED;
    s.dwEventState = 0;
  }
}

}  // namespace

std::string describe(ReaderStatus status) {
  switch (status) {
    case ReaderStatus::success:
      return "Успешно выполнено";
    case ReaderStatus::unknownError:
      return "Произошла неизвесная ошибка";
    case ReaderStatus::readerUnavailable:
      return ui::deviceIdiom() == ui::Idiom::pad
                 ? "Ридер отключен от устройства. Пожалуйста, подключите ридер (Rutoken VCR на iPhone)"
                 : "Ридер недоступен";
    case ReaderStatus::timeout:
      return "Истекло время ожидания";
    case ReaderStatus::cancelled:
      return "Отменено пользователем";
  }
  // Reached only by a value outside the enumerators.
  return "Произошла неизвесная ошибка";
}

char* allocatePointerForString(const std::string& text) {
  // The copy must come from malloc because StatesHolder::release() hands it to free(); the extra
  // byte holds the terminating NUL.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// ---- StatesHolder ----

StatesHolder::~StatesHolder() { release(); }

StatesHolder::StatesHolder(StatesHolder&& other) noexcept : states(std::move(other.states)) {
  other.states.clear();
}

StatesHolder& StatesHolder::operator=(StatesHolder&& other) noexcept {
  // Without this check a self-move would free the names it is about to keep.
  if (this != &other) {
    release();
    states = std::move(other.states);
    // The names now belong to this holder; an entry left in `other` would be freed a second time
    // by its destructor.
    other.states.clear();
  }
  return *this;
}

void StatesHolder::release() {
  // Each szReader in `states` must come from allocatePointerForString; a literal or a c_str()
  // pointer stored there would be freed here.
  for (SCARD_READERSTATEA& s : states) std::free(const_cast<char*>(s.szReader));
  states.clear();
}

// ---- Construction and the monitor ----

std::unique_ptr<PcscWrapper> PcscWrapper::create() {
  std::unique_ptr<PcscWrapper> w(new PcscWrapper());
  SCARDCONTEXT monitorCtx = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &monitorCtx) != SCARD_S_SUCCESS)
    return nullptr;
  w->monitorContext = monitorCtx;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &w->context) != SCARD_S_SUCCESS) {
    SCardReleaseContext(monitorCtx);
    // Zeroed because the destructor of `w` runs on this return and would release the context
    // again.
    w->monitorContext = 0;
    return nullptr;
  }
  // Runs before the thread exists, so the monitor's context has one user at a time and the
  // publisher already holds a first list when create() returns.
  StatesHolder holder = w->freshStates();
  // The raw pointer stays valid because the destructor joins the thread before the members go.
  w->monitor_ = std::thread([raw = w.get(), h = std::move(holder)]() mutable {
    raw->monitor(std::move(h));
  });
  return w;
}

PcscWrapper::~PcscWrapper() {
  std::unique_lock<std::mutex> lock(stopMutex_);
  stopping_ = true;
  stopCv_.notify_all();
  // A cancel that comes between two waits is lost: repeat it until the monitor has left.
  while (monitor_.joinable() && !monitorDone_) {
    // The handle is loaded anew in each round, since the monitor may have exchanged it meanwhile.
    SCardCancel(monitorContext.load());
    // Waiting gives up stopMutex_, which the monitor needs to read stopping_ and to set
    // monitorDone_.
    stopCv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  lock.unlock();
  // monitorDone_ is set while the thread is still running, so the join must come before the
  // contexts are released.
  if (monitor_.joinable()) monitor_.join();
  if (SCARDCONTEXT m = monitorContext.load()) SCardReleaseContext(m);
  if (context) SCardReleaseContext(context);
}

std::vector<std::string> PcscWrapper::listReaders() {
  DWORD length = 0;
  // The first call only asks for the length, the second fills the buffer. A failure of either
  // gives an empty list.
  if (SCardListReadersA(monitorContext, nullptr, nullptr, &length) != SCARD_S_SUCCESS) return {};
  std::vector<char> buffer(length, '\0');
  if (length == 0 ||
      SCardListReadersA(monitorContext, nullptr, buffer.data(), &length) != SCARD_S_SUCCESS)
    return {};
  std::vector<std::string> names;
  const char* p = buffer.data();
  const char* end = p + std::min<size_t>(length, buffer.size());
  // The names lie end to end, each closed by a NUL, with an empty one last: A, NUL, B, NUL, NUL
  // gives A and B, and the empty entry is skipped.
  while (p < end) {
    const char* nul = std::find(p, end, '\0');
    if (nul != p) names.emplace_back(p, nul);
    p = nul + 1;
  }
  return names;
}

StatesHolder PcscWrapper::getReaderStates(const std::vector<std::string>& names) {
  StatesHolder holder;
  if (names.empty() || names.size() > std::numeric_limits<DWORD>::max()) return holder;
  for (const std::string& name : names) {
    SCARD_READERSTATEA s{};
    s.szReader = allocatePointerForString(name);
    holder.states.push_back(s);
  }
  // With a zero timeout and zeroed current states the call reports the present states without
  // waiting. On failure the holder's destructor frees the names.
  if (SCardGetStatusChangeA(monitorContext, 0, holder.states.data(),
                            static_cast<DWORD>(holder.states.size())) != SCARD_S_SUCCESS)
    return StatesHolder();
  return holder;
}

ReaderType PcscWrapper::readerType(const std::string& name) {
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  // A direct connection needs no card in the reader. A reader that cannot be asked stays in the
  // list as unknown, and NFCReader then passes over it.
  if (SCardConnectA(monitorContext, name.c_str(), SCARD_SHARE_DIRECT, 0, &card, &protocol) !=
      SCARD_S_SUCCESS)
    return ReaderType::unknown;
  BYTE kind[1] = {0};
  DWORD length = 1;
  LONG rv = SCardGetAttrib(card, SCARD_ATTR_VENDOR_IFD_TYPE, kind, &length);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  return rv == SCARD_S_SUCCESS && length >= 1 ? typeOfByte(kind[0]) : ReaderType::unknown;
}

void PcscWrapper::publish(const std::vector<std::string>& names) {
  std::vector<Reader> readers;
  for (const std::string& name : names) readers.push_back({name, readerType(name)});
  readersPublisher_.publish(std::move(readers));
}

void PcscWrapper::appendNotification(StatesHolder& holder) {
  SCARD_READERSTATEA s{};
  // This entry names no real reader: it makes the wait end when a reader is attached, which
  // entries for known readers cannot do.
  s.szReader = allocatePointerForString(newReaderNotification);
  holder.states.push_back(s);
}

// The list published, and the states of its readers as the next wait's starting point.
StatesHolder PcscWrapper::freshStates() {
  std::vector<std::string> names = listReaders();
  publish(names);
  // Read after publish(), which connects to each reader to learn its kind, so the next wait starts
  // from the states after those connections.
  StatesHolder holder = getReaderStates(names);
  settle(holder);
  appendNotification(holder);
  return holder;
}

bool PcscWrapper::renewMonitorContext() {
  SCARDCONTEXT fresh = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &fresh);
  if (rv != SCARD_S_SUCCESS) {
    SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "reader monitor: no new PC/SC context: 0x%x", unsigned(rv));
    return false;
  }
  // The old context is released only once a new one exists, so a failed renewal leaves a handle to
  // retry with. The exchange is atomic because the destructor reads the handle from another
  // thread.
  SCardReleaseContext(monitorContext.exchange(fresh));
  return true;
}

// False once the wrapper is stopping.
bool PcscWrapper::pause(std::chrono::milliseconds length) {
  std::unique_lock<std::mutex> lock(stopMutex_);
  // The predicate ignores spurious wake-ups; a stop ends the pause early.
  return !stopCv_.wait_for(lock, length, [&] { return stopping_; });
}

void PcscWrapper::monitor(StatesHolder holder) {
  auto stopping = [&] {
    std::lock_guard<std::mutex> lock(stopMutex_);
    return stopping_;
  };
  std::chrono::milliseconds backoff = kFirstPause;
  while (!stopping()) {
    LONG rv = SCardGetStatusChangeA(monitorContext, INFINITE, holder.states.data(),
                                    static_cast<DWORD>(holder.states.size()));
    // The destructor's cancel also ends the wait with an error, so stopping is checked before the
    // result is treated as a failure.
    if (stopping()) break;
    if (rv != SCARD_S_SUCCESS) {
      // A failed wait is not retried at once: a stopped service would spin here. A lost context
      // is renewed, and the list it had is read again.
      SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "reader monitor: wait failed: 0x%x", unsigned(rv));
      // If the renewal fails, the old holder stays and the next round fails and tries again after
      // the pause.
      if (contextLost(rv) && renewMonitorContext()) holder = freshStates();
      if (!pause(backoff)) break;
      // Successive failures pause 100, 200, 400, 800, 1600 and then 2000 ms; a successful wait
      // starts again at 100.
      backoff = std::min(backoff * 2, kLongestPause);
      continue;
    }
    backoff = kFirstPause;
    bool changed = false;
    for (const SCARD_READERSTATEA& s : holder.states) {
      // One side is a std::string, so this compares the text and not the pointers.
      bool notification = newReaderNotification == s.szReader;
      // An arrival shows as a change of the notification entry, a removal as the exact "gone" word
      // on a reader's own entry. A card put into a reader also ends the wait but matches neither,
      // so the list is not published again.
      if (notification ? (s.dwEventState & SCARD_STATE_CHANGED) != 0
                       : (s.dwEventState & kLowWord) == kReaderGone)
        changed = true;
    }
    if (changed) {
      std::vector<std::string> names = listReaders();
      publish(names);
      holder = getReaderStates(names);
    }
    settle(holder);
    // Only a rebuilt holder lacks the notification entry; otherwise it is still there, and
    // appending would duplicate it.
    if (changed) appendNotification(holder);
  }
  std::lock_guard<std::mutex> lock(stopMutex_);
  // Ends the destructor's loop of repeated cancels.
  monitorDone_ = true;
  stopCv_.notify_all();
}

// ---- The NFC steps (module queue, `context`) ----

void PcscWrapper::renewContextAfter(LONG rv) {
  if (!contextLost(rv)) return;
  SCARDCONTEXT fresh = 0;
  // On failure the old context stays, and the next step's connectDirect tries the renewal again.
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &fresh) != SCARD_S_SUCCESS) return;
  SCardReleaseContext(context);
  context = fresh;
}

// A direct connection; once more on a renewed context when the old one was lost.
LONG PcscWrapper::connectDirect(const std::string& reader, SCARDHANDLE* card) {
  DWORD protocol = 0;
  LONG rv = SCardConnectA(context, reader.c_str(), SCARD_SHARE_DIRECT, 0, card, &protocol);
  if (contextLost(rv)) {
    renewContextAfter(rv);
    // Tried once only, even if the renewal failed; the caller gets this second result.
    rv = SCardConnectA(context, reader.c_str(), SCARD_SHARE_DIRECT, 0, card, &protocol);
  }
  return rv;
}

ReaderStatus PcscWrapper::startNfc(const std::string& onReader, const std::string& waitMessage,
                                   const std::string& workMessage) {
  SCARDHANDLE card = 0;
  if (connectDirect(onReader, &card) != SCARD_S_SUCCESS) return ReaderStatus::readerUnavailable;
  // Exits after a successful connection go through here, so the card handle is closed before its
  // context may be replaced. Passing SCARD_S_SUCCESS as rv means no renewal.
  auto answer = [&](ReaderStatus status, LONG rv) {
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    renewContextAfter(rv);
    return status;
  };
  // Both messages travel in one buffer, parted by a NUL and ended by two: "Hi" and "Go" give H, i,
  // NUL, G, o, NUL, NUL, 7 bytes.
  std::string data = waitMessage;
  data += '\0';
  data += workMessage;
  data += std::string(2, '\0');
  if (data.size() > std::numeric_limits<DWORD>::max())
    return answer(ReaderStatus::readerUnavailable, SCARD_S_SUCCESS);
  DWORD returned = 0;
  LONG rv = SCardControl(card, NFC_CONTROL_START, data.data(), static_cast<DWORD>(data.size()),
                         nullptr, 0, &returned);
  if (rv != SCARD_S_SUCCESS) return answer(ReaderStatus::readerUnavailable, rv);

  SCARD_READERSTATEA state{};
  state.szReader = onReader.c_str();
  // Claiming "empty" as the known state makes the wait return once the reader reports something
  // else, at once if a card is already there. The wait has no time limit and blocks the calling
  // thread.
  state.dwCurrentState = SCARD_STATE_EMPTY;
  rv = SCardGetStatusChangeA(context, INFINITE, &state, 1);
  if (rv != SCARD_S_SUCCESS) return answer(ReaderStatus::readerUnavailable, rv);
  if ((state.dwEventState & kLowWord) == kCardArrived) return answer(ReaderStatus::success, rv);

  BYTE reason = 0;
  // The wait ended without a plain card arrival, so the reader is asked why; this needs the
  // connection that answer() closes.
  rv = SCardControl(card, NFC_CONTROL_END_REASON, nullptr, 0, &reason, 1, &returned);
  if (rv != SCARD_S_SUCCESS) return answer(ReaderStatus::unknownError, rv);
  if (reason == NFC_END_TIMEOUT) return answer(ReaderStatus::timeout, rv);
  if (reason == NFC_END_CANCELLED) return answer(ReaderStatus::cancelled, rv);
  return answer(ReaderStatus::unknownError, rv);
}

ReaderStatus PcscWrapper::stopNfc(const std::string& onReader, const std::string& withMessage) {
  SCARDHANDLE card = 0;
  if (connectDirect(onReader, &card) != SCARD_S_SUCCESS) return ReaderStatus::readerUnavailable;
  DWORD returned = 0;
  // A message too long for a DWORD is not sent, since the cast would cut its length; it ends as
  // unknownError. Unlike the start buffer, the message goes without a closing NUL.
  LONG rv = withMessage.size() > std::numeric_limits<DWORD>::max()
                ? SCARD_E_INVALID_PARAMETER
                : SCardControl(card, NFC_CONTROL_STOP, withMessage.data(),
                               static_cast<DWORD>(withMessage.size()), nullptr, 0, &returned);
  // Disconnecting comes first, because the handle belongs to the context that may be replaced
  // next.
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  renewContextAfter(rv);
  return rv == SCARD_S_SUCCESS ? ReaderStatus::success : ReaderStatus::unknownError;
}
