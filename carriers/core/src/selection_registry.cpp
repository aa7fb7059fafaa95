// The selection-window data registry of the carrier manager.
#include "kcar/selection_registry.h"

#include <unistd.h>

#include "azu/status.h"
#include "azu/support/trace.h"

namespace {

// Lends out data pointers by 64-bit handle and keeps borrowed data alive until its last release.
// init_fcd_cache must run first; add_elem_fcd_cache then registers data with a use count of 0,
// acquire and release move the count, and free_elem_fcd_cache removes the entry or marks it for
// removal. These four share the manager's tree and work under its write lock, while init and done
// take no lock.
struct FcdEntry {
  void* data;
  uint32_t use_count;
  uint32_t removed;  // removal pending: the last release frees it
};

constexpr int kFreeTries = 20;
constexpr useconds_t kFreeWaitUs = 250000;

extern "C" void fcd_value_terminator(RZ_CALL_CTX_* ctx, void* p) {
  auto* e = static_cast<FcdEntry*>(p);
  if (e == nullptr) return;
  mp_work_terminator(ctx, e->data);
  mp_work_terminator(ctx, e);
}

// Runs fn under the registry's write lock; 0x80090020 when there is no registry or no lock.
template <class Fn>
uint32_t locked(RZ_CALL_CTX_* ctx, Fn fn) {
  KCAR_CONTEXT* mgr = kcar_manager_of(ctx);
  if (mgr == nullptr) return AZU_NTE_FAIL;
  if (!RZC_RWLOCK_WRLOCK_impl(ctx, &mgr->selection_lock)) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Cannot acquire lock: %x", rGetLastError(ctx));
    return AZU_NTE_FAIL;
  }
  uint32_t r = fn(mgr->selection_tree);
  RZC_RWLOCK_UNLOCK(ctx, &mgr->selection_lock);
  return r;
}

FcdEntry* find(car_tree_& tree, uint64_t handle) {
  void* v = nullptr;
  return car_tree_find_val(&tree, &handle, &v) ? static_cast<FcdEntry*>(v) : nullptr;
}

}  // namespace

extern "C" int fcd_key_comparator(const void* a, const void* b) {
  // A strict less-than on the handle values, with null before non-null: 7 and 9 give 1, 9 and 7
  // give 0, equal handles give 0 both ways. Comparing values lets lookups pass the address of a
  // local handle.
  if (a == nullptr || b == nullptr) return a == nullptr && b != nullptr;
  return *static_cast<const uint64_t*>(a) < *static_cast<const uint64_t*>(b);
}

void init_fcd_cache(KCAR_CONTEXT* mgr) {
  car_tree_init(fcd_key_comparator, mp_work_terminator, fcd_value_terminator, &mgr->selection_tree);
}

void done_fcd_cache(RZ_CALL_CTX_* ctx, KCAR_CONTEXT* mgr) { car_tree_clear(ctx, &mgr->selection_tree); }

uint32_t add_elem_fcd_cache(RZ_CALL_CTX_* ctx, uint64_t handle, void* data) {
  return locked(ctx, [&](car_tree_& tree) -> uint32_t {
    FcdEntry* old = find(tree, handle);
    // Replacing is allowed just for an idle entry; a borrowed or pending one must keep its data.
    if (old != nullptr && (old->use_count > 0 || old->removed)) return AZU_ERROR_BUSY;
    auto* key = static_cast<uint64_t*>(rAllocMemory(ctx, sizeof(uint64_t), RZ_MEM_GENERAL));
    auto* e = static_cast<FcdEntry*>(rAllocMemory(ctx, sizeof(FcdEntry), RZ_MEM_GENERAL));
    if (key == nullptr || e == nullptr) {
      rFreeMemory(ctx, key);
      rFreeMemory(ctx, e);
      return AZU_NTE_NO_MEMORY;
    }
    *key = handle;
    *e = FcdEntry{data, 0, 0};
    uint32_t r = car_tree_add(ctx, &tree, key, e, nullptr);
    if (r != 0) {
      // On failure data isn't freed and stays the caller's; after success the entry owns it.
      rFreeMemory(ctx, key);
      rFreeMemory(ctx, e);
      return r;
    }
    if (old != nullptr) rFreeMemory(ctx, key);  // the tree kept its own key cell
    return 0;
  });
}

void* acquire_pointer_fcd_cache(RZ_CALL_CTX_* ctx, uint64_t handle) {
  void* data = nullptr;
  // The result isn't needed: without a manager, lock or live entry, data stays null. A non-null
  // pointer must be matched by one release.
  locked(ctx, [&](car_tree_& tree) -> uint32_t {
    FcdEntry* e = find(tree, handle);
    if (e != nullptr && !e->removed) {
      ++e->use_count;
      data = e->data;
    }
    return 0;
  });
  return data;
}

void release_pointer_fcd_cache(RZ_CALL_CTX_* ctx, uint64_t handle) {
  locked(ctx, [&](car_tree_& tree) -> uint32_t {
    FcdEntry* e = find(tree, handle);
    if (e == nullptr) return 0;
    if (e->use_count > 0) --e->use_count;
    if (e->removed && e->use_count == 0) car_tree_erase(ctx, &tree, &handle, nullptr, nullptr);
    return 0;
  });
}

uint32_t free_elem_fcd_cache(RZ_CALL_CTX_* ctx, uint64_t handle) {
  // Twenty tries with a 250 ms sleep after the first 19 wait about 4.75 s. The sleep is outside
  // the lock so that a borrower can release. When the last try returns AZU_ERROR_BUSY the entry is
  // marked, and new acquires get null.
  for (int attempt = 0;; ++attempt) {
    const bool last = attempt + 1 >= kFreeTries;
    uint32_t r = locked(ctx, [&](car_tree_& tree) -> uint32_t {
      FcdEntry* e = find(tree, handle);
      if (e == nullptr || e->removed) return AZU_NTE_FAIL;
      if (e->use_count == 0) {
        car_tree_erase(ctx, &tree, &handle, nullptr, nullptr);
        return 0;
      }
      if (!last) return AZU_ERROR_BUSY;
      // Still borrowed: it goes with the last release, never under a borrower's feet.
      e->removed = 1;
      return AZU_ERROR_BUSY;
    });
    if (r == AZU_NTE_FAIL) SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Release wnd data pointer error");
    if (r != AZU_ERROR_BUSY || last) return r;
    usleep(kFreeWaitUs);
  }
}
