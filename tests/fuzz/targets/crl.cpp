// CRLs: the context, its entries and extensions, the time validity, and the names.
#include "azu/capi/capi.h"
#include "capi_walk.h"
#include "fuzz.h"

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  azufuzz::write_pki_seeds_ending(dir, ".crl");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PCCRL_CONTEXT c = CertCreateCRLContext(X509_ASN_ENCODING, data, DWORD(size));
  if (!c) return 0;
  FUZZ_CHECK(c->cbCrlEncoded <= size);
  azufuzz::touch(c->pbCrlEncoded, c->cbCrlEncoded);
  PCRL_INFO info = c->pCrlInfo;
  FUZZ_CHECK(info != nullptr);
  azufuzz::touch_text(info->SignatureAlgorithm.pszObjId);
  azufuzz::touch(info->Issuer.pbData, info->Issuer.cbData);
  for (DWORD i = 0; i < info->cCRLEntry; ++i) {
    const CRL_ENTRY& e = info->rgCRLEntry[i];
    azufuzz::touch(e.SerialNumber.pbData, e.SerialNumber.cbData);
    azufuzz::walk_extensions(e.cExtension, e.rgExtension);
  }
  azufuzz::walk_extensions(info->cExtension, info->rgExtension);
  azufuzz::print_name(&info->Issuer);
  for (FILETIME t : {FILETIME{0, 0}, info->ThisUpdate, info->NextUpdate, FILETIME{0xFFFFFFFFu, 0x7FFFFFFFu}})
    CertVerifyCRLTimeValidity(&t, info);
  PCCRL_CONTEXT again = CertDuplicateCRLContext(c);
  FUZZ_CHECK(again == c);
  CertFreeCRLContext(again);
  CertFreeCRLContext(c);
  return 0;
}
