/* The C face of the DER run time: contexts that own decoded memory, the encode buffer, the decode
   cursor and the element calls the kit's callers use. Record codecs follow one convention:
     int asn1E_<T>(ASN1CTXT* ctx, const ASN1<T>* rec, int tagging);   bytes written, or an error
     int asn1D_<T>(ASN1CTXT* ctx, ASN1<T>* rec, int tagging, int length);   0 or an error
     int asn1Copy_<T>(ASN1CTXT* ctx, const ASN1<T>* src, ASN1<T>* dst);   0 or an error
   Encoding goes back to front into the buffer set by xe_setp; the top record is encoded explicitly
   and xe_getp gives the start of the encoding. Decoding starts where xd_setp put the cursor; an
   implicit decode reads length contents bytes (ASN1_INDEFINITE_LENGTH: up to an end-of-contents
   marker). Everything decoded lives until rtFreeContext. */
#ifndef AZU_ASN1_RT_H
#define AZU_ASN1_RT_H

#include "azu/asn1/types.h"
#include "azu/support/callctx.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ASN1CTXT {
  void* impl; /* owned by the run time */
} ASN1CTXT;

/* 0, or ASN1_E_NO_MEMORY. */
int rtInitContext(ASN1CTXT* ctx);
/* Releases (and wipes) all memory of the context: every decoded value dies here. */
void rtFreeContext(ASN1CTXT* ctx);
/* Decoded strings point into the input buffer instead of context copies (the input must then
   outlive their use). Character strings are always copied (they get a terminating NUL). */
void rtSetDecodeInPlace(ASN1CTXT* ctx, int on);
/* Zero-filled memory owned by the context, for callers filling records to encode. */
void* rtMemAlloc(ASN1CTXT* ctx, size_t size);

/* The last failure: a readable text ("constraint violation: pvalue->numocts (3)"), the field text
   of a constraint or overflow error ("" otherwise) and the offending length (-1 when none). */
int rtGetErrorStatus(ASN1CTXT* ctx);
const char* rtGetErrorText(ASN1CTXT* ctx);
const char* rtGetErrorField(ASN1CTXT* ctx);
long long rtGetErrorLength(ASN1CTXT* ctx);

/* Encode buffer: buf null (size ignored) for a growing buffer owned by the context, else the
   caller's buffer of size bytes (running out fails with ASN1_E_BUFFER_OVERFLOW). Resets the
   encoding. 0 or an error. */
int xe_setp(ASN1CTXT* ctx, uint8_t* buf, size_t size);
/* Start of the encoding made so far (its length is what the top encode returned); null when
   nothing was written. len may be null. */
const uint8_t* xe_getp(ASN1CTXT* ctx, size_t* len);

/* Decode buffer: the cursor goes to buf[0]. The buffer is not copied. */
int xd_setp(ASN1CTXT* ctx, const uint8_t* buf, size_t len);
/* Bytes consumed from the decode buffer so far. */
size_t xd_getpos(ASN1CTXT* ctx);
/* Matches the element header at the cursor against tag (context tags ignore the constructed flag)
   and gives its header and contents lengths. Only the header needs to be present: this works on
   a prefix of a file. Indefinite lengths are refused. On a match the cursor moves past the header.
   0, ASN1_E_BAD_TAG, ASN1_E_TRUNCATED (header incomplete) or ASN1_E_BAD_LENGTH. */
int xd_match(ASN1CTXT* ctx, ASN1TAG tag, int* header_len, int* content_len);
/* An OCTET STRING at the cursor (explicit: with its universal tag; implicit: length contents
   bytes at the cursor); the value is a context copy (or points in place). */
int xd_octstr(ASN1CTXT* ctx, ASN1DynOctStr* out, int tagging, int length);
/* The same, the value in call-context memory of class mem_class (RZ_MEM_KEY, RZ_MEM_MASK,
   RZ_MEM_GENERAL) from rAllocMemory, which the caller frees with rFreeMemory; in place when the
   context decodes in place. An empty value gives data null. */
int xd_octstr_MP(ASN1CTXT* ctx, RZ_CALL_CTX_* call_ctx, int mem_class, ASN1DynOctStr* out, int tagging,
                 int length);
/* The next element whole (tag, length, contents). */
int xd_OpenType(ASN1CTXT* ctx, ASN1OpenType* out);

