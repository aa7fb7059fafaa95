// Encoding and decoding handlers of the container certificate lists.
#include "kcont/certstore.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "azu/asn1/der.h"
#include "azu/support/trace.h"
#include "kcont/asn1.h"

namespace {

constexpr DWORD kBadFlags = 0x80090009u;
constexpr DWORD kBadEncode = 0x80092002u;
constexpr DWORD kAsn1Error = 0x80093100u;
constexpr DWORD kInternal = 0x80090020u;
constexpr DWORD kMoreData = 234u;
constexpr DWORD kInvalid = 87u;

void trace_entry(const char* func, LPCSTR type) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(type);
  if (v < 0x10000u) dbtrace_print(SUPPORT_TRACE_CALL, func, __LINE__, "%s(#%ld)", "", static_cast<long>(v));
  else dbtrace_print(SUPPORT_TRACE_CALL, func, __LINE__, "%s(#%ld)", type, 0L);
}

BOOL finish(const char* func, DWORD st, bool encoder) {
  if (st) {
    static const DWORD kept[] = {87u, 0x80093100u, 0x80090006u, 0x80090009u, 0x8009000Eu, 0x8009000Fu, 0x8009001Du,
                                 0x80090020u, 234u};
    bool keep = false;
    for (DWORD k : kept) keep = keep || k == st;
    // Both directions keep 234: callers size their buffers by it.
    if (encoder && st == kBadEncode) keep = true;
    if (!keep) st = kInternal;
    CSP_SetLastError(st);
  }
  if (support_print_is(nullptr, SUPPORT_TRACE_CALL))
    dbtrace_print(SUPPORT_TRACE_CALL, func, __LINE__, "return:%d", st ? 0 : 1);
  return st ? FALSE : TRUE;
}

void* allocate(size_t n, const void* para_v) {
  const CRYPT_ENCODE_PARA* para = static_cast<const CRYPT_ENCODE_PARA*>(para_v);
  if (para && para->cbSize == 24 && para->pfnAlloc && para->pfnFree) return para->pfnAlloc(n);
  return LocalAlloc(LPTR, n);
}

void release(void* p, const void* para_v) {
  const CRYPT_ENCODE_PARA* para = static_cast<const CRYPT_ENCODE_PARA*>(para_v);
  if (para && para->cbSize == 24 && para->pfnAlloc && para->pfnFree) para->pfnFree(p);
  else LocalFree(p);
}

}  // namespace

BOOL RNetDllGostPrivateCertificateStoreEncode(DWORD type, LPCSTR struct_type, const void* info, BYTE* out,
                                              DWORD* out_len) {
  return RNetDllGostPrivateCertificateStoreEncodeEx(type, struct_type, info, 0, nullptr, out, out_len);
}

BOOL RNetDllGostPrivateCertificateStoreEncodeEx(DWORD type, LPCSTR struct_type, const void* info, DWORD flags,
                                                PCRYPT_ENCODE_PARA para, void* out, DWORD* out_len) {
  static const char* const fn = "RNetDllGostPrivateCertificateStoreEncodeEx";
  if (support_print_is(nullptr, SUPPORT_TRACE_CALL)) trace_entry(fn, struct_type);
  auto refuse = [&](DWORD st, const char* why) {
    if (support_print_is(nullptr, SUPPORT_TRACE_ERROR)) dbtrace_print(SUPPORT_TRACE_ERROR, fn, __LINE__, "%s", why);
    return finish(fn, st, true);
  };
  if (!(type & X509_ASN_ENCODING)) return refuse(kInvalid, "Unsupported encoding !(X509_ASN_ENCODING&dwCertEncodingType)");
  if (!struct_type) return refuse(kInvalid, "Unsupported struct type !lpszStructType");
  if (!info) return refuse(kInvalid, "pvStructInfo is 0");
  if (flags & ~KCONT_ENCODE_ALLOC_FLAG) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Unsupported dwFlags (%u), only CRYPT_ENCODE_ALLOC_FLAG is allowed", flags);
    return finish(fn, kBadFlags, true);
  }
  const bool alloc = flags & KCONT_ENCODE_ALLOC_FLAG;
  if (alloc && !out) return refuse(kInvalid, "CRYPT_ENCODE_ALLOC_FLAG is set but pvEncoded is 0");
  if (!out_len) return refuse(kInvalid, "pcbEncoded is 0");
  const CRYPT_BLOB_ARRAY* list = static_cast<const CRYPT_BLOB_ARRAY*>(info);
  if (list->cBlob && !list->rgBlob) return finish(fn, kInvalid, true);
  std::vector<ASN1OpenType> elems(list->cBlob);
  for (DWORD i = 0; i < list->cBlob; ++i) elems[i] = {list->rgBlob[i].cbData, list->rgBlob[i].pbData};
  ASN1GostPrivateCertificateStore rec{list->cBlob, elems.empty() ? nullptr : elems.data()};
  int es = 0;
  std::vector<uint8_t> der = azu::asn1::encode_to_vector(
      [&](azu::asn1::Writer& w) { return azu::asn1::enc_GostPrivateCertificateStore(w, rec, ASN1_EXPLICIT); }, &es);
  if (es < 0 || der.empty()) return finish(fn, kBadEncode, true);
  if (alloc) {
    void* p = allocate(der.size(), para);
    if (!p) return finish(fn, 0x8009000Eu, true);
    std::memcpy(p, der.data(), der.size());
    *static_cast<void**>(out) = p;
    *out_len = static_cast<DWORD>(der.size());
    return finish(fn, 0, true);
  }
  if (!out) {
    *out_len = static_cast<DWORD>(der.size());
    return finish(fn, 0, true);
  }
  if (*out_len < der.size()) {
    *out_len = static_cast<DWORD>(der.size());
    return finish(fn, kMoreData, true);
  }
  std::memcpy(out, der.data(), der.size());
  *out_len = static_cast<DWORD>(der.size());
  return finish(fn, 0, true);
}

