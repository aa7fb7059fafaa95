// The process-wide worker objects behind the script modules, made once by start-up (in the
// order of their table) and never released.
#pragma once

#include "ios/CSP/CSP_Cert.h"
#include "ios/CSP/CSP_CertRequest.h"
#include "ios/CSP/CSP_Certs.h"
#include "ios/CSP/CSP_Cipher.h"
#include "ios/CSP/CSP_Crl.h"
#include "ios/CSP/CSP_Csp.h"
#include "ios/CSP/CSP_Signer.h"

extern CSP_Cert* csp_Cert;                // certificates (Wrap_Cert)
extern CSP_Crl* csp_Crl;                  // CRLs (Wrap_Crl)
extern CSP_Certs* csp_Certs;              // PKCS #12 (Wrap_Pkcs12)
extern CSP_Cipher* csp_Cipher;            // encryption (Wrap_Cipher)
extern CSP_Signer* csp_Signer;            // signing (Wrap_Signer)
extern CSP_CertRequest* csp_CertRequest;  // requests and self-signed certificates (Wrap_CertRequest)
extern CSP_Csp* csp_Store;                // certificate list, providers, containers (Wrap_Main)