/* Declares the three codecs of a record type ASN1<T>. */
#define AZU_ASN1_CODECS(T)                                                   \
  int asn1E_##T(ASN1CTXT* ctx, const ASN1##T* rec, int tagging);             \
  int asn1D_##T(ASN1CTXT* ctx, ASN1##T* rec, int tagging, int length);       \
  int asn1Copy_##T(ASN1CTXT* ctx, const ASN1##T* src, ASN1##T* dst);

/* Prints the TLV tree of a DER buffer to out (one line per element). 0, or the error that stopped
   the walk (the lines before it are printed). */
int asn1_print_tree(const uint8_t* buf, size_t len, void* file /* FILE* */);

#ifdef __cplusplus
}

#include <functional>
#include <memory>
#include <vector>

#include "azu/asn1/der.h"

namespace azu::asn1 {

// The context behind an ASN1CTXT, for record codecs written in C++.
struct Context {
  Arena arena;
  Diag diag;
  DecodeEnv env{&arena, &diag, false};
  std::unique_ptr<Writer> writer;  // growing unless xe_setp gave a buffer
  const uint8_t* dbuf = nullptr;
  size_t dlen = 0;
  size_t dpos = 0;
};
Context* context_of(ASN1CTXT* ctx);

// Facade helpers: run an encoder on the context's writer, a decoder at the decode cursor.
int facade_encode(ASN1CTXT* ctx, const std::function<int(Writer&)>& enc);
int facade_decode(ASN1CTXT* ctx, const std::function<int(Reader&)>& dec);
// A decoder of a record's contents at the cursor, in the given tagging mode.
int facade_decode_record(ASN1CTXT* ctx, ASN1TAG tag, int tagging, int length,
                         const std::function<int(Reader&)>& contents);
// Copy by re-encoding: src is encoded into a scratch writer and decoded into dst with the
// context's memory. Copying a record onto itself does nothing.
int facade_copy(ASN1CTXT* ctx, const void* src, void* dst, const std::function<int(Writer&)>& enc,
                const std::function<int(Reader&)>& dec);

// Encodes with a fresh growing buffer and returns the bytes (empty with status set on failure).
std::vector<uint8_t> encode_to_vector(const std::function<int(Writer&)>& enc, int* status = nullptr,
                                      Diag* diag = nullptr);

// The C++ codecs behind a record's C functions: enc_<T> returns bytes written (contents only in
// implicit mode), dec_<T> fills the record (zeroed first) from the reader in the given mode.
#define AZU_ASN1_CXX_CODECS(T)                                            \
  int enc_##T(Writer& w, const ASN1##T& v, int tagging = ASN1_EXPLICIT); \
  int dec_##T(Reader& r, ASN1##T& v, int tagging = ASN1_EXPLICIT, long long length = 0);

// Defines the C functions of a record from its C++ codecs (in a source file).
#define AZU_ASN1_FACADE(T)                                                                        \
  extern "C" int asn1E_##T(ASN1CTXT* ctx, const ASN1##T* rec, int tagging) {                      \
    if (!rec) return ASN1_E_BAD_PARAMETER;                                                        \
    return ::azu::asn1::facade_encode(ctx, [&](::azu::asn1::Writer& w) { return ::azu::asn1::enc_##T(w, *rec, tagging); }); \
  }                                                                                               \
  extern "C" int asn1D_##T(ASN1CTXT* ctx, ASN1##T* rec, int tagging, int length) {                \
    if (!rec) return ASN1_E_BAD_PARAMETER;                                                        \
    return ::azu::asn1::facade_decode(ctx, [&](::azu::asn1::Reader& r) { return ::azu::asn1::dec_##T(r, *rec, tagging, length); }); \
  }                                                                                               \
  extern "C" int asn1Copy_##T(ASN1CTXT* ctx, const ASN1##T* src, ASN1##T* dst) {                  \
    return ::azu::asn1::facade_copy(                                                              \
        ctx, src, dst, [&](::azu::asn1::Writer& w) { return ::azu::asn1::enc_##T(w, *src, ASN1_EXPLICIT); }, \
        [&](::azu::asn1::Reader& r) { return ::azu::asn1::dec_##T(r, *dst, ASN1_EXPLICIT, 0); }); \
  }

}  // namespace azu::asn1
#endif

#endif
