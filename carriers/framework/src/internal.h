// Shared helpers of the module framework and the bridge to the support services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "azu/support/trace.h"
#include "carriers/abi.h"
#include "carriers/supsys.h"

// Returns st from a reader entry point, tracing the result under the entry point's name.
#define RDR_RETURN(st)                                            \
  do {                                                            \
    uint32_t rdr_res_ = (st);                                     \
    SUPPORT_TRACE(SUPPORT_TRACE_CALL, "res: 0x%x", rdr_res_);     \
    return rdr_res_;                                              \
  } while (0)

struct TSupSysListItem_ {
  TSupSysContext_* ctx;
  TSupSysListItem_* next;
  void* library;
  uint32_t refs;
  uint32_t flags;  // bit 0 deleted, bit 1 seen in this refresh
};

struct SupSysCheckEntry {
  TSupSysContext_* ctx;
  SupSysCheckEntry* next;
};

struct TSupSysList_ {
  TSupSysListItem_** head;
  TSupSysContext_ own;
  std::mutex reg_lock;
  std::mutex item_lock;
  SupSysCheckEntry* check;
  uint16_t marks;
  uint32_t first_registration;
};

struct TSupSysFind_ {
  TSupSysListItem_* current;
  const void* user_data;
  TSupSysFilter filter;
  TSupSysFilterCC filter_cc;
  TSupSysList_* list;
};

namespace carriers::fw {

constexpr uint32_t kItemDeleted = 1;
constexpr uint32_t kItemSeen = 2;

// Library handles for the "DLL" names of the configuration, and getters by name.
void* load_library(const char* dll);
void* library_function(void* library, const char* name);
void unload_library(void* library);

// Catalogue text number id of a module instance (a catalogue handle; 0 none). Lengths count the
// NUL; 234 with the needed length when short; 4316 when absent.
uint32_t catalog_text(uint64_t instance, uint32_t id, char* buf, size_t* len);
void language_update();

// Copies s by the text convention: *len in is the capacity (the buffer holds one byte more), out
// the length; a null buffer asks for the length; 234 with the length when short.
uint32_t copy_text(const std::string& s, size_t* len, char* buf);

bool iequals(const std::string& a, const std::string& b);
std::string lower(std::string s);

// CRC-16/ARC of n bytes continued from crc.
uint16_t crc16_arc(uint16_t crc, const unsigned char* data, size_t n);

TSupSysContext_* context_alloc();
void context_release(TSupSysContext_* ctx);  // frees texts and memory only

}  // namespace carriers::fw
