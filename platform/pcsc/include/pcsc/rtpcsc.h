// The token maker's PC/SC framework as this system sees it, over pcsc-lite.
//
// The callers use the framework's names, declared in namespace rtpcsc so that nothing meets
// pcsc-lite's C symbols. Widths are the framework's: DWORD is 32 bits and LONG a signed 32-bit
// result, compared as uint32_t. Handles are 64-bit values of our own.
//
// Above the PC/SC calls the framework adds what pcsc-lite has no notion of: reader kinds
// (attribute 0x10101), an NFC reading session on nfc and vcr readers (control codes 1, 2 and 4)
// and the list of paired virtual readers. All of it sits above the Backend seam, so the
// scripted backend of the tests exercises it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtpcsc {

using DWORD = uint32_t;
using LONG = int32_t;
using BYTE = uint8_t;
using SCARDCONTEXT = uint64_t;
using SCARDHANDLE = uint64_t;

inline constexpr std::size_t MAX_ATR_SIZE = 33;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
// The plug-and-play pseudo-reader whose state entry tells of readers added or removed.
inline constexpr const char* PNP_NOTIFICATION = "\\\\?PnP?\\Notification";

struct SCARD_IO_REQUEST {
  DWORD dwProtocol;
  DWORD cbPciLength;
};

struct SCARD_READERSTATEA {
  const char* szReader;
  void* pvUserData;
  DWORD dwCurrentState;
  DWORD dwEventState;
  DWORD cbAtr;
  BYTE rgbAtr[MAX_ATR_SIZE];
};
using SCARD_READERSTATE = SCARD_READERSTATEA;

// Results.
inline constexpr LONG SCARD_S_SUCCESS = 0;
inline constexpr LONG SCARD_F_INTERNAL_ERROR = LONG(0x80100001u);
inline constexpr LONG SCARD_E_CANCELLED = LONG(0x80100002u);
inline constexpr LONG SCARD_E_INVALID_HANDLE = LONG(0x80100003u);
inline constexpr LONG SCARD_E_INVALID_PARAMETER = LONG(0x80100004u);
inline constexpr LONG SCARD_E_INVALID_TARGET = LONG(0x80100005u);
inline constexpr LONG SCARD_E_NO_MEMORY = LONG(0x80100006u);
inline constexpr LONG SCARD_E_INSUFFICIENT_BUFFER = LONG(0x80100008u);
inline constexpr LONG SCARD_E_UNKNOWN_READER = LONG(0x80100009u);
inline constexpr LONG SCARD_E_TIMEOUT = LONG(0x8010000Au);
inline constexpr LONG SCARD_E_SHARING_VIOLATION = LONG(0x8010000Bu);
inline constexpr LONG SCARD_E_NO_SMARTCARD = LONG(0x8010000Cu);
inline constexpr LONG SCARD_E_UNKNOWN_CARD = LONG(0x8010000Du);
inline constexpr LONG SCARD_E_CANT_DISPOSE = LONG(0x8010000Eu);
inline constexpr LONG SCARD_E_PROTO_MISMATCH = LONG(0x8010000Fu);
inline constexpr LONG SCARD_E_NOT_READY = LONG(0x80100010u);
inline constexpr LONG SCARD_E_INVALID_VALUE = LONG(0x80100011u);
inline constexpr LONG SCARD_E_SYSTEM_CANCELLED = LONG(0x80100012u);
inline constexpr LONG SCARD_F_COMM_ERROR = LONG(0x80100013u);
inline constexpr LONG SCARD_F_UNKNOWN_ERROR = LONG(0x80100014u);
inline constexpr LONG SCARD_E_INVALID_ATR = LONG(0x80100015u);
inline constexpr LONG SCARD_E_NOT_TRANSACTED = LONG(0x80100016u);
inline constexpr LONG SCARD_E_READER_UNAVAILABLE = LONG(0x80100017u);
inline constexpr LONG SCARD_P_SHUTDOWN = LONG(0x80100018u);
inline constexpr LONG SCARD_E_PCI_TOO_SMALL = LONG(0x80100019u);
inline constexpr LONG SCARD_E_READER_UNSUPPORTED = LONG(0x8010001Au);
inline constexpr LONG SCARD_E_DUPLICATE_READER = LONG(0x8010001Bu);
inline constexpr LONG SCARD_E_CARD_UNSUPPORTED = LONG(0x8010001Cu);
inline constexpr LONG SCARD_E_NO_SERVICE = LONG(0x8010001Du);
inline constexpr LONG SCARD_E_SERVICE_STOPPED = LONG(0x8010001Eu);
inline constexpr LONG SCARD_E_UNEXPECTED = LONG(0x8010001Fu);
inline constexpr LONG SCARD_E_UNSUPPORTED_FEATURE = LONG(0x8010001Fu);
inline constexpr LONG SCARD_E_NO_READERS_AVAILABLE = LONG(0x8010002Eu);
inline constexpr LONG SCARD_E_COMM_DATA_LOST = LONG(0x8010002Fu);
inline constexpr LONG SCARD_W_UNSUPPORTED_CARD = LONG(0x80100065u);
inline constexpr LONG SCARD_W_UNRESPONSIVE_CARD = LONG(0x80100066u);
inline constexpr LONG SCARD_W_UNPOWERED_CARD = LONG(0x80100067u);
inline constexpr LONG SCARD_W_RESET_CARD = LONG(0x80100068u);
inline constexpr LONG SCARD_W_REMOVED_CARD = LONG(0x80100069u);
inline constexpr LONG SCARD_W_SECURITY_VIOLATION = LONG(0x8010006Au);
inline constexpr LONG SCARD_W_WRONG_CHV = LONG(0x8010006Bu);
inline constexpr LONG SCARD_W_CHV_BLOCKED = LONG(0x8010006Cu);
inline constexpr LONG SCARD_W_CANCELLED_BY_USER = LONG(0x8010006Eu);

