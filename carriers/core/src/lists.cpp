// Lists, trees and the integer-keyed dictionary of the carrier core.
#include "kcar/lists.h"

#include <cstring>
#include <map>
#include <new>

#include "azu/status.h"
#include "azu/support/trace.h"

namespace {

struct TreeLess {
  car_comparator_fn cmp;
  bool operator()(void* a, void* b) const { return cmp(a, b) != 0; }
};
using TreeIndex = std::map<void*, car_tree_node_*, TreeLess>;

TreeIndex* index_of(const car_tree_* t) { return static_cast<TreeIndex*>(t->root); }

void destroy(RZ_CALL_CTX_* ctx, car_destructor_fn fn, void* p) {
  if (fn != nullptr) fn(ctx, p);
}

}  // namespace

extern "C" {

void car_list_init(car_list_* list, car_destructor_fn destructor) {
  list->destructor = destructor;
  list->first = nullptr;
  list->last = nullptr;
  list->count = 0;
}

static car_list_node_* new_node(RZ_CALL_CTX_* ctx, void* elem) {
  auto* n = static_cast<car_list_node_*>(rAllocMemory(ctx, sizeof(car_list_node_), RZ_MEM_GENERAL));
  if (n != nullptr) n->elem = elem;
  return n;
}

uint32_t car_list_push_front(RZ_CALL_CTX_* ctx, car_list_* list, void* elem) {
  car_list_node_* n = new_node(ctx, elem);
  if (n == nullptr) return AZU_NTE_NO_MEMORY;
  car_list_push_front_node(list, n);
  return 0;
}

uint32_t car_list_push_back(RZ_CALL_CTX_* ctx, car_list_* list, void* elem) {
  car_list_node_* n = new_node(ctx, elem);
  if (n == nullptr) return AZU_NTE_NO_MEMORY;
  car_list_push_back_node(list, n);
  return 0;
}

void car_list_push_front_node(car_list_* list, car_list_node_* node) {
  node->prev = nullptr;
  node->next = list->first;
  if (list->first != nullptr) list->first->prev = node;
  else list->last = node;
  list->first = node;
  ++list->count;
}

void car_list_push_back_node(car_list_* list, car_list_node_* node) {
  node->next = nullptr;
  node->prev = list->last;
  if (list->last != nullptr) list->last->next = node;
  else list->first = node;
  list->last = node;
  ++list->count;
}

void car_list_erase_node(car_list_* list, car_list_node_* node) {
  if (node == nullptr || list->count == 0) return;
  if (node->prev != nullptr) node->prev->next = node->next;
  else list->first = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
  else list->last = node->prev;
  node->prev = node->next = nullptr;
  --list->count;
}

void* car_list_erase(RZ_CALL_CTX_* ctx, car_list_* list, car_list_node_* node) {
  if (node == nullptr) return nullptr;
  void* elem = node->elem;
  if (list->count == 0) return elem;
  car_list_erase_node(list, node);
  rFreeMemory(ctx, node);
  return elem;
}

void car_list_clear(RZ_CALL_CTX_* ctx, car_list_* list) {
  if (list == nullptr) return;
  while (list->first != nullptr) {
    car_list_node_* n = list->first;
    car_list_erase_node(list, n);
    void* elem = n->elem;
    rFreeMemory(ctx, n);
    destroy(ctx, list->destructor, elem);
  }
  list->count = 0;
}

void car_tree_init(car_comparator_fn comparator, car_destructor_fn key_destructor,
                   car_destructor_fn value_destructor, car_tree_* tree) {
  tree->root = nullptr;
  tree->key_destructor = key_destructor;
  tree->value_destructor = value_destructor;
  tree->comparator = comparator;
  tree->count = 0;
}

uint32_t car_tree_add(RZ_CALL_CTX_* ctx, car_tree_* tree, void* key, void* value, void** old_value) {
  try {
    if (tree->root == nullptr) tree->root = new TreeIndex(TreeLess{tree->comparator});
    TreeIndex* idx = index_of(tree);
    auto it = idx->find(key);
    if (it != idx->end()) {
      void* old = it->second->value;
      it->second->value = value;
      if (old_value != nullptr) *old_value = old;
      else destroy(ctx, tree->value_destructor, old);
      return 0;
    }
    auto* n = static_cast<car_tree_node_*>(rAllocMemory(ctx, sizeof(car_tree_node_), RZ_MEM_GENERAL));
    if (n == nullptr) return AZU_NTE_NO_MEMORY;
    n->key = key;
    n->value = value;
    try {
      idx->emplace(key, n);
    } catch (...) {
      rFreeMemory(ctx, n);
      throw;
    }
    ++tree->count;
    return 0;
  } catch (const std::bad_alloc&) {
    return AZU_NTE_NO_MEMORY;
  }
}

int car_tree_find_val(const car_tree_* tree, const void* key, void** value) {
  TreeIndex* idx = index_of(tree);
  if (idx == nullptr) return 0;
  auto it = idx->find(const_cast<void*>(key));
  if (it == idx->end()) return 0;
  if (value != nullptr) *value = it->second->value;
  return 1;
}

void car_tree_erase(RZ_CALL_CTX_* ctx, car_tree_* tree, const void* key, void** value, void** out_key) {
  TreeIndex* idx = index_of(tree);
  if (idx == nullptr) return;
  auto it = idx->find(const_cast<void*>(key));
  if (it == idx->end()) return;
  car_tree_node_* n = it->second;
  idx->erase(it);
  if (out_key != nullptr) *out_key = n->key;
  else destroy(ctx, tree->key_destructor, n->key);
  if (value != nullptr) *value = n->value;
  else destroy(ctx, tree->value_destructor, n->value);
  rFreeMemory(ctx, n);
  --tree->count;
}

car_tree_node_* car_tree_enum_next(const car_tree_* tree, const car_tree_node_* node, int first) {
  TreeIndex* idx = index_of(tree);
  if (idx == nullptr || idx->empty()) return nullptr;
  if (first) return idx->begin()->second;
  if (node == nullptr) return nullptr;
  auto it = idx->find(node->key);
  if (it == idx->end()) return nullptr;
  ++it;
  return it == idx->end() ? nullptr : it->second;
}

car_tree_node_* car_tree_min(const car_tree_* tree) { return car_tree_enum_next(tree, nullptr, 1); }

void car_tree_clear(RZ_CALL_CTX_* ctx, car_tree_* tree) {
  if (tree == nullptr) return;
  TreeIndex* idx = index_of(tree);
  if (idx != nullptr) {
    for (auto& [k, n] : *idx) {
      destroy(ctx, tree->key_destructor, n->key);
      destroy(ctx, tree->value_destructor, n->value);
      rFreeMemory(ctx, n);
    }
    delete idx;
  }
  tree->root = nullptr;
  tree->count = 0;
}

void car_tree_clear_node(RZ_CALL_CTX_* ctx, car_tree_* tree, car_tree_node_* /*node*/) {
  car_tree_clear(ctx, tree);
}

int tchar_string_comparator(const void* a, const void* b) {
  if (a == nullptr) return b != nullptr;
  if (b == nullptr) return 0;
  return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) < 0;
}

