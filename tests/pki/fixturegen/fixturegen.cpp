// Test fixtures the openssl CLI cannot write. Usage:
//   fixturegen crl-without-next-update CA.crt CA.key CRLNUMBER OUT.crl
//   fixturegen pfx-mac-iterations IN.pfx COUNT OUT.pfx
// A version 2 CRL of the CA with thisUpdate now, no nextUpdate, no entries, the authority key
// identifier of the CA and the given decimal CRL number, signed with the CA key (GOST keys need
// the engine: run it with OPENSSL_CONF naming the test PKI's gost.cnf).
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int die(const char* what) {
  std::fprintf(stderr, "fixturegen: %s\n", what);
  ERR_print_errors_fp(stderr);
  return 1;
}

const EVP_MD* digest_for(EVP_PKEY* key) {
  int id = EVP_PKEY_get_base_id(key);
  if (id == NID_id_GostR3410_2012_256) return EVP_get_digestbyname("md_gost12_256");
  if (id == NID_id_GostR3410_2012_512) return EVP_get_digestbyname("md_gost12_512");
  if (id == NID_id_GostR3410_2001) return EVP_get_digestbyname("md_gost94");
  return EVP_sha256();
}

int crl_without_next_update(const char* ca_path, const char* key_path, const char* number, const char* out_path) {
  FILE* f = std::fopen(ca_path, "rb");
  if (!f) return die("cannot open the CA certificate");
  X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!ca) return die("cannot read the CA certificate");
  f = std::fopen(key_path, "rb");
  if (!f) return die("cannot open the CA key");
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) return die("cannot read the CA key");

  int rc = 1;
  X509_CRL* crl = X509_CRL_new();
  ASN1_TIME* now = ASN1_TIME_new();
  BIGNUM* bn = nullptr;
  ASN1_INTEGER* num = nullptr;
  X509V3_CTX ctx;
  X509_EXTENSION* aki = nullptr;
  const EVP_MD* md = digest_for(key);
  if (!crl || !now || !md) {
    rc = die("out of memory or no digest");
    goto done;
  }
  if (!X509_CRL_set_version(crl, X509_CRL_VERSION_2) || !X509_CRL_set_issuer_name(crl, X509_get_subject_name(ca)) ||
      !X509_gmtime_adj(now, 0) || !X509_CRL_set1_lastUpdate(crl, now)) {
    rc = die("cannot fill the CRL");
    goto done;
  }
  if (!BN_dec2bn(&bn, number) || !(num = BN_to_ASN1_INTEGER(bn, nullptr)) ||
      !X509_CRL_add1_ext_i2d(crl, NID_crl_number, num, 0, 0)) {
    rc = die("cannot set the CRL number");
    goto done;
  }
  X509V3_set_ctx(&ctx, ca, nullptr, nullptr, crl, 0);
  aki = X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always");
  if (!aki || !X509_CRL_add_ext(crl, aki, -1)) {
    rc = die("cannot add the authority key identifier");
    goto done;
  }
  if (!X509_CRL_sign(crl, key, md)) {
    rc = die("cannot sign the CRL");
    goto done;
  }
  f = std::fopen(out_path, "wb");
  if (!f) {
    rc = die("cannot create the output");
    goto done;
  }
  if (!PEM_write_X509_CRL(f, crl)) {
    std::fclose(f);
    rc = die("cannot write the CRL");
    goto done;
  }
  rc = std::fclose(f) == 0 ? 0 : die("cannot close the output");
done:
  X509_EXTENSION_free(aki);
  ASN1_INTEGER_free(num);
  BN_free(bn);
  ASN1_TIME_free(now);
  X509_CRL_free(crl);
  EVP_PKEY_free(key);
  X509_free(ca);
  return rc;
}

// The PFX with its MAC iteration count set in place to count (the MAC itself is left as it was).
int pfx_mac_iterations(const char* in_path, const char* count_text, const char* out_path) {
  FILE* in = std::fopen(in_path, "rb");
  if (!in) return die("cannot open the PFX");
  PKCS12* p12 = d2i_PKCS12_fp(in, nullptr);
  std::fclose(in);
  if (!p12) return die("cannot read the PFX");
  const ASN1_INTEGER* iter = nullptr;
  PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12);
  int rc = 1;
  if (!iter) {
    rc = die("the PFX has no MAC iteration count");
  } else if (ASN1_INTEGER_set(const_cast<ASN1_INTEGER*>(iter), std::strtol(count_text, nullptr, 10)) != 1) {
    rc = die("cannot set the count");
  } else {
    FILE* out = std::fopen(out_path, "wb");
    if (!out) {
      rc = die("cannot create the output");
    } else {
      rc = i2d_PKCS12_fp(out, p12) == 1 ? 0 : die("cannot write the PFX");
      if (std::fclose(out) != 0) rc = die("cannot close the output");
    }
  }
  PKCS12_free(p12);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "crl-without-next-update") == 0)
    return crl_without_next_update(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 5 && std::strcmp(argv[1], "pfx-mac-iterations") == 0)
    return pfx_mac_iterations(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: %s crl-without-next-update CA.crt CA.key CRLNUMBER OUT.crl\n"
               "       %s pfx-mac-iterations IN.pfx COUNT OUT.pfx\n",
               argv[0], argv[0]);
  return 2;
}
