// Certificates: the context and every field of its flat record, the extensions and their
// decoders, every name text form, the display names, the name comparison, the signature over the
// certificate's own key, duplicate and free.
#include <string>

#include "azu/capi/capi.h"
#include "azu/capi/capi_chain.h"
#include "capi_walk.h"
#include "fuzz.h"

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  azufuzz::write_pki_seeds_ending(dir, ".crt");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, data, DWORD(size));
  if (!c) return 0;
  FUZZ_CHECK(c->cbCertEncoded <= size);
  azufuzz::touch(c->pbCertEncoded, c->cbCertEncoded);
  PCERT_INFO info = c->pCertInfo;
  FUZZ_CHECK(info != nullptr);
  FUZZ_CHECK(info->dwVersion <= CERT_V3);
  azufuzz::touch(info->SerialNumber.pbData, info->SerialNumber.cbData);
  azufuzz::touch_text(info->SignatureAlgorithm.pszObjId);
  azufuzz::touch(info->SignatureAlgorithm.Parameters.pbData, info->SignatureAlgorithm.Parameters.cbData);
  azufuzz::touch(info->Issuer.pbData, info->Issuer.cbData);
  azufuzz::touch(info->Subject.pbData, info->Subject.cbData);
  azufuzz::touch_text(info->SubjectPublicKeyInfo.Algorithm.pszObjId);
  azufuzz::touch(info->SubjectPublicKeyInfo.Algorithm.Parameters.pbData,
                 info->SubjectPublicKeyInfo.Algorithm.Parameters.cbData);
  azufuzz::touch(info->SubjectPublicKeyInfo.PublicKey.pbData, info->SubjectPublicKeyInfo.PublicKey.cbData);
  azufuzz::touch(info->IssuerUniqueId.pbData, info->IssuerUniqueId.cbData);
  azufuzz::touch(info->SubjectUniqueId.pbData, info->SubjectUniqueId.cbData);
  azufuzz::walk_extensions(info->cExtension, info->rgExtension);
  azufuzz::print_name(&info->Issuer);
  azufuzz::print_name(&info->Subject);
  for (DWORD flags : {0u, CERT_NAME_ISSUER_FLAG}) {
    const DWORD need = CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, nullptr, 0);
    FUZZ_CHECK(need >= 1);
    std::string text(need, '\0');
    FUZZ_CHECK(CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, text.data(), need) == need);
  }
  CertCompareCertificateName(X509_ASN_ENCODING, &info->Issuer, &info->Subject);
  CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, c->pbCertEncoded, c->cbCertEncoded,
                                  &info->SubjectPublicKeyInfo);
  PCCERT_CONTEXT again = CertDuplicateCertificateContext(c);
  FUZZ_CHECK(again == c);
  CertFreeCertificateContext(again);
  CertFreeCertificateContext(c);
  return 0;
}
