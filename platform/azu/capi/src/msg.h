// The signed-message decoder's state: the incremental parser over the fed bytes, the parsed
// parts of the SignedData, the content hashes and the kept content.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "azu/asn1/push.h"
#include "azu/capi/capi_msg.h"
#include "azu/crypto/params.h"
#include "internal.h"

namespace azu::capi::msg {

using Bytes = std::vector<uint8_t>;

// Content kept by a decoder without a stream: memory up to 4 MiB, then an unlinked temporary
// file.
class Spill {
 public:
  static constexpr size_t kMemoryLimit = 4u << 20;
  Spill() = default;
  Spill(const Spill&) = delete;
  Spill& operator=(const Spill&) = delete;
  ~Spill();
  DWORD append(const uint8_t* p, size_t n);  // 0 or a status
  uint64_t size() const { return size_; }
  DWORD read(uint64_t at, uint8_t* out, size_t n) const;

 private:
  Bytes mem_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

struct Attr {
  std::string oid;
  std::vector<Blob> values;  // whole elements
};

struct Signer {
  Bytes tlv;  // the SignerInfo as found; every Blob below points into it
  DWORD version = 0;
  bool by_key_id = false;
  Blob issuer;   // whole Name
  Blob serial;   // INTEGER contents
  Blob key_id;   // SubjectKeyIdentifier contents
  AlgId digest;
  AlgId sig_alg;
  bool has_signed = false;
  Blob signed_attrs;  // the whole [0] element
  std::vector<Attr> auth;
  std::vector<Attr> unauth;
  Blob signature;
  Blob signed_part;     // the contents from version to signature, as found
  Blob unauth_items;    // the contents of unsignedAttrs [1] as found (empty when absent)
  std::vector<Bytes> added_unauth;  // attributes appended since
};

struct SignEncoder;  // the signed-message encoder's state (msg_sign.cpp)
struct SignEncoderDeleter {
  void operator()(SignEncoder* e) const;
};

struct Message {
  static constexpr uint32_t kMagic = 0x4D534744u;  // "MSGD"
  uint32_t magic = kMagic;
  DWORD flags = 0;
  DWORD open_type = 0;  // the type asked at open (0: any)
  DWORD msg_type = 0;   // CMSG_SIGNED or CMSG_ENVELOPED once known
  bool encoder = false;
  std::unique_ptr<struct Envelope> env;  // enveloped messages
  std::unique_ptr<SignEncoder, SignEncoderDeleter> sign_enc;  // a signed-message encoder
  bool streamed = false;
  CMSG_STREAM_INFO stream{};

  asn1::PushTokenizer tok;  // the input not yet consumed
  int state = 0;
  uint64_t prim_left = 0;    // content octets left in the current primitive OCTET STRING
  DWORD error = 0;           // sticky failure of the handle

  bool type_known = false;    // the outer content type has been read
  bool done = false;          // the ContentInfo is complete
  bool message_final = false; // the update that completed it was final
  bool has_content = false;   // eContent present
  bool content_done = false;  // all content octets have passed
  bool certs_done = false;
  bool crls_done = false;
  bool signers_done = false;
  bool detached_final = false;  // the last detached content update has come

  DWORD version = 0;
  std::string content_type;  // eContentType
  Blob content_type_tlv;     // into content_type_der
  Bytes content_type_der;
  std::vector<AlgId> digest_algs;
  Bytes digest_algs_der;
  std::vector<HCRYPTHASH> hashes;  // one per digest_algs entry (0 when the algorithm is unknown)
  std::vector<Bytes> digests;      // the values once the content is complete
  HCRYPTPROV hash_prov = 0;
  uint64_t content_len = 0;
  Spill kept;

  std::vector<Bytes> certs;        // X.509 certificates in message order
  std::vector<Bytes> other_certs;  // other CertificateChoices, kept opaque
  std::vector<Bytes> all_certs;    // every CertificateChoices element in message order
  std::vector<Bytes> crls;
  std::vector<Signer> signers;

