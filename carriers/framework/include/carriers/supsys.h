/* The module framework: dispatch by function code, registered module contexts, descriptive
   queries, module lists built from the configuration, and searches over them. */
#ifndef CARRIERS_SUPSYS_H
#define CARRIERS_SUPSYS_H

#include "carriers/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Dispatch */
uint32_t supsys_call(TSupSysContext_* ctx, uint32_t code, void* info);
uint32_t supsys_fun(const TSupSysContext_* ctx, uint32_t code);

/* Context life */
uint32_t supsys_context_dup(const TSupSysContext_* ctx, TSupSysContext_** out);
void supsys_context_free(TSupSysContext_* ctx);
void* supsys_owner_context(const TSupSysContext_* ctx);
uint32_t supsys_connect(TSupSysContext_* ctx);
uint32_t supsys_connect_valid(TSupSysContext_* ctx, const char* connect);
uint32_t supsys_disconnect(TSupSysContext_* ctx);
uint32_t supsys_connect_current(const TSupSysContext_* ctx, size_t* len, char* buf);
uint32_t supsys_atr_current(const TSupSysContext_* ctx, unsigned char* buf, size_t* len);
uint32_t supsys_mask_current(const TSupSysContext_* ctx, unsigned char* buf, size_t* len);
/* The connect number of a connect name (COM1-4: 16-19, LPT1-4: 32-35, else 0). */
uint32_t supsys_connect_number(const char* connect);

/* The SUPSYS_FUN_VERSIONSUPPORT handler every module table lists: interface version 3 into the
   TSupSysInfoVersion record; 87 for a null record. */
uint32_t supsys_info_versionsupport(void* ctx, void* info);

/* Appends to the home's configuration every section of the shipped configuration file (an INI
   text) that the home lacks, with its values; sections the home has are left alone. */
uint32_t supsys_install_shipped_sections(const char* shipped_path);
/* A linked-in module's shipped sections (an INI text that lives as long as the program), installed
   the same way by supsys_install_shipped_sections and supsys_install_module_sections. */
void supsys_add_shipped_sections(const char* ini_text);
/* Installs the sections every linked-in module has added. */
uint32_t supsys_install_module_sections(void);

/* Descriptive queries */
uint32_t supsys_nickname(TSupSysContext_* ctx, char* buf /* 256 */);
uint32_t supsys_name(TSupSysContext_* ctx, size_t* len, char* buf);
uint32_t supsys_applet_term(TSupSysContext_* ctx, char* buf /* 256 */);
uint32_t supsys_get_string_from_module(TSupSysContext_* ctx, char* buf /* 256 */, uint32_t code,
                                       uint32_t row, uint32_t index);
uint32_t supsys_get_string_local(TSupSysContext_* ctx, uint32_t row, uint32_t index, size_t* len,
                                 char* buf);
uint32_t supsys_get_ids(TSupSysContext_* ctx, uint32_t row, uint32_t index, int32_t* id);
uint32_t supsys_get_instance(TSupSysContext_* ctx, uint64_t* handle);
uint32_t supsys_flag(TSupSysContext_* ctx, uint32_t set, uint32_t bit, int* flag);
uint32_t supsys_icons(TSupSysContext_* ctx, uint64_t* icons, size_t count);
uint32_t supsys_register_name(TSupSysContext_* ctx, size_t* len, char* buf);
uint32_t support_default_internal_register_name(TSupSysContext_* ctx, size_t* len, char* buf,
                                                const char* connect);

/* Change-mark CRC: CRC-16/ARC continued from crc over NUL-ended texts, ended by an empty text,
   every byte lower-cased. */
uint16_t CRC16l(uint16_t crc, const char* texts);

/* Lists */
uint32_t supsys_register_start(TSupSysList_** out, const TSupSysFunctionTable_* list_table);
uint32_t supsys_register_all_ext(TSupSysList_* list, uint32_t flags);
uint32_t supsys_register_all(TSupSysList_* list);
uint32_t supsys_register_one(TSupSysList_* list, const char* section);
uint32_t supsys_register(TSupSysList_* list, const TSupSysFunctionTable_* table, void* library,
                         uint32_t flags, int single_section, int hand_out_only, void* fun_value,
                         const char* register_name, const char* connect, const char* instance,
                         const char* connect_path, TSupSysContext_** out);
uint32_t supsys_unregister_all(TSupSysList_* list, uint32_t tell);
void supsys_unregister(TSupSysContext_* ctx, uint32_t tell);
/* The list object's own context (its module context is what the list object registered). */
TSupSysContext_* supsys_list_context(TSupSysList_* list);

uint32_t supsys_find_open(TSupSysList_* list, TSupSysFind_** out);
uint32_t supsys_find_open_ext(TSupSysList_* list, TSupSysFind_** out, const void* user_data,
                              TSupSysFilter filter);
uint32_t supsys_find_open_ext_cc(TSupSysList_* list, TSupSysFind_** out, const void* user_data,
                                 TSupSysFilterCC filter);
uint32_t supsys_find_next(TSupSysFind_* search, TSupSysContext_** out);
uint32_t supsys_find_next_cc(const TSupSysContext_* caller, TSupSysFind_* search,
                             TSupSysContext_** out);
void supsys_find_close(TSupSysFind_* search);
uint32_t supsys_parse_internal_name(TSupSysList_* list, const char* name, TSupSysContext_** out);

/* The reader list and its media lists */
const TSupSysFunctionTable_* rdr_list_table(void);
const TSupSysFunctionTable_* media_list_table(void);
uint32_t rdr_register_start(TSupSysList_** out);
uint32_t rdr_register_one(TSupSysList_* list, const char* section);
uint32_t rdr_register_all(TSupSysList_* list);
uint32_t rdr_register_all_ext(TSupSysList_* list, uint32_t flags);

/* The random-source list: modules configured under \CONFIG\Random\ (getter "<name>_rndm_get_table",
   no groups), each of interface version 3 at least; the walk meets the last one registered first. Asked through
   supsys_call: RNDM_FUN_TYPE, then RNDM_FUN_RANDOM. */
const TSupSysFunctionTable_* rndm_list_table(void);
uint32_t rndm_register_start(TSupSysList_** out);

#ifdef __cplusplus
}
#endif

#endif
