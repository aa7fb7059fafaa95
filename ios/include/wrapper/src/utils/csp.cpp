/*
 * Builds certificate chains and judges certificates and CRLs with the CryptoAPI chain engine and
 * the current user's system stores. Both chain operations start from createCertificateContext and
 * free the context it returns. verifyCRL searches the stores for the CRL's issuer and passes
 * matching candidates to verifyCertificateChain, so a CRL is accepted only under an issuer whose
 * own chain passes. Negative verdicts come back as false; Korvane exceptions are caught and go
 * through KORVANE_WRAP with a message for the operation.
 */
#include "utils/csp.h"

#include "common/excep.h"
#include "common/log.h"

static const char* const kUnitPath = "ios/include/wrapper/src/utils/csp";

namespace {

const char kClass[] = "Csp";
const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const DWORD kChainParaSize = 80;
const DWORD kBuildFlags =
    CERT_CHAIN_CACHE_END_CERT | CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
const DWORD kVerifyFlags =
    CERT_CHAIN_CACHE_END_CERT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT | CERT_CHAIN_REVOCATION_CHECK_CHAIN;
const DWORD kVerifyTimeoutMs = 15000;

// A certificate with key usage must allow CRL signing to be taken for a CRL's issuer.
bool maySignCrls(PCCERT_CONTEXT cert) {
  PCERT_EXTENSION ext = CertFindExtension(szOID_KEY_USAGE, cert->pCertInfo->cExtension, cert->pCertInfo->rgExtension);
  // Without the extension there is no restriction, so the certificate may sign. An extension that
  // is present but cannot be decoded counts as a refusal.
  if (ext == nullptr) return true;
  DWORD cb = 0;
  if (!CryptDecodeObject(kEncoding, X509_KEY_USAGE, ext->Value.pbData, ext->Value.cbData, 0, nullptr, &cb)) return false;
  // The decoded structure holds a pointer to bits stored behind it, so 64-bit words are used for
  // alignment. The + 1 rounds up: cb = 20 gives 20 / 8 + 1 = 3 words, 24 bytes.
  std::vector<uint64_t> block(cb / sizeof(uint64_t) + 1);
  auto* bits = reinterpret_cast<CRYPT_BIT_BLOB*>(block.data());
  if (!CryptDecodeObject(kEncoding, X509_KEY_USAGE, ext->Value.pbData, ext->Value.cbData, 0, bits, &cb)) return false;
  return bits->cbData > 0 && (bits->pbData[0] & CERT_CRL_SIGN_KEY_USAGE) != 0;
}

bool issuedCrl(PCCERT_CONTEXT cert, PCCRL_CONTEXT crl) {
  // The signature is computed only for certificates whose subject equals the CRL's issuer name.
  return CertCompareCertificateName(kEncoding, &cert->pCertInfo->Subject, &crl->pCrlInfo->Issuer) &&
         CryptVerifyCertificateSignature(0, kEncoding, crl->pbCrlEncoded, crl->cbCrlEncoded,
                                         &cert->pCertInfo->SubjectPublicKeyInfo) &&
         maySignCrls(cert);
}

}  // namespace

PCCERT_CONTEXT Csp::createCertificateContext(KorvaneHandle<Certificate> certificate) {
  LOGGER_FN();
  try {
    KorvaneHandle<Certificate> copy = certificate->duplicate();
    return copy->getCertContext();
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error create cert context from X509");
  }
}

