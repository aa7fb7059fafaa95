// The certificate worker (csp_Cert): certificate files, stores, categories, fields, chain and properties of its current certificate.
#pragma once

class CSP_Cert {
 public:
  // Touches neither the provider nor a file.
  CSP_Cert() = default;
};
