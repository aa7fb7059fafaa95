// The certificate and revocation values of a signer (attributes 2.23 and 2.24), read from the flat
// signer record.
#include <cstdlib>
#include <cstring>
#include <new>

#include "azu/status.h"
#include "internal.h"

namespace azu::cades {
namespace {

// One block: the array record, the blob records, then the bytes.
PCADES_BLOB_ARRAY make_array(const std::vector<azu::pki::DerElement>& items) {
  // The elements point into the caller's signer record. Copying them into the block lets the array
  // outlive that record.
  size_t bytes = 0;
  for (const auto& e : items) bytes += e.total();
  const size_t head = sizeof(CADES_BLOB_ARRAY) + items.size() * sizeof(CRYPT_DATA_BLOB);
  auto* block = static_cast<uint8_t*>(std::calloc(1, head + bytes + 1));
  if (!block) throw std::bad_alloc();
  auto* arr = reinterpret_cast<PCADES_BLOB_ARRAY>(block);
  arr->cBlob = static_cast<DWORD>(items.size());
  arr->rgBlob = reinterpret_cast<PCRYPT_DATA_BLOB>(block + sizeof(CADES_BLOB_ARRAY));
  // The bytes start after all blob records. With elements of 10 and 20 bytes, the first blob
  // points at head and the second at head + 10.
  uint8_t* at = block + head;
  for (size_t i = 0; i < items.size(); ++i) {
    std::memcpy(at, items[i].start, items[i].total());
    arr->rgBlob[i].pbData = at;
    arr->rgBlob[i].cbData = static_cast<DWORD>(items[i].total());
    at += items[i].total();
  }
  return arr;
}

const CRYPT_ATTR_BLOB& only_value(PCMSG_SIGNER_INFO info, const char* oid) {
  for (DWORD i = 0; i < info->UnauthAttrs.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& a = info->UnauthAttrs.rgAttr[i];
    // An attribute of the right type without values is passed over, so the returned reference is
    // to an existing value. It points into info and lives only as long as that record.
    if (a.pszObjId && std::strcmp(a.pszObjId, oid) == 0 && a.cValue >= 1) return a.rgValue[0];
  }
  fail_with(AZU_CRYPT_E_ATTRIBUTES_MISSING);
}

}  // namespace
}  // namespace azu::cades

using namespace azu::cades;

extern "C" {

BOOL CadesMsgGetCertificateValuesEx(PCMSG_SIGNER_INFO info, PCADES_BLOB_ARRAY* out) {
  if (!info || !out) {
    CSP_SetLastError(AZU_E_INVALIDARG);
    return FALSE;
  }
  *out = nullptr;
  try {
    // An absent attribute and a malformed value both arrive as Failure, with different error
    // codes, and leave *out null.
    const CRYPT_ATTR_BLOB& v = only_value(info, szOID_aa_ets_certValues);
    *out = make_array(children_of(v.pbData, v.cbData, 0x30));
    return TRUE;
  } catch (const Failure& f) {
    CSP_SetLastError(f.error);
  } catch (const std::bad_alloc&) {
    CSP_SetLastError(AZU_NTE_NO_MEMORY);
  }
  return FALSE;
}

BOOL CadesMsgGetRevocationValuesEx(PCMSG_SIGNER_INFO info, PCADES_BLOB_ARRAY* crls, PCADES_BLOB_ARRAY* ocsps) {
  if (!info || !crls || !ocsps) {
    CSP_SetLastError(AZU_E_INVALIDARG);
    return FALSE;
  }
  *crls = *ocsps = nullptr;
  try {
    const CRYPT_ATTR_BLOB& v = only_value(info, szOID_aa_ets_revocationValues);
    std::vector<azu::pki::DerElement> crl_items, ocsp_items;
    for (const auto& part : children_of(v.pbData, v.cbData, 0x30)) {
      std::vector<azu::pki::DerElement> inner;
      if (!azu::pki::der_children(part, inner) || inner.size() != 1 || inner[0].tag != 0x30) fail_with(AZU_CRYPT_E_ASN1_BADTAG);
      std::vector<azu::pki::DerElement> items;
      if (!azu::pki::der_children(inner[0], items)) fail_with(AZU_CRYPT_E_ASN1_BADTAG);
      // A part with another tag must still have the same shape, but its items are dropped. If a
      // tag occurs twice, the later part replaces the earlier one. A kind that is absent gives an
      // array with cBlob 0, not a null pointer.
      if (part.tag == 0xA0) crl_items = items;
      if (part.tag == 0xA1) ocsp_items = items;
    }
    *crls = make_array(crl_items);
    *ocsps = make_array(ocsp_items);
    return TRUE;
  } catch (const Failure& f) {
    CSP_SetLastError(f.error);
  } catch (const std::bad_alloc&) {
    CSP_SetLastError(AZU_NTE_NO_MEMORY);
  }
  // Reached with a CRL array only when building the OCSP array failed. Freeing it here means the
  // caller gets both arrays or neither; in the other failures the pointer is still null, which
  // free accepts.
  CadesFreeBlobArray(*crls);
  *crls = nullptr;
  return FALSE;
}

// Records and bytes share one allocation, so this single free releases everything and the blobs
// must not be freed one by one.
BOOL CadesFreeBlobArray(PCADES_BLOB_ARRAY arr) {
  std::free(arr);
  return TRUE;
}

}  // extern "C"
