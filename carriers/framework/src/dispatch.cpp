// Dispatch by function code, registered module contexts and the descriptive queries.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "azu/support/trace.h"
#include "carriers/framework/src/internal.h"

using namespace carriers::fw;

namespace {

// Binary search, so entries must be sorted by ascending code; an entry out of order may not be
// found. A null table, or one without entries, counts as having no functions.
const TSupSysFunction_* find_entry(const TSupSysFunctionTable_* table, uint32_t key) {
  if (table == nullptr || table->entries == nullptr) return nullptr;
  size_t lo = 0;
  size_t hi = static_cast<size_t>(table->count);
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    // The unsigned difference read as signed gives the direction: key 5 against code 9 yields -4
    // and moves hi down. This holds while codes lie less than 2^31 apart.
    int32_t c = static_cast<int32_t>(key - static_cast<uint32_t>(table->entries[mid].code));
    if (c == 0) return &table->entries[mid];
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return nullptr;
}

// Handlers are reached through extern "C" functions, so an exception is stopped here and becomes a
// status instead of unwinding into the caller.
uint32_t guarded(TSupSysHandler handler, void* module_ctx, void* info, uint32_t code) {
  try {
    return handler(module_ctx, info);
  } catch (...) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "module raised an unhandled exception (code 0x%X)", code);
    return SUPSYS_ERR_MODULE_FAILURE;
  }
}

struct IdRange {
  uint32_t row;
  int32_t first;
  uint32_t count;
};

// Fallback ranges of supsys_get_ids. Row 7 index 2 gives 4128 + 2 = 4130, while index 5 is out of
// range; row 5 has no range at all.
const IdRange kBuiltinIds[] = {
    {0, 4096, 6}, {1, 4352, 3839}, {2, 4096, 1}, {3, 8192, 12287},
    {4, 12288, 60}, {6, 16384, 3}, {7, 4128, 5},
};

bool ids_lookup(const TSupSysInfoIds& ids, uint32_t row, uint32_t index, int32_t* id) {
  if (ids.entries == nullptr) return false;
  for (uint64_t i = 0; i < ids.count; ++i) {
    const TSupSysInfoIdsEntry& e = ids.entries[i];
    if (e.row == row && index < e.count) {
      *id = e.first + static_cast<int32_t>(index);
      return true;
    }
  }
  return false;
}

// Null comes back both for a null source and for a failed allocation, so callers check the source
// to tell them apart. The copy comes from malloc because context_release uses free.
char* dup_text(const char* s) {
  if (s == nullptr) return nullptr;
  size_t n = strlen(s);
  char* p = static_cast<char*>(malloc(n + 1));
  if (p != nullptr) memcpy(p, s, n + 1);
  return p;
}

// String of a 256-byte module buffer code, else the catalogue (row, index) with capacity 255.
uint32_t module_string(TSupSysContext_* ctx, char* buf, uint32_t code, uint32_t row, uint32_t index) {
  if (ctx == nullptr || buf == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  // buf must have room for 256 bytes, since the module handler is given no size.
  memset(buf, 0, 256);
  uint32_t st = supsys_call(ctx, code, buf);
  if (st == 0) {
    buf[255] = 0;
    return 0;
  }
  if (st != SUPSYS_ERR_NOT_SUPPORTED) return st;
  size_t len = 255;
  st = supsys_get_string_local(ctx, row, index, &len, buf);
  // len now holds the full length. For a text of 300 characters the second read uses 301 bytes,
  // 255 characters are kept, and the result is success rather than SUPSYS_ERR_MORE_DATA.
  if (st == SUPSYS_ERR_MORE_DATA) {
    // A longer catalogue text is cut to the buffer.
    std::string full(len + 1, '\0');
    size_t l2 = len;
    st = supsys_get_string_local(ctx, row, index, &l2, full.data());
    if (st == 0) {
      memcpy(buf, full.data(), 255);
      buf[255] = 0;
    }
  }
  return st;
}

}  // namespace

