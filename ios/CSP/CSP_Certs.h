// The PKCS #12 worker (csp_Certs): PFX export and import.
#pragma once

class CSP_Certs {
 public:
  // Touches neither the provider nor a file.
  CSP_Certs() = default;
};
