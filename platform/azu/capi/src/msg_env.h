// Enveloped messages: the content ciphers, the recipient infos of both key transports, and the
// state an enveloped handle adds to the message handle (encoder or decoder).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "azu/capi/msg_env.h"
#include "azu/crypto/gost2015.h"
#include "azu/crypto/gost89.h"
#include "azu/support/secure.h"
#include "msg.h"

namespace azu::capi::msg {

// The content ciphers the kit knows.
enum class ContentCipher { gost89, magma, kuznyechik, magma_omac, kuznyechik_omac };

// The cipher of a content-encryption OID; false for others.
bool content_cipher_of(const std::string& oid, ContentCipher& out);

// A content cipher running over the content in pieces (in place), with the tag of the OMAC
// variants computed over the plaintext.
class ContentStream {
 public:
  // cek: 32 bytes; params: the AlgorithmIdentifier's parameters, whole (the IV / ukm inside).
  // 0, NTE_BAD_DATA (malformed parameters) or a crypto status.
  DWORD start(ContentCipher c, bool encrypt, const azu::SecureBytes& cek, const Blob& params);
  DWORD update(uint8_t* p, size_t n);
  // OMAC variants: the encrypted tag checked against the plaintext's (constant time).
  DWORD check_tag(const Bytes& encrypted_tag);
  bool has_tag() const { return omac_.valid(); }

 private:
  ContentCipher cipher_ = ContentCipher::gost89;
  bool encrypt_ = false;
  crypto::Gost89Cipher g89_;
  crypto::BlockCipher block_;
  crypto::Omac omac_;
};

// One RecipientInfo of a decoded message.
struct Recipient {
  bool key_trans = false;  // a KeyTransRecipientInfo (the others are counted only)
  bool by_key_id = false;
  Bytes issuer;     // whole Name
  Bytes serial_le;  // INTEGER contents reversed
  std::string key_alg;  // keyEncryptionAlgorithm
  Bytes key_alg_params;
  Bytes encrypted_key;
};

// A whole AlgorithmIdentifier of the cipher with a fresh IV (and seed).
Bytes new_content_algorithm(ContentCipher c);

// The encoder's fresh content key and recipient infos (DER, in order) for the recipients.
// 0, E_INVALIDARG, CRYPT_E_UNKNOWN_ALGO, or a crypto status.
DWORD make_recipient_infos(ContentCipher c, const azu::SecureBytes& cek, DWORD count, PCERT_INFO const* recipients,
                           Bytes& out);
// The content key of recipient r through the key agreement of (prov, spec). 0, NTE_BAD_DATA,
// CRYPT_E_UNKNOWN_ALGO, NTE_NO_KEY (nothing installed) or the agreement's status.
DWORD unwrap_content_key(const Recipient& r, HCRYPTPROV prov, DWORD spec, azu::SecureBytes& cek);

// The key agreement installed now (null when none).
RecipientKeyAgreeFn installed_key_agreement();

// Parses the recipientInfos SET (whole) into out. 0 or a status.
DWORD parse_recipient_infos(const uint8_t* p, size_t n, std::vector<Recipient>& out);

struct Envelope {
  // Both directions.
  ContentCipher cipher = ContentCipher::gost89;
  ContentStream stream;
  Bytes scratch;  // one reused buffer for the ciphertext / plaintext in flight

  // Encoder.
  Bytes header;       // everything up to the first content OCTET STRING
  bool header_sent = false;
  bool finished = false;

  // Decoder.
  std::vector<Recipient> recipients;
  Bytes content_alg_der;  // whole AlgorithmIdentifier
  AlgId content_alg_id;   // into content_alg_der
  bool ready = false;       // recipients and content algorithm parsed
  bool decrypted = false;
  bool final_sent = false;
  Bytes pending;            // ciphertext kept before the control
  Bytes encrypted_tag;      // the OMAC variants' unprotected attribute
  std::vector<Attr> unprotected;
  Bytes unprotected_der;

  ~Envelope();
};

// The decoder's states past the ContentInfo type (continuing the signed parser's numbering).
inline constexpr int kEnvFirstState = 200;

// One step of the enveloped parser over m.tok: 0, kNeed (1) or a negative status.
int64_t env_step(Message& m);
// After a final update that completed the message: the tag and the final callback.
DWORD env_finish(Message& m);
BOOL env_get_param(Message& m, DWORD param, DWORD index, void* out, DWORD* pcb);
BOOL env_control(Message& m, DWORD flags, DWORD type, const void* para);
// The encoder's update.
DWORD env_encode_update(Message& m, const BYTE* pb, size_t cb, bool final);
// Calls the stream callback; FALSE gives ERROR_WRITE_FAULT.
DWORD env_emit(Message& m, uint8_t* p, size_t n, bool final);

}  // namespace azu::capi::msg
