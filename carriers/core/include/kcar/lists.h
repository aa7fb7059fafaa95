/* The carrier core's generic containers: a doubly linked list with an element destructor, an
   ordered tree with key and value destructors, and a dictionary from 64-bit integers to byte blobs
   under its own reader/writer lock. Lists and trees do not lock: their owners guard them. */
#ifndef KCAR_LISTS_H
#define KCAR_LISTS_H

#include <stddef.h>
#include <stdint.h>

#include "azu/support/callctx.h"
#include "azu/support/sync.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*car_destructor_fn)(RZ_CALL_CTX_* ctx, void* p);
/* Less-than: non-zero when a orders before b. */
typedef int (*car_comparator_fn)(const void* a, const void* b);

typedef struct car_list_node_ {
  struct car_list_node_* prev;
  struct car_list_node_* next;
  void* elem;
} car_list_node_;

typedef struct car_list_ {
  car_destructor_fn destructor;
  car_list_node_* first;
  car_list_node_* last;
  uint64_t count;
} car_list_;

void car_list_init(car_list_* list, car_destructor_fn destructor);
/* 0 or 0x8009000E. */
uint32_t car_list_push_front(RZ_CALL_CTX_* ctx, car_list_* list, void* elem);
uint32_t car_list_push_back(RZ_CALL_CTX_* ctx, car_list_* list, void* elem);
/* Link an existing (unlinked) node first / last. */
void car_list_push_front_node(car_list_* list, car_list_node_* node);
void car_list_push_back_node(car_list_* list, car_list_node_* node);
/* Unlinks without freeing; nothing for a null node or an empty list. */
void car_list_erase_node(car_list_* list, car_list_node_* node);
/* Unlinks and frees the node and answers its element (not destroyed). On an empty list the
   element is answered and nothing changes; a null node answers null. */
void* car_list_erase(RZ_CALL_CTX_* ctx, car_list_* list, car_list_node_* node);
/* Frees every node and destroys its element; null list allowed. */
void car_list_clear(RZ_CALL_CTX_* ctx, car_list_* list);

/* A tree node as the caller sees it: the key and value of one entry. The child and parent links
   are kept for the record layout; ordering is held by the tree's index. */
typedef struct car_tree_node_ {
  struct car_tree_node_* left;
  struct car_tree_node_* right;
  struct car_tree_node_* parent;
  void* key;
  void* value;
} car_tree_node_;

typedef struct car_tree_ {
  void* root; /* the ordered index (balanced), made on the first insertion */
  car_destructor_fn key_destructor;
  car_destructor_fn value_destructor;
  car_comparator_fn comparator;
  uint64_t count;
} car_tree_;

void car_tree_init(car_comparator_fn comparator, car_destructor_fn key_destructor,
                   car_destructor_fn value_destructor, car_tree_* tree);
/* 0 or 0x8009000E. On an equal key the value is replaced: the old one goes to old_value when given,
   else to the value destructor; the new key is then not stored (the caller keeps it). */
uint32_t car_tree_add(RZ_CALL_CTX_* ctx, car_tree_* tree, void* key, void* value, void** old_value);
/* 1 when found (value written when out is given), 0 when not. */
int car_tree_find_val(const car_tree_* tree, const void* key, void** value);
/* Removes the entry of the key; key and value go to the outs when given, else to the destructors. */
void car_tree_erase(RZ_CALL_CTX_* ctx, car_tree_* tree, const void* key, void** value, void** out_key);
/* With first set the smallest node (null when empty); else the successor of node (null after the
   last). */
car_tree_node_* car_tree_enum_next(const car_tree_* tree, const car_tree_node_* node, int first);
car_tree_node_* car_tree_min(const car_tree_* tree);
/* Destroys every key and value and frees the nodes; null tree allowed. */
void car_tree_clear(RZ_CALL_CTX_* ctx, car_tree_* tree);
/* The same; the index holds no subtrees, so any node (or null) clears the whole tree. */
void car_tree_clear_node(RZ_CALL_CTX_* ctx, car_tree_* tree, car_tree_node_* node);

int tchar_string_comparator(const void* a, const void* b);
int size_t_comparator(const void* a, const void* b);
void no_terminator(RZ_CALL_CTX_* ctx, void* p);
void mp_work_terminator(RZ_CALL_CTX_* ctx, void* p);

typedef struct core_dict_blob_ {
  uint8_t* data;
  uint32_t length;
} core_dict_blob_;

void core_dict_blob_terminator(RZ_CALL_CTX_* ctx, void* p);

typedef struct core_dict_ {
  RZC_RWLOCK_ lock;
  car_tree_ tree;
} core_dict_;

core_dict_* core_dict_create(RZ_CALL_CTX_* ctx);
void core_dict_delete(RZ_CALL_CTX_* ctx, core_dict_* dict);
/* 0, 0x8009000E, or 0x80090020 when the lock cannot be taken. */
uint32_t core_dict_set(RZ_CALL_CTX_* ctx, core_dict_* dict, uint64_t key, const void* bytes,
                       uint32_t length);
/* 0; 2 absent; 234 short buffer (length set to the needed size); 0x80090020 no lock. A null buffer
   only reports the length. */
uint32_t core_dict_get(RZ_CALL_CTX_* ctx, core_dict_* dict, uint64_t key, void* buffer,
                       uint32_t* length);
uint32_t core_dict_remove(RZ_CALL_CTX_* ctx, core_dict_* dict, uint64_t key);
uint64_t core_dict_size(const core_dict_* dict);

#ifdef __cplusplus
}
#endif

#endif
