// The provider core: provider contexts per provider type on the key carrier core, the container
// side of HCRYPTPROV, key objects, and the private-key operations (signing, recipient key
// agreement) the message encoders and decoders reach through their installed seams.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The carrier core's and the crypto headers come first: they bring OpenSSL's names, which the
// kit's header shadows with its structure-type constants.
#include "azu/crypto/key_material.h"
#include "azu/crypto/random.h"
#include "kcar/carrier.h"
#include "kcar/context.h"
#include "kcar/enum_containers.h"
#include "kcar/extensions.h"
#include "kcar/manager.h"
#include "kcar/provider_calls.h"
#include "kcar/reader_window.h"
#include "kcont/header.h"
#include "kcont/load.h"

#include "../src/internal.h"
#include "../src/prov.h"
#include "azu/capi/msg_env.h"
#include "azu/capi/provider_records.h"

namespace azu::capi::prov {

// The provider context of one provider type, made on first use; kcar_done ends it at exit.
struct TypeContext {
  DWORD type = 0;
  const char* name = nullptr;  // null for the unnamed types
  PROV_CONTEXT prov{};
  crypto::PRSG* prsg = nullptr;
};
// 75, 80, 81, 24 and 16; null for other types.
TypeContext* type_context(DWORD type);

// A call context of the type's provider context for one entry point.
class Call {
 public:
  explicit Call(TypeContext* tc);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  RZ_CALL_CTX_* operator*() { return &c_; }
  // The carrier core's status of the last failure (0x80090020 when none was set).
  DWORD error() { return rGetLastError(&c_); }
  // FALSE with the carrier core's status as the caller's last error.
  BOOL fail_last() { return fail(error()); }

 private:
  RZ_CALL_CTX_ c_{};
};

// The container side of a provider handle (Provider::core).
struct Session {
  TypeContext* tc = nullptr;
  CONTAINER_HANDLE handle{};
  std::mutex lock;                          // the container enumeration
  KCAR_RDR_SLOT* enum_readers = nullptr;
  KCAR_ENUM_CONTAINERS* enumeration = nullptr;
  KCAR_RDR_SLOT* reader_list = nullptr;     // the reader enumeration, under the same lock
  KCAR_ENUM_READERS* readers = nullptr;
  DWORD reader_flags = 0;
  KCAR_ENUM_EXTENSIONS* extensions = nullptr;  // parameter 133, under the same lock
  KCAR_WND_SLOT wnd{};                         // parameters 214 to 216, under the same lock
  KCAR_CURRENT_PARAMS* carrier() const { return handle.carrier; }
};

// The session of a provider handle: null with E_INVALIDARG for a bad handle, or with
// NTE_BAD_KEYSET when need_container is set and the handle has no container.
Session* session_of(HCRYPTPROV h, bool need_container, Provider** prov = nullptr);

// The key algorithm of a type and key spec (0 when the type has none).
ALG_ID key_alg_of(DWORD type, DWORD key_spec);
// The family of a GOST R 34.10 key or signature algorithm: 1 2001, 2 2012-256, 3 2012-512, 0 other.
int gost_family(ALG_ID alg);

// The 8-byte fingerprint of the container key of the given key spec from the header (the keys are not
// loaded, so no PIN is asked): NTE_NO_KEY when the container has no such key.
DWORD container_fingerprint(Session* s, DWORD key_spec, uint8_t out[8]);

// A private-key copy of the container key (and its public material when pub is given); both
// destroyed by the caller. 0 or the carrier core's status. Checks the carrier first when flagged.
DWORD container_key_material(Session* s, DWORD key_spec, KEY_MATERIAL** priv, KEY_MATERIAL** pub);

// Signs digest with the container key (prov, key_spec): the carrier is checked, the signature
// confirmed (kcar_confirm_signature) before it is made, the hash must suit the key (NTE_BAD_ALGID);
// sig gets s || r big-endian, the bytes the GOST engine writes in X.509 and CMS.
DWORD sign_with_container_key(HCRYPTPROV prov, DWORD key_spec, ALG_ID hash_alg, const uint8_t* digest,
                              size_t digest_len, std::vector<uint8_t>& sig);
// The same with a key in hand (the hash checked against the key's algorithm).
DWORD sign_with_material(const KEY_MATERIAL* key, ALG_ID hash_alg, const uint8_t* digest, size_t digest_len,
                         std::vector<uint8_t>& sig);

// Encodes the to-be-signed part (X509_CERT_TO_BE_SIGNED or X509_CERT_REQUEST_TO_BE_SIGNED), hashes it
// by the GOST signature OID and emits SEQUENCE { tbs, AlgorithmIdentifier (the OID alone), BIT
// STRING }. The signer gets the hash algorithm, the digest and the total length (known before
// signing: GOST signatures have a fixed size); what it answers other than 0 is the answer.
using TbsSigner = std::function<DWORD(ALG_ID hash, const std::vector<uint8_t>& digest, DWORD total,
                                      std::vector<uint8_t>& sig)>;
DWORD sign_and_encode(DWORD enc, LPCSTR type, const void* info, LPCSTR sig_oid, const TbsSigner& signer,
                      std::vector<uint8_t>& out);

// The recipient key agreement over the container key (installed when the provider core starts).
DWORD agree_with_container_key(HCRYPTPROV prov, DWORD key_spec, const ELLIPTIC_POINT* peer, const uint8_t* ukm_le,
                               size_t ukm_len, RecipientAgreement kind, azu::SecureBytes& out);
DWORD agree_with_material(const KEY_MATERIAL* key, const ELLIPTIC_POINT* peer, const uint8_t* ukm_le, size_t ukm_len,
                          RecipientAgreement kind, azu::SecureBytes& out);

// The GOST R 34.10 public key of a CERT_PUBLIC_KEY_INFO: its signature algorithm (0x2E23, 0x2E49,
// 0x2E3D), curve and x LE || y LE. NTE_BAD_ALGID for other keys, NTE_BAD_DATA when malformed.
DWORD gost_public_key_of(const CERT_PUBLIC_KEY_INFO& spki, ALG_ID& alg, LPCRYPT_PARAMS& params,
                         std::vector<uint8_t>& xy_le);
// DER of the SubjectPublicKeyInfo of a GOST public key (x LE || y LE) as the GOST engine writes it.
DWORD gost_spki_der(LPCRYPT_PARAMS params, ALG_ID alg, const uint8_t* xy_le, size_t len, std::vector<uint8_t>& out);

// A SubjectPublicKeyInfo encoding as a flat CERT_PUBLIC_KEY_INFO (two-call).
BOOL public_key_info_of_der(const std::vector<uint8_t>& der, PCERT_PUBLIC_KEY_INFO info, DWORD* pcb);

// A value through the two-call protocol: pb null answers the size, a short *pcb ERROR_MORE_DATA
// with the size, else the value is copied.
BOOL put_value(const void* value, DWORD n, BYTE* pb, DWORD* pcb);

// The provider names and the PP_VERSION/129/138 values.
const char* provider_name(DWORD type);
constexpr DWORD kVersion = 0x0100;
constexpr DWORD kSecurityLevel = 1;

}  // namespace azu::capi::prov
