// The CRL worker (csp_Crl): CRL listing, CRL files into stores and deletion.
#pragma once

class CSP_Crl {
 public:
  // Touches neither the provider nor a file.
  CSP_Crl() = default;
};
