// The PC/SC calls of the framework: widths, the service-stop answer, reader kinds and the NFC
// control codes, over the backend.
#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "local_readers.h"
#include "nfc_session.h"
#include "pcsc/rtpcsc.h"

namespace rtpcsc {
namespace {

// Guards g_backend and g_cards. It is held only for short lookups and updates, never across a
// backend call, so a thread blocked in a wait can't hold up the others.
std::mutex g_mutex;
// Null selects the pcsc-lite backend. The pointer is not owned, so whoever sets it must keep the
// object alive while it is in use.
Backend* g_backend = nullptr;

// The context lets forgetContext() find the handles opened under it, and the reader name is what
// the kind rules are matched against.
struct CardInfo {
  SCARDCONTEXT context;
  std::string reader;
};
// The readers of the handles that our callers hold.
std::map<SCARDHANDLE, CardInfo> g_cards;

Backend& backend() {
  Backend* inner = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    inner = g_backend ? g_backend : &pcscLiteBackend();
  }
  // Every backend call in this unit goes through this wrapper. It is applied after the lock is
  // released.
  return detail::with_local_readers(*inner);
}

// pcsc-lite answers "no service" on every call of a context made before pcscd stopped, even once
// it is back; the framework's callers renew their context on "service stopped".
LONG existing(LONG rv) { return rv == SCARD_E_NO_SERVICE ? SCARD_E_SERVICE_STOPPED : rv; }

bool fits(uint64_t v) { return v <= std::numeric_limits<DWORD>::max(); }

// A length out of the backend into the caller's 32 bits.
LONG narrow(LONG rv, uint64_t wide, DWORD* out) {
  // A null pointer means the caller does not want the value, so the result passes through
  // unchanged.
  if (!out) return rv;
  // A value such as 0x100000000 would be cut to 0, so it is reported as an error instead, even
  // after a success, and *out is left alone.
  if (!fits(wide)) return SCARD_E_INSUFFICIENT_BUFFER;
  *out = static_cast<DWORD>(wide);
  return rv;
}

// Returns a copy, not a reference, since another thread may erase the entry as soon as the lock is
// released.
std::optional<std::string> readerOf(SCARDHANDLE card) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_cards.find(card);
  if (it == g_cards.end()) return std::nullopt;
  return it->second.reader;
}

// Empty in two cases: the handle is not in g_cards, or no configured rule matches its reader.
// Callers treat both alike and fall back to the backend.
std::optional<BYTE> kindOf(SCARDHANDLE card) {
  auto reader = readerOf(card);
  if (!reader) return std::nullopt;
  return detail::configuredKind(*reader);
}

bool inNfcKind(SCARDHANDLE card) {
  auto kind = kindOf(card);
  return kind && (*kind == READER_KIND_NFC || *kind == READER_KIND_VCR);
}

bool emulatedControl(DWORD code) {
  return code == NFC_CONTROL_START || code == NFC_CONTROL_STOP || code == NFC_CONTROL_END_REASON;
}

void forgetCard(SCARDHANDLE card) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_cards.erase(card);
}

void forgetContext(SCARDCONTEXT context) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto it = g_cards.begin(); it != g_cards.end();)
    it = it->second.context == context ? g_cards.erase(it) : std::next(it);
}

}  // namespace

LONG SCardEstablishContext(DWORD dwScope, const void*, const void*, SCARDCONTEXT* phContext) {
  if (!phContext) return SCARD_E_INVALID_PARAMETER;
  // Not passed through existing(): there is no earlier context to renew here, so "no service"
  // reaches the caller as it is.
  return backend().establishContext(dwScope, phContext);
}

LONG SCardReleaseContext(SCARDCONTEXT hContext) {
  LONG rv = existing(backend().releaseContext(hContext));
  // A stopped service has taken the context with it, so its handles are forgotten just as after a
  // success. After other errors the context may still live, and the entries stay.
  if (rv == SCARD_S_SUCCESS || rv == SCARD_E_SERVICE_STOPPED) forgetContext(hContext);
  return rv;
}

