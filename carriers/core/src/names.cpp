// Container names: grammar, name CRC, unique and fully qualified names.
#include "kcar/names.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "azu/status.h"
#include "azu/support/trace.h"

namespace {

// Windows-1251 bytes 0x80-0xBF as code points; 0 marks the byte the code page leaves undefined.
constexpr uint16_t kCp1251High[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409,
    0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0,      0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0,
    0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB,
    0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6,
    0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457};

// Code point of one Windows-1251 byte; 0 for the undefined byte.
uint32_t cp1251(uint8_t b) {
  if (b < 0x80) return b;
  if (b >= 0xC0) return 0x0410u + (b - 0xC0u);
  return kCp1251High[b - 0x80];
}

struct CrcTable {
  uint16_t t[256];
  constexpr CrcTable() : t() {
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t v = static_cast<uint16_t>(i);
      for (int k = 0; k < 8; ++k) v = (v & 1) ? static_cast<uint16_t>((v >> 1) ^ 0xA001u) : static_cast<uint16_t>(v >> 1);
      t[i] = v;
    }
  }
};
constexpr CrcTable kCrc;

void crc_byte(uint16_t& v, uint8_t b) { v = static_cast<uint16_t>(kCrc.t[(v ^ b) & 0xFF] ^ (v >> 8)); }

void crc_code_point(uint16_t& v, uint32_t c) {
  if (c < 0x80) {
    crc_byte(v, static_cast<uint8_t>(c));
  } else if (c < 0x800) {
    crc_byte(v, static_cast<uint8_t>(0xC0 | (c >> 6)));
    crc_byte(v, static_cast<uint8_t>(0x80 | (c & 0x3F)));
  } else {
    crc_byte(v, static_cast<uint8_t>(0xE0 | (c >> 12)));
    crc_byte(v, static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)));
    crc_byte(v, static_cast<uint8_t>(0x80 | (c & 0x3F)));
  }
}

uint32_t fold(uint32_t c) {
  if ((c >= 0x41 && c <= 0x5A) || (c >= 0x0410 && c <= 0x042F)) return c + 0x20;
  if (c == 0x0401) return 0x0451;
  return c;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Sets *dst to an allocated copy of the piece, or leaves it null for an empty piece.
uint32_t take(RZ_CALL_CTX_* ctx, std::string_view piece, char** dst) {
  if (piece.empty()) return 0;
  *dst = kcar_strndup(ctx, piece.data(), piece.size());
  return *dst == nullptr ? AZU_NTE_NO_MEMORY : 0;
}

uint32_t parse(RZ_CALL_CTX_* ctx, std::string_view text, SEARCH_PATTERN* p) {
  std::string_view cp = text;
  bool container = true;
  constexpr std::string_view prefix = KCAR_FQCN_PREFIX;
  if (text.substr(0, prefix.size()) == prefix) {
    std::string_view rest = text.substr(prefix.size());
    size_t bs = rest.find('\\');
    std::string_view reader = rest.substr(0, bs);
    if (reader.size() > KCAR_MAX_READER) return AZU_NTE_BAD_KEYSET_PARAM;
    if (uint32_t st = take(ctx, reader, &p->reader)) return st;
    if (bs == std::string_view::npos) {
      container = false;
    } else {
      cp = rest.substr(bs + 1);
      if (cp.empty()) container = false;
    }
  }
  if (!container) return 0;
  CARRIER_NAMES& n = p->names;
  std::string_view name, folder, unique;
  size_t bs = cp.find('\\');
  if (bs == std::string_view::npos) {
    name = cp;
  } else {
    std::string_view type = cp.substr(0, bs);
    if (type.size() >= KCAR_MEDIA_TYPE_SIZE || type.find(':') != std::string_view::npos)
      return AZU_SCARD_E_CARD_UNSUPPORTED;
    std::memcpy(n.media_type, type.data(), type.size());
    n.media_type[type.size()] = 0;
    std::string_view rest = cp.substr(bs + 1);
    size_t bs2 = rest.find('\\');
    if (bs2 == std::string_view::npos) {
      unique = rest;
    } else {
      unique = rest.substr(0, bs2);
      std::string_view r2 = rest.substr(bs2 + 1);
      size_t bs3 = r2.find('\\');
      if (bs3 == std::string_view::npos) {
        name = r2;
      } else if (bs3 == 0) {
        return AZU_SCARD_E_CARD_UNSUPPORTED;
      } else {
        folder = r2.substr(0, bs3);
        std::string_view suffix = r2.substr(bs3 + 1);
        if (suffix.size() != 4) return AZU_NTE_BAD_KEYSET_PARAM;
        int d[4];
        for (int i = 0; i < 4; ++i) {
          d[i] = hex_value(suffix[i]);
          if (d[i] < 0) return AZU_SCARD_E_CARD_UNSUPPORTED;
        }
        n.name_crc = static_cast<uint16_t>((d[0] << 4 | d[1]) | (d[2] << 4 | d[3]) << 8);
        n.name_flags |= KCAR_NAME_CRC_VALID;
      }
    }
  }
  if (name.size() > KCAR_MAX_NAME || folder.size() > KCAR_MAX_NAME || unique.size() > KCAR_MAX_UNIQUE)
    return AZU_NTE_BAD_KEYSET_PARAM;
  if (uint32_t st = take(ctx, name, &n.name)) return st;
  if (uint32_t st = take(ctx, folder, &n.folder)) return st;
  return take(ctx, unique, &n.unique);
}

}  // namespace

