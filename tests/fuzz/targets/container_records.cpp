// The records of the container files: every record decoder of the container format, and the
// readers of a header, of a split-part record, of "extensions.key" and of the certificate list
// kept as an extension, chosen by the first input byte. Records re-encode as the run time's do;
// a parsed "extensions.key" builds back to the same bytes; the certificate list's size query and
// filled call agree, and a buffer one byte short gives 234.
#include <string>
#include <vector>

#include "container_seeds.h"
#include "fuzz.h"
#include "kcont/asn1.h"
#include "kcont/format.h"
#include "kcont/header.h"
#include "records.h"
// After the headers that bring OpenSSL's types: the kit's object codec names share theirs.
#include "kcont/certstore.h"

namespace {

using azufuzz::Record;

// Lenient by design: the headers hold a containerLevel with DEFAULT 1 and extensions whose
// critical flag has DEFAULT FALSE; an explicit default reads and is written absent. The certificate
// list is a SET OF, written sorted (DER) and read in file order, so that a list another writer
// left unsorted still gives every certificate.
const Record kRecords[] = {
    AZU_FUZZ_RECORD(VAdaPrivateKeyParameters, true),
    AZU_FUZZ_RECORD(Gost_Private_EncryptedKey, true),
    AZU_FUZZ_RECORD(CertificateLink, true),
    AZU_FUZZ_RECORD(GostKeyContainerContent, false),
    AZU_FUZZ_RECORD(GostKeyContainer, false),
    AZU_FUZZ_RECORD(VAdaPublicKeyInfo, true),
    AZU_FUZZ_RECORD(VAdaKeyInfo, true),
    AZU_FUZZ_RECORD(VAdaSoftAuthInfo, true),
    AZU_FUZZ_RECORD(VAdaSoftPassword, true),
    AZU_FUZZ_RECORD(TBSRzKeyHeader, false),
    AZU_FUZZ_RECORD(VAdaKeyHeader, false),
    AZU_FUZZ_RECORD(GostPrivateKeys, true),
    AZU_FUZZ_RECORD(GostPrivateMasks, true),
    AZU_FUZZ_RECORD(VAdaPrivateKeysLengthParams, true),
    AZU_FUZZ_RECORD(VAdaPrivateKeys, true),
    AZU_FUZZ_RECORD(VAdaPrivateMasks, true),
    AZU_FUZZ_RECORD(VAdaPrivateMasksEncV2Params, true),
    AZU_FUZZ_RECORD(VAdaPrivateMasksProtectedParams, true),
    AZU_FUZZ_RECORD(ForeignPrivateMasks, true),
    AZU_FUZZ_RECORD(GostKeyContainerName, true),
    AZU_FUZZ_RECORD(GostPrivateDefaultContainer, true),
    AZU_FUZZ_RECORD(GostKeyPartInfo, true),
    AZU_FUZZ_RECORD(GostVirtualKeyPartInfo, true),
    AZU_FUZZ_RECORD(TBSRzVirtualKeyHeader, false),
    AZU_FUZZ_RECORD(VAdaVirtualKeyHeader, false),
    AZU_FUZZ_RECORD(GostPrivateCertificateStore, false),
    AZU_FUZZ_RECORD(GostKeyTransportKExp15, true),
};
constexpr size_t kRecordCount = sizeof kRecords / sizeof kRecords[0];

// The readers that are not plain records follow the records in the choice of the first byte.
enum Reader : size_t { kHeader = kRecordCount, kAuthParams, kExtensionsFile, kCertificateList, kChoices };

void check_header(const uint8_t* p, size_t n) {
  for (bool try_v12 : {false, true}) {
    int kind = 0;
    size_t offset = 0, length = 0;
    const uint32_t st = kcont::parse_header_universal(try_v12, p, n, &kind, &offset, &length);
    FUZZ_CHECK(kcont::check_header_correctness(try_v12, p, n) == st);
    if (st != 0) continue;
    FUZZ_CHECK(kind == 2 || (try_v12 && kind == 1));
    FUZZ_CHECK(offset <= n && length <= n - offset);
  }
}

void check_extensions_file(const uint8_t* p, size_t n) {
  std::vector<kcont::FileExtension> entries;
  if (kcont::parse_extensions_file(p, n, entries) != 0) return;
  std::vector<uint8_t> built;
  FUZZ_CHECK(kcont::build_extensions_file(entries, built) == 0);
  // The builder writes the critical byte 0: the bytes come back when every entry read had it 0.
  bool all_clear = true;
  for (const auto& e : entries) all_clear = all_clear && !e.critical;
  if (all_clear) FUZZ_CHECK(built == std::vector<uint8_t>(p, p + n));
  std::vector<kcont::FileExtension> again;
  FUZZ_CHECK(kcont::parse_extensions_file(built.data(), built.size(), again) == 0);
  FUZZ_CHECK(again.size() == entries.size());
  for (size_t i = 0; i < again.size(); ++i) {
    FUZZ_CHECK(again[i].oid_text == entries[i].oid_text);
    FUZZ_CHECK(again[i].value == entries[i].value);
  }
}

void check_certificate_list(const uint8_t* p, size_t n) {
  static const char* kType = "1.2.643.2.2.37.3.1";
  DWORD need = 0;
  if (!RNetDllGostPrivateCertificateStoreDecodeEx(X509_ASN_ENCODING, kType, p, DWORD(n), 0, nullptr, nullptr, &need))
    return;
  std::vector<uint8_t> out(need);
  DWORD got = need;
  FUZZ_CHECK(RNetDllGostPrivateCertificateStoreDecodeEx(X509_ASN_ENCODING, kType, p, DWORD(n), 0, nullptr, out.data(),
                                                        &got));
  FUZZ_CHECK(got == need);
  const auto* list = reinterpret_cast<const CRYPT_BLOB_ARRAY*>(out.data());
  for (DWORD i = 0; i < list->cBlob; ++i) {
    const CRYPT_DATA_BLOB& b = list->rgBlob[i];
    FUZZ_CHECK(b.pbData >= out.data() && b.pbData + b.cbData <= out.data() + out.size());
  }
  if (need > 0) {
    std::vector<uint8_t> short_buf(need - 1);
    DWORD small = need - 1;
    FUZZ_CHECK(!RNetDllGostPrivateCertificateStoreDecodeEx(X509_ASN_ENCODING, kType, p, DWORD(n), 0, nullptr,
                                                           short_buf.data(), &small));
    FUZZ_CHECK(CSP_GetLastError() == 234);
  }
}

}  // namespace

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  // Each file of the containers the format writes, once per reader that might meet it.
  for (const auto& [name, files] : azufuzz::container_seed_files())
    for (const auto& [id, bytes] : files)
      for (size_t k = 0; k < kChoices; ++k) {
        FuzzBytes seed{uint8_t(k)};
        seed.insert(seed.end(), bytes.begin(), bytes.end());
        azufuzz::write_seed(dir, name + "-" + std::to_string(id) + "-" + std::to_string(k), seed);
      }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t choice = data[0] % kChoices;
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  switch (choice) {
    case kHeader:
      check_header(p, n);
      break;
    case kAuthParams: {
      std::vector<uint8_t> der;
      if (kcont::unpack_auth_params_nk(p, n, der) == 0) FUZZ_CHECK(der.size() <= n);
      break;
    }
    case kExtensionsFile:
      check_extensions_file(p, n);
      break;
    case kCertificateList:
      check_certificate_list(p, n);
      break;
    default: {
      FuzzBytes picked{uint8_t(choice)};
      picked.insert(picked.end(), p, p + n);
      azufuzz::check_record(kRecords, kRecordCount, picked.data(), picked.size());
    }
  }
  return 0;
}
