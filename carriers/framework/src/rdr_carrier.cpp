// Reader layer: carrier, applet, name, folder, file, hash, key and parameter operations.
#include <cstdlib>
#include <cstring>
#include <string>

#include "azu/support/secure.h"
#include "azu/support/trace.h"
#include "carriers/framework/src/internal.h"
#include "carriers/rdr.h"

using namespace carriers::fw;

struct TRdrHash {
  void* handle;
  uint32_t state;  // 1 open, 2 value fetched
  unsigned char value[RDR_HASH_MAX];
  uint64_t length;
  uint32_t algid;
};

struct TRdrFolderEnum {
  TReaderInfoFolderEnum rec;
  char* name;
  size_t longest;
};

namespace {

constexpr uint32_t kSizeMismatch = 0x80090023u;
constexpr uint32_t kBadSmCode = 0x80090029u;

int carrier_type_filter(const void* type, const TSupSysContext_* media) {
  char t[RDR_CARRIER_TYPE_LEN];
  if (rdr_info_carrier_type(const_cast<TSupSysContext_*>(media), t) != 0) return 1;
  return strcmp(t, static_cast<const char*>(type)) == 0 ? 0 : -1;
}

uint32_t connect_common(TSupSysContext_* ctx, uint32_t* applets, uint32_t format) {
  if (ctx == nullptr || applets == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  TReaderInfoConnectCarrier rec{};
  rec.format = format;
  rec.item_data = ctx->item_data;
  rec.applets = 1;
  char type[RDR_CARRIER_TYPE_LEN];
  if (rdr_info_carrier_type(ctx, type) == 0) {
    memcpy(rec.type, type, sizeof(rec.type));
    rec.filter = carrier_type_filter;
  }
  uint32_t st = supsys_call(ctx, READER_FUN_CONNECT_CARRIER, &rec);
  if (st == SUPSYS_ERR_NOT_SUPPORTED) {
    st = 0;
    rec.applets = 1;
  }
  if (st == 0) *applets = rec.applets != 0 ? rec.applets : 1;
  return st;
}

uint32_t value_call(TSupSysContext_* ctx, uint32_t code, uint32_t value) {
  TReaderInfoValue32 rec{value};
  return supsys_call(ctx, code, &rec);
}

uint32_t get_param32(TSupSysContext_* ctx, uint32_t type, uint32_t* out) {
  if (out == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  TReaderInfoGetParam rec{};
  rec.type = type;
  uint32_t st = supsys_call(ctx, READER_FUN_GET_PARAM, &rec);
  if (st == 0) *out = rec.u.value;
  return st;
}

uint64_t hash_length(uint32_t algid) {
  switch (algid) {
    case 0x8004: return 20;
    case 0x800C: case 0x801E: case 0x8021: return 32;
    case 0x800D: return 48;
    case 0x800E: case 0x8022: return 64;
    case 0x811D: return 28;
    default: return 0;
  }
}

uint32_t algids(TSupSysContext_* ctx, uint32_t kind, uint32_t value, uint32_t* buf, size_t* count) {
  if (ctx == nullptr || count == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (*count == 0) {
    *count = 50;
    return 0;
  }
  if (*count < 50) {
    *count = 50;
    return SUPSYS_ERR_MORE_DATA;
  }
  if (buf == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  TReaderInfoAlgids rec{kind, value, 50, buf};
  uint32_t st = supsys_call(ctx, READER_FUN_ALGID_INFO, &rec);
  if (st == SUPSYS_ERR_MORE_DATA) return SUPSYS_ERR_INTERNAL;
  if (st != 0) return st;
  if (rec.count > 50) return SUPSYS_ERR_INTERNAL;
  *count = rec.count;
  return 0;
}

void* module_hash(const TRdrHash* h) { return h != nullptr ? h->handle : nullptr; }

uint32_t pubkey_params(TSupSysContext_* ctx, TReaderInfoPubkeyParams& rec) {
  return supsys_call(ctx, READER_FUN_PUBKEY_PARAMS, &rec);
}

}  // namespace

extern "C" {

uint32_t rdr_lock(TSupSysContext_* ctx, CARRIER_PROVIDER_INFO* info) {
  uint32_t st = supsys_call(ctx, READER_FUN_LOCK, info);
  RDR_RETURN(st == SUPSYS_ERR_NOT_SUPPORTED ? 0 : st);
}

uint32_t rdr_unlock(TSupSysContext_* ctx) { RDR_RETURN(supsys_call(ctx, READER_FUN_UNLOCK, nullptr)); }

uint32_t rdr_connect_carrier(TSupSysContext_* ctx, uint32_t* applets) { RDR_RETURN(connect_common(ctx, applets, 0)); }
uint32_t rdr_format_carrier(TSupSysContext_* ctx, uint32_t* applets) { RDR_RETURN(connect_common(ctx, applets, 1)); }

uint32_t rdr_disconnect_carrier(TSupSysContext_* ctx) {
  RDR_RETURN(supsys_call(ctx, READER_FUN_DISCONNECT_CARRIER, nullptr));
}

uint32_t rdr_select_applet(TSupSysContext_* ctx, uint32_t number) {
  uint32_t st = value_call(ctx, READER_FUN_SELECT_APPLET, number);
  RDR_RETURN(st == SUPSYS_ERR_NOT_SUPPORTED ? 0 : st);
}

uint32_t rdr_set_sm_state(TSupSysContext_* ctx, uint32_t state, uint32_t value) {
  TReaderInfoSmState rec{state, value};
  RDR_RETURN(supsys_call(ctx, READER_FUN_SET_SM_STATE, &rec));
}

uint32_t rdr_set_provider_callbacks(TSupSysContext_* ctx, const CARRIER_PROVIDER_INFO* info,
                                    const CARRIER_CALLBACKS* callbacks) {
  if (info == nullptr || callbacks == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoProviderInfo rec;
  memcpy(&rec.info, info, sizeof(rec.info));
  memcpy(&rec.callbacks, callbacks, sizeof(rec.callbacks));
  RDR_RETURN(supsys_call(ctx, READER_FUN_PROVIDER_INFO, &rec));
}

uint32_t rdr_local_machine(TSupSysContext_* ctx, uint32_t value) {
  uint32_t st = value_call(ctx, READER_FUN_LOCAL_MACHINE, value);
  RDR_RETURN(st == SUPSYS_ERR_NOT_SUPPORTED ? 0 : st);
}

uint32_t rdr_info_carrier_type(TSupSysContext_* ctx, char* buf) {
  if (ctx == nullptr || buf == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  memset(buf, 0, RDR_CARRIER_TYPE_LEN);
  uint32_t st = supsys_call(ctx, READER_FUN_CARRIER_TYPE, buf);
  if (st != SUPSYS_ERR_NOT_SUPPORTED) {
    if (st != 0) buf[0] = 0;
    buf[RDR_CARRIER_TYPE_LEN - 1] = 0;
    RDR_RETURN(0);
  }
  size_t len = RDR_CARRIER_TYPE_LEN - 1;
  st = supsys_get_string_local(ctx, 1024, 2, &len, buf);
  if (st == SUPSYS_ERR_NOT_SUPPORTED) RDR_RETURN(SUPSYS_ERR_MODULE_FAILURE);
  if (st == SUPSYS_ERR_MORE_DATA) {
    buf[0] = 0;
    RDR_RETURN(0);
  }
  RDR_RETURN(st);
}

uint32_t rdr_get_support_flag(TSupSysContext_* ctx, uint32_t bit, int* flag) {
  RDR_RETURN(supsys_flag(ctx, SUPSYS_FLAGS_READER, bit, flag));
}

uint32_t rdr_get_random(TSupSysContext_* ctx, size_t* len, unsigned char* buf) {
  if (len == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  if (ctx == nullptr) RDR_RETURN(SUPSYS_ERR_NOT_SUPPORTED);
  TReaderInfoBuffer rec{buf != nullptr ? *len : 0, buf};
  uint32_t st = supsys_call(ctx, READER_FUN_GET_RANDOM, &rec);
  if (st == 0) *len = rec.length;
  RDR_RETURN(st);
}

uint32_t rdr_unique_get(TSupSysContext_* ctx, size_t* len, char* buf) {
  if (ctx == nullptr || len == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TSupSysInfoText rec{buf != nullptr ? *len : 0, buf};
  uint32_t st = supsys_call(ctx, READER_FUN_UNIQUE, &rec);
  if (st == 0 || st == SUPSYS_ERR_MORE_DATA) *len = rec.length;
  RDR_RETURN(st);
}

uint32_t rdr_get_user_defined_name(TSupSysContext_* ctx, size_t* len, char* buf) {
  if (ctx == nullptr || len == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TSupSysInfoText rec{buf != nullptr ? *len : 0, buf};
  uint32_t st = supsys_call(ctx, READER_FUN_USER_DEFINED_NAME, &rec);
  if (st == 0 && rec.length == 0) RDR_RETURN(SUPSYS_ERR_NOT_SUPPORTED);
  if (st == 0 || st == SUPSYS_ERR_MORE_DATA) *len = rec.length;
  RDR_RETURN(st);
}

uint32_t rdr_get_applet_text_info(TSupSysContext_* ctx, size_t* len, char* buf) {
  if (ctx == nullptr || len == nullptr) RDR_RETURN(SUPSYS_ERR_NOT_SUPPORTED);
  TSupSysInfoText rec{buf != nullptr ? *len : 0, buf};
  uint32_t st = supsys_call(ctx, READER_FUN_TEXT_INFO, &rec);
  if (st == 0 || st == SUPSYS_ERR_MORE_DATA) *len = rec.length;
  RDR_RETURN(st);
}

uint32_t rdr_get_oids(TSupSysContext_* ctx, void* record) { RDR_RETURN(supsys_call(ctx, READER_FUN_GET_OIDS, record)); }

uint32_t rdr_get_userkey_algids(TSupSysContext_* ctx, uint32_t* buf, size_t* count) {
  RDR_RETURN(algids(ctx, 1, 0, buf, count));
}

uint32_t rdr_get_sespake_algids(TSupSysContext_* ctx, uint32_t value, uint32_t* buf, size_t* count) {
  RDR_RETURN(algids(ctx, 0, value, buf, count));
}

uint32_t rdr_get_available_rsa_length(TSupSysContext_* ctx, uint32_t out[3]) {
  if (out == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoRsaLength rec{};
  uint32_t st = supsys_call(ctx, READER_FUN_RSA_AVAILABLE_LENGTH, &rec);
  if (st == 0) memcpy(out, rec.value, sizeof(rec.value));
  RDR_RETURN(st);
}

uint32_t rdr_get_hardware_store_flags(TSupSysContext_* ctx, void* record) {
  RDR_RETURN(supsys_call(ctx, READER_FUN_GET_HW_STORE_FLAGS, record));
}

uint32_t rdr_set_hardware_store_flags(TSupSysContext_* ctx, uint32_t flags) {
  RDR_RETURN(value_call(ctx, READER_FUN_SET_HW_STORE_FLAGS, flags));
}

uint32_t rdr_folder_open(TSupSysContext_* ctx, int create, const char* name) {
  TReaderInfoFolderOpen rec{name != nullptr ? strlen(name) : 0, name, 8, create ? 7u : 3u};
  uint32_t st = supsys_call(ctx, READER_FUN_FOLDER_OPEN, &rec);
  RDR_RETURN(st == SUPSYS_ERR_NOT_SUPPORTED && !create ? 0 : st);
}

uint32_t rdr_folder_close(TSupSysContext_* ctx) {
  uint32_t st = supsys_call(ctx, READER_FUN_FOLDER_CLOSE, nullptr);
  RDR_RETURN(st == SUPSYS_ERR_NOT_SUPPORTED ? 0 : st);
}

uint32_t rdr_folder_clear(TSupSysContext_* ctx) {
  uint32_t st = supsys_call(ctx, READER_FUN_FOLDER_CLEAR, nullptr);
  RDR_RETURN(st == SUPSYS_ERR_NOT_SUPPORTED ? 0 : st);
}

uint32_t rdr_folder_enum_open(TSupSysContext_* ctx, TRdrFolderEnum** out, size_t* longest, const char* name,
                              uint32_t mode) {
  if (out == nullptr || longest == nullptr || ctx == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  auto* e = static_cast<TRdrFolderEnum*>(calloc(1, sizeof(TRdrFolderEnum)));
  if (e == nullptr) RDR_RETURN(SUPSYS_ERR_NO_MEMORY);
  e->rec.ctx = ctx;
  e->rec.mode = mode;
  if (name != nullptr) {
    size_t n = strlen(name);
    e->rec.filter = static_cast<char*>(malloc(n + 1));
    if (e->rec.filter == nullptr) {
      free(e);
      RDR_RETURN(SUPSYS_ERR_NO_MEMORY);
    }
    memcpy(e->rec.filter, name, n + 1);
    e->rec.filter_len = n;
  }
  uint32_t st = supsys_call(ctx, READER_FUN_FOLDER_ENUM_OPEN, &e->rec);
  if (st != 0) {
    free(e->rec.filter);
    free(e);
    RDR_RETURN(st);
  }
  e->longest = static_cast<size_t>(e->rec.length);
  e->name = e->longest < (1u << 20) ? static_cast<char*>(calloc(1, e->longest + 1)) : nullptr;
  if (e->name == nullptr) {
    supsys_call(ctx, READER_FUN_FOLDER_ENUM_CLOSE, &e->rec);
    free(e->rec.filter);
    free(e);
    RDR_RETURN(SUPSYS_ERR_NO_MEMORY);
  }
  *out = e;
  *longest = e->longest;
  RDR_RETURN(0);
}

uint32_t rdr_folder_enum_next(TRdrFolderEnum* e, char* buf) {
  if (e == nullptr || buf == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  e->rec.length = e->longest;
  e->rec.name = e->name;
  uint32_t st = supsys_call(e->rec.ctx, READER_FUN_FOLDER_ENUM_NEXT, &e->rec);
  uint64_t got = e->rec.length;
  e->rec.length = e->longest;
  if (st != 0) RDR_RETURN(st);
  size_t n = got < e->longest ? static_cast<size_t>(got) : e->longest;
  memcpy(buf, e->name, n);
  buf[n] = 0;
  RDR_RETURN(0);
}

uint32_t rdr_folder_enum_close(TRdrFolderEnum* e) {
  if (e == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  e->rec.name = e->name;
  uint32_t st = supsys_call(e->rec.ctx, READER_FUN_FOLDER_ENUM_CLOSE, &e->rec);
  free(e->name);
  free(e->rec.filter);
  free(e);
  RDR_RETURN(st);
}

uint32_t rdr_get_default_folder(TSupSysContext_* ctx, char* buf, size_t capacity) {
  if (ctx == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoDefaultFolder rec{capacity, buf};
  RDR_RETURN(supsys_call(ctx, READER_FUN_GET_DEFAULT_FOLDER, &rec));
}

uint32_t rdr_set_default_folder(TSupSysContext_* ctx, const char* name) {
  if (ctx == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoDefaultFolder rec{name != nullptr ? strlen(name) : 0, const_cast<char*>(name)};
  RDR_RETURN(supsys_call(ctx, READER_FUN_SET_DEFAULT_FOLDER, &rec));
}

uint32_t rdr_get_free_space(TSupSysContext_* ctx, uint64_t* size) {
  if (size == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoValue64 rec{0};
  uint32_t st = supsys_call(ctx, READER_FUN_FREE_SPACE, &rec);
  if (st == 0) *size = rec.value;
  RDR_RETURN(st);
}

uint32_t rdr_file_open(TSupSysContext_* ctx, const char* mode, TRdrFileNumber number) {
  if (mode == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  uint32_t flags = 0;
  for (const char* p = mode; *p != 0; ++p) {
    switch (*p) {
      case 'r': flags |= 1; break;
      case 'w': flags |= 6; break;
      case '+': flags |= 3; break;
      case 'p': flags |= 8; break;
      default: RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
    }
  }
  const char* name = rdr_file_name(number);
  TReaderInfoOpen rec{8, flags, name != nullptr ? strlen(name) : 0, name, number};
  RDR_RETURN(supsys_call(ctx, READER_FUN_FILE_OPEN, &rec));
}

uint32_t rdr_file_close(TSupSysContext_* ctx) { RDR_RETURN(supsys_call(ctx, READER_FUN_FILE_CLOSE, nullptr)); }

uint32_t rdr_file_length(TSupSysContext_* ctx, uint64_t* length) {
  if (length == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoValue64 rec{0};
  uint32_t st = supsys_call(ctx, READER_FUN_FILE_LENGTH, &rec);
  if (st == 0) *length = rec.value;
  RDR_RETURN(st);
}

uint32_t rdr_file_chsize(TSupSysContext_* ctx, uint64_t* size) {
  if (size == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  uint64_t wanted = *size;
  TReaderInfoValue64 rec{wanted};
  uint32_t st = supsys_call(ctx, READER_FUN_FILE_CHSIZE, &rec);
  if (st == 0) {
    *size = rec.value;
    if (rec.value < wanted) st = kSizeMismatch;
  }
  RDR_RETURN(st);
}

uint32_t rdr_file_unlink(TSupSysContext_* ctx, TRdrFileNumber number) {
  const char* name = rdr_file_name(number);
  TReaderInfoUnlink rec{name != nullptr ? strlen(name) : 0, name, number};
  RDR_RETURN(supsys_call(ctx, READER_FUN_FILE_UNLINK, &rec));
}

uint32_t rdr_file_read(TSupSysContext_* ctx, int64_t offset, int64_t length, void* buf, size_t* count) {
  if (buf == nullptr && length != 0) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoRead rec{offset, length, buf};
  uint32_t st = supsys_call(ctx, READER_FUN_FILE_READ, &rec);
  if (st == RDR_STATUS_PARTIAL) st = 0;
  if (st == 0 && count != nullptr) *count = static_cast<size_t>(length - rec.length);
  RDR_RETURN(st);
}

uint32_t rdr_file_write(TSupSysContext_* ctx, int64_t offset, int64_t length, const void* data, size_t* count) {
  if (data == nullptr && length != 0) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoWrite rec{offset, length, data};
  uint32_t st = supsys_call(ctx, READER_FUN_FILE_WRITE, &rec);
  if (st == RDR_STATUS_PARTIAL) st = 0;
  if (st == 0 && count != nullptr) *count = static_cast<size_t>(length - rec.length);
  RDR_RETURN(st);
}

uint32_t rdr_crypt_hash_init(TSupSysContext_* ctx, uint32_t algid, TRdrHash** out) {
  if (out == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoHashInit rec{algid, nullptr};
  uint32_t st = supsys_call(ctx, READER_FUN_HASH_INIT, &rec);
  if (st != 0) RDR_RETURN(st);
  uint64_t len = hash_length(algid);
  auto* h = len != 0 ? static_cast<TRdrHash*>(calloc(1, sizeof(TRdrHash))) : nullptr;
  if (h == nullptr) {
    // The module accepted the start: its hash is released before the refusal.
    supsys_call(ctx, READER_FUN_HASH_DESTROY, rec.handle);
    RDR_RETURN(len == 0 ? SUPSYS_ERR_INVALID_PARAMETER : SUPSYS_ERR_NO_MEMORY);
  }
  h->handle = rec.handle;
  h->state = 1;
  h->length = len;
  h->algid = algid;
  *out = h;
  RDR_RETURN(0);
}

uint32_t rdr_crypt_hash_data(TSupSysContext_* ctx, TRdrHash* h, const unsigned char* data, size_t len, size_t* count) {
  if (h == nullptr || h->state != 1 || (data == nullptr && len != 0)) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  size_t total = 0;
  while (total < len) {
    TReaderInfoHashData rec{h->handle, len - total, data + total, 0};
    uint32_t st = supsys_call(ctx, READER_FUN_HASH_DATA, &rec);
    if (st != 0 && st != RDR_STATUS_PARTIAL) RDR_RETURN(st);
    if (rec.taken == 0 || rec.taken > len - total) RDR_RETURN(SUPSYS_ERR_INTERNAL);
    total += static_cast<size_t>(rec.taken);
  }
  if (count != nullptr) *count = total;
  RDR_RETURN(0);
}

uint32_t rdr_crypt_hash_getval(TSupSysContext_* ctx, TRdrHash* h, unsigned char* buf, size_t* len) {
  if (h == nullptr || len == nullptr || h->state == 0) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  if (*len < h->length || buf == nullptr) {
    *len = h->length;
    RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  }
  if (h->state == 1) {
    TReaderInfoHashVal rec{};
    rec.handle = h->handle;
    rec.length = h->length;
    uint32_t st = supsys_call(ctx, READER_FUN_HASH_GETVAL, &rec);
    if (st != 0 && st != RDR_STATUS_PARTIAL) RDR_RETURN(st);
    if (rec.length > RDR_HASH_MAX || rec.length > *len) RDR_RETURN(SUPSYS_ERR_INTERNAL);
    memcpy(h->value, rec.value, sizeof(h->value));
    h->length = rec.length;
    h->state = 2;
  }
  memcpy(buf, h->value, h->length);
  *len = h->length;
  RDR_RETURN(0);
}

uint32_t rdr_crypt_hash_destroy(TSupSysContext_* ctx, TRdrHash* h) {
  if (h == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  uint32_t st = supsys_call(ctx, READER_FUN_HASH_DESTROY, h->handle);
  support_secure_wipe(h, sizeof(*h));
  free(h);
  RDR_RETURN(st);
}

uint32_t rdr_crypt_signature(TSupSysContext_* ctx, uint32_t key, uint32_t param, TRdrHash* h,
                             const unsigned char* hash, uint64_t hash_len, unsigned char* sig1, uint64_t* sig1_len,
                             unsigned char* sig2, uint64_t* sig2_len) {
  TReaderFkcSignInfo rec{key, hash, hash_len, sig1, 0, sig2, 0, module_hash(h), param};
  uint32_t st = supsys_call(ctx, READER_FUN_SIGNATURE, &rec);
  if (st == 0) {
    if (sig1_len != nullptr) *sig1_len = rec.sig1_len;
    if (sig2_len != nullptr) *sig2_len = rec.sig2_len;
  }
  RDR_RETURN(st);
}

uint32_t rdr_crypt_weak_signature_1(TSupSysContext_* ctx, uint32_t key, uint32_t v2, uint32_t v3, TRdrHash* h,
                                    const unsigned char* data, uint64_t data_len, unsigned char* out1,
                                    uint64_t* out1_len, unsigned char* out2, uint64_t* out2_len, unsigned char* out3,
                                    uint64_t* out3_len) {
  TReaderInfoWeakSign1 rec{key, v2, data, data_len, out1, 0, out2, 0, module_hash(h), v3, out3, 0};
  uint32_t st = supsys_call(ctx, READER_FUN_WEAK_SIGNATURE_1, &rec);
  if (st == 0) {
    if (out1_len != nullptr) *out1_len = rec.out1_len;
    if (out2_len != nullptr) *out2_len = rec.out2_len;
    if (out3_len != nullptr) *out3_len = rec.out3_len;
  }
  RDR_RETURN(st);
}

uint32_t rdr_crypt_weak_signature_2(TSupSysContext_* ctx, uint32_t key, const unsigned char* data, uint64_t data_len,
                                    uint32_t value, unsigned char* out, uint64_t* out_len) {
  TReaderInfoWeakSign2 rec{key, data, data_len, out, 0, value};
  uint32_t st = supsys_call(ctx, READER_FUN_WEAK_SIGNATURE_2, &rec);
  if (st == 0 && out_len != nullptr) *out_len = rec.out_len;
  RDR_RETURN(st);
}

uint32_t rdr_crypt_rsa_exptmod(TSupSysContext_* ctx, uint32_t key, uint32_t v2, TRdrHash* h, uint64_t length,
                               uint32_t v5, unsigned char* buf1, unsigned char* buf2, uint64_t expected_len) {
  TReaderInfoRsaExptmod rec{key, buf1, expected_len, length, buf2, expected_len, module_hash(h), v2, v5};
  uint32_t st = supsys_call(ctx, READER_FUN_RSA_EXPTMOD, &rec);
  if (st == 0 && rec.out_len != expected_len) st = SUPSYS_ERR_INTERNAL;
  RDR_RETURN(st);
}

uint32_t rdr_crypt_agreement(TSupSysContext_* ctx, uint32_t key, uint32_t param, const unsigned char* peer,
                             uint64_t coord_len, const unsigned char* ukm, uint64_t ukm_len,
                             const unsigned char* extra, uint64_t extra_len, unsigned char* result,
                             uint64_t* result_len) {
  if (result_len == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderAgreeInfo rec{key, peer, coord_len, ukm, ukm_len, extra, extra_len, result, *result_len, param};
  uint32_t st = supsys_call(ctx, READER_FUN_AGREEMENT, &rec);
  if (st == 0) *result_len = rec.result_len;
  RDR_RETURN(st);
}

uint32_t rdr_crypt_simple_key_gen(TSupSysContext_* ctx, uint32_t algid, const char* oid, uint32_t v3, uint32_t v4,
                                  uint32_t v5, uint32_t v6, void* ptr, uint32_t v8, uint32_t v9, uint32_t* value,
                                  unsigned char* pubkey) {
  if (value == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderFkcKeyGen rec{algid, *value, pubkey, v3, v4, v6, v5, oid, ptr, v8, v9};
  uint32_t st = supsys_call(ctx, READER_FUN_NEW_KEY, &rec);
  if (st == 0) *value = rec.value;
  RDR_RETURN(st);
}

uint32_t rdr_crypt_simple_rsa_key_gen(TSupSysContext_* ctx, uint32_t v1, uint64_t v2, uint32_t v3, uint32_t v4,
                                      uint32_t v5, void* p6, uint32_t v7, uint32_t v8, uint32_t* v9, void* p10) {
  if (v9 == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoRsaKeyGen rec{v1, v2, *v9, p10, v3, v5, v4, p6, v7, v8};
  uint32_t st = supsys_call(ctx, READER_FUN_RSA_NEW_KEY, &rec);
  if (st == 0) *v9 = rec.v9;
  RDR_RETURN(st);
}

static uint32_t key_set(TSupSysContext_* ctx, uint32_t step, void* p1, uint32_t v2, void* p3, uint32_t v4, void* p5,
                        uint32_t v6, uint32_t v7, uint32_t v8, uint32_t v9, uint32_t v10, uint32_t* v11) {
  TReaderInfoKeySet rec{p1, p3, *v11, v2, v4, step, v6, v7, v9, v8, p5, v10};
  uint32_t st = supsys_call(ctx, READER_FUN_KEY_SET, &rec);
  if (st == 0) *v11 = rec.v11;
  return st;
}

uint32_t rdr_crypt_simple_key_set_step1(TSupSysContext_* ctx, void* p1, uint32_t v2, void* p3, uint32_t v4, void* p5,
                                        uint32_t v6, uint32_t v7, uint32_t v8, uint32_t v9, uint32_t v10, uint32_t v11) {
  RDR_RETURN(key_set(ctx, 1, p1, v2, p3, v4, p5, v6, v7, v8, v9, v10, &v11));
}

uint32_t rdr_crypt_simple_key_set_step2(TSupSysContext_* ctx, void* p1, uint32_t v2, void* p3, uint32_t v4, void* p5,
                                        uint32_t v6, uint32_t v7, uint32_t v8, uint32_t v9, uint32_t v10,
                                        uint32_t* v11) {
  if (v11 == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  RDR_RETURN(key_set(ctx, 2, p1, v2, p3, v4, p5, v6, v7, v8, v9, v10, v11));
}

uint32_t rdr_crypt_get_public_key(TSupSysContext_* ctx, uint32_t key, unsigned char* pubkey) {
  TReaderInfoPubkeyParams rec{};
  rec.key = key;
  rec.request = RDR_PUBKEY_POINT;
  rec.pubkey = pubkey;
  RDR_RETURN(pubkey_params(ctx, rec));
}

uint32_t rdr_crypt_get_key_algid(TSupSysContext_* ctx, uint32_t key, uint32_t* algid) {
  if (algid == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoPubkeyParams rec{};
  rec.key = key;
  rec.request = RDR_PUBKEY_ALGID;
  uint32_t st = pubkey_params(ctx, rec);
  if (st == 0) *algid = rec.algid;
  RDR_RETURN(st);
}

uint32_t rdr_crypt_get_public_key_param(TSupSysContext_* ctx, uint32_t key, uint32_t* algid, uint32_t* paramset) {
  if (algid == nullptr || paramset == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoPubkeyParams rec{};
  rec.key = key;
  rec.request = RDR_PUBKEY_PARAMSET;
  uint32_t st = pubkey_params(ctx, rec);
  if (st == 0) {
    *algid = rec.algid;
    *paramset = rec.paramset;
  }
  RDR_RETURN(st);
}

uint32_t rdr_crypt_get_public_key_oid(TSupSysContext_* ctx, uint32_t key, char* oid) {
  TReaderInfoPubkeyParams rec{};
  rec.key = key;
  rec.request = RDR_PUBKEY_OID;
  rec.oid = oid;
  RDR_RETURN(pubkey_params(ctx, rec));
}

uint32_t rdr_crypt_get_able_dh(TSupSysContext_* ctx, uint32_t key, uint32_t* able) {
  if (able == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoPubkeyParams rec{};
  rec.key = key;
  rec.request = RDR_PUBKEY_DH;
  uint32_t st = pubkey_params(ctx, rec);
  if (st == 0) *able = rec.able_dh;
  RDR_RETURN(st);
}

uint32_t rdr_crypt_get_key_permissions(TSupSysContext_* ctx, uint32_t key, uint32_t* permissions) {
  if (permissions == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoPubkeyParams rec{};
  rec.key = key;
  rec.request = RDR_PUBKEY_PERMISSIONS;
  uint32_t st = pubkey_params(ctx, rec);
  if (st == 0) *permissions = rec.permissions;
  RDR_RETURN(st);
}

uint32_t rdr_crypt_get_rsa_public_key(TSupSysContext_* ctx, uint32_t key, unsigned char* buf) {
  TReaderInfoRsaPublicKey rec{key, buf};
  RDR_RETURN(supsys_call(ctx, READER_FUN_RSA_PUBLIC_KEY, &rec));
}

uint32_t rdr_crypt_set_gost_2001(TSupSysContext_* ctx) { RDR_RETURN(supsys_call(ctx, READER_FUN_SET_GOST_2001, nullptr)); }

uint32_t rdr_get_universal_flags(TSupSysContext_* ctx, uint32_t* out) {
  RDR_RETURN(get_param32(ctx, RDR_PARAM_UNIVERSAL_FLAGS, out));
}
uint32_t rdr_get_fkc_flags(TSupSysContext_* ctx, uint32_t* out) { RDR_RETURN(get_param32(ctx, RDR_PARAM_FKC_FLAGS, out)); }
uint32_t rdr_get_container_level(TSupSysContext_* ctx, uint32_t* out) {
  RDR_RETURN(get_param32(ctx, RDR_PARAM_CONTAINER_LEVEL, out));
}

uint32_t rdr_get_sm_params(TSupSysContext_* ctx, uint32_t* mode, uint32_t* cipher1, uint32_t* third, uint32_t* cipher2,
                           uint32_t* fifth) {
  if (mode == nullptr || cipher1 == nullptr || third == nullptr || cipher2 == nullptr || fifth == nullptr)
    RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  TReaderInfoGetParam rec{};
  rec.type = RDR_PARAM_SM;
  uint32_t st = supsys_call(ctx, READER_FUN_GET_PARAM, &rec);
  if (st == SUPSYS_ERR_NOT_SUPPORTED) {
    *mode = 0;
    *cipher1 = 0x661E;
    *third = 3;
    *cipher2 = 0x661E;
    *fifth = 0;
    RDR_RETURN(0);
  }
  if (st != 0) RDR_RETURN(st);
  const TReaderParamSm& sm = rec.u.sm;
  if (sm.mode == 1) {
    auto cipher = [](uint32_t c, uint32_t* out) {
      if (c > 1) return false;
      *out = c == 0 ? 0x661Eu : 0x6630u;
      return true;
    };
    uint32_t c1 = 0;
    uint32_t c2 = 0;
    if (!cipher(sm.cipher1, &c1) || !cipher(sm.cipher2, &c2) || sm.third > 1) RDR_RETURN(kBadSmCode);
    *cipher1 = c1;
    *cipher2 = c2;
    *third = sm.third == 0 ? 3u : 1u;
  }
  *mode = sm.mode;
  *fifth = sm.fifth;
  RDR_RETURN(0);
}

uint32_t rdr_set_container_param(TSupSysContext_* ctx, uint32_t type, const void* ptr, uint64_t value) {
  TReaderInfoContainerParam rec{type, 0, const_cast<void*>(ptr)};
  if (type >= 9 && type <= 14) {
    rec.value = value - 1;
  } else if (type == 8 || type == 15 || type == 21) {
    rec.value = value;
  } else if (type == 16 || type == 22) {
    if (value != 4 || ptr == nullptr) RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
    uint32_t v = 0;
    memcpy(&v, ptr, sizeof(v));
    rec.value = v;
  } else {
    RDR_RETURN(SUPSYS_ERR_INVALID_PARAMETER);
  }
  RDR_RETURN(supsys_call(ctx, READER_FUN_SET_CONTAINER_PARAM, &rec));
}

}  // extern "C"
