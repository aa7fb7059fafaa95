// The PC/SC reader module: one reader context per PC/SC reader, the group that enumerates the
// readers, the binding of media modules to a card by its ATR, and the forwarding of every code it
// does not answer itself to the media module whose applet is selected.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "azu/support/catalog.h"
#include "azu/support/loader.h"
#include "azu/support/trace.h"
#include "carriers/framework/pcsc/folders.h"
#include "carriers/framework/pcsc/shared.h"
#include "carriers/pcsc.h"
#include "carriers/supsys.h"

namespace carriers::pcsc {
namespace {

constexpr uint32_t kMediaFlags = 0x49;
// The larger number goes nearer the head of the module list. The order matters beyond the search:
// applet numbers count from the head, and calls made before any selection fall back to the head
// element.
constexpr uint32_t kPriorityFkc = 10;
constexpr uint32_t kPriorityOther = 5;
constexpr int kListRefills = 3;

TPCSCContext_* as(void* ctx) { return static_cast<TPCSCContext_*>(ctx); }

// The static opens the catalogue on the first call and every later call returns the same handle,
// so callers must not close it. A failed open is kept as well and gives 0 from then on.
uint64_t catalogue() {
  static support_resource* cat = support_resource_open("librdrpcsc.cat");
  return reinterpret_cast<uint64_t>(cat);
}

// The source needs no terminator within n bytes; the copy gets its own. The caller owns the result
// and releases it with free, and a null result means out of memory.
char* text_dup(const char* s, size_t n) {
  char* p = static_cast<char*>(malloc(n + 1));
  if (p == nullptr) return nullptr;
  memcpy(p, s, n);
  p[n] = 0;
  return p;
}

// The name, or its last 255 characters when it is longer.
void set_nickname(TPCSCContext_* c) {
  size_t n = strlen(c->reader_name);
  const char* from = n > kNickMax ? c->reader_name + (n - kNickMax) : c->reader_name;
  // Both choices of from end at the terminator of reader_name, so strlen(from) + 1 copies that
  // terminator too and stays within kNickMax + 1 bytes.
  memcpy(c->nickname, from, strlen(from) + 1);
}

// Gives upper-case pairs parted by single spaces for the trace, so the bytes 3B 05 become "3B 05".
// An empty input gives an empty string.
std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// ---- attached modules ----

void free_element(TPCSCModuleListElem_* e) {
  if (e == nullptr) return;
  supsys_context_free(e->ctx);
  free(e);
}

void free_elements(TPCSCModuleListElem_* e) {
  while (e != nullptr) {
    TPCSCModuleListElem_* next = e->next;
    free_element(e);
    e = next;
  }
}

// Tells every attached module (in reverse order) and forgets them, the selection and the ATR.
void detach_all(TPCSCContext_* c) {
  // The list is singly linked, so the elements are gathered first to be walked backwards: the
  // module connected last is told first. All calls come before free_elements because they still
  // need the contexts, and their results are ignored so that one failing module cannot stop the
  // cleanup.
  std::vector<TPCSCModuleListElem_*> order;
  for (TPCSCModuleListElem_* e = c->modules; e != nullptr; e = e->next) order.push_back(e);
  for (auto it = order.rbegin(); it != order.rend(); ++it) supsys_call((*it)->ctx, READER_FUN_DISCONNECT_CARRIER, nullptr);
  free_elements(c->modules);
  c->modules = nullptr;
  // The selection points into the list just freed, so it has to be cleared with it. The null ATR
  // then marks the context as not connected, which pcsc_lock, pcsc_unlock and pcsc_connect_carrier
  // test. The card itself stays held until an unlock or the deletion of the context.
  c->selected = nullptr;
  c->applet_total = 0;
  free(c->atr);
  c->atr = nullptr;
  c->atr_len = 0;
}

// Ends an open transaction and gives the shared card back.
uint32_t leave_card(TPCSCContext_* c) {
  uint32_t st = 0;
  // The transaction runs on the card handle, so it has to end before the handle is released. Its
  // status is what the caller gets; the handle is released and forgotten even when ending the
  // transaction failed.
  if (c->transaction_open && c->card != nullptr) st = end_transaction(c, c->card);
  c->transaction_open = 0;
  if (c->card != nullptr) release_shared_smartcardhandle(c->card, c->release_disposition);
  c->card = nullptr;
  return st;
}

// A context that goes away leaves no transaction, card or attached module behind.
void context_delete(TPCSCContext_* c) {
  if (c == nullptr) return;
  // The transaction ends first, then the modules are told while the card is still held, and the
  // card goes last. Clearing transaction_open here keeps leave_card from ending the same
  // transaction a second time.
  if (c->transaction_open && c->card != nullptr) end_transaction(c, c->card);
  c->transaction_open = 0;
  detach_all(c);
  leave_card(c);
  free(c->reader_name);
  free(c);
}

// An element counts as answered once pcsc_select_applet got anything but "not found" from it. The
// scan follows list order, so with several answered modules the one of highest priority wins, not
// the one selected last. With fallback_first the head stands in, which is still null when nothing
// is attached.
TPCSCModuleListElem_* first_answered(TPCSCContext_* c, bool fallback_first) {
  for (TPCSCModuleListElem_* e = c->modules; e != nullptr; e = e->next)
    if (e->answered) return e;
  return fallback_first ? c->modules : nullptr;
}

// Borrows the ATR from the caller of find_modules for the length of one search; nothing is copied
// or freed.
struct AtrMatch {
  const uint8_t* atr;
  size_t len;
};

// 0 accepts: the configured ATR and mask have the card ATR's length and ATR & mask = configured.
int atr_filter(const void* user, const TSupSysContext_* media) {
  const auto* m = static_cast<const AtrMatch*>(user);
  unsigned char atr[SUPSYS_ATR_MAX];
  unsigned char mask[SUPSYS_ATR_MAX];
  size_t al = sizeof(atr);
  size_t ml = sizeof(mask);
  if (supsys_atr_current(media, atr, &al) != 0 || supsys_mask_current(media, mask, &ml) != 0) return 1;
  if (al == 0 || al != m->len || ml != m->len) return 1;
  // The mask is applied to the card's byte only. With mask F0 and configured 60, a card byte 65
  // gives 60 and matches. A configured 65 under the same mask could match no card, so configured
  // bits outside the mask must be zero.
  for (size_t i = 0; i < al; ++i)
    if ((m->atr[i] & mask[i]) != atr[i]) return 1;
  return 0;
}

// After every element of equal or higher priority.
void insert_by_priority(TPCSCContext_* c, TPCSCModuleListElem_* e) {
  // Walking a pointer to the link makes the head no special case. Because equal priorities are
  // passed over, modules of one priority keep the order in which they were found: a(5), b(10),
  // c(5) end up as b, a, c.
  TPCSCModuleListElem_** p = &c->modules;
  while (*p != nullptr && (*p)->priority >= e->priority) p = &(*p)->next;
  e->next = *p;
  *p = e;
}

// On success the element takes over media. On failure media still belongs to the caller, which is
// why find_modules frees it there.
uint32_t make_element(TSupSysContext_* media, TPCSCModuleListElem_** out) {
  auto* e = static_cast<TPCSCModuleListElem_*>(calloc(1, sizeof(TPCSCModuleListElem_)));
  if (e == nullptr) return SUPSYS_ERR_NO_MEMORY;
  e->ctx = media;
  // A module without a readable nickname is kept with an empty one and so gets the ordinary
  // priority. The last byte is forced to zero before strstr relies on the terminator.
  if (supsys_nickname(media, e->nickname) != 0) e->nickname[0] = 0;
  e->nickname[kNickMax] = 0;
  // A provisional count; attach_modules replaces it with the number the module reports when it is
  // connected.
  e->applets = 1;
  e->priority = strstr(e->nickname, "fkc") != nullptr ? kPriorityFkc : kPriorityOther;
  *out = e;
  return 0;
}

// The matching media modules of the list, in priority order.
uint32_t find_modules(TPCSCContext_* c, TSupSysList_* list, const uint8_t* atr, size_t atr_len, uint32_t protocol,
                      uint32_t state) {
  AtrMatch match{atr, atr_len};
  TSupSysFind_* search = nullptr;
  uint32_t st = supsys_find_open_ext(list, &search, &match, atr_filter);
  if (st != 0) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "supsys_find_open_ext error: 0x%X", st);
    return st;
  }
  bool matched = false;
  for (;;) {
    TSupSysContext_* media = nullptr;
    st = supsys_find_next(search, &media);
    // The loop has no other exit than a non-zero status, so the normal end is
    // SUPSYS_ERR_NO_MORE_ITEMS. It counts as success only when something matched; every other
    // status, even after some matches, drops the whole list below.
    if (st != 0) break;
    TPCSCModuleListElem_* e = nullptr;
    st = make_element(media, &e);
    if (st != 0) {
      supsys_context_free(media);
      break;
    }
    insert_by_priority(c, e);
    matched = true;
  }
  supsys_find_close(search);
  if (st == SUPSYS_ERR_NO_MORE_ITEMS && matched) return 0;
  if (st == SUPSYS_ERR_NO_MORE_ITEMS) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "supsys_find_next error: 0x%X", st);
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Connection protocol: 0x%X, card state: 0x%X, ATR length: 0x%X", protocol,
                  state, static_cast<unsigned>(atr_len));
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot find a module for ATR: %s", hex(atr, atr_len).c_str());
    st = kStNoModule;
  }
  // None of these modules has been connected yet, so they are freed without a disconnect call. An
  // empty list on failure lets the next connect start from nothing.
  free_elements(c->modules);
  c->modules = nullptr;
  return st;
}