namespace carriers::fw {

// *len counts characters without the terminator, so buf needs *len + 1 bytes. "COM1" fits a length
// of 4 and writes five bytes; with 3, buf is untouched and *len becomes 4. A null buf only asks
// for the length.
uint32_t copy_text(const std::string& s, size_t* len, char* buf) {
  if (len == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (buf == nullptr) {
    *len = s.size();
    return 0;
  }
  if (s.size() > *len) {
    *len = s.size();
    return SUPSYS_ERR_MORE_DATA;
  }
  memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  *len = s.size();
  return 0;
}

bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, so a signed char above 0x7F needs
    // the cast.
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reflected CRC-16 with polynomial 0xA001, one table step per byte. crc is the running value, so
// data can be fed in pieces by passing the last result back in. From 0, the byte 0x01 gives
// 0xC0C1.
uint16_t crc16_arc(uint16_t crc, const unsigned char* data, size_t n) {
  static const auto table = [] {
    struct T {
      uint16_t v[256];
    } t{};
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i);
      for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
      t.v[i] = c;
    }
    return t;
  }();
  for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ table.v[(crc ^ data[i]) & 0xFF]);
  return crc;
}

TSupSysContext_* context_alloc() {
  return static_cast<TSupSysContext_*>(calloc(1, sizeof(TSupSysContext_)));
}

// Frees only the names and the structure. module_ctx and item_data are left alone, so the module
// and the list must be asked to release them beforehand, as supsys_context_free does.
void context_release(TSupSysContext_* ctx) {
  if (ctx == nullptr) return;
  free(ctx->register_name);
  free(ctx->connect_name);
  memset(ctx, 0, sizeof(*ctx));
  free(ctx);
}

}  // namespace carriers::fw

