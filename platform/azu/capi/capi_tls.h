/* TLS client keys of the provider kit: a key object through which OpenSSL's TLS signs with a
   certificate's private key where that key lives, in its key container.

   The key object is made from the certificate's public key (its type is the GOST engine's own:
   2001, 2012-256, 2012-512) and holds no private part. Its signatures go to the kit's key-object
   engine "azu-keys", whose pkey methods are the GOST engine's with one change: a signature with an
   output buffer takes the certificate's private key (CryptAcquireCertificatePrivateKey, cached on
   the context) and the installed signer key operation (msg_sign.h), so every handshake signature
   passes the carrier's confirmation and PIN rules; the size query signs nothing. No copy of the
   key is ever made. The key holds a reference to the certificate and gives it back when it is
   freed.

   The machinery is in the azu_tls library; linking it also gives the kit's time-stamp and OCSP
   clients their TLS set-up. */
#ifndef AZU_CAPI_CAPI_TLS_H
#define AZU_CAPI_CAPI_TLS_H

#include "azu/capi/capi.h"

#ifdef __cplusplus
extern "C" {
#endif

struct evp_pkey_st;

/* A new key object for the certificate's key (*ppKey, freed with EVP_PKEY_free). Keys other than
   GOST R 34.10-2001 and 2012: NTE_NOT_SUPPORTED; no GOST engine: NTE_FAIL. */
BOOL AzuTlsClientKey(PCCERT_CONTEXT pCert, struct evp_pkey_st** ppKey);
/* The key object's last signature status: 0 when it signed or was not asked, else the provider's
   or carrier's status (0x8010006E after a cancelled PIN window). A key that is no key object of
   the kit: NTE_BAD_KEY. */
DWORD AzuTlsClientKeyStatus(const struct evp_pkey_st* pKey);

#ifdef __cplusplus
}  // extern "C"

#include "azu/support/http/http.h"

namespace azu::capi {

/* The TLS set-up of a request (the GOST engine loaded first): the certificates of the current user's "ROOT" store as trust; with
   a client certificate also the certificate, its intermediates (chain built without revocation
   checks, the root left out) and its key object, and the TLS 1.2 cap for a GOST key (TLS 1.3 has
   no GOST signatures). A client certificate without a key-provider property or whose key the
   object cannot serve gives a set-up whose handshake fails, its key_status naming why. */
http::Tls tls_settings(PCCERT_CONTEXT client);

}  // namespace azu::capi
#endif

#endif /* AZU_CAPI_CAPI_TLS_H */