// Binds every found module with READER_FUN_MEDIA_CONNECT; the first refusal detaches those before.
uint32_t attach_modules(TPCSCContext_* c) {
  c->applet_total = 0;
  std::vector<TPCSCModuleListElem_*> attached;
  for (TPCSCModuleListElem_* e = c->modules; e != nullptr; e = e->next) {
    size_t len = 0;
    char* connect = nullptr;
    // The first call asks for the length, the second fills the text. The extra zeroed byte
    // guarantees a terminator, and a module without a connect name is handed a null pointer
    // instead.
    if (supsys_connect_current(e->ctx, &len, nullptr) == 0 && len != 0) {
      connect = static_cast<char*>(calloc(1, len + 1));
      if (connect == nullptr) return SUPSYS_ERR_NO_MEMORY;
      supsys_connect_current(e->ctx, &len, connect);
    }
    // The record gives the module the exchange and TLV search functions together with the reader
    // context to use them on. The ATR pointer is the context's own buffer, which is why
    // pcsc_connect_carrier stores the ATR before calling here. The module may overwrite applets
    // and the two reset fields, which are read back after the call.
    TSCardInfoConnectCarrier rec{};
    rec.SendAPDU = ::SendAPDU;
    rec.SendSecureAPDU = ::SendSecureAPDU;
    rec.protocol = c->protocol;
    rec.atr_len = c->atr_len;
    rec.atr = c->atr;
    rec.reader_ctx = econtext_of(c);
    rec.ber_tlv_search = ::ber_tlv_search;
    rec.simple_tlv_search = ::simple_tlv_search;
    rec.connect_name = connect;
    rec.applets = 1;
    rec.SendSimpleAPDU = ::SendSimpleAPDU;
    rec.GetCardStatus = ::GetCardStatus;
    uint32_t st = supsys_call(e->ctx, READER_FUN_MEDIA_CONNECT, &rec);
    free(connect);
    if (st != 0) {
      // The refusing module is not in attached, so only those that accepted are told, last one
      // first. The elements themselves stay in the list for the caller to free.
      for (auto it = attached.rbegin(); it != attached.rend(); ++it)
        supsys_call((*it)->ctx, READER_FUN_DISCONNECT_CARRIER, nullptr);
      return st;
    }
    attached.push_back(e);
    e->applets = rec.applets;
    e->reset_at_release = rec.reset_at_release != 0 ? 1 : 0;
    e->reset_at_transaction_end = rec.reset_at_transaction_end != 0 ? 1 : 0;
    c->applet_total += rec.applets;
    // One card is shared by all modules of the context, so a single module asking for a reset is
    // enough. The values are only raised here, and a module without that wish cannot lower them.
    if (e->reset_at_release > c->release_disposition) c->release_disposition = e->reset_at_release;
    if (e->reset_at_transaction_end > c->end_disposition) c->end_disposition = e->reset_at_transaction_end;
  }
  return 0;
}