BOOL RNetDllGostPrivateCertificateStoreDecode(DWORD type, LPCSTR struct_type, const BYTE* in, DWORD in_len, DWORD flags,
                                              void* out, DWORD* out_len) {
  if (flags & KCONT_DECODE_ALLOC_FLAG) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Unsupported dwFlags (%u), no flags supported (dwFlags must be 0)", flags);
    CSP_SetLastError(kBadFlags);
    return FALSE;
  }
  return RNetDllGostPrivateCertificateStoreDecodeEx(type, struct_type, in, in_len, flags, nullptr, out, out_len);
}

BOOL RNetDllGostPrivateCertificateStoreDecodeEx(DWORD type, LPCSTR struct_type, const BYTE* in, DWORD in_len,
                                                DWORD flags, PCRYPT_DECODE_PARA para, void* out, DWORD* out_len) {
  static const char* const fn = "RNetDllGostPrivateCertificateStoreDecodeEx";
  if (support_print_is(nullptr, SUPPORT_TRACE_CALL)) trace_entry(fn, struct_type);
  auto refuse = [&](DWORD st, const char* why) {
    if (support_print_is(nullptr, SUPPORT_TRACE_ERROR)) dbtrace_print(SUPPORT_TRACE_ERROR, fn, __LINE__, "%s", why);
    return finish(fn, st, false);
  };
  if (!(type & X509_ASN_ENCODING)) return refuse(kInvalid, "Unsupported encoding !(X509_ASN_ENCODING&dwCertEncodingType)");
  if (!struct_type) return refuse(kInvalid, "Unsupported struct type !lpszStructType");
  if (!in || in_len == 0) return refuse(kInvalid, "Encoded data is not supplied");
  if (flags & ~KCONT_DECODE_ALLOC_FLAG) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Unsupported dwFlags (%u), only CRYPT_DECODE_ALLOC_FLAG is allowed", flags);
    return finish(fn, kBadFlags, false);
  }
  const bool alloc = flags & KCONT_DECODE_ALLOC_FLAG;
  if (alloc && !out) return refuse(kInvalid, "CRYPT_DECODE_ALLOC_FLAG is set but pvStructInfo is 0");
  if (!out_len) return refuse(kInvalid, "pcbStructInfo is 0");
  ASN1CTXT ctx{};
  if (rtInitContext(&ctx)) return finish(fn, 0x8009000Eu, false);
  ASN1GostPrivateCertificateStore rec{};
  xd_setp(&ctx, in, in_len);
  if (asn1D_GostPrivateCertificateStore(&ctx, &rec, ASN1_EXPLICIT, 0) != 0 || xd_getpos(&ctx) != in_len) {
    rtFreeContext(&ctx);
    return finish(fn, kAsn1Error, false);
  }
  // Size step: the array header, one entry per certificate and the certificates.
  size_t size = sizeof(CRYPT_BLOB_ARRAY) + rec.n * sizeof(CRYPT_DATA_BLOB);
  for (uint32_t i = 0; i < rec.n; ++i) size += rec.elem[i].numocts;
  DWORD st = 0;
  uint8_t* buf = nullptr;
  if (alloc) {
    buf = static_cast<uint8_t*>(allocate(size, para));
    if (!buf) st = 0x8009000Eu;
  } else if (!out) {
    *out_len = static_cast<DWORD>(size);
  } else if (*out_len < size) {
    *out_len = static_cast<DWORD>(size);
    st = kMoreData;
  } else {
    buf = static_cast<uint8_t*>(out);
  }
  if (buf && !st) {
    // Fill step.
    CRYPT_BLOB_ARRAY* arr = reinterpret_cast<CRYPT_BLOB_ARRAY*>(buf);
    CRYPT_DATA_BLOB* blobs = reinterpret_cast<CRYPT_DATA_BLOB*>(buf + sizeof(CRYPT_BLOB_ARRAY));
    uint8_t* data = buf + sizeof(CRYPT_BLOB_ARRAY) + rec.n * sizeof(CRYPT_DATA_BLOB);
    arr->cBlob = rec.n;
    arr->rgBlob = rec.n ? blobs : nullptr;
    for (uint32_t i = 0; i < rec.n; ++i) {
      blobs[i].cbData = rec.elem[i].numocts;
      blobs[i].pbData = data;
      std::memcpy(data, rec.elem[i].data, rec.elem[i].numocts);
      data += rec.elem[i].numocts;
    }
    if (static_cast<size_t>(data - buf) != size) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Wrong buffer size");
      st = kBadEncode;
      if (alloc) release(buf, para);
    } else {
      if (alloc) *static_cast<void**>(out) = buf;
      *out_len = static_cast<DWORD>(size);
    }
  }
  rtFreeContext(&ctx);
  return finish(fn, st, false);
}