LONG SCardCancel(SCARDCONTEXT hContext) { return existing(backend().cancel(hContext)); }

LONG SCardListReaders(SCARDCONTEXT hContext, const char* mszGroups, char* mszReaders,
                      DWORD* pcchReaders) {
  if (!pcchReaders) return SCARD_E_INVALID_PARAMETER;
  // Without a buffer this is a size query, and the caller's *pcchReaders may be uninitialized, so
  // 0 is sent in its place.
  uint64_t length = mszReaders ? *pcchReaders : 0;
  LONG rv = existing(backend().listReaders(hContext, mszGroups, mszReaders, &length));
  // Only these two results carry a meaningful length. On others the caller's count is left
  // untouched.
  if (rv == SCARD_S_SUCCESS || rv == SCARD_E_INSUFFICIENT_BUFFER)
    return narrow(rv, length, pcchReaders);
  return rv;
}

LONG SCardListReadersA(SCARDCONTEXT hContext, const char* mszGroups, char* mszReaders,
                       DWORD* pcchReaders) {
  return SCardListReaders(hContext, mszGroups, mszReaders, pcchReaders);
}

LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout,
                          SCARD_READERSTATEA* rgReaderStates, DWORD cReaders) {
  if (cReaders > 0 && !rgReaderStates) return SCARD_E_INVALID_PARAMETER;
  std::vector<BackendReaderState> wide(cReaders);
  for (DWORD i = 0; i < cReaders; ++i) {
    wide[i] = {};
    wide[i].reader = rgReaderStates[i].szReader;
    wide[i].userData = rgReaderStates[i].pvUserData;
    wide[i].currentState = rgReaderStates[i].dwCurrentState;
    wide[i].eventState = rgReaderStates[i].dwEventState;
  }
  // The wait goes through the session code rather than straight to the backend, so that it can be
  // bounded by NFC sessions as well as by dwTimeout.
  LONG rv = existing(
      detail::waitBoundedBySessions(backend(), hContext, dwTimeout, wide.data(), cReaders));
  // The states are copied back on errors and timeouts too, not only on success.
  for (DWORD i = 0; i < cReaders; ++i) {
    SCARD_READERSTATEA& s = rgReaderStates[i];
    // On success a value that doesn't fit is an error, and entries before this one have already
    // been written. On any other result rv is kept, and the ATR length is capped at MAX_ATR_SIZE
    // below.
    if (rv == SCARD_S_SUCCESS && (!fits(wide[i].eventState) || wide[i].atrLength > MAX_ATR_SIZE))
      return SCARD_E_INSUFFICIENT_BUFFER;
    s.dwEventState = static_cast<DWORD>(wide[i].eventState);
    s.cbAtr = static_cast<DWORD>(std::min<uint64_t>(wide[i].atrLength, MAX_ATR_SIZE));
    std::copy(wide[i].atr, wide[i].atr + MAX_ATR_SIZE, s.rgbAtr);
  }
  return rv;
}

LONG SCardGetStatusChangeA(SCARDCONTEXT hContext, DWORD dwTimeout,
                           SCARD_READERSTATEA* rgReaderStates, DWORD cReaders) {
  return SCardGetStatusChange(hContext, dwTimeout, rgReaderStates, cReaders);
}

LONG SCardConnect(SCARDCONTEXT hContext, const char* szReader, DWORD dwShareMode,
                  DWORD dwPreferredProtocols, SCARDHANDLE* phCard, DWORD* pdwActiveProtocol) {
  if (!szReader || !phCard) return SCARD_E_INVALID_PARAMETER;
  SCARDHANDLE card = 0;
  uint64_t active = 0;
  LONG rv = existing(
      backend().connect(hContext, szReader, dwShareMode, dwPreferredProtocols, &card, &active));
  if (rv != SCARD_S_SUCCESS) return rv;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Assignment, not insert, so that if a handle value is given out again the new reader replaces
    // the old entry. readerOf() depends on this for kinds and NFC control.
    g_cards[card] = {hContext, szReader};
  }
  *phCard = card;
  return narrow(rv, active, pdwActiveProtocol);
}