// Copies a 256-byte text answer.
uint32_t text256(void* info, const char* s) {
  if (info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  char* buf = static_cast<char*>(info);
  size_t n = strnlen(s, 255);
  memcpy(buf, s, n);
  buf[n] = 0;
  return 0;
}

// Copies min(capacity, count) bits of one flag byte.
uint32_t flags_answer(TSupSysInfoFlags* rec, uint64_t count, uint8_t byte) {
  // Flags count from the top bit and count must not exceed 8, since one byte is written. Asking
  // for 3 of the 5 bits of C8 gives the mask E0 and the answer C0. Zero bits are skipped, which
  // also leaves the buffer untouched on a pure size query.
  uint64_t bits = rec->bits < count ? rec->bits : count;
  if (rec->buf != nullptr && bits != 0) {
    uint8_t keep = static_cast<uint8_t>(0xFF << (8 - bits));
    rec->buf[0] = static_cast<uint8_t>(byte & keep);
  }
  // The full count is reported even when fewer bits were copied, so a caller learns how large the
  // set is.
  rec->bits = count;
  return 0;
}

}  // namespace

// ---- handlers ----

uint32_t pcsc_info_nickname(void* ctx, void* info) {
  TPCSCContext_* c = as(ctx);
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  return text256(info, c->nickname);
}