KorvaneHandle<CertificateCollection> Csp::buildChain(KorvaneHandle<Certificate> certificate) {
  LOGGER_FN();
  try {
    KorvaneHandle<CertificateCollection> result(new CertificateCollection());
    PCCERT_CONTEXT context = createCertificateContext(certificate);
    if (context == nullptr) KORVANE_THROW(kClass, "Error createCertificateContext");
    CERT_CHAIN_PARA para{};
    para.cbSize = kChainParaSize;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, context, nullptr, nullptr, &para, kBuildFlags, nullptr, &chain)) {
      CertFreeCertificateChain(chain);
      CertFreeCertificateContext(context);
      result->push(certificate);
      return result;
    }
    PCCERT_SIMPLE_CHAIN simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
    if (simple == nullptr) {
      CertFreeCertificateChain(chain);
      CertFreeCertificateContext(context);
      KORVANE_THROW(kClass, "Error get 0 item from chain");
    }
    // A leaf, one intermediate and a root give three entries in that order. The element contexts
    // belong to the chain, so it is freed only after this loop.
    for (DWORD i = 0; i < simple->cElement; ++i) {
      PCCERT_CONTEXT element = simple->rgpElement[i]->pCertContext;
      if (element != nullptr) result->push(KorvaneHandle<Certificate>(new Certificate(element)));
    }
    CertFreeCertificateContext(context);
    CertFreeCertificateChain(chain);
    return result;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error build chain (certificate collection)");
  }
}

bool Csp::verifyCertificateChain(KorvaneHandle<Certificate> certificate) {
  LOGGER_FN();
  try {
    PCCERT_CONTEXT context = createCertificateContext(certificate);
    if (context == nullptr) KORVANE_THROW(kClass, "Error createCertificateContext");
    CERT_CHAIN_PARA para{};
    para.cbSize = kChainParaSize;
    para.dwUrlRetrievalTimeout = kVerifyTimeoutMs;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    bool valid = false;
    if (CertGetCertificateChain(nullptr, context, nullptr, nullptr, &para, kVerifyFlags, nullptr, &chain)) {
      CERT_CHAIN_POLICY_PARA policy{sizeof(CERT_CHAIN_POLICY_PARA), 0, nullptr};
      CERT_CHAIN_POLICY_STATUS status{};
      status.cbSize = sizeof status;
      // The return value only says that the policy could be evaluated; the verdict is in dwError.
      // Testing the return value alone would accept an expired certificate.
      valid = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain, &policy, &status) && status.dwError == 0;
      CertFreeCertificateChain(chain);
    }
    CertFreeCertificateContext(context);
    return valid;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error verify chain (provider store)");
  }
}

bool Csp::verifyCRL(KorvaneHandle<CRL> crl) {
  LOGGER_FN();
  try {
    KorvaneHandle<CRL> own = crl->duplicate();
    PCCRL_CONTEXT context = own->getCrlContext();
    if (context == nullptr) KORVANE_THROW(kClass, "Error get CRL context");
    // The result is -1 before the CRL's period, 0 within it and 1 after it, at the current time.
    if (CertVerifyCRLTimeValidity(nullptr, context->pCrlInfo) != 0) return false;
    for (const wchar_t* name : {L"ROOT", L"CA"}) {
      HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM, kEncoding, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
      if (store == nullptr) {
        Logger::GetLogger()->error(__func__, "error open store");
        continue;
      }
      PCCERT_CONTEXT cert = nullptr;
      // Each call frees the context passed in, so continue needs no release. Leaving the loop
      // early does: return and throw must give back the current context and the store themselves.
      while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
        if (!issuedCrl(cert, context)) continue;
        bool trusted;
        try {
          trusted = verifyCertificateChain(KorvaneHandle<Certificate>(new Certificate(cert)));
        } catch (...) {
          CertFreeCertificateContext(cert);
          CertCloseStore(store, 0);
          throw;
        }
        // A candidate that does not verify is no final answer; the search goes on to the next
        // certificate and store.
        if (trusted) {
          CertFreeCertificateContext(cert);
          CertCloseStore(store, 0);
          return true;
        }
      }
      CertCloseStore(store, 0);
    }
    return false;
  } catch (KorvaneHandle<Exception>& e) {
    KORVANE_WRAP(kClass, e, "Error verify CRL");
  }
}
