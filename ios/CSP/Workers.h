// The process-wide worker objects behind the script modules, made once by start-up (in the
// order of their table) and never released.
#pragma once

#include "ios/CSP/CSP_CertRequest.h"
#include "ios/CSP/CSP_Csp.h"

extern CSP_CertRequest* csp_CertRequest;  // requests and self-signed certificates (Wrap_CertRequest)
extern CSP_Csp* csp_Store;  // certificate list (Wrap_Main)