uint32_t pcsc_info_name(void* ctx, void* info) {
  TPCSCContext_* c = as(ctx);
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (TPCSCModuleListElem_* e = first_answered(c, true)) {
    // The module works on a copy of the length, so the caller's capacity is still intact if the
    // module fails and the reader name has to be given instead. "More data" counts as an answer,
    // as it carries the needed length.
    size_t len = static_cast<size_t>(rec->length);
    uint32_t st = supsys_register_name(e->ctx, &len, rec->text);
    if (st == 0 || st == SUPSYS_ERR_MORE_DATA) {
      rec->length = len;
      return st;
    }
  }
  if (rec->length != 0 && rec->text == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  size_t n = strlen(c->reader_name);
  if (rec->text != nullptr) {
    // The capacity excludes the terminator, so text must hold length + 1 bytes. A cut name still
    // returns 0; the caller sees the cut by a returned length above its capacity. A null text with
    // length 0 asks for the length alone.
    size_t k = n < rec->length ? n : static_cast<size_t>(rec->length);
    memcpy(rec->text, c->reader_name, k);
    rec->text[k] = 0;
  }
  rec->length = n;
  return 0;
}

// The group table uses this handler too, so a null context is valid and leads to the catalogue, as
// does a module that gives no handle. Only a module that has answered a selection is asked; the
// head is no substitute here.
uint32_t pcsc_info_instance(void* ctx, void* info) {
  auto* rec = static_cast<TSupSysInfoInstance*>(info);
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  TPCSCContext_* c = as(ctx);
  TPCSCModuleListElem_* e = c != nullptr ? first_answered(c, false) : nullptr;
  uint64_t handle = 0;
  if (e != nullptr && supsys_get_instance(e->ctx, &handle) == 0 && handle != 0) {
    rec->handle = handle;
  } else {
    rec->handle = catalogue();
  }
  return 0;
}

uint32_t pcsc_context_dup(void* ctx, void* info) {
  TPCSCContext_* c = as(ctx);
  auto* rec = static_cast<TSupSysInfoContextDup*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  // The copy takes the names and the two dispositions but no card, transaction, ATR or modules. It
  // starts unconnected and needs its own lock, connect and selection, so the two contexts can be
  // freed in either order.
  auto* n = static_cast<TPCSCContext_*>(calloc(1, sizeof(TPCSCContext_)));
  if (n == nullptr) return SUPSYS_ERR_NO_MEMORY;
  n->reader_name = text_dup(c->reader_name, strlen(c->reader_name));
  if (n->reader_name == nullptr) {
    free(n);
    return SUPSYS_ERR_NO_MEMORY;
  }
  memcpy(n->nickname, c->nickname, sizeof(n->nickname));
  n->end_disposition = c->end_disposition;
  n->release_disposition = c->release_disposition;
  rec->new_module_ctx = n;
  return 0;
}

uint32_t pcsc_context_free(void* ctx, void*) {
  context_delete(as(ctx));
  return 0;
}

uint32_t pcsc_info_ids(void* ctx, void* info) {
  TPCSCContext_* c = as(ctx);
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  TPCSCModuleListElem_* e = first_answered(c, true);
  if (e == nullptr) return SUPSYS_ERR_NOT_SUPPORTED;
  return supsys_call(e->ctx, SUPSYS_FUN_INFO_IDS, info);
}

uint32_t pcsc_info_system_flag(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoFlags*>(info);
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  switch (rec->set) {
    case 0: return flags_answer(rec, 2, 0xC0);
    case SUPSYS_FLAGS_SYSTEM: return flags_answer(rec, 6, 0x00);
    case SUPSYS_FLAGS_READER: return flags_answer(rec, 5, 0xC8);
    default: return SUPSYS_ERR_NOT_SUPPORTED;
  }
}

uint32_t pcsc_group_info_system_flag(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoFlags*>(info);
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  switch (rec->set) {
    case 0: return flags_answer(rec, 2, 0xC0);
    case SUPSYS_FLAGS_SYSTEM: return flags_answer(rec, 6, 0x04);
    case SUPSYS_FLAGS_READER: return flags_answer(rec, 4, 0xC0);
    default: return SUPSYS_ERR_INVALID_PARAMETER;
  }
}

// The code on the selected module (else the first attached one): 50 when none has it.
uint32_t forward(TPCSCContext_* c, uint32_t code, void* info) {
  // Falling back to the head lets a code reach a module before any applet is selected. The lookup
  // with supsys_fun comes first so that a missing handler is reported without making the call.
  TPCSCModuleListElem_* target = c->selected != nullptr ? c->selected : c->modules;
  if (target == nullptr || target->ctx == nullptr) return SUPSYS_ERR_NOT_SUPPORTED;
  if (supsys_fun(target->ctx, code) != 0) return SUPSYS_ERR_NOT_SUPPORTED;
  return supsys_call(target->ctx, code, info);
}

uint32_t pcsc_call(void* ctx, void* info) {
  TPCSCContext_* c = as(ctx);
  auto* hook = static_cast<TSupSysInfoHook*>(info);
  if (hook == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  // A handler supplied by the caller takes precedence and runs on this reader's own context, even
  // a null one. Without it the code goes to a media module, which needs a context.
  if (hook->handler != nullptr) return hook->handler(ctx, hook->info);
  if (c == nullptr) return SUPSYS_ERR_NOT_SUPPORTED;
  return forward(c, hook->code, hook->info);
}

// Asks the modules in priority order, whatever is selected, and returns the first text obtained.
uint32_t pcsc_info_applet_term(void* ctx, void* info) {
  TPCSCContext_* c = as(ctx);
  if (c == nullptr || info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  for (TPCSCModuleListElem_* e = c->modules; e != nullptr; e = e->next) {
    char buf[256];
    if (supsys_applet_term(e->ctx, buf) == 0) return text256(info, buf);
  }
  return SUPSYS_ERR_NOT_SUPPORTED;
}

uint32_t pcsc_carrier_type(void*, void* info) { return text256(info, "SCARD"); }

uint32_t pcsc_register(void* ctx, void* info) {
  auto* rec = static_cast<TSupSysInfoRegister*>(info);
  if (ctx != nullptr || rec == nullptr || rec->instance == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  auto* c = static_cast<TPCSCContext_*>(calloc(1, sizeof(TPCSCContext_)));
  if (c == nullptr) return SUPSYS_ERR_NO_MEMORY;
  // A zero length means the name is terminated. Otherwise the length is an upper bound and the
  // name still ends at an earlier zero byte.
  size_t n = rec->instance_len != 0 ? strnlen(rec->instance, rec->instance_len) : strlen(rec->instance);
  c->reader_name = text_dup(rec->instance, n);
  if (c->reader_name == nullptr) {
    free(c);
    return SUPSYS_ERR_NO_MEMORY;
  }
  set_nickname(c);
  // Ownership passes to the caller until unregister or context free. The card is not touched here;
  // the reader is first opened by pcsc_lock.
  rec->module_ctx = c;
  return 0;
}

uint32_t pcsc_unregister(void* ctx, void*) {
  context_delete(as(ctx));
  return 0;
}

uint32_t pcsc_lock(void* ctx, void* info) {
  TPCSCContext_* c = as(ctx);
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  // A connected carrier keeps its card between locks, so the handle is fetched only when none is
  // held. This must precede pcsc_connect_carrier, which refuses to work without a card.
  if (c->card == nullptr) {
    uint32_t st = get_shared_smartcardhandle(c, kPreferredProtocols, &c->card);
    if (st != 0) return st;
    // Without a connected carrier the card's own protocol serves the bare exchanges.
    if (c->atr == nullptr) c->protocol = shared_protocol(c->card);
  }
  if (info != nullptr) memcpy(&c->call, info, sizeof(c->call));
  // Before a selection there is no module to tell, and the lock is complete with the card alone. A
  // selected module without a lock handler is no error either.
  if (c->selected == nullptr) return 0;
  uint32_t st = supsys_call(c->selected->ctx, READER_FUN_LOCK, info);
  if (st == 0 || st == SUPSYS_ERR_NOT_SUPPORTED) return 0;
  if (c->atr == nullptr) leave_card(c);
  return st;
}

uint32_t pcsc_unlock(void* ctx, void*) {
  TPCSCContext_* c = as(ctx);
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  uint32_t st = 0;
  if (c->transaction_open) {
    st = end_transaction(c, c->card);
    c->transaction_open = 0;
  }
  // With a carrier connected the handle stays, so the modules remain bound to the same card across
  // locks. Without one, including after a disconnect, the card goes back here.
  if (c->atr == nullptr && c->card != nullptr) {
    release_shared_smartcardhandle(c->card, c->release_disposition);
    c->card = nullptr;
  }
  return st;
}

uint32_t pcsc_connect_carrier(void* ctx, void* info) {
  TPCSCContext_* c = as(ctx);
  auto* rec = static_cast<TReaderInfoConnectCarrier*>(info);
  if (c == nullptr || rec == nullptr || c->card == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (c->atr != nullptr) detach_all(c);  // a second connect replaces the first binding
  uint8_t atr[kAtrBuffer];
  uint64_t atr_len = sizeof(atr);
  uint32_t state = 0;
  uint32_t protocol = 0;
  uint32_t st = get_card_info_by_handle(c->card, &state, &protocol, atr, &atr_len);
  if (st != 0) return st;
  auto* list = static_cast<TSupSysList_*>(rec->item_data);
  // The media modules of the list are registered first, because the search that follows walks
  // registered contexts and compares their ATRs.
  st = supsys_register_all_ext(list, kMediaFlags);
  if (st != 0) return st;
  st = find_modules(c, list, atr, static_cast<size_t>(atr_len), protocol, state);
  if (st != 0) return st;
  // atr_filter accepts no media for an empty ATR, so the length is above zero once a module was
  // found. From here a non-null ATR marks the context as connected, and each failure path below
  // must clear it again.
  c->atr = static_cast<uint8_t*>(malloc(atr_len));
  if (c->atr == nullptr) {
    free_elements(c->modules);
    c->modules = nullptr;
    return SUPSYS_ERR_NO_MEMORY;
  }
  memcpy(c->atr, atr, atr_len);
  c->atr_len = static_cast<uint32_t>(atr_len);
  c->protocol = protocol;
  st = attach_modules(c);
  if (st != 0) {
    free_elements(c->modules);
    c->modules = nullptr;
    c->applet_total = 0;
    free(c->atr);
    c->atr = nullptr;
    c->atr_len = 0;
    return st;
  }
  // The sum over all attached modules; valid applet numbers for pcsc_select_applet run from 0 to
  // this value minus 1.
  rec->applets = c->applet_total;
  return 0;
}

uint32_t pcsc_disconnect_carrier(void* ctx, void*) {
  TPCSCContext_* c = as(ctx);
  if (c == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  detach_all(c);
  return 0;
}

uint32_t pcsc_info_get_param(void* ctx, void* info) {
  TPCSCContext_* c = as(ctx);
  auto* rec = static_cast<TReaderInfoGetParam*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  // Unlike forward, this does not fall back to the first module: parameters depend on the selected
  // applet, so the caller is told to select first.
  if (c->selected == nullptr) return RDR_STATUS_SELECT_AGAIN;
  if (supsys_fun(c->selected->ctx, READER_FUN_GET_PARAM) != 0) return SUPSYS_ERR_NOT_SUPPORTED;
  uint32_t st = supsys_call(c->selected->ctx, READER_FUN_GET_PARAM, info);
  // The bit depends on the reader and not on the card, so it is added to the module's answer here,
  // and only when the module succeeded.
  if (st == 0 && rec->type == RDR_PARAM_FKC_FLAGS && is_safetouch(c->reader_name)) rec->u.value |= 0x10;
  return st;
}

uint32_t pcsc_select_applet(void* ctx, void* info) {
  TPCSCContext_* c = as(ctx);
  auto* rec = static_cast<TReaderInfoSelectApplet*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (rec->number >= c->applet_total) return SUPSYS_ERR_NOT_FOUND;
  uint32_t index = rec->number;
  TPCSCModuleListElem_* e = c->modules;
  // Applet numbers run through all modules in list order. With modules of 1, 2 and 1 applets,
  // number 2 skips the first module, leaves 1, and reaches applet 1 of the second, which is told
  // the relative number.
  while (e != nullptr && index >= e->applets) {
    index -= e->applets;
    e = e->next;
  }
  if (e == nullptr) return SUPSYS_ERR_NOT_FOUND;
  TReaderInfoSelectApplet relative{index};
  uint32_t st = supsys_call(e->ctx, READER_FUN_SELECT_APPLET, &relative);
  // Any status but "not found" marks the module as answered, even an error. "Not supported" then
  // counts as success, since a module without that handler has nothing to switch. On a real error
  // the earlier selection stays in force.
  if (st != SUPSYS_ERR_NOT_FOUND) e->answered = 1;
  if (st == SUPSYS_ERR_NOT_SUPPORTED) st = 0;
  if (st != 0) return st;
  c->selected = e;
  TReaderInfoGetParam sm{};
  sm.type = RDR_PARAM_SM;
  // The secure messaging settings belong to the selected applet, so they are read anew on each
  // selection. When the module has none, zeroes replace the values of the previous applet.
  if (supsys_call(e->ctx, READER_FUN_GET_PARAM, &sm) == 0) {
    c->sm_padding = sm.u.sm.fifth;
    c->sm_mode = sm.u.sm.mode;
  } else {
    c->sm_padding = 0;
    c->sm_mode = 0;
  }
  return 0;
}

uint32_t pcsc_set_provider_info(void* ctx, void* info) {
  TPCSCContext_* c = as(ctx);
  auto* rec = static_cast<TReaderInfoProviderInfo*>(info);
  if (c == nullptr || rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  // Every attached module gets the record, not just the selected one, and their results are
  // ignored. The reader then keeps the callbacks and call information for its own use; a later
  // pcsc_lock with a record replaces the call information.
  for (TPCSCModuleListElem_* e = c->modules; e != nullptr; e = e->next) supsys_call(e->ctx, READER_FUN_PROVIDER_INFO, info);
  c->encrypt = rec->callbacks.Carrier_Encrypt;
  c->decrypt = rec->callbacks.Carrier_Decrypt;
  c->mac = rec->callbacks.Carrier_ComputeMac;
  memcpy(&c->call, &rec->info, sizeof(c->call));
  return 0;
}

uint32_t pcsc_set_sm_state(void* ctx, void* info) {
  TPCSCContext_* c = as(ctx);
  if (c == nullptr || info == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (c->selected == nullptr || supsys_fun(c->selected->ctx, READER_FUN_SET_SM_STATE) != 0)
    return SUPSYS_ERR_NOT_SUPPORTED;
  return supsys_call(c->selected->ctx, READER_FUN_SET_SM_STATE, info);
}

// ---- the group ----

namespace {

// The state of one enumeration: an owned buffer of names, each ended by a zero byte with an empty
// name after the last, and the offset of the next name in it.
struct ReaderListing {
  char* list;
  uint64_t cursor;
};
static_assert(sizeof(ReaderListing) == 16, "16-byte enumeration state");

// The reader list: a size query and a fill, filled again (at most three more times) when it grew.
uint32_t read_reader_list(std::vector<char>& out) {
  uint64_t len = 0;
  uint32_t st = list_readers(nullptr, &len);
  for (int refill = 0; st == 0; ++refill) {
    // The spare zeroed byte closes the list with an empty name whatever was filled in. The length
    // passed on does not include it.
    out.assign(len + 1, 0);
    uint64_t have = len;
    st = list_readers(out.data(), &have);
    if (st == SUPSYS_ERR_MORE_DATA && refill < kListRefills) {
      // Readers can appear between the two calls. If the reported size is no larger than before,
      // one byte is added so that each retry still offers more room.
      len = have > len ? have : len + 1;
      st = 0;
      continue;
    }
    break;
  }
  return st;
}

ReaderListing* listing_of(const TSupSysInfoGroupEnum* rec) {
  // module_b holds the size of the state and shows that module_a is a valid pointer. Close zeroes
  // both, so a next or a second close afterwards is refused instead of using freed memory.
  if (rec == nullptr || rec->module_b < sizeof(ReaderListing)) return nullptr;
  return reinterpret_cast<ReaderListing*>(rec->module_a);
}

}  // namespace

uint32_t pcsc_group_enum_open(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoGroupEnum*>(info);
  if (rec == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  std::vector<char> names;
  uint32_t st = read_reader_list(names);
  if (st != 0) return st;
  auto* state = static_cast<ReaderListing*>(calloc(1, sizeof(ReaderListing)));
  char* list = static_cast<char*>(malloc(names.size() + 1));
  if (state == nullptr || list == nullptr) {
    free(state);
    free(list);
    return SUPSYS_ERR_NO_MEMORY;
  }
  memcpy(list, names.data(), names.size());
  list[names.size()] = 0;
  state->list = list;
  size_t longest = 0;
  // For "A", "BCD" and the closing empty name this gives 3. It is returned as the capacity, so a
  // caller can allocate one name buffer of that size plus the terminator for the whole
  // enumeration.
  for (const char* p = list; *p != 0; p += strlen(p) + 1) longest = strlen(p) > longest ? strlen(p) : longest;
  rec->module_a = reinterpret_cast<uint64_t>(state);
  rec->module_b = sizeof(ReaderListing);
  if (rec->crc != nullptr) rec->mark = rec->crc(rec->mark, list);
  rec->capacity = longest;
  return 0;
}

uint32_t pcsc_group_enum_next(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoGroupEnum*>(info);
  ReaderListing* state = listing_of(rec);
  if (state == nullptr || rec->name == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  if (state->list == nullptr) return SUPSYS_ERR_NOT_FOUND;
  const char* name = state->list + state->cursor;
  if (*name == 0) return SUPSYS_ERR_NOT_FOUND;
  size_t n = strlen(name);
  size_t k = n < rec->capacity ? n : static_cast<size_t>(rec->capacity);
  memcpy(rec->name, name, k);
  rec->name[k] = 0;
  // On input this is the room without the terminator, on output the length written. The caller
  // must set it again before the next call, or a 2-character name would cut the following one to
  // 2.
  rec->capacity = k;
  // The step uses the full length, not the copied one, so a cut name does not reappear as its own
  // remainder. At the end the cursor stays on the empty name and further calls keep returning "not
  // found".
  state->cursor += n + 1;
  return 0;
}

uint32_t pcsc_group_enum_close(void*, void* info) {
  auto* rec = static_cast<TSupSysInfoGroupEnum*>(info);
  ReaderListing* state = listing_of(rec);
  if (state == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
  free(state->list);
  free(state);
  rec->module_a = 0;
  rec->module_b = 0;
  return 0;
}

namespace {

// Entries must stand in rising order of their code values, which the assertions below enforce
// along with the count. Codes without an entry can reach a media module through SUPSYS_FUN_CALL.
constexpr TSupSysFunction_ kPcscTable[] = {
    {SUPSYS_FUN_NICKNAME, pcsc_info_nickname},
    {SUPSYS_FUN_NAME, pcsc_info_name},
    {SUPSYS_FUN_INSTANCE, pcsc_info_instance},
    {SUPSYS_FUN_CONTEXT_DUP, pcsc_context_dup},
    {SUPSYS_FUN_CONTEXT_FREE, pcsc_context_free},
    {SUPSYS_FUN_INFO_IDS, pcsc_info_ids},
    {SUPSYS_FUN_FLAGS, pcsc_info_system_flag},
    {SUPSYS_FUN_CALL, pcsc_call},
    {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},
    {SUPSYS_FUN_APPLET_TERM, pcsc_info_applet_term},
    {READER_FUN_CARRIER_TYPE, pcsc_carrier_type},
    {SUPSYS_FUN_REGISTER, pcsc_register},
    {SUPSYS_FUN_UNREGISTER, pcsc_unregister},
    {READER_FUN_LOCK, pcsc_lock},
    {READER_FUN_UNLOCK, pcsc_unlock},
    {READER_FUN_CONNECT_CARRIER, pcsc_connect_carrier},
    {READER_FUN_DISCONNECT_CARRIER, pcsc_disconnect_carrier},
    {READER_FUN_GET_PARAM, pcsc_info_get_param},
    {READER_FUN_SELECT_APPLET, pcsc_select_applet},
    {READER_FUN_PROVIDER_INFO, pcsc_set_provider_info},
    {READER_FUN_SET_SM_STATE, pcsc_set_sm_state},
    {READER_FUN_FOLDER_ENUM_OPEN, pcsc_folder_enum_open},
    {READER_FUN_FOLDER_ENUM_NEXT, pcsc_folder_enum_next},
    {READER_FUN_FOLDER_ENUM_CLOSE, pcsc_folder_enum_close},
    {READER_FUN_HASH_INIT, pcsc_hash_init},
    {READER_FUN_HASH_DATA, pcsc_hash_data},
    {READER_FUN_HASH_GETVAL, pcsc_hash_getval},
    {READER_FUN_HASH_DESTROY, pcsc_hash_destroy},
};

// Group handlers work without a reader context; the state of an enumeration lives in the caller's
// record.
constexpr TSupSysFunction_ kPcscGroupTable[] = {
    {SUPSYS_FUN_INSTANCE, pcsc_info_instance},
    {SUPSYS_FUN_FLAGS, pcsc_group_info_system_flag},
    {SUPSYS_FUN_GROUP_ENUM_OPEN, pcsc_group_enum_open},
    {SUPSYS_FUN_GROUP_ENUM_NEXT, pcsc_group_enum_next},
    {SUPSYS_FUN_GROUP_ENUM_CLOSE, pcsc_group_enum_close},
    {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},
};

// The comparison is strict, so a code entered twice fails the build just like one out of order.
template <size_t N>
constexpr bool sorted(const TSupSysFunction_ (&t)[N]) {
  for (size_t i = 1; i < N; ++i)
    if (t[i - 1].code >= t[i].code) return false;
  return true;
}
static_assert(sorted(kPcscTable) && sorted(kPcscGroupTable), "tables are sorted by code");
static_assert(sizeof(kPcscTable) / sizeof(kPcscTable[0]) == 28, "28 codes");

}  // namespace

const TSupSysFunctionTable_ PCSC_TABLE{sizeof(kPcscTable) / sizeof(kPcscTable[0]), kPcscTable};
const TSupSysFunctionTable_ PCSC_GROUP_TABLE{sizeof(kPcscGroupTable) / sizeof(kPcscGroupTable[0]), kPcscGroupTable};

}  // namespace carriers::pcsc

extern "C" {

const TSupSysFunctionTable_* pcsc_reader_get_table(void) { return &carriers::pcsc::PCSC_TABLE; }
const TSupSysFunctionTable_* pcsc_reader_get_group_table(void) { return &carriers::pcsc::PCSC_GROUP_TABLE; }

TSupSysEContext_* pcsc_reader_econtext(TSupSysContext_* reader) {
  // The table's address tells what module_ctx points to. The cast is valid only for contexts of
  // this reader table; group and media contexts have other tables and give null.
  if (reader == nullptr || reader->table != &carriers::pcsc::PCSC_TABLE) return nullptr;
  return carriers::pcsc::econtext_of(static_cast<carriers::pcsc::TPCSCContext_*>(reader->module_ctx));
}

AZU_EXPORT_SYMBOL(pcsc_reader_get_table, pcsc_reader_get_table)
AZU_EXPORT_SYMBOL(pcsc_reader_get_group_table, pcsc_reader_get_group_table)

__attribute__((constructor)) static void pcsc_register_library(void) { support_register_linked_library("librdrpcsc.so"); }

}  // extern "C"
