#include "nfc_session.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "azu/support/trace.h"
#include "config.h"
#include "hook.h"

namespace rtpcsc::detail {
namespace {

struct Session {
  Clock::time_point deadline;
};

// A status wait in progress over readers in session. A session's end cancels the wait through
// the backend and names the ended readers here.
struct Waiter {
  SCARDCONTEXT context;
  Backend* backend;
  std::set<std::string> readers;
  std::set<std::string> ended;
};

std::mutex g_mutex;
std::condition_variable g_waiterLeft;
std::map<std::string, Session> g_sessions;
std::map<std::string, BYTE> g_endReasons;
std::list<Waiter*> g_waiters;

// Under g_mutex. Ends the session and wakes every wait bounded by it. A wait that has not yet
// entered the backend misses a cancel, so the cancel is repeated until the wait has gone.
// A session that a card ended wakes nobody: every wait over that reader sees the card itself.
void endLocked(std::unique_lock<std::mutex>& lock, const std::string& reader, BYTE reason,
               const Waiter* self, bool wake = true) {
  if (g_sessions.erase(reader) == 0) return;
  g_endReasons[reader] = reason;
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "NFC session on %s ended, reason %u", reader.c_str(),
                unsigned(reason));
  if (!wake) return;
  std::vector<Waiter*> woken;
  for (Waiter* w : g_waiters)
    if (w != self && w->readers.count(reader)) {
      w->ended.insert(reader);
      woken.push_back(w);
    }
  for (Waiter* w : woken) {
    while (std::find(g_waiters.begin(), g_waiters.end(), w) != g_waiters.end()) {
      w->backend->cancel(w->context);
      g_waiterLeft.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
}

// "WAIT\0WORK\0\0": two NUL-ended texts and one more NUL, nothing after.
bool splitStartMessages(const char* p, DWORD n, std::string& wait, std::string& work) {
  const char* end = p + n;
  const char* a = std::find(p, end, '\0');
  if (a == end) return false;
  const char* b = std::find(a + 1, end, '\0');
  if (b == end || b + 2 != end || b[1] != '\0') return false;
  wait.assign(p, a);
  work.assign(a + 1, b);
  return true;
}

LONG startSession(const std::string& reader, const void* in, DWORD inLength) {
  std::string wait, work;
  if (!in || !splitStartMessages(static_cast<const char*>(in), inLength, wait, work))
    return SCARD_E_INVALID_PARAMETER;
  const Config& cfg = config();
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sessions[reader] = {Clock::now() + std::chrono::milliseconds(cfg.nfcTimeoutMs)};
  }
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "NFC session on %s for %u ms: \"%s\", \"%s\"", reader.c_str(),
                cfg.nfcTimeoutMs, wait.c_str(), work.c_str());
  if (!cfg.nfcHook.empty()) runDetached(cfg.nfcHook, {"start", reader, wait, work});
  return SCARD_S_SUCCESS;
}

LONG stopSession(const std::string& reader, const void* in, DWORD inLength) {
  std::string message = in ? std::string(static_cast<const char*>(in), inLength) : std::string();
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    endLocked(lock, reader, NFC_END_NONE, nullptr);
  }
  SUPPORT_TRACE(SUPPORT_TRACE_INFO, "NFC session on %s stopped: \"%s\"", reader.c_str(),
                message.c_str());
  const Config& cfg = config();
  if (!cfg.nfcHook.empty()) runDetached(cfg.nfcHook, {"stop", reader, message});
  return SCARD_S_SUCCESS;
}

LONG endReason(const std::string& reader, void* out, DWORD outLength, DWORD* returned) {
  if (returned) *returned = 0;
  if (!out || outLength < 1) return SCARD_E_INSUFFICIENT_BUFFER;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_endReasons.find(reader);
  *static_cast<BYTE*>(out) = it == g_endReasons.end() ? NFC_END_NONE : it->second;
  if (returned) *returned = 1;
  return SCARD_S_SUCCESS;
}