extern "C" {

uint32_t supsys_call(TSupSysContext_* ctx, uint32_t code, void* info) {
  if (ctx == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  const TSupSysFunction_* entry = find_entry(ctx->table, code);
  const TSupSysFunction_* hook = find_entry(ctx->table, SUPSYS_FUN_CALL);
  // A SUPSYS_FUN_CALL handler takes over the whole call: it receives the code, the original
  // handler and info, and its status is the result. It is also asked for codes the table lacks,
  // with a null handler in the record.
  if (hook != nullptr && hook->handler != nullptr) {
    TSupSysInfoHook rec{code, entry != nullptr ? entry->handler : nullptr, info};
    return guarded(hook->handler, ctx->module_ctx, &rec, code);
  }
  if (entry == nullptr || entry->handler == nullptr) return SUPSYS_ERR_NOT_SUPPORTED;
  return guarded(entry->handler, ctx->module_ctx, info, code);
}

uint32_t supsys_fun(const TSupSysContext_* ctx, uint32_t code) {
  if (ctx == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  return find_entry(ctx->table, code) != nullptr ? 0 : SUPSYS_ERR_NOT_SUPPORTED;
}

uint32_t supsys_context_dup(const TSupSysContext_* ctx, TSupSysContext_** out) {
  if (ctx == nullptr || out == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  TSupSysContext_* n = context_alloc();
  if (n == nullptr) return SUPSYS_ERR_NO_MEMORY;
  n->table = ctx->table;
  // A copy of a connected context starts at SUPSYS_STATE_CONNECT_ACCEPTED, so it does not count as
  // connected itself; lower states are kept.
  n->state = ctx->state < SUPSYS_STATE_CONNECT_ACCEPTED ? ctx->state : SUPSYS_STATE_CONNECT_ACCEPTED;
  n->list = ctx->list;
  n->item_data = ctx->item_data;
  if ((ctx->register_name != nullptr && (n->register_name = dup_text(ctx->register_name)) == nullptr) ||
      (ctx->connect_name != nullptr && (n->connect_name = dup_text(ctx->connect_name)) == nullptr)) {
    context_release(n);
    return SUPSYS_ERR_NO_MEMORY;
  }
  memcpy(n->group_name, ctx->group_name, sizeof(n->group_name));
  if (ctx->list != nullptr) {
    // The list sees n half-built: ATR, mask and module context are not filled yet. If it does not
    // support the call, both contexts share the item_data pointer copied above.
    TSupSysInfoDupItem rec{ctx, n, nullptr};
    uint32_t st = supsys_call(&ctx->list->own, SUPSYS_FUN_DUP_ITEM, &rec);
    if (st == 0) {
      n->item_data = rec.item_data;
    } else if (st != SUPSYS_ERR_NOT_SUPPORTED) {
      context_release(n);
      return st;
    }
  }
  memcpy(n->atr, ctx->atr, sizeof(n->atr));
  n->atr_len = ctx->atr_len;
  memcpy(n->mask, ctx->mask, sizeof(n->mask));
  n->mask_len = ctx->mask_len;
  if (ctx->module_ctx != nullptr) {
    // supsys_call takes a non-const context, so it works on a shallow copy and the source
    // structure stays unchanged.
    TSupSysContext_ probe = *ctx;
    TSupSysInfoContextDup rec{nullptr};
    uint32_t st = supsys_call(&probe, SUPSYS_FUN_CONTEXT_DUP, &rec);
    if (st == 0) {
      n->module_ctx = rec.new_module_ctx;
    } else if (st == SUPSYS_ERR_NOT_SUPPORTED) {
      n->module_ctx = ctx->module_ctx;
    } else {
      // The list item was set up earlier, so it is given back before the memory goes; *out is not
      // written on failure.
      if (n->list != nullptr) supsys_call(&n->list->own, SUPSYS_FUN_FREE_ITEM, n);
      context_release(n);
      return st;
    }
  }
  *out = n;
  return 0;
}

void supsys_context_free(TSupSysContext_* ctx) {
  if (ctx == nullptr) return;
  // Order matters: the disconnect and SUPSYS_FUN_CONTEXT_FREE use the module context, and
  // SUPSYS_FUN_FREE_ITEM receives ctx, so the memory goes last. Statuses are ignored, so a failing
  // handler does not stop the release.
  if (ctx->state == SUPSYS_STATE_CONNECTED) supsys_disconnect(ctx);
  supsys_call(ctx, SUPSYS_FUN_CONTEXT_FREE, nullptr);
  if (ctx->list != nullptr) supsys_call(&ctx->list->own, SUPSYS_FUN_FREE_ITEM, ctx);
  context_release(ctx);
}

void* supsys_owner_context(const TSupSysContext_* ctx) { return ctx != nullptr ? ctx->item_data : nullptr; }

// Takes a three-letter port name and a digit from 1 to 4, in either case: "COM3" gives 16 + 2 = 18
// and "lpt2" gives 32 + 1 = 33. Other names, such as "COM10", give 0.
uint32_t supsys_connect_number(const char* connect) {
  if (connect == nullptr || strlen(connect) != 4) return 0;
  char d = connect[3];
  if (d < '1' || d > '4') return 0;
  std::string prefix(connect, 3);
  if (iequals(prefix, "COM")) return 16u + static_cast<uint32_t>(d - '1');
  if (iequals(prefix, "LPT")) return 32u + static_cast<uint32_t>(d - '1');
  return 0;
}

static uint32_t send_connect(TSupSysContext_* ctx, uint32_t code, const char* name) {
  TSupSysInfoConnect rec{};
  if (name != nullptr) {
    rec.name_len = strlen(name);
    rec.name = name;
    rec.number = supsys_connect_number(name);
  }
  uint32_t st = supsys_call(ctx, code, &rec);
  // A module without a handler for the code raises no objection, so supsys_connect still marks the
  // context connected.
  return st == SUPSYS_ERR_NOT_SUPPORTED ? 0 : st;
}

uint32_t supsys_connect(TSupSysContext_* ctx) {
  if (ctx == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  uint32_t st = send_connect(ctx, SUPSYS_FUN_CONNECT, ctx->connect_name);
  if (st == 0) ctx->state = SUPSYS_STATE_CONNECTED;
  return st;
}

uint32_t supsys_connect_valid(TSupSysContext_* ctx, const char* connect) {
  if (ctx == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  return send_connect(ctx, SUPSYS_FUN_CONNECT_VALID, connect);
}

uint32_t supsys_disconnect(TSupSysContext_* ctx) {
  if (ctx == nullptr) return 0;
  uint32_t st = supsys_call(ctx, SUPSYS_FUN_DISCONNECT, nullptr);
  if (st == SUPSYS_ERR_NOT_SUPPORTED) st = 0;
  // The state falls back only after success, so a failed disconnect leaves the context connected
  // and supsys_context_free tries again.
  if (st == 0 && ctx->state == SUPSYS_STATE_CONNECTED) ctx->state = SUPSYS_STATE_CONNECT_ACCEPTED;
  return st;
}

uint32_t supsys_connect_current(const TSupSysContext_* ctx, size_t* len, char* buf) {
  if (ctx == nullptr || len == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (ctx->connect_name == nullptr) {
    if (buf != nullptr) buf[0] = 0;
    *len = 0;
    return 0;
  }
  size_t n = strlen(ctx->connect_name);
  if (buf != nullptr) {
    // A short buffer gets a cut, terminated text and the call still returns 0; the caller sees the
    // cut from *len. "COM1" with *len 2 gives "CO" and 4. buf needs *len + 1 bytes.
    size_t c = n < *len ? n : *len;
    memcpy(buf, ctx->connect_name, c);
    buf[c] = 0;
  }
  *len = n;
  return 0;
}

// Here *len is the exact byte capacity, with no terminator. An empty value gives
// SUPSYS_ERR_NOT_FOUND even for a length query.
static uint32_t bytes_current(const unsigned char* v, uint64_t vlen, unsigned char* buf, size_t* len) {
  if (len == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (vlen == 0) return SUPSYS_ERR_NOT_FOUND;
  if (buf == nullptr) {
    *len = vlen;
    return 0;
  }
  if (*len < vlen) {
    *len = vlen;
    return SUPSYS_ERR_MORE_DATA;
  }
  memcpy(buf, v, vlen);
  *len = vlen;
  return 0;
}

uint32_t supsys_atr_current(const TSupSysContext_* ctx, unsigned char* buf, size_t* len) {
  if (ctx == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  return bytes_current(ctx->atr, ctx->atr_len, buf, len);
}

uint32_t supsys_mask_current(const TSupSysContext_* ctx, unsigned char* buf, size_t* len) {
  if (ctx == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  return bytes_current(ctx->mask, ctx->mask_len, buf, len);
}

uint32_t supsys_get_ids(TSupSysContext_* ctx, uint32_t row, uint32_t index, int32_t* id) {
  if (ctx == nullptr || id == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  TSupSysInfoIds ids{0, nullptr};
  // Module ranges come first, then those of the list, then the built-in ones. An answer without
  // the wanted row or index moves on like an unsupported call; another error ends the search.
  uint32_t st = supsys_call(ctx, SUPSYS_FUN_INFO_IDS, &ids);
  if (st == 0 && ids_lookup(ids, row, index, id)) return 0;
  if (st != 0 && st != SUPSYS_ERR_NOT_SUPPORTED) return st;
  if (ctx->list != nullptr) {
    TSupSysInfoIds lids{0, nullptr};
    st = supsys_call(&ctx->list->own, SUPSYS_FUN_INFO_IDS, &lids);
    if (st == 0 && ids_lookup(lids, row, index, id)) return 0;
    if (st != 0 && st != SUPSYS_ERR_NOT_SUPPORTED) return st;
  }
  for (const IdRange& r : kBuiltinIds) {
    if (r.row == row && index < r.count) {
      *id = r.first + static_cast<int32_t>(index);
      return 0;
    }
  }
  return SUPSYS_ERR_NOT_SUPPORTED;
}

uint32_t supsys_info_versionsupport(void*, void* info) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  *static_cast<TSupSysInfoVersion*>(info) = TSupSysInfoVersion{SUPSYS_INTERFACE_VERSION, {0, 0, 0}};
  return 0;
}

uint32_t supsys_get_instance(TSupSysContext_* ctx, uint64_t* handle) {
  if (ctx == nullptr || handle == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  TSupSysInfoInstance rec{0};
  uint32_t st = supsys_call(ctx, SUPSYS_FUN_INSTANCE, &rec);
  if (st == SUPSYS_ERR_NOT_SUPPORTED) {
    *handle = 0;
    return 0;
  }
  if (st == 0) *handle = rec.handle;
  return st;
}

uint32_t supsys_get_string_local(TSupSysContext_* ctx, uint32_t row, uint32_t index, size_t* len, char* buf) {
  if (ctx == nullptr || len == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  int32_t id = 0;
  uint32_t st = supsys_get_ids(ctx, row, index, &id);
  if (st != 0) return st;
  uint64_t instance = 0;
  st = supsys_get_instance(ctx, &instance);
  if (st != 0) return st;
  // The catalogue counts the terminator and this function does not: 255 goes in as 256, and the
  // result is reduced by one again. A null buf passes 0.
  size_t l = buf != nullptr ? *len + 1 : 0;
  st = catalog_text(instance, static_cast<uint32_t>(id), buf, &l);
  if (st == 4316u) return SUPSYS_ERR_NOT_SUPPORTED;
  if (st == 0 || st == SUPSYS_ERR_MORE_DATA) *len = l > 0 ? l - 1 : 0;
  return st;
}

uint32_t supsys_nickname(TSupSysContext_* ctx, char* buf) {
  return module_string(ctx, buf, SUPSYS_FUN_NICKNAME, 0, 1);
}

uint32_t supsys_applet_term(TSupSysContext_* ctx, char* buf) {
  // Index 6 lies past the built-in range of row 0, which ends at 5, so the fallback needs an id
  // from the module or the list.
  return module_string(ctx, buf, SUPSYS_FUN_APPLET_TERM, 0, 6);
}

uint32_t supsys_get_string_from_module(TSupSysContext_* ctx, char* buf, uint32_t code, uint32_t row, uint32_t index) {
  return module_string(ctx, buf, code, row, index);
}

uint32_t supsys_flag(TSupSysContext_* ctx, uint32_t set, uint32_t bit, int* flag) {
  if (ctx == nullptr || flag == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (bit >= 63) return SUPSYS_ERR_INTERNAL;
  unsigned char bytes[8] = {0};
  // Bits run from the top of each byte. Bit 10 asks for 11 bits and is read from byte 1 with a
  // shift of 5, mask 0x20. If the module lowers rec.bits to 10 or less, the flag reads as 0.
  TSupSysInfoFlags rec{set, bit + 1u, bytes};
  uint32_t st = supsys_call(ctx, SUPSYS_FUN_FLAGS, &rec);
  if (st == SUPSYS_ERR_NOT_SUPPORTED) {
    *flag = 0;
    return 0;
  }
  if (st != 0) return st;
  *flag = (bit < rec.bits && ((bytes[bit / 8] >> (7 - bit % 8)) & 1)) ? 1 : 0;
  return 0;
}

uint32_t supsys_name(TSupSysContext_* ctx, size_t* len, char* buf) {
  if (ctx == nullptr || len == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  size_t cap = buf != nullptr ? *len : 0;
  TSupSysInfoText rec{cap, buf};
  uint32_t st = supsys_call(ctx, SUPSYS_FUN_NAME, &rec);
  if (st == 0) {
    // The terminator goes at the smaller of length and capacity, so buf needs one byte beyond the
    // *len passed in.
    if (buf != nullptr) buf[rec.length < cap ? rec.length : cap] = 0;
    *len = rec.length;
    return 0;
  }
  if (st == SUPSYS_ERR_MORE_DATA) {
    *len = rec.length;
    return st;
  }
  if (st != SUPSYS_ERR_NOT_SUPPORTED) return st;
  int pnp = 0;
  // The status is ignored: on failure pnp stays 0 and the catalogue text at index 0 is used
  // instead of index 5.
  supsys_flag(ctx, SUPSYS_FLAGS_SYSTEM, SUPSYS_FLAG_PNP_GROUP, &pnp);
  size_t l = cap;
  st = supsys_get_string_local(ctx, 0, pnp ? 5 : 0, &l, buf);
  if (st == 0 || st == SUPSYS_ERR_MORE_DATA) {
    *len = l;
    return st;
  }
  if (st != SUPSYS_ERR_NOT_SUPPORTED) return st;
  char nick[256];
  st = supsys_nickname(ctx, nick);
  if (st != 0) return st;
  return copy_text(nick, len, buf);
}

uint32_t supsys_icons(TSupSysContext_* ctx, uint64_t* icons, size_t count) {
  if (ctx == nullptr || icons == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (count != 5) return SUPSYS_ERR_MODULE_FAILURE;
  // This platform keeps no icons in its catalogues: only the module can answer, for every slot.
  for (size_t i = 0; i < 5; ++i) {
    TSupSysInfoIcon rec{0};
    uint32_t st = supsys_call(ctx, SUPSYS_FUN_ICON, &rec);
    if (st != 0) {
      // Slots already filled are cleared, so a failure does not hand back part of a set; the slots
      // from i on are not written.
      for (size_t k = 0; k < i; ++k) icons[k] = 0;
      return st;
    }
    icons[i] = rec.handle;
  }
  return 0;
}

uint32_t supsys_register_name(TSupSysContext_* ctx, size_t* len, char* buf) {
  if (ctx == nullptr || len == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  std::string s;
  // A stored name is used as it is. Otherwise the name is built: "Reader" connected on "COM1"
  // gives "Reader, COM1".
  if (ctx->register_name != nullptr) {
    s = ctx->register_name;
  } else {
    size_t n = 0;
    uint32_t st = supsys_name(ctx, &n, nullptr);
    if (st != 0) return st;
    std::string name(n + 1, '\0');
    st = supsys_name(ctx, &n, name.data());
    if (st != 0) return st;
    name.resize(n);
    s = name;
    if (ctx->connect_name != nullptr) s += std::string(", ") + ctx->connect_name;
  }
  return copy_text(s, len, buf);
}

uint32_t support_default_internal_register_name(TSupSysContext_* ctx, size_t* len, char* buf, const char* connect) {
  if (ctx == nullptr || len == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  char nick[256];
  uint32_t st = supsys_nickname(ctx, nick);
  if (st != 0) return st;
  std::string s = nick;
  if (connect != nullptr) s += std::string("_") + connect;
  return copy_text(s, len, buf);
}

// texts is a run of zero-terminated strings closed by an empty one; without that closing zero byte
// the loop would read past the end. Null returns crc unchanged.
uint16_t CRC16l(uint16_t crc, const char* texts) {
  if (texts == nullptr) return crc;
  const char* p = texts;
  for (;;) {
    size_t n = strlen(p);
    // The bound i <= n takes in the terminator, so "ab", "c" and "a", "bc" feed different bytes.
    // The closing empty string adds one more zero: "AB", "C" feeds a, b, 0, c, 0, 0.
    for (size_t i = 0; i <= n; ++i) {
      unsigned char c = static_cast<unsigned char>(tolower(static_cast<unsigned char>(p[i])));
      crc = crc16_arc(crc, &c, 1);
    }
    if (n == 0) break;
    p += n + 1;
  }
  return crc;
}

}  // extern "C"
