// The reader selection list: the readers with the carriers (applets) in them, offered to a
// selection window or to an outside selection interface through provider parameters 214 to 216.
#pragma once

#include <cstdint>

#include "azu/capi/provider_records.h"
#include "azu/support/callctx.h"
#include "kcar/manager.h"
#include "kcar/names.h"
#include "kcar/records.h"

struct KCAR_SELECT_WND_DATA;
struct KCAR_WND_LIST;
struct HSELREADER_;

#define KCAR_WND_MAX_APPLETS 10u
#define KCAR_WND_ICONS 5u

// An ICSR_ENTRY: the item handle, the icon count and keys, the applet count and statuses (offsets
// 0 to 103), then the texts (display name, applet term, ten name and text pairs, nickname), then
// the icon support value in the last four bytes.
#define KCAR_ICSR_FIXED 104u

// A selection: the provider, the selection flags (8 new, 0x10 delete, 0x20 machine key set), the
// names looked for (copied), the reader list and the caller's extra word. The key it is
// registered under (its address) comes back in *key. 0 or 0x8009000E.
uint32_t kcar_select_wnd_open(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, uint32_t flags, const CARRIER_NAMES* names,
                              KCAR_RDR_SLOT* readers, uint64_t extra, uint64_t* key);
// Unregisters and ends the selection; its chosen carrier context, if any, goes to *result (null:
// it is deleted). The status of the unregistration.
uint32_t kcar_select_wnd_close(RZ_CALL_CTX_* ctx, uint64_t key, KCAR_CURRENT_PARAMS** result);

// The list service (the window's callbacks forward to these).
uint32_t list_wnd_open(RZ_CALL_CTX_* ctx, uint64_t key, KCAR_WND_LIST** out);
// Without a buffer: describes the next reader and sets *size to its entry's size (the enumeration's
// end status when none is left). With one: writes the entry (234 with the size when short), and
// the item goes to the receiver.
uint32_t list_wnd_get_next(RZ_CALL_CTX_* ctx, KCAR_WND_LIST* list, uint32_t* size, uint8_t* entry);
uint32_t list_wnd_free(RZ_CALL_CTX_* ctx, KCAR_WND_LIST* list);
// The item's applet answers the selection: 0, or why it does not fit.
uint32_t wnd_set_reader(RZ_CALL_CTX_* ctx, HSELREADER_* item, uint32_t applet);
uint32_t delete_hselreader(RZ_CALL_CTX_* ctx, HSELREADER_* item);
// The item's reader becomes the default reader.
uint32_t wnd_set_default(RZ_CALL_CTX_* ctx, HSELREADER_* item);

// The seven callbacks of the selection window (the parent window is ignored).
uint32_t rzui_callback_list_open(void* data, void* parent, KCAR_WND_LIST** out);
uint32_t rzui_callback_list_next(KCAR_WND_LIST* list, void* parent, uint32_t* size, uint8_t* entry);
uint32_t rzui_callback_set_answer(HSELREADER_* item, void* parent, uint32_t applet);
uint32_t rzui_callback_set_default(HSELREADER_* item, void* parent);
uint32_t rzui_callback_list_free(KCAR_WND_LIST* list, void* parent);
uint32_t rzui_callback_delete_hselreader(HSELREADER_* item, void* parent);
uint32_t rzui_callback_icon_transmit(void* icon, void* parent, uint32_t kind, uint32_t subkind, uint32_t largest,
                                     uint32_t* size, uint8_t* buffer);

// The provider's selection slot (parameter 214 writes it).
struct KCAR_WND_SLOT {
  uint64_t key = 0;
  void* item = nullptr;  // an item, or an icon key
  KCAR_WND_LIST* list = nullptr;
  uint32_t icon[3] = {};
};
// The request of parameter 214: a type, two pointers and three values.
struct KCAR_WND_REQUEST {
  uint32_t type;
  void* p1;
  void* p2;
  uint32_t v[3];
};
// Parameters 214 (set), 215 and 216 (get). Lists and items are taken back only when this
// process handed them out; any other value answers 87.
uint32_t kcar_set_wnd_reader_info(RZ_CALL_CTX_* ctx, KCAR_WND_SLOT* slot, const KCAR_WND_REQUEST* request);
uint32_t kcar_get_wnd_list(RZ_CALL_CTX_* ctx, KCAR_WND_SLOT* slot, uint32_t* size, uint8_t* buffer, uint32_t flags);
uint32_t kcar_get_wnd_reader_icon(RZ_CALL_CTX_* ctx, KCAR_WND_SLOT* slot, uint32_t* size, uint8_t* buffer,
                                  uint32_t flags);

// Offers the readers to the selection window (RZSelectReader, found by name; answers 0x80004001
// on this platform) and hands out the chosen carrier context.
uint32_t select_reader_from_wnd(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, uint32_t flags, const CARRIER_NAMES* names,
                                KCAR_RDR_SLOT* readers, uint64_t extra, KCAR_CURRENT_PARAMS** out);
// Asks for the carrier of the open container; on success its reader moves into cp.
uint32_t wnd_ask_insert_current_reader(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp);
// The catalogue text (with the extra text where it says "%s%s") followed by the name; allocated.
char* get_string_with_container(RZ_CALL_CTX_* ctx, const char* name, const char* extra, uint32_t number);
