// Shared pieces of the CAdES engine: DER writing of the few records it builds, the signer as the
// decoder gives it, hashes and the kit clients' settings from the CAdES records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "azu/cades/cades.h"
#include "azu/tsp/der_walk.h"
#include "azu/tsp/pki_client.h"

namespace azu::cades {

using Bytes = std::vector<uint8_t>;

// A failure with its last error, thrown inside the engine and answered by its entry points.
struct Failure {
  DWORD error;
};
[[noreturn]] void fail_with(DWORD error);

// ---- DER ----
Bytes tlv(uint8_t tag, const Bytes& content);
Bytes tlv(uint8_t tag, const uint8_t* p, size_t n);
void append(Bytes& out, const Bytes& more);
Bytes oid_element(const std::string& dotted);
// Attribute ::= SEQUENCE { attrType OID, attrValues SET { value } }
Bytes attribute(const char* oid, const Bytes& value);
// The bytes of an element without its outer tag and length.
Bytes without_header(const Bytes& element);
// The children of the element that fills bytes exactly; fails with CRYPT_E_ASN1_BADTAG otherwise.
std::vector<azu::pki::DerElement> children_of(const uint8_t* p, size_t n, uint8_t tag);
Bytes bytes_of(const azu::pki::DerElement& e);

// ---- Hashes ----
// The hash of data with the algorithm of the OID text; NTE_BAD_ALGID when unknown.
Bytes hash_of(const std::string& oid, const Bytes& data);
Bytes hash_of(const std::string& oid, const uint8_t* p, size_t n);

// ---- The signer ----
struct Signer {
  std::vector<uint64_t> block;  // the flat CMSG_SIGNER_INFO
  const CMSG_SIGNER_INFO* info = nullptr;
  Bytes signature;              // EncryptedHash
  std::string digest_oid;

  const CRYPT_ATTRIBUTE* signed_attr(const char* oid) const;
  const CRYPT_ATTRIBUTE* unsigned_attr(const char* oid) const;
  // The first value of an unsigned attribute (empty when absent).
  Bytes unsigned_value(const char* oid) const;
  // The whole unsigned attribute re-encoded (SEQUENCE { OID, SET OF values }); empty when absent.
  Bytes unsigned_attribute(const char* oid) const;
};
Signer read_signer(HCRYPTMSG msg, DWORD index);
// The signer's certificate among the message's certificates (or extra); null when none.
PCCERT_CONTEXT find_signer_cert(HCRYPTMSG msg, const CMSG_SIGNER_INFO& info, HCERTSTORE extra);
// True when the signer's signing-certificate(-v2) names cert (hash and, when present, issuer and
// serial); missing when the signer carries neither attribute.
bool signing_cert_matches(const Signer& s, PCCERT_CONTEXT cert, bool& missing);

// A memory store of the message's certificates plus every certificate of extra (either may be null).
HCERTSTORE merged_store(HCRYPTMSG msg, HCERTSTORE extra);
void add_encoded_certs(HCERTSTORE store, const std::vector<Bytes>& certs);

// ---- Connections ----
std::wstring wide(LPCWSTR w);
// The proxy record (may be null) handed to a time-stamp or OCSP request.
template <class Request>
void apply_proxy(const CADES_PROXY_PARA* proxy, Request& req) {
  if (proxy == nullptr || proxy->wszProxyUri == nullptr || *proxy->wszProxyUri == 0) return;
  req.put_ProxyAddress(proxy->wszProxyUri);
  if (const CADES_AUTH_PARA* a = proxy->pProxyAuth) {
    req.put_ProxyAuthType(a->dwAuthType);
    req.put_ProxyUserName(a->wszUsername);
    req.put_ProxyPassword(a->wszPassword);
  }
}

// The CAdES-C imprint input: the signature value, then the attributes (2.14, 2.21 and 2.22, each
// when present) without their outer headers.
Bytes cades_c_input(const Bytes& signature, const std::vector<Bytes>& attributes);
Bytes cades_c_input(const Signer& s);

}  // namespace azu::cades