LONG SCardConnectA(SCARDCONTEXT hContext, const char* szReader, DWORD dwShareMode,
                   DWORD dwPreferredProtocols, SCARDHANDLE* phCard, DWORD* pdwActiveProtocol) {
  return SCardConnect(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard,
                      pdwActiveProtocol);
}

LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols,
                    DWORD dwInitialization, DWORD* pdwActiveProtocol) {
  uint64_t active = 0;
  LONG rv = existing(backend().reconnect(hCard, dwShareMode, dwPreferredProtocols,
                                         dwInitialization, &active));
  return rv == SCARD_S_SUCCESS ? narrow(rv, active, pdwActiveProtocol) : rv;
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
  LONG rv = existing(backend().disconnect(hCard, dwDisposition));
  // In all three cases the handle is of no more use. After another failure, such as a sharing
  // error, the entry stays, so that the handle keeps its reader kind.
  if (rv == SCARD_S_SUCCESS || rv == SCARD_E_INVALID_HANDLE || rv == SCARD_E_SERVICE_STOPPED)
    forgetCard(hCard);
  return rv;
}

LONG SCardStatus(SCARDHANDLE hCard, char* szReaderName, DWORD* pcchReaderLen, DWORD* pdwState,
                 DWORD* pdwProtocol, BYTE* pbAtr, DWORD* pcbAtrLen) {
  // The caller's length counts only when there is a buffer to go with it, otherwise 0 is sent. The
  // reverse case, a buffer without a length, is passed to the backend as no buffer at all, since
  // its size is unknown.
  uint64_t nameLength = pcchReaderLen ? (szReaderName ? *pcchReaderLen : 0) : 0;
  uint64_t atrLength = pcbAtrLen ? (pbAtr ? *pcbAtrLen : 0) : 0;
  uint64_t state = 0, protocol = 0;
  LONG rv = existing(backend().status(hCard, pcchReaderLen ? szReaderName : nullptr,
                                      pcchReaderLen ? &nameLength : nullptr, &state, &protocol,
                                      pcbAtrLen ? pbAtr : nullptr,
                                      pcbAtrLen ? &atrLength : nullptr));
  if (rv != SCARD_S_SUCCESS && rv != SCARD_E_INSUFFICIENT_BUFFER) return rv;
  // Each narrow() hands on the result of the one before unless its own value overflows. An
  // "insufficient buffer" from the backend thus survives to the end, with the needed lengths,
  // state and protocol still filled in.
  rv = narrow(rv, nameLength, pcchReaderLen);
  rv = narrow(rv, atrLength, pcbAtrLen);
  rv = narrow(rv, state, pdwState);
  return narrow(rv, protocol, pdwProtocol);
}

LONG SCardStatusA(SCARDHANDLE hCard, char* szReaderName, DWORD* pcchReaderLen, DWORD* pdwState,
                  DWORD* pdwProtocol, BYTE* pbAtr, DWORD* pcbAtrLen) {
  return SCardStatus(hCard, szReaderName, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}

LONG SCardBeginTransaction(SCARDHANDLE hCard) {
  return existing(backend().beginTransaction(hCard));
}

LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
  return existing(backend().endTransaction(hCard, dwDisposition));
}

LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, const BYTE* pbSendBuffer,
                   DWORD cbSendLength, SCARD_IO_REQUEST* pioRecvPci, BYTE* pbRecvBuffer,
                   DWORD* pcbRecvLength) {
  // The receive header is the one pointer that may be null.
  if (!pioSendPci || !pbSendBuffer || !pbRecvBuffer || !pcbRecvLength)
    return SCARD_E_INVALID_PARAMETER;
  BackendIoRequest send{pioSendPci->dwProtocol, pioSendPci->cbPciLength};
  BackendIoRequest recv{};
  if (pioRecvPci) recv = {pioRecvPci->dwProtocol, pioRecvPci->cbPciLength};
  uint64_t length = *pcbRecvLength;
  LONG rv = existing(backend().transmit(hCard, &send, pbSendBuffer, cbSendLength,
                                        pioRecvPci ? &recv : nullptr, pbRecvBuffer, &length));
  // Written back before the result is checked, so it happens on failure too. If the backend left
  // it alone, the caller gets back its own value.
  if (pioRecvPci && fits(recv.protocol)) pioRecvPci->dwProtocol = DWORD(recv.protocol);
  if (rv != SCARD_S_SUCCESS && rv != SCARD_E_INSUFFICIENT_BUFFER) return rv;
  return narrow(rv, length, pcbRecvLength);
}

LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, const void* pbSendBuffer,
                  DWORD cbSendLength, void* pbRecvBuffer, DWORD cbRecvLength,
                  DWORD* lpBytesReturned) {
  // These codes are answered by the session code only when the handle's reader is configured as
  // NFC or VCR. The same codes on any other reader go to the backend like the rest. Sessions are
  // addressed by reader name, not by handle.
  if (emulatedControl(dwControlCode) && inNfcKind(hCard))
    return detail::nfcControl(*readerOf(hCard), dwControlCode, pbSendBuffer, cbSendLength,
                              pbRecvBuffer, cbRecvLength, lpBytesReturned);
  uint64_t returned = 0;
  LONG rv = existing(backend().control(hCard, dwControlCode, pbSendBuffer, cbSendLength,
                                       pbRecvBuffer, cbRecvLength, &returned));
  if (rv != SCARD_S_SUCCESS) return rv;
  return narrow(rv, returned, lpBytesReturned);
}

LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, BYTE* pbAttr, DWORD* pcbAttrLen) {
  if (!pcbAttrLen) return SCARD_E_INVALID_PARAMETER;
  if (dwAttrId == SCARD_ATTR_VENDOR_IFD_TYPE) {
    // A configured kind takes precedence over what the reader itself reports, and the backend is
    // not asked at all.
    if (auto kind = kindOf(hCard)) {
      // The room must be saved first, because the next line overwrites it with the needed length.
      // With a buffer and a room of 0 the caller gets "insufficient buffer" and the length 1; with
      // no buffer, success and 1.
      DWORD room = *pcbAttrLen;
      *pcbAttrLen = 1;
      if (!pbAttr) return SCARD_S_SUCCESS;
      if (room < 1) return SCARD_E_INSUFFICIENT_BUFFER;
      pbAttr[0] = *kind;
      return SCARD_S_SUCCESS;
    }
  }
  // Same rule as in SCardListReaders(): a length without a buffer is not read.
  uint64_t length = pbAttr ? *pcbAttrLen : 0;
  LONG rv = existing(backend().getAttrib(hCard, dwAttrId, pbAttr, &length));
  if (rv != SCARD_S_SUCCESS && rv != SCARD_E_INSUFFICIENT_BUFFER) return rv;
  return narrow(rv, length, pcbAttrLen);
}

namespace testing {

// Null brings pcsc-lite back. Known handles are dropped with the switch because they belong to the
// previous backend. The lock ends before the other resets, so none of them runs under g_mutex, and
// the settings are read again at the next use.
void set_backend(Backend* b) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_backend = b;
    g_cards.clear();
  }
  detail::forget_local_connections();
  detail::resetNfcSessions();
  detail::resetConfig();
}

void end_nfc_session(const std::string& reader, BYTE reason) {
  detail::endNfcSession(reader, reason);
}

}  // namespace testing
}  // namespace rtpcsc