  ~Message();
};

Message* message_of(HCRYPTMSG h);
// A fresh encoder of the type writing through stream (std::bad_alloc when memory runs out).
std::unique_ptr<Message> new_encoder(DWORD type, const CMSG_STREAM_INFO& stream);

// Counts n content bytes hashed with each of digests algorithms (azu/capi/msg_testing.h).
void count_hashed(uint64_t n, size_t digests);

// The content is complete (its digests can be asked).
bool content_complete(const Message& m);
// Finishes the hashes into m.digests (once).
DWORD finish_digests(Message& m);

// The SKI of a certificate: its extension, else SHA-1 of the key bits.
Bytes cert_key_id(const CERT_INFO* info);
// The index of the message certificate matching signer s, or -1.
long find_signer_cert(const Message& m, const Signer& s);
// Signer s is the one identified by the CERT_INFO (issuer and serial, or SKI).
bool signer_matches(const Signer& s, const CERT_INFO* info);

// Fills the parsed fields of s from s.tlv (one SignerInfo). 0 or a status.
DWORD parse_signer(Signer& s);
// CMSG_CTRL_ADD_CMS_SIGNER_INFO.
DWORD add_cms_signer(Message& m, const CMSG_CMS_SIGNER_INFO* info);
// CMSG_CTRL_ADD_SIGNER (msg_sign.cpp).
DWORD add_signer(Message& m, const CMSG_SIGNER_ENCODE_INFO* si);
// The signed-message encoder: CryptMsgOpenToEncode for CMSG_SIGNED and its updates.
HCRYPTMSG open_signed_encoder(DWORD flags, const void* pv, LPSTR inner, PCMSG_STREAM_INFO stream);
DWORD signed_encode_update(Message& m, const BYTE* pb, size_t cb, bool final);
// digestAlgorithms gains alg_tlv (the algorithm oid) unless it lists oid; value is the content's
// digest with it (empty when unknown).
DWORD add_digest_algorithm(Message& m, const Bytes& alg_tlv, const std::string& oid, Bytes value);
// The digest of kept attached content for the algorithm (empty when it cannot be made: no kept
// content, the structure-only flag, an unknown algorithm).
Bytes digest_of_kept(Message& m, const std::string& oid);
// CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR.
DWORD add_unauth_attr(Message& m, const CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA* para);
// Attributes of a SET OF Attribute's contents.
int get_attrs(asn1::Reader& r, std::vector<Attr>& out);

// Parameter output (two-call): bytes, a DWORD, a blob laid out in a flat record.
BOOL copy_out(const void* src, size_t n, void* out, DWORD* pcb);
BOOL dword_out(DWORD v, void* out, DWORD* pcb);
void put_blob(Flat& f, CRYPTOAPI_BLOB& dst, const uint8_t* p, size_t n);
// 0 when index i of a list of count (complete when done) may be read, else the status.
DWORD index_ok(size_t i, size_t count, bool done);
// CMSG_CONTENT_PARAM of a decoder without a stream (ready: the content is complete).
BOOL kept_content_param(Message& m, bool ready, void* out, DWORD* pcb);

// CMSG_ENCODED_MESSAGE (two-call).
BOOL encoded_message_param(Message& m, void* out, DWORD* pcb);

// A GOST R 34.10 public key: the curve of the SubjectPublicKeyInfo parameters and x || y
// (little-endian, pointing into bits, the BIT STRING contents without the unused-bits octet).
bool gost_public_key(const uint8_t* par, size_t par_n, const uint8_t* bits, size_t bits_n, LPCRYPT_PARAMS& params,
                     Blob& xy);

// Verifies signer i with the public key of info. 0 or a status.
DWORD verify_signer(Message& m, size_t i, const CERT_INFO* info);

// The hash of p1 followed by p2 (n2 may be 0) with the algorithm, on the verify-only context prov.
DWORD hash_bytes(HCRYPTPROV prov, ALG_ID alg, const uint8_t* p1, size_t n1, const uint8_t* p2, size_t n2, Bytes& out);
// Verifies a signature over digest (made with hash_alg) with the public key: GOST R 34.10-2001/2012
// or RSA PKCS #1 v1.5. 0, NTE_BAD_SIGNATURE, or NTE_BAD_ALGID for another key algorithm.
DWORD verify_with_key(const CERT_PUBLIC_KEY_INFO& spki, ALG_ID hash_alg, const Bytes& digest, const Blob& sig);

}  // namespace azu::capi::msg