int size_t_comparator(const void* a, const void* b) {
  return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
}

void no_terminator(RZ_CALL_CTX_*, void*) {}

void mp_work_terminator(RZ_CALL_CTX_* ctx, void* p) { rFreeMemory(ctx, p); }

void core_dict_blob_terminator(RZ_CALL_CTX_* ctx, void* p) {
  auto* b = static_cast<core_dict_blob_*>(p);
  if (b == nullptr) return;
  rFreeMemory(ctx, b->data);
  rFreeMemory(ctx, b);
}

core_dict_* core_dict_create(RZ_CALL_CTX_* ctx) {
  auto* d = static_cast<core_dict_*>(rAllocMemory(ctx, sizeof(core_dict_), RZ_MEM_GENERAL));
  if (d == nullptr) return nullptr;
  if (!RZC_RWLOCK_INIT(ctx, &d->lock, 0)) {
    rFreeMemory(ctx, d);
    return nullptr;
  }
  car_tree_init(size_t_comparator, no_terminator, core_dict_blob_terminator, &d->tree);
  return d;
}

void core_dict_delete(RZ_CALL_CTX_* ctx, core_dict_* dict) {
  if (dict == nullptr) return;
  RZC_RWLOCK_DESTROY(ctx, &dict->lock);
  car_tree_clear(ctx, &dict->tree);
  rFreeMemory(ctx, dict);
}

static void* int_key(uint64_t key) { return reinterpret_cast<void*>(static_cast<uintptr_t>(key)); }

uint32_t core_dict_set(RZ_CALL_CTX_* ctx, core_dict_* dict, uint64_t key, const void* bytes,
                       uint32_t length) {
  if (dict == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  auto* b = static_cast<core_dict_blob_*>(rAllocMemory(ctx, sizeof(core_dict_blob_), RZ_MEM_GENERAL));
  if (b == nullptr) return AZU_NTE_NO_MEMORY;
  if (length != 0) {
    b->data = static_cast<uint8_t*>(rAllocMemory(ctx, length, RZ_MEM_GENERAL));
    if (b->data == nullptr) {
      rFreeMemory(ctx, b);
      return AZU_NTE_NO_MEMORY;
    }
    std::memcpy(b->data, bytes, length);
  }
  b->length = length;
  if (!RZC_RWLOCK_WRLOCK_impl(ctx, &dict->lock)) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot acquire lock");
    core_dict_blob_terminator(ctx, b);
    return AZU_NTE_FAIL;
  }
  uint32_t st = car_tree_add(ctx, &dict->tree, int_key(key), b, nullptr);
  RZC_RWLOCK_UNLOCK(ctx, &dict->lock);
  if (st != 0) core_dict_blob_terminator(ctx, b);
  return st;
}

uint32_t core_dict_get(RZ_CALL_CTX_* ctx, core_dict_* dict, uint64_t key, void* buffer,
                       uint32_t* length) {
  if (dict == nullptr || length == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (!RZC_RWLOCK_RDLOCK_impl(ctx, &dict->lock)) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot acquire lock");
    return AZU_NTE_FAIL;
  }
  void* v = nullptr;
  uint32_t st = 0;
  if (!car_tree_find_val(&dict->tree, int_key(key), &v)) {
    st = AZU_ERROR_FILE_NOT_FOUND;
  } else {
    auto* b = static_cast<core_dict_blob_*>(v);
    if (buffer != nullptr && *length < b->length) st = AZU_ERROR_MORE_DATA;
    else if (buffer != nullptr && b->length != 0) std::memcpy(buffer, b->data, b->length);
    *length = b->length;
  }
  RZC_RWLOCK_UNLOCK(ctx, &dict->lock);
  return st;
}

uint32_t core_dict_remove(RZ_CALL_CTX_* ctx, core_dict_* dict, uint64_t key) {
  if (dict == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (!RZC_RWLOCK_WRLOCK_impl(ctx, &dict->lock)) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot acquire lock");
    return AZU_NTE_FAIL;
  }
  car_tree_erase(ctx, &dict->tree, int_key(key), nullptr, nullptr);
  RZC_RWLOCK_UNLOCK(ctx, &dict->lock);
  return 0;
}

uint64_t core_dict_size(const core_dict_* dict) { return dict == nullptr ? 0 : dict->tree.count; }

}  // extern "C"
