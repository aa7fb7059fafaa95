#include "ios/CSP/Workers.h"

CSP_CertRequest* csp_CertRequest = nullptr;
CSP_Csp* csp_Store = nullptr;
