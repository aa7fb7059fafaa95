// The DER run time: the tree printer, and every published record decoder (asn1D_<Record>), chosen
// by the first input byte. A record that decodes must re-encode to the bytes it was read from,
// except where a decoder is lenient by design (listed below with the reason).
#include <string>

#include "azu/asn1/cms.h"
#include "azu/asn1/der.h"
#include "azu/asn1/gost.h"
#include "azu/asn1/pkcs.h"
#include "azu/asn1/pkcs15.h"
#include "azu/asn1/x509.h"
#include "fuzz.h"
#include "records.h"

namespace {

using azufuzz::Record;
#define REC AZU_FUZZ_RECORD

// Lenient by design (no exact round trip):
//  - SET OF lists and SignedAttributes are written sorted (DER), whatever order they were read in;
//  - records holding a BOOLEAN with DEFAULT FALSE read an explicit FALSE and write it absent;
//  - RecipientInfo and the PKCS #15 choices keep unknown alternatives as they came but write
//    their own default form.
const Record kRecords[] = {
    REC(ContentInfo, true),
    REC(Attribute, false),  // its values are a SET OF, written sorted
    REC(SignedAttributes, false),
    REC(EncapsulatedContentInfo, true),
    REC(KEKIdentifier, true),
    REC(KEKRecipientInfo, true),
    REC(RecipientInfo, true),
    REC(RecipientInfos, false),
    REC(EncryptedContentInfo, true),
    REC(EnvelopedData, false),
    REC(AuthenticatedData, false),
    REC(GostR3410_PublicKeyParameters, true),
    REC(Gost28147_89_IV, true),
    REC(Gost28147_89_MAC, true),
    REC(Gost28147_89_Parameters, true),
    REC(PBKDF2_params, true),
    REC(RSAPublicKey, true),
    REC(AES_IV, true),
    REC(PasswordInfo, true),
    REC(KeyManagementInfo, true),
    REC(CommonObjectAttributes, false),
    REC(CommonKeyAttributes, false),
    REC(ObjectValue, true),
    REC(PrivateKeyType, false),
    REC(SecretKeyType, false),
    REC(PKCS15Objects, false),
    REC(PKCS15Token, false),
    REC(PKCS15ECPrivateKey, true),
    REC(PKCS15RSAPrivateKey, true),
    REC(AlgorithmIdentifier, true),
    REC(Extension, false),  // an explicit critical FALSE is written absent
    REC(Extensions, false),
    REC(SubjectPublicKeyInfo, true),
    REC(ExtKeyUsageSyntax, true),
    REC(PrivateKeyUsagePeriod, true),
};
constexpr size_t kCount = sizeof kRecords / sizeof kRecords[0];

}  // namespace

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  const std::string pki = azufuzz::pki_dir();
  for (const char* f : {"ca.crt", "user256.crt", "user512.crt", "user2001.crt", "inter.crt", "crl/ca.crl",
                        "user256.csr"}) {
    FuzzBytes der = azufuzz::read_der(pki + "/" + f);
    if (der.empty()) continue;
    // One seed per record kind that might meet these bytes; the first byte picks the decoder.
    for (size_t k = 0; k < kCount; ++k) {
      FuzzBytes seed{uint8_t(k)};
      seed.insert(seed.end(), der.begin(), der.end());
      std::string name = std::string(kRecords[k].name) + "-" + std::string(f).substr(std::string(f).rfind('/') + 1);
      azufuzz::write_seed(dir, name, seed);
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string tree;
  azu::asn1::print_tree(data + 1, size - 1, tree);
  azufuzz::check_record(kRecords, kCount, data, size);
  return 0;
}