// Scopes.
inline constexpr DWORD SCARD_SCOPE_USER = 0;
inline constexpr DWORD SCARD_SCOPE_TERMINAL = 1;
inline constexpr DWORD SCARD_SCOPE_SYSTEM = 2;

// Share modes.
inline constexpr DWORD SCARD_SHARE_EXCLUSIVE = 1;
inline constexpr DWORD SCARD_SHARE_SHARED = 2;
inline constexpr DWORD SCARD_SHARE_DIRECT = 3;

// Protocols.
inline constexpr DWORD SCARD_PROTOCOL_UNDEFINED = 0;
inline constexpr DWORD SCARD_PROTOCOL_T0 = 1;
inline constexpr DWORD SCARD_PROTOCOL_T1 = 2;
inline constexpr DWORD SCARD_PROTOCOL_RAW = 4;
inline constexpr DWORD SCARD_PROTOCOL_ANY = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

inline constexpr SCARD_IO_REQUEST g_rgSCardT0Pci{SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
inline constexpr SCARD_IO_REQUEST g_rgSCardT1Pci{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
inline constexpr const SCARD_IO_REQUEST* SCARD_PCI_T0 = &g_rgSCardT0Pci;
inline constexpr const SCARD_IO_REQUEST* SCARD_PCI_T1 = &g_rgSCardT1Pci;

// Dispositions.
inline constexpr DWORD SCARD_LEAVE_CARD = 0;
inline constexpr DWORD SCARD_RESET_CARD = 1;
inline constexpr DWORD SCARD_UNPOWER_CARD = 2;
inline constexpr DWORD SCARD_EJECT_CARD = 3;

// Card states of SCardStatus.
inline constexpr DWORD SCARD_UNKNOWN = 0x0001;
inline constexpr DWORD SCARD_ABSENT = 0x0002;
inline constexpr DWORD SCARD_PRESENT = 0x0004;
inline constexpr DWORD SCARD_SWALLOWED = 0x0008;
inline constexpr DWORD SCARD_POWERED = 0x0010;
inline constexpr DWORD SCARD_NEGOTIABLE = 0x0020;
inline constexpr DWORD SCARD_SPECIFIC = 0x0040;

// Reader states of SCardGetStatusChange. The high 16 bits of an event state carry the reader's
// event counter; they pass through unchanged.
inline constexpr DWORD SCARD_STATE_UNAWARE = 0x0000;
inline constexpr DWORD SCARD_STATE_IGNORE = 0x0001;
inline constexpr DWORD SCARD_STATE_CHANGED = 0x0002;
inline constexpr DWORD SCARD_STATE_UNKNOWN = 0x0004;
inline constexpr DWORD SCARD_STATE_UNAVAILABLE = 0x0008;
inline constexpr DWORD SCARD_STATE_EMPTY = 0x0010;
inline constexpr DWORD SCARD_STATE_PRESENT = 0x0020;
inline constexpr DWORD SCARD_STATE_ATRMATCH = 0x0040;
inline constexpr DWORD SCARD_STATE_EXCLUSIVE = 0x0080;
inline constexpr DWORD SCARD_STATE_INUSE = 0x0100;
inline constexpr DWORD SCARD_STATE_MUTE = 0x0200;
inline constexpr DWORD SCARD_STATE_UNPOWERED = 0x0400;

// The interface-device type attribute: its first byte is the reader's kind.
inline constexpr DWORD SCARD_ATTR_VENDOR_IFD_TYPE = 0x10101;
inline constexpr BYTE READER_KIND_BT = 1;
inline constexpr BYTE READER_KIND_NFC = 2;
inline constexpr BYTE READER_KIND_VCR = 3;
inline constexpr BYTE READER_KIND_USB = 4;

// Control codes of an nfc or vcr reader.
// START: input "WAIT\0WORK\0\0"; starts (or restarts) an NFC reading session.
inline constexpr DWORD NFC_CONTROL_START = 1;
// STOP: input the closing message (no NUL); ends the session.
inline constexpr DWORD NFC_CONTROL_STOP = 2;
// END_REASON: a 1-byte output, the reason the last session ended (0 when none).
inline constexpr DWORD NFC_CONTROL_END_REASON = 4;
inline constexpr BYTE NFC_END_NONE = 0;
inline constexpr BYTE NFC_END_TIMEOUT = 2;
inline constexpr BYTE NFC_END_CANCELLED = 3;

// The PC/SC calls. The A forms are the plain ones.
LONG SCardEstablishContext(DWORD dwScope, const void* pvReserved1, const void* pvReserved2,
                           SCARDCONTEXT* phContext);
LONG SCardReleaseContext(SCARDCONTEXT hContext);
LONG SCardCancel(SCARDCONTEXT hContext);
// mszReaders null asks for the length (counting the final NUL).
LONG SCardListReaders(SCARDCONTEXT hContext, const char* mszGroups, char* mszReaders,
                      DWORD* pcchReaders);
LONG SCardListReadersA(SCARDCONTEXT hContext, const char* mszGroups, char* mszReaders,
                       DWORD* pcchReaders);
LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout,
                          SCARD_READERSTATEA* rgReaderStates, DWORD cReaders);
LONG SCardGetStatusChangeA(SCARDCONTEXT hContext, DWORD dwTimeout,
                           SCARD_READERSTATEA* rgReaderStates, DWORD cReaders);
LONG SCardConnect(SCARDCONTEXT hContext, const char* szReader, DWORD dwShareMode,
                  DWORD dwPreferredProtocols, SCARDHANDLE* phCard, DWORD* pdwActiveProtocol);
LONG SCardConnectA(SCARDCONTEXT hContext, const char* szReader, DWORD dwShareMode,
                   DWORD dwPreferredProtocols, SCARDHANDLE* phCard, DWORD* pdwActiveProtocol);
LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols,
                    DWORD dwInitialization, DWORD* pdwActiveProtocol);
LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition);
// Any out pointer may be null; a null buffer with its length asks for the length.
LONG SCardStatus(SCARDHANDLE hCard, char* szReaderName, DWORD* pcchReaderLen, DWORD* pdwState,
                 DWORD* pdwProtocol, BYTE* pbAtr, DWORD* pcbAtrLen);
LONG SCardStatusA(SCARDHANDLE hCard, char* szReaderName, DWORD* pcchReaderLen, DWORD* pdwState,
                  DWORD* pdwProtocol, BYTE* pbAtr, DWORD* pcbAtrLen);
LONG SCardBeginTransaction(SCARDHANDLE hCard);
LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition);
LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, const BYTE* pbSendBuffer,
                   DWORD cbSendLength, SCARD_IO_REQUEST* pioRecvPci, BYTE* pbRecvBuffer,
                   DWORD* pcbRecvLength);
LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, const void* pbSendBuffer,
                  DWORD cbSendLength, void* pbRecvBuffer, DWORD cbRecvLength,
                  DWORD* lpBytesReturned);
LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, BYTE* pbAttr, DWORD* pcbAttrLen);

// Paired virtual readers, kept in $VELMORAGOST_HOME/pcsc/paired-vcr.json.
struct PairedVCR {
  std::string name;
  std::string sha1Cert;  // 40 lower-case hex digits
};
// "VCRPAIR1:" and 32 random hex digits; none when no random bytes could be had.
std::optional<std::string> generatePairingQR();
// The entries in file order: empty when there is no file, none when the file is damaged.
std::optional<std::vector<PairedVCR>> listPairedVCR();
// Removes every entry whose sha1Cert text equals the bytes; true when one was removed.
bool unpairVCR(const std::vector<uint8_t>& sha1Cert);
// Adds an entry, or renames the one with the same fingerprint. sha1Cert must be 40 hex digits
// (either case; kept in lower case): else 87. 0 on success, else the failure (a damaged file
// is left as it is: 13).
uint32_t pairVCR(const std::string& name, const std::string& sha1Cert);

