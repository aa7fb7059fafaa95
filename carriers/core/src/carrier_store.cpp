// The certificate store of a carrier and the carrier's GUID.
#include <cstring>

#include "azu/crypto/hash.h"
#include "azu/status.h"
#include "kcar/certstore.h"
#include "kcar/context.h"
#include "kcar/keyset.h"

namespace {

// The namespace GUID 164D5953-A4A7-025C-A048-433496682FA6, fields most significant byte first.
constexpr uint8_t kGuidNamespace[16] = {0x53, 0x59, 0x4D, 0x16, 0xA7, 0xA4, 0x5C, 0x02,
                                        0xA0, 0x48, 0x43, 0x34, 0x96, 0x68, 0x2F, 0xA6};

}  // namespace

uint32_t kcar_guid_of_unique(const char* unique, uint8_t guid[16]) {
  if (unique == nullptr || unique[0] == 0) return AZU_NTE_FAIL;
  azu::crypto::Bytes input(kGuidNamespace, kGuidNamespace + sizeof kGuidNamespace);
  input.insert(input.end(), unique, unique + std::strlen(unique));
  azu::crypto::Bytes value;
  if (uint32_t r = azu::crypto::hash_data(azu::crypto::hash_alg::sha1, input, value)) return r;
  if (value.size() < 16) return AZU_NTE_FAIL;
  uint8_t* v = value.data();
  v[6] = static_cast<uint8_t>((v[6] & 0x0F) | 0x50);  // version 5
  v[8] = static_cast<uint8_t>((v[8] & 0x3F) | 0x80);  // the variant of RFC 4122, in its byte 8
  // The memory form: the first three fields little-endian, the last eight bytes as they stand.
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) guid[i] = v[order[i]];
  return 0;
}

int kcar_get_smartcard_guid(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, uint8_t* guid, uint32_t* length) {
  KCAR_CURRENT_PARAMS* cp = handle != nullptr ? handle->carrier : nullptr;
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || length == nullptr) return kcar_answer(ctx, AZU_ERROR_INVALID_PARAMETER);
  if (st->names == nullptr || st->names->unique == nullptr || st->names->unique[0] == 0)
    return kcar_answer(ctx, AZU_NTE_BAD_TYPE);
  if (guid == nullptr) {
    *length = 16;
    return 1;
  }
  if (*length < 16) {
    *length = 16;
    return kcar_answer(ctx, AZU_ERROR_MORE_DATA);
  }
  // The local code page is UTF-8: the unique number is hashed as it stands.
  uint8_t out[16];
  if (uint32_t r = kcar_guid_of_unique(st->names->unique, out)) return kcar_answer(ctx, r);
  std::memcpy(guid, out, 16);
  *length = 16;
  return 1;
}
