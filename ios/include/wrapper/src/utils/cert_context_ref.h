// A certificate context reference of the holder's own, given back when the holder goes, unless
// the holder hands it on (release).
#pragma once

#include "azu/capi/capi.h"
#include "pki/cert.h"

class CertContextRef {
 public:
  CertContextRef() = default;
  explicit CertContextRef(PCCERT_CONTEXT context) : context_(context) {}
  // The reference a Certificate took over its context, which the object never gives back
  // itself; none for an empty certificate.
  explicit CertContextRef(const Certificate& certificate)
      : context_(certificate.isEmpty() ? nullptr : certificate.getCertContext()) {}
  ~CertContextRef() {
    if (context_ != nullptr) CertFreeCertificateContext(context_);
  }
  CertContextRef(const CertContextRef&) = delete;
  CertContextRef& operator=(const CertContextRef&) = delete;

  PCCERT_CONTEXT get() const { return context_; }
  // Hands the reference on: the holder no longer gives it back.
  PCCERT_CONTEXT release() {
    const PCCERT_CONTEXT c = context_;
    context_ = nullptr;
    return c;
  }

 private:
  PCCERT_CONTEXT context_ = nullptr;
};
