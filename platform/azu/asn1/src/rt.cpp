// The C face of the DER run time.
#include "azu/asn1/rt.h"

#include <climits>
#include <cstring>
#include <new>

namespace azu::asn1 {

Context* context_of(ASN1CTXT* ctx) { return ctx ? static_cast<Context*>(ctx->impl) : nullptr; }

int facade_encode(ASN1CTXT* ctx, const std::function<int(Writer&)>& enc) {
  Context* c = context_of(ctx);
  if (!c) return ASN1_E_BAD_PARAMETER;
  c->diag.clear();
  if (!c->writer) c->writer = std::make_unique<Writer>(&c->diag);
  return enc(*c->writer);
}

int facade_decode(ASN1CTXT* ctx, const std::function<int(Reader&)>& dec) {
  Context* c = context_of(ctx);
  if (!c) return ASN1_E_BAD_PARAMETER;
  c->diag.clear();
  if (!c->dbuf && c->dlen) return c->diag.fail(ASN1_E_BAD_PARAMETER);
  Reader r(c->dbuf ? c->dbuf + c->dpos : nullptr, c->dlen - c->dpos, &c->env);
  int st = dec(r);
  if (st < 0) return st;
  c->dpos += r.pos();
  return ASN1_OK;
}

int facade_decode_record(ASN1CTXT* ctx, ASN1TAG tag, int tagging, int length,
                         const std::function<int(Reader&)>& contents) {
  return facade_decode(ctx, [&](Reader& r) { return r.with(tag, tagging, length, contents); });
}

int facade_copy(ASN1CTXT* ctx, const void* src, void* dst, const std::function<int(Writer&)>& enc,
                const std::function<int(Reader&)>& dec) {
  Context* c = context_of(ctx);
  if (!c || !src || !dst) return ASN1_E_BAD_PARAMETER;
  if (src == dst) return ASN1_OK;
  c->diag.clear();
  Writer w(&c->diag);
  int n = enc(w);
  if (n < 0) return n;
  // The scratch encoding dies with w: decode with copies into the context's memory.
  const uint8_t* copy = c->arena.copy(w.data(), w.size());
  if (!copy) return c->diag.fail(ASN1_E_NO_MEMORY);
  DecodeEnv env{&c->arena, &c->diag, false};
  Reader r(copy, w.size(), &env);
  int st = dec(r);
  if (st < 0) return st;
  return r.finish();
}

std::vector<uint8_t> encode_to_vector(const std::function<int(Writer&)>& enc, int* status, Diag* diag) {
  Diag local;
  Writer w(diag ? diag : &local);
  int n = enc(w);
  if (status) *status = n < 0 ? n : ASN1_OK;
  if (n < 0) return {};
  return w.bytes();
}

int print_tree(const uint8_t* p, size_t n, std::string& out);

}  // namespace azu::asn1

using namespace azu::asn1;

