// Settings a provider client may change for itself, kept per client identifier in dictionaries of
// the carrier manager, with key 1 holding the configured default: the allowed unique-name pattern,
// the enabled carrier types and the media type bound to a provider.
#pragma once

#include <cstddef>
#include <cstdint>

#include "azu/capi/provider_records.h"
#include "kcar/choice.h"
#include "kcar/lists.h"

#define KCAR_DEFAULT_CLIENT 1u

// A client dictionary and whether clients may change it (0 when the configuration fixes it).
struct KCAR_CLIENT_SETTING {
  uint32_t settable;
  core_dict_* dict;
};

// The value blob of the unique-name filter and of the provider media type.
struct KCAR_TEXT_SETTING {
  uint32_t present;
  char text[256];
};
static_assert(sizeof(KCAR_TEXT_SETTING) == 260, "260-byte text setting");

// One provider of the media-type list.
struct KCAR_PROVIDER_SETTINGS {
  char name[261];
  core_dict_* dict;
  uint32_t settable;
};

// Made and freed with the manager. The collection's failure (other than the end of the
// enumeration) fails the manager start.
uint32_t create_unique_filters_dict(RZ_CALL_CTX_* ctx, KCAR_CLIENT_SETTING** out);
uint32_t create_carrier_types_dict(RZ_CALL_CTX_* ctx, KCAR_CLIENT_SETTING** out);
uint32_t create_provider_settings_collection(RZ_CALL_CTX_* ctx, car_list_** out);
void delete_unique_filters_dict(RZ_CALL_CTX_* ctx, KCAR_CLIENT_SETTING* setting);
void delete_carrier_types_dict(RZ_CALL_CTX_* ctx, KCAR_CLIENT_SETTING* setting);
void delete_provider_settings_collection(RZ_CALL_CTX_* ctx, car_list_* list);
extern "C" void prov_settings_terminator(RZ_CALL_CTX_* ctx, void* entry);

// Unique-name filter: (length, buffer) protocol; 0x80090011 when the client has none.
uint32_t kcar_get_unique_filter(RZ_CALL_CTX_* ctx, const CONTAINER_HANDLE* handle, uint32_t* length, char* buffer);
// A text of 256 characters or more 87; a configured filter 0x80090010; null clears it.
uint32_t kcar_set_unique_filter(RZ_CALL_CTX_* ctx, const CONTAINER_HANDLE* handle, const char* text);

uint32_t kcar_get_carrier_types(RZ_CALL_CTX_* ctx, const CONTAINER_HANDLE* handle, KCAR_CARRIER_TYPES* out);
uint32_t kcar_set_carrier_types(RZ_CALL_CTX_* ctx, const CONTAINER_HANDLE* handle, const KCAR_CARRIER_TYPES* value);

// The media type bound to the handle's provider: 0 with the text (at most 255 characters), 2 when
// none is bound, or a failure.
uint32_t car_media_type_get(RZ_CALL_CTX_* ctx, const CONTAINER_HANDLE* handle, char out[256]);
// (length, buffer) protocol; 0x80090011 when none.
uint32_t kcar_get_prov_media_type(RZ_CALL_CTX_* ctx, const CONTAINER_HANDLE* handle, uint32_t* length, char* buffer);
uint32_t kcar_set_prov_media_type(RZ_CALL_CTX_* ctx, const CONTAINER_HANDLE* handle, const char* text);

// Forgets a client's settings of the three dictionaries.
uint32_t kcar_remote_session_cleanup(RZ_CALL_CTX_* ctx, uint64_t client_id);
