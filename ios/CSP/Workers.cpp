/*
 * Defines the shared worker pointers, which stay null until start-up assigns them.
 */
#include "ios/CSP/Workers.h"

CSP_Cert* csp_Cert = nullptr;
CSP_Crl* csp_Crl = nullptr;
CSP_Certs* csp_Certs = nullptr;
CSP_Cipher* csp_Cipher = nullptr;
CSP_Signer* csp_Signer = nullptr;
CSP_CertRequest* csp_CertRequest = nullptr;
CSP_Csp* csp_Store = nullptr;