extern "C" {

int rtInitContext(ASN1CTXT* ctx) {
  if (!ctx) return ASN1_E_BAD_PARAMETER;
  ctx->impl = new (std::nothrow) Context();
  return ctx->impl ? ASN1_OK : ASN1_E_NO_MEMORY;
}

void rtFreeContext(ASN1CTXT* ctx) {
  if (!ctx || !ctx->impl) return;
  Context* c = context_of(ctx);
  if (c->writer) c->writer->reset();
  delete c;
  ctx->impl = nullptr;
}

void rtSetDecodeInPlace(ASN1CTXT* ctx, int on) {
  if (Context* c = context_of(ctx)) c->env.in_place = on != 0;
}

void* rtMemAlloc(ASN1CTXT* ctx, size_t size) {
  Context* c = context_of(ctx);
  return c ? c->arena.alloc(size) : nullptr;
}

int rtGetErrorStatus(ASN1CTXT* ctx) {
  Context* c = context_of(ctx);
  return c ? c->diag.status : ASN1_E_BAD_PARAMETER;
}

const char* rtGetErrorText(ASN1CTXT* ctx) {
  Context* c = context_of(ctx);
  return c ? c->diag.text.c_str() : "";
}

const char* rtGetErrorField(ASN1CTXT* ctx) {
  Context* c = context_of(ctx);
  return c ? c->diag.field.c_str() : "";
}

long long rtGetErrorLength(ASN1CTXT* ctx) {
  Context* c = context_of(ctx);
  return c ? c->diag.length : -1;
}

int xe_setp(ASN1CTXT* ctx, uint8_t* buf, size_t size) {
  Context* c = context_of(ctx);
  if (!c) return ASN1_E_BAD_PARAMETER;
  if (c->writer) c->writer->reset();
  try {
    c->writer = buf ? std::make_unique<Writer>(buf, size, &c->diag) : std::make_unique<Writer>(&c->diag);
  } catch (const std::bad_alloc&) {
    return ASN1_E_NO_MEMORY;
  }
  return ASN1_OK;
}

const uint8_t* xe_getp(ASN1CTXT* ctx, size_t* len) {
  Context* c = context_of(ctx);
  if (len) *len = 0;
  if (!c || !c->writer || c->writer->size() == 0) return nullptr;
  if (len) *len = c->writer->size();
  return c->writer->data();
}

int xd_setp(ASN1CTXT* ctx, const uint8_t* buf, size_t len) {
  Context* c = context_of(ctx);
  if (!c || (!buf && len)) return ASN1_E_BAD_PARAMETER;
  c->dbuf = buf;
  c->dlen = buf ? len : 0;
  c->dpos = 0;
  return ASN1_OK;
}

size_t xd_getpos(ASN1CTXT* ctx) {
  Context* c = context_of(ctx);
  return c ? c->dpos : 0;
}

int xd_match(ASN1CTXT* ctx, ASN1TAG tag, int* header_len, int* content_len) {
  Context* c = context_of(ctx);
  if (!c) return ASN1_E_BAD_PARAMETER;
  c->diag.clear();
  Header h;
  int st = parse_header(c->dbuf ? c->dbuf + c->dpos : nullptr, c->dlen - c->dpos, h, false, false);
  if (st) return c->diag.fail(st);
  if (!tag_matches(tag, h.tag)) return c->diag.fail(ASN1_E_BAD_TAG);
  if (h.content_len > static_cast<size_t>(INT_MAX) - h.header_len) return c->diag.fail(ASN1_E_BAD_LENGTH);
  if (header_len) *header_len = static_cast<int>(h.header_len);
  if (content_len) *content_len = static_cast<int>(h.content_len);
  c->dpos += h.header_len;
  return ASN1_OK;
}

static int octets_at(Reader& r, int tagging, int length, const uint8_t*& p, size_t& n) {
  return r.value(ASN1_TAG_OCTET_STRING, tagging, length, p, n);
}

int xd_octstr(ASN1CTXT* ctx, ASN1DynOctStr* out, int tagging, int length) {
  if (!out) return ASN1_E_BAD_PARAMETER;
  Context* c = context_of(ctx);
  if (!c) return ASN1_E_BAD_PARAMETER;
  int st = facade_decode(ctx, [&](Reader& r) {
    const uint8_t* p;
    size_t n;
    AZU_ASN1_TRY(octets_at(r, tagging, length, p, n));
    return dec_octets(r, p, n, *out);
  });
  return st;
}

int xd_octstr_MP(ASN1CTXT* ctx, RZ_CALL_CTX_* call_ctx, int mem_class, ASN1DynOctStr* out, int tagging,
                 int length) {
  if (!out) return ASN1_E_BAD_PARAMETER;
  Context* c = context_of(ctx);
  if (!c) return ASN1_E_BAD_PARAMETER;
  const uint8_t* p = nullptr;
  size_t n = 0;
  int st = facade_decode(ctx, [&](Reader& r) { return octets_at(r, tagging, length, p, n); });
  if (st) return st;
  if (n > 0xFFFFFFFFu) return c->diag.fail(ASN1_E_BAD_LENGTH);
  if (c->env.in_place || n == 0) {
    out->data = n ? p : nullptr;
  } else {
    auto* q = static_cast<uint8_t*>(rAllocMemory(call_ctx, n, mem_class));
    if (!q) return c->diag.fail(ASN1_E_NO_MEMORY);
    std::memcpy(q, p, n);
    out->data = q;
  }
  out->numocts = static_cast<uint32_t>(n);
  return ASN1_OK;
}

int xd_OpenType(ASN1CTXT* ctx, ASN1OpenType* out) {
  if (!out) return ASN1_E_BAD_PARAMETER;
  return facade_decode(ctx, [&](Reader& r) { return get_raw(r, *out); });
}

int asn1_print_tree(const uint8_t* buf, size_t len, void* file) {
  std::string text;
  int st = print_tree(buf, len, text);
  if (file) std::fwrite(text.data(), 1, text.size(), static_cast<FILE*>(file));
  return st;
}

}  // extern "C"