// Under g_mutex: the earliest deadline of the sessions of the named readers.
std::optional<Clock::time_point> earliestDeadline(const std::set<std::string>& readers) {
  std::optional<Clock::time_point> first;
  for (const std::string& r : readers) {
    auto it = g_sessions.find(r);
    if (it != g_sessions.end() && (!first || it->second.deadline < *first))
      first = it->second.deadline;
  }
  return first;
}

// The answer of a wait that a session's end ended: each ended reader's entry reports its
// current state plus "changed", the others their current state.
LONG reportEnded(BackendReaderState* states, uint64_t count, const std::set<std::string>& ended) {
  for (uint64_t i = 0; i < count; ++i) {
    bool hit = states[i].reader && ended.count(states[i].reader);
    states[i].eventState = states[i].currentState | (hit ? SCARD_STATE_CHANGED : 0);
  }
  return SCARD_S_SUCCESS;
}

uint64_t remainingMs(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : uint64_t(left);
}

}  // namespace

LONG nfcControl(const std::string& reader, DWORD code, const void* in, DWORD inLength, void* out,
                DWORD outLength, DWORD* returned) {
  switch (code) {
    case NFC_CONTROL_START:
      if (returned) *returned = 0;
      return startSession(reader, in, inLength);
    case NFC_CONTROL_STOP:
      if (returned) *returned = 0;
      return stopSession(reader, in, inLength);
    default:
      return endReason(reader, out, outLength, returned);
  }
}

LONG waitBoundedBySessions(Backend& backend, SCARDCONTEXT context, DWORD timeoutMs,
                           BackendReaderState* states, uint64_t count) {
  Waiter self{context, &backend, {}, {}};
  for (uint64_t i = 0; i < count; ++i)
    if (states[i].reader) self.readers.insert(states[i].reader);
  std::optional<Clock::time_point> callerDeadline;
  if (timeoutMs != INFINITE) callerDeadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

  std::unique_lock<std::mutex> lock(g_mutex);
  for (;;) {
    std::optional<Clock::time_point> session = earliestDeadline(self.readers);
    if (!session) {
      lock.unlock();
      uint64_t t = callerDeadline ? remainingMs(*callerDeadline) : INFINITE;
      return backend.getStatusChange(context, t, states, count);
    }
    Clock::time_point until = callerDeadline ? std::min(*session, *callerDeadline) : *session;
    g_waiters.push_back(&self);
    lock.unlock();
    LONG rv = backend.getStatusChange(context, remainingMs(until), states, count);
    lock.lock();
    g_waiters.remove(&self);
    g_waiterLeft.notify_all();

    if (rv == SCARD_S_SUCCESS) {
      // A card in a reader in session ends that session.
      for (uint64_t i = 0; i < count; ++i)
        if (states[i].reader && (states[i].eventState & SCARD_STATE_PRESENT) &&
            g_sessions.count(states[i].reader))
          endLocked(lock, states[i].reader, NFC_END_NONE, &self, false);
      return rv;
    }
    if (!self.ended.empty() && (rv == SCARD_E_CANCELLED || rv == SCARD_E_TIMEOUT))
      return reportEnded(states, count, self.ended);
    if (rv != SCARD_E_TIMEOUT) return rv;
    // A time-out: the session's deadline, the caller's, or a session restarted meanwhile.
    Clock::time_point now = Clock::now();
    std::set<std::string> due;
    for (const std::string& r : self.readers) {
      auto it = g_sessions.find(r);
      if (it != g_sessions.end() && it->second.deadline <= now) due.insert(r);
    }
    for (const std::string& r : due) endLocked(lock, r, NFC_END_TIMEOUT, &self);
    if (!due.empty()) return reportEnded(states, count, due);
    if (callerDeadline && *callerDeadline <= now) return rv;
  }
}

void endNfcSession(const std::string& reader, BYTE reason) {
  std::unique_lock<std::mutex> lock(g_mutex);
  endLocked(lock, reader, reason, nullptr);
}

void resetNfcSessions() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sessions.clear();
  g_endReasons.clear();
}

}  // namespace rtpcsc::detail