extern "C" {

char* kcar_strndup(RZ_CALL_CTX_* ctx, const char* text, size_t len) {
  auto* p = static_cast<char*>(rAllocMemory(ctx, len + 1, RZ_MEM_GENERAL));
  if (p == nullptr) return nullptr;
  if (len != 0) std::memcpy(p, text, len);
  p[len] = 0;
  return p;
}

char* kcar_strdup(RZ_CALL_CTX_* ctx, const char* text) {
  return text == nullptr ? nullptr : kcar_strndup(ctx, text, std::strlen(text));
}

uint32_t search_pattern_create(RZ_CALL_CTX_* ctx, const char* text, SEARCH_PATTERN** out) {
  if (out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  auto* p = static_cast<SEARCH_PATTERN*>(rAllocMemory(ctx, sizeof(SEARCH_PATTERN), RZ_MEM_GENERAL));
  if (p == nullptr) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot parse the container name: %x", AZU_NTE_NO_MEMORY);
    return AZU_NTE_NO_MEMORY;
  }
  p->text = text;
  uint32_t st = text == nullptr ? 0 : parse(ctx, text, p);
  if (st != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot parse the container name: %x", st);
    search_pattern_destroy(ctx, p);
    return st;
  }
  *out = p;
  return 0;
}

void search_pattern_destroy(RZ_CALL_CTX_* ctx, SEARCH_PATTERN* pattern) {
  if (pattern == nullptr) return;
  carrier_names_clear(ctx, &pattern->names);
  rFreeMemory(ctx, pattern->reader);
  rFreeMemory(ctx, pattern);
}

void kcar_crc_suffix(uint16_t crc, char out[5]) {
  std::snprintf(out, 5, "%02X%02X", crc & 0xFFu, (crc >> 8) & 0xFFu);
}

CARRIER_NAMES* carrier_names_new(RZ_CALL_CTX_* ctx) {
  return static_cast<CARRIER_NAMES*>(rAllocMemory(ctx, sizeof(CARRIER_NAMES), RZ_MEM_GENERAL));
}

void carrier_names_clear(RZ_CALL_CTX_* ctx, CARRIER_NAMES* names) {
  if (names == nullptr) return;
  rFreeMemory(ctx, names->unique);
  rFreeMemory(ctx, names->folder);
  rFreeMemory(ctx, names->name);
  std::memset(names, 0, sizeof(*names));
}

void carrier_names_free(RZ_CALL_CTX_* ctx, CARRIER_NAMES* names) {
  if (names == nullptr) return;
  carrier_names_clear(ctx, names);
  rFreeMemory(ctx, names);
}

uint32_t carrier_names_copy(RZ_CALL_CTX_* ctx, const CARRIER_NAMES* names, CARRIER_NAMES** out) {
  if (names == nullptr || out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  CARRIER_NAMES* c = carrier_names_new(ctx);
  if (c == nullptr) return AZU_NTE_NO_MEMORY;
  std::memcpy(c->media_type, names->media_type, sizeof(c->media_type));
  c->media_type[KCAR_MEDIA_TYPE_SIZE - 1] = 0;
  c->name_crc = names->name_crc;
  c->name_flags = names->name_flags;
  if ((names->unique && !(c->unique = kcar_strdup(ctx, names->unique))) ||
      (names->folder && !(c->folder = kcar_strdup(ctx, names->folder))) ||
      (names->name && !(c->name = kcar_strdup(ctx, names->name)))) {
    carrier_names_free(ctx, c);
    return AZU_NTE_NO_MEMORY;
  }
  *out = c;
  return 0;
}

uint32_t make_unique_name(RZ_CALL_CTX_* ctx, const CARRIER_NAMES* names, char** out) {
  if (names == nullptr || out == nullptr || names->name == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (names->media_type[0] == 0) return AZU_NTE_BAD_KEY_STATE;
  std::string s(names->media_type, strnlen(names->media_type, KCAR_MEDIA_TYPE_SIZE));
  s += '\\';
  if (names->unique != nullptr) s += names->unique;
  s += '\\';
  if (names->folder != nullptr) {
    uint16_t crc = 0;
    CRC16l(&crc, names->name);
    char suffix[5];
    kcar_crc_suffix(crc, suffix);
    s += names->folder;
    s += '\\';
    s += suffix;
  } else {
    s += names->name;
  }
  *out = kcar_strndup(ctx, s.data(), s.size());
  return *out == nullptr ? AZU_NTE_NO_MEMORY : 0;
}

uint32_t make_fqcn_name(RZ_CALL_CTX_* ctx, const char* reader, const char* container, char** out) {
  if (reader == nullptr || out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  std::string s = KCAR_FQCN_PREFIX;
  s += reader;
  if (container != nullptr) {
    s += '\\';
    s += container;
  }
  *out = kcar_strndup(ctx, s.data(), s.size());
  return *out == nullptr ? AZU_NTE_NO_MEMORY : 0;
}

char* asn_get_container_name(RZ_CALL_CTX_* ctx, const char* text) {
  if (text == nullptr) return nullptr;
  size_t len = std::strlen(text);
  if (len == 0 || len > KCAR_MAX_NAME) return nullptr;
  return kcar_strndup(ctx, text, len);
}

uint32_t kcar_text_out(const char* text, char* buffer, uint32_t* length) {
  if (text == nullptr || length == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  size_t needed = std::strlen(text) + 1;
  if (needed > KCAR_MAX_TEXT_OUT) return AZU_NTE_BAD_KEY_STATE;
  if (buffer == nullptr || *length == 0) {
    *length = static_cast<uint32_t>(needed);
    return 0;
  }
  if (*length < needed) {
    *length = static_cast<uint32_t>(needed);
    return AZU_ERROR_MORE_DATA;
  }
  std::memcpy(buffer, text, needed);
  *length = static_cast<uint32_t>(needed);
  return 0;
}

}  // extern "C"

void CRC16l(uint16_t* crc, const char* name) {
  if (crc == nullptr || name == nullptr) return;
  uint16_t v = *crc;
  for (const auto* b = reinterpret_cast<const uint8_t*>(name); *b != 0; ++b) {
    uint32_t c = cp1251(*b);
    if (c == 0) break;
    crc_code_point(v, fold(c));
  }
  *crc = v;
}

void CRC16l_broken(uint16_t* crc, const char* name) {
  if (crc == nullptr || name == nullptr) return;
  uint16_t v = *crc;
  for (const auto* b = reinterpret_cast<const uint8_t*>(name); *b != 0; ++b) {
    uint8_t byte = *b;
    if (b != reinterpret_cast<const uint8_t*>(name) && byte >= 'A' && byte <= 'Z') byte += 0x20;
    uint32_t c = cp1251(byte);
    if (c == 0) break;
    crc_code_point(v, c);
  }
  *crc = v;
}
