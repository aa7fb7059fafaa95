// The default backend: pcsc-lite's client library. This is the one unit that sees its header;
// everything above works in the framework's widths.
#include "pcsc/rtpcsc.h"

#include <PCSC/winscard.h>

#include <memory>
#include <vector>

namespace rtpcsc {
namespace {

// Only the low 32 bits of the library's code are kept, because its long may be 64 bits wide. A
// code such as 0x8010001D then gives the same LONG whether it arrived as a positive number or
// sign-extended, and comparisons against the SCARD_ constants hold.
LONG result(long rv) { return static_cast<LONG>(static_cast<uint32_t>(rv)); }

// Holds no state of its own, so one instance can serve all contexts and threads. Names with a
// leading :: are the library's types and calls, and the bare ones belong to rtpcsc. Dropping a ::
// can silently pick the type of the other width.
class PcscLiteBackend final : public Backend {
 public:
  LONG establishContext(uint64_t scope, SCARDCONTEXT* context) override {
    ::SCARDCONTEXT c = 0;
    long rv = ::SCardEstablishContext(static_cast<DWORD>(scope), nullptr, nullptr, &c);
    // The caller's context is written on success only, so a failed call leaves it as it was.
    if (rv == SCARD_S_SUCCESS) *context = static_cast<SCARDCONTEXT>(c);
    return result(rv);
  }
  LONG releaseContext(SCARDCONTEXT context) override {
    return result(::SCardReleaseContext(static_cast<::SCARDCONTEXT>(context)));
  }
  LONG cancel(SCARDCONTEXT context) override {
    return result(::SCardCancel(static_cast<::SCARDCONTEXT>(context)));
  }
  LONG listReaders(SCARDCONTEXT context, const char* groups, char* readers,
                   uint64_t* length) override {
    ::DWORD n = static_cast<::DWORD>(*length);
    // n goes in as the room in the buffer and comes back as the length the library reports. It is
    // copied out whatever the result, so that a caller with too small a buffer still learns the
    // size it needs.
    long rv = ::SCardListReaders(static_cast<::SCARDCONTEXT>(context), groups, readers, &n);
    *length = n;
    return result(rv);
  }
  LONG getStatusChange(SCARDCONTEXT context, uint64_t timeoutMs, BackendReaderState* states,
                       uint64_t count) override {
    // The library's array can't alias the caller's, since the fields differ in width and layout.
    // Each entry is therefore copied over before the wait and back after it.
    std::vector<::SCARD_READERSTATE> lite(count);
    for (uint64_t i = 0; i < count; ++i) {
      lite[i] = {};
      lite[i].szReader = states[i].reader;
      lite[i].pvUserData = states[i].userData;
      lite[i].dwCurrentState = static_cast<::DWORD>(states[i].currentState);
      lite[i].dwEventState = static_cast<::DWORD>(states[i].eventState);
    }
    long rv = ::SCardGetStatusChange(static_cast<::SCARDCONTEXT>(context),
                                     static_cast<::DWORD>(timeoutMs), lite.data(),
                                     static_cast<::DWORD>(count));
    // Copied back on failure and timeout too. As eventState was also sent in, an entry the library
    // did not touch returns with the value it came with.
    for (uint64_t i = 0; i < count; ++i) {
      states[i].eventState = lite[i].dwEventState;
      states[i].atrLength = lite[i].cbAtr;
      // The number of bytes comes from the destination, so the framework's atr array must never be
      // longer than the library's rgbAtr. The whole array is copied, and atrLength tells how much
      // of it counts.
      std::copy(lite[i].rgbAtr, lite[i].rgbAtr + sizeof states[i].atr, states[i].atr);
    }
    return result(rv);
  }
  LONG connect(SCARDCONTEXT context, const char* reader, uint64_t shareMode,
               uint64_t preferredProtocols, SCARDHANDLE* card, uint64_t* activeProtocol) override {
    ::SCARDHANDLE h = 0;
    ::DWORD active = 0;
    long rv = ::SCardConnect(static_cast<::SCARDCONTEXT>(context), reader,
                             static_cast<::DWORD>(shareMode),
                             static_cast<::DWORD>(preferredProtocols), &h, &active);
    // On failure neither the handle nor the protocol is written, so the caller never sees the
    // placeholder zeros.
    if (rv == SCARD_S_SUCCESS) {
      *card = static_cast<SCARDHANDLE>(h);
      *activeProtocol = active;
    }
    return result(rv);
  }
  LONG reconnect(SCARDHANDLE card, uint64_t shareMode, uint64_t preferredProtocols,
                 uint64_t initialization, uint64_t* activeProtocol) override {
    ::DWORD active = 0;
    // Unlike connect(), the protocol is stored whatever the result, and is 0 if the library set
    // none. Look at the return code before using it.
    long rv = ::SCardReconnect(static_cast<::SCARDHANDLE>(card), static_cast<::DWORD>(shareMode),
                               static_cast<::DWORD>(preferredProtocols),
                               static_cast<::DWORD>(initialization), &active);
    *activeProtocol = active;
    return result(rv);
  }
  LONG disconnect(SCARDHANDLE card, uint64_t disposition) override {
    return result(
        ::SCardDisconnect(static_cast<::SCARDHANDLE>(card), static_cast<::DWORD>(disposition)));
  }
  LONG status(SCARDHANDLE card, char* readerName, uint64_t* readerLength, uint64_t* state,
              uint64_t* protocol, BYTE* atr, uint64_t* atrLength) override {
    ::DWORD nameLen = readerLength ? static_cast<::DWORD>(*readerLength) : 0;
    ::DWORD st = 0, proto = 0;
    ::DWORD atrLen = atrLength ? static_cast<::DWORD>(*atrLength) : 0;
    // A null length pointer is passed on as null, which tells the library that the caller does not
    // want that item. The state and protocol pointers have no such choice and must not be null.
    long rv = ::SCardStatus(static_cast<::SCARDHANDLE>(card), readerName,
                            readerLength ? &nameLen : nullptr, &st, &proto, atr,
                            atrLength ? &atrLen : nullptr);
    if (readerLength) *readerLength = nameLen;
    if (atrLength) *atrLength = atrLen;
    *state = st;
    *protocol = proto;
    return result(rv);
  }
  LONG beginTransaction(SCARDHANDLE card) override {
    return result(::SCardBeginTransaction(static_cast<::SCARDHANDLE>(card)));
  }
  LONG endTransaction(SCARDHANDLE card, uint64_t disposition) override {
    return result(::SCardEndTransaction(static_cast<::SCARDHANDLE>(card),
                                        static_cast<::DWORD>(disposition)));
  }
  LONG transmit(SCARDHANDLE card, const BackendIoRequest* sendPci, const BYTE* command,
                uint64_t commandLength, BackendIoRequest* recvPci, BYTE* response,
                uint64_t* responseLength) override {
    ::SCARD_IO_REQUEST send{static_cast<::DWORD>(sendPci->protocol), sizeof(::SCARD_IO_REQUEST)};
    ::SCARD_IO_REQUEST recv{};
    // The length in the caller's header is not forwarded. The library expects the size of its own
    // struct, which on 64-bit Linux is two 8-byte fields, 16 bytes. With no receive header from
    // the caller, the library gets null as well.
    if (recvPci) recv = {static_cast<::DWORD>(recvPci->protocol), sizeof(::SCARD_IO_REQUEST)};
    ::DWORD n = static_cast<::DWORD>(*responseLength);
    long rv = ::SCardTransmit(static_cast<::SCARDHANDLE>(card), &send, command,
                              static_cast<::DWORD>(commandLength), recvPci ? &recv : nullptr,
                              response, &n);
    if (recvPci) recvPci->protocol = recv.dwProtocol;
    *responseLength = n;
    return result(rv);
  }
  LONG control(SCARDHANDLE card, uint64_t code, const void* in, uint64_t inLength, void* out,
               uint64_t outLength, uint64_t* returned) override {
    ::DWORD n = 0;
    // n starts at 0, so a call that fails before any output reports zero bytes returned.
    long rv = ::SCardControl(static_cast<::SCARDHANDLE>(card), static_cast<::DWORD>(code), in,
                             static_cast<::DWORD>(inLength), out,
                             static_cast<::DWORD>(outLength), &n);
    *returned = n;
    return result(rv);
  }
  LONG getAttrib(SCARDHANDLE card, uint64_t attribute, BYTE* value, uint64_t* length) override {
    ::DWORD n = static_cast<::DWORD>(*length);
    // As in listReaders(), n carries the room in and the reported length out, on failure too.
    long rv = ::SCardGetAttrib(static_cast<::SCARDHANDLE>(card), static_cast<::DWORD>(attribute),
                               value, &n);
    *length = n;
    return result(rv);
  }
};

}  // namespace

// The instance is built at the first call, which the language makes thread-safe, and lasts until
// the process exits. Callers may keep the reference but must not delete it.
Backend& pcscLiteBackend() {
  static PcscLiteBackend backend;
  return backend;
}

}  // namespace rtpcsc