// The seam under the framework: one method per PC/SC call, with pcsc-lite's widths (lengths and
// states of 64 bits, results as 32-bit values). The default is pcsc-lite; its client library
// honours PCSCLITE_CSOCK_NAME.
struct BackendIoRequest {
  uint64_t protocol;
  uint64_t pciLength;
};

struct BackendReaderState {
  const char* reader;
  void* userData;
  uint64_t currentState;
  uint64_t eventState;
  uint64_t atrLength;
  BYTE atr[MAX_ATR_SIZE];
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual LONG establishContext(uint64_t scope, SCARDCONTEXT* context) = 0;
  virtual LONG releaseContext(SCARDCONTEXT context) = 0;
  virtual LONG cancel(SCARDCONTEXT context) = 0;
  virtual LONG listReaders(SCARDCONTEXT context, const char* groups, char* readers,
                           uint64_t* length) = 0;
  virtual LONG getStatusChange(SCARDCONTEXT context, uint64_t timeoutMs,
                               BackendReaderState* states, uint64_t count) = 0;
  virtual LONG connect(SCARDCONTEXT context, const char* reader, uint64_t shareMode,
                       uint64_t preferredProtocols, SCARDHANDLE* card,
                       uint64_t* activeProtocol) = 0;
  virtual LONG reconnect(SCARDHANDLE card, uint64_t shareMode, uint64_t preferredProtocols,
                         uint64_t initialization, uint64_t* activeProtocol) = 0;
  virtual LONG disconnect(SCARDHANDLE card, uint64_t disposition) = 0;
  virtual LONG status(SCARDHANDLE card, char* readerName, uint64_t* readerLength,
                      uint64_t* state, uint64_t* protocol, BYTE* atr, uint64_t* atrLength) = 0;
  virtual LONG beginTransaction(SCARDHANDLE card) = 0;
  virtual LONG endTransaction(SCARDHANDLE card, uint64_t disposition) = 0;
  virtual LONG transmit(SCARDHANDLE card, const BackendIoRequest* sendPci, const BYTE* command,
                        uint64_t commandLength, BackendIoRequest* recvPci, BYTE* response,
                        uint64_t* responseLength) = 0;
  virtual LONG control(SCARDHANDLE card, uint64_t code, const void* in, uint64_t inLength,
                       void* out, uint64_t outLength, uint64_t* returned) = 0;
  virtual LONG getAttrib(SCARDHANDLE card, uint64_t attribute, BYTE* value,
                         uint64_t* length) = 0;
};

// The pcsc-lite backend (one per process).
Backend& pcscLiteBackend();

// Local virtual readers: cards that live in this process (a software card of the application),
// listed and reached beside pcsc-lite's readers in every call, also while pcscd is not running
// (SCardEstablishContext then gives a context without a pcsc-lite part). Their kind is usb.
class LocalCard {
 public:
  virtual ~LocalCard() = default;
  virtual std::vector<BYTE> atr() const = 0;
  // One command; the answer is data || SW1 SW2.
  virtual std::vector<BYTE> transmit(const std::vector<BYTE>& capdu) = 0;
  virtual void power_on() {}
  virtual void reset() {}
  virtual void power_off() {}
  virtual void begin_transaction() {}
  virtual void end_transaction() {}
  virtual bool present() const = 0;
};

// Lists its local cards by reader name.
class LocalReaderProvider {
 public:
  virtual ~LocalReaderProvider() = default;
  virtual std::vector<std::string> readers() = 0;
  // The card in a reader of this provider, or null when the name is not one of its readers.
  virtual LocalCard* card(const std::string& reader) = 0;
};

// Adds a provider for the rest of the process (the caller keeps it alive).
void register_local_readers(LocalReaderProvider* provider);

namespace testing {
// Puts a backend under the framework (null: pcsc-lite again). Call it before the first PC/SC
// call or between cases, with no call running: it also forgets the framework's handles, NFC
// sessions and configuration, which the next call reads again. The caller keeps the backend.
void set_backend(Backend* backend);
// Plays the user's Cancel on the sheet of the reader's NFC session: the session ends with the
// reason (3 for Cancel), and a status wait bounded by it returns. No session: nothing happens.
void end_nfc_session(const std::string& reader, BYTE reason = NFC_END_CANCELLED);
// Takes a provider of local readers out again (a test's provider before it goes).
void unregister_local_readers(LocalReaderProvider* provider);
}  // namespace testing

}  // namespace rtpcsc
