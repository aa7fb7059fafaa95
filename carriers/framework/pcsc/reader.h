// The PC/SC reader module: its reader context, the shared card connections it holds, the
// secure-messaging steps and the helpers its units share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "carriers/abi.h"

namespace carriers::pcsc {

struct TSharedSmartcard;

constexpr uint32_t kProtocolT0 = 1;
constexpr uint32_t kProtocolT1 = 2;
constexpr uint32_t kPreferredProtocols = 3;  // T=0 or T=1
constexpr size_t kNickMax = 255;
constexpr size_t kAtrBuffer = 36;  // ISO/IEC 7816-3 allows 33 ATR bytes; room to spare

// Carrier statuses of the reader and transport.
constexpr uint32_t kStNoCard = 0x80100069u;      // removed or exchanged card
constexpr uint32_t kStNoModule = 0x80100065u;    // no media module for the card; unmapped results
constexpr uint32_t kStShortAnswer = 0x8010002Fu;
constexpr uint32_t kStBadProtocol = 0x80100013u;
constexpr uint32_t kStSmMalformed = 0x80090005u;
constexpr uint32_t kStSmEnvelope = 0x8010006Au;
constexpr uint32_t kStInsufficient = 0x80100008u;
constexpr uint32_t kStNoFolder = 0x80090023u;
constexpr uint32_t kStCancelled = 0x8010006Eu;

// One attached media module.
struct TPCSCModuleListElem_ {
  uint32_t reset_at_transaction_end;
  uint32_t reset_at_release;
  TPCSCModuleListElem_* next;
  TSupSysContext_* ctx;  // owned duplicate
  char nickname[kNickMax + 1];
  uint32_t applets;
  uint32_t priority;     // 10 for "fkc" modules, else 5
  uint32_t answered;     // an applet selection answered something other than 2
};

// The module context of one reader context.
struct TPCSCContext_ {
  CARRIER_PROVIDER_INFO call;
  Carrier_Encrypt_fn encrypt;
  Carrier_Decrypt_fn decrypt;
  Carrier_ComputeMac_fn mac;
  uint32_t sm_padding;
  uint32_t sm_mode;       // 1 the ISO data-object format, else the envelope format
  char* reader_name;
  char nickname[kNickMax + 1];
  uint32_t protocol;
  uint8_t* atr;           // present exactly while a carrier is connected
  uint32_t atr_len;
  uint32_t transaction_open;
  uint32_t applet_total;
  TPCSCModuleListElem_* modules;
  TPCSCModuleListElem_* selected;
  TSharedSmartcard* card;
  uint32_t end_disposition;
  uint32_t release_disposition;
};

inline TPCSCContext_* context_of(TSupSysEContext_* e) { return reinterpret_cast<TPCSCContext_*>(e); }
inline TSupSysEContext_* econtext_of(TPCSCContext_* c) { return reinterpret_cast<TSupSysEContext_*>(c); }

// Zeroes a buffer that held plain secure-messaging bytes (and tells the test hook).
void wipe(void* p, size_t n);

// ---- Secure messaging (the callbacks and flags of one reader context) ----

struct SmSession {
  CARRIER_PROVIDER_INFO call;
  Carrier_Encrypt_fn encrypt;
  Carrier_Decrypt_fn decrypt;
  Carrier_ComputeMac_fn mac;
  uint32_t padding;
};

constexpr size_t kSmCommandBuffer = 256;
constexpr size_t kSmAnswerBuffer = 258;

// Envelope padding
uint64_t sizeWithPadding(uint64_t n);
// Pads buf[0..n) in place up to sizeWithPadding(n); buf holds that many bytes.
void addPadding(uint8_t* buf, uint64_t n);
// 0 when refused.
uint64_t lengthWithoutPadding(const uint8_t* buf, uint64_t n);
// ISO padding: appends 80 00.. up to the next multiple of 8; answers the new length.
uint64_t addPaddingISO(uint8_t* buf, uint64_t n);
// 0 when refused.
uint64_t getNonPaddedLength(const uint8_t* buf, uint64_t n);

// The MAC length of the session's algorithm (a length query).
uint32_t mac_length(const SmSession& s, uint64_t* m);
// MAC of data into mac (capacity *mac_len in, length out).
uint32_t MakeImit(const SmSession& s, const uint8_t* data, uint64_t len, uint8_t* mac, uint64_t* mac_len);
// Recomputes the MAC of data (room for 8 bytes) and compares its first m bytes with received.
uint32_t CheckReceivedImit(const SmSession& s, const uint8_t* data, uint64_t len, const uint8_t* received,
                           uint64_t m, uint32_t mismatch);
// Envelope: P, its MAC, padding when set, encrypted into out (capacity *out_len in, length out).
uint32_t MakeEncryptedDataField(const SmSession& s, const uint8_t* p, uint64_t p_len, uint8_t* out,
                                uint64_t* out_len);
// Decrypts the cryptogram into out (length query first).
uint32_t GetDecryptedData(const SmSession& s, const uint8_t* in, uint64_t in_len, std::vector<uint8_t>& out);

uint32_t MakeSecureCommand(const SmSession& s, const uint8_t* apdu, uint64_t len, uint8_t* out, uint64_t* out_len);
uint32_t MakeDecryptedAnswer(const SmSession& s, const uint8_t* answer, uint64_t len, uint8_t* out,
                             uint64_t* out_len);
uint32_t MakeSecureCommandISO(const SmSession& s, const uint8_t* apdu, uint64_t len, uint8_t* out,
                              uint64_t* out_len);
uint32_t MakeDecryptedAnswerISO(const SmSession& s, const uint8_t* answer, uint64_t len, uint8_t* out,
                                uint64_t* out_len);

// The MAC inputs of the ISO format (header, 80 00 00 00 with padding, the 87 and 97 objects; the 87
// and 99 objects of an answer).
std::vector<uint8_t> CreateRequestMessageForCCS(const uint8_t* header, bool padding, const uint8_t* obj87,
                                                size_t len87, const uint8_t* obj97, size_t len97);
std::vector<uint8_t> CreateResponseMessageForCCS(const uint8_t* obj87, size_t len87, const uint8_t* obj99,
                                                 size_t len99);
// One-byte or 81-prefixed length at p (n bytes available): answers the bytes it takes, 0 when
// malformed.
size_t get_tlv_length(const uint8_t* p, size_t n, size_t* value);

// Reads the rest of a 61xx answer with GET RESPONSE: data holds the answer so far (data and status
// word) and grows; last receives the last GET RESPONSE sent.
uint32_t ReadAllRemainingAvailableData61(TSendAPDU send, TSupSysEContext_* handle, std::vector<uint8_t>& data,
                                         std::vector<uint8_t>& last);

}  // namespace carriers::pcsc
