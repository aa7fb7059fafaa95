// The per-thread lock-rank stack.
#include "kcar/lockrank.h"

#include <cstdio>
#include <cstdlib>

namespace {
struct Held {
  int rank;
  const char* what;
};
constexpr int kMaxHeld = 64;
thread_local Held g_held[kMaxHeld];
thread_local int g_depth = 0;
}  // namespace

extern "C" {

int kcar_lock_ranks_enabled(void) {
#ifdef KCAR_LOCK_RANKS
  return 1;
#else
  return 0;
#endif
}

void kcar_lock_rank_acquired(int rank, const char* what) {
#ifdef KCAR_LOCK_RANKS
  if (rank < KCAR_RANK_CACHE || rank > KCAR_RANK_FOLDER_MARK) return;
  for (int i = 0; i < g_depth; ++i) {
    if (g_held[i].rank > rank) {
      std::fprintf(stderr, "lock order violated: taking \"%s\" (rank %d) while holding \"%s\" (rank %d)\n",
                   what ? what : "?", rank, g_held[i].what ? g_held[i].what : "?", g_held[i].rank);
      std::fflush(stderr);
      std::abort();
    }
  }
  if (g_depth < kMaxHeld) g_held[g_depth] = Held{rank, what};
  ++g_depth;
#else
  (void)rank;
  (void)what;
#endif
}

void kcar_lock_rank_released(int rank) {
#ifdef KCAR_LOCK_RANKS
  if (rank < KCAR_RANK_CACHE || rank > KCAR_RANK_FOLDER_MARK || g_depth == 0) return;
  // Locks are mostly released in reverse order; remove the latest entry of the rank.
  int top = g_depth < kMaxHeld ? g_depth : kMaxHeld;
  for (int i = top - 1; i >= 0; --i) {
    if (g_held[i].rank == rank) {
      for (int j = i; j + 1 < top; ++j) g_held[j] = g_held[j + 1];
      break;
    }
  }
  --g_depth;
#else
  (void)rank;
#endif
}

int kcar_lock_rank_depth(void) {
#ifdef KCAR_LOCK_RANKS
  return g_depth;
#else
  return 0;
#endif
}

}  // extern "C"
