// Container extensions: the extension lists of the key sets, writing extensions into the open
// container, and enumerating the extensions of the open container.
#pragma once

#include "kcont/format.h"
#include <cstdint>
#include <vector>

#include "azu/asn1/objid.h"
#include "azu/capi/provider_records.h"
#include "azu/support/callctx.h"
#include "kcar/records.h"

// One extension: its identifier, the critical flag (never set for extensions added here) and
// its value octets.
struct KCAR_EXTENSION {
  ASN1OBJID oid{};
  bool critical = false;
  std::vector<uint8_t> value;
};
// An extension list; the container keeps it as the DER of its Extensions.
struct KCAR_EXTENSIONS {
  std::vector<KCAR_EXTENSION> items;
};
// An extension item of the provider: the dotted identifier and the value (null: none, which
// removes the extension under the no-update callback).
struct KCAR_EXTENSION_ITEM {
  const char* oid;
  uint32_t length;
  const uint8_t* value;
};

// The update callback: given the identifier, the existing value (null: none) and the item, it sets
// *keep and out to the value to store (keep false: the extension goes). A status other than 0
// leaves the list unchanged.
typedef uint32_t (*KCAR_EXTENSION_UPDATE)(KCAR_EXTENSIONS* list, void* arg, const ASN1OBJID* oid,
                                          const std::vector<uint8_t>* old_value, const KCAR_EXTENSION_ITEM* item,
                                          bool* keep, std::vector<uint8_t>* out);

// A list from the DER of Extensions (empty: an empty list): 0, 0x80090016 for a damaged encoding,
// 0x8009000E.
uint32_t CopyExtensionsStruct(const std::vector<uint8_t>& der, KCAR_EXTENSIONS** out);
void DeleteExtensionsStruct(KCAR_EXTENSIONS* list);
// The DER of a list (empty for none or an empty list).
uint32_t kcar_extensions_der(const KCAR_EXTENSIONS* list, std::vector<uint8_t>& out);
// A new list from the old one and the items: each item's extension, found by identifier, is
// replaced by what the callback answers and appended at the end, or removed. *out is null when
// the list ends up empty. 87 for an item whose identifier is not dotted text.
uint32_t AddExtensionToList(const KCAR_EXTENSIONS* old, const KCAR_EXTENSION_ITEM* items, uint32_t count,
                            KCAR_EXTENSIONS** out, KCAR_EXTENSION_UPDATE update, void* arg);
// The item's value, or none for an item without a value; 87 for missing arguments.
uint32_t no_update_extensions_callback(KCAR_EXTENSIONS* list, void* arg, const ASN1OBJID* oid,
                                       const std::vector<uint8_t>* old_value, const KCAR_EXTENSION_ITEM* item,
                                       bool* keep, std::vector<uint8_t>* out);
// The same applied to DER extension lists (a key set's, a context's).
uint32_t kcar_apply_extension_items(std::vector<uint8_t>& der, const KCAR_EXTENSION_ITEM* items, uint32_t count,
                                    KCAR_EXTENSION_UPDATE update, void* arg);

// A carrier without a header file keeps the extensions in its "extensions.key" (file 10): the
// file's bytes of a DER list (empty for none; 87 for an identifier that does not convert), and the
// DER list of the file's entries.
uint32_t kcar_extensions_file_bytes(const std::vector<uint8_t>& der, std::vector<uint8_t>& out);
uint32_t kcar_extensions_of_file(const std::vector<kcont::FileExtension>& entries, std::vector<uint8_t>& der);

// Rewrites the container of the carrier context with the items applied to its extensions (the
// keys loaded first when the container holds software keys). The _ex form takes the context's
// operation mutex; the other expects it held.
uint32_t ins_kcar_set_extension_ex(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                                   const KCAR_EXTENSION_ITEM* items, uint32_t count, KCAR_EXTENSION_UPDATE update,
                                   void* arg);
uint32_t ins_kcar_set_extension(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, KCAR_CURRENT_PARAMS* cp,
                                const KCAR_EXTENSION_ITEM* items, uint32_t count, KCAR_EXTENSION_UPDATE update,
                                void* arg);
// On the handle's open container. BOOL, the reason in the last error.
int kcar_set_extension(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const KCAR_EXTENSION_ITEM* items, uint32_t count);
int kcar_update_extension(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle, const KCAR_EXTENSION_ITEM* items,
                          uint32_t count, KCAR_EXTENSION_UPDATE update, void* arg);

// Enumerating the extensions of the open container over a private copy of its list.
struct KCAR_ENUM_EXTENSIONS;
#define KCAR_ENUM_EXTENSIONS_FAILED reinterpret_cast<KCAR_ENUM_EXTENSIONS*>(~uintptr_t{0})
// The handle; null when there is nothing to list (no existing container, no extensions);
// KCAR_ENUM_EXTENSIONS_FAILED with the last error on failure.
KCAR_ENUM_EXTENSIONS* kcar_enum_extensions_open(RZ_CALL_CTX_* ctx, CONTAINER_HANDLE* handle);
KCAR_ENUM_EXTENSIONS* carrier_enum_extensions_open(RZ_CALL_CTX_* ctx, const KCAR_EXTENSIONS* list);
// The longest value, and the longest dotted identifier (without its NUL).
uint32_t kcar_enum_extensions_maxlens(const KCAR_ENUM_EXTENSIONS* e);
uint32_t kcar_enum_extensions_max_oid_text(const KCAR_ENUM_EXTENSIONS* e);
// The next extension: the identifier, and the value through (length, buffer): a length of 0
// reports the length without advancing, a shorter one answers false with 234. At the end false
// with 259.
int kcar_enum_extensions_next(RZ_CALL_CTX_* ctx, KCAR_ENUM_EXTENSIONS* e, ASN1OBJID* oid, uint32_t* length,
                              uint8_t* buffer);
int carrier_enum_extensions_next(RZ_CALL_CTX_* ctx, KCAR_ENUM_EXTENSIONS* e, ASN1OBJID* oid, uint32_t* length,
                                 uint8_t* buffer);
void kcar_enum_extensions_close(KCAR_ENUM_EXTENSIONS* e);
