/* Lock ranks of the carrier core. Locks are taken in rank order, first to last:
     1 provider reader lock (manager creation only), 2 context-cache lock, 3 per-user record lock,
     4 a cached context's rwlock, 5 context operation mutex, 6 container named mutex,
     7 reader lock, 8 a folder's marker mutex.
   In builds with KCAR_LOCK_RANKS the ranks 2-8 are pushed on a per-thread stack; taking a rank
   lower than one already held aborts the process naming both locks. */
#ifndef KCAR_LOCKRANK_H
#define KCAR_LOCKRANK_H

#ifdef __cplusplus
extern "C" {
#endif

enum kcar_lock_rank {
  KCAR_RANK_PROVIDER_READER = 1,
  KCAR_RANK_CACHE = 2,
  KCAR_RANK_USER_RECORD = 3,
  KCAR_RANK_CONTEXT_RWLOCK = 4,
  KCAR_RANK_OPERATION = 5,
  KCAR_RANK_CONTAINER_MUTEX = 6,
  KCAR_RANK_READER = 7,
  KCAR_RANK_FOLDER_MARK = 8,
};

/* Non-zero when the checker is compiled in. */
int kcar_lock_ranks_enabled(void);
/* Records that the thread takes (acquired) / gave back (released) a lock of the rank. */
void kcar_lock_rank_acquired(int rank, const char* what);
void kcar_lock_rank_released(int rank);
/* The number of ranked locks the thread holds. */
int kcar_lock_rank_depth(void);

#ifdef __cplusplus
}

namespace kcar {
// Marks a ranked lock as held for the scope (after the lock was taken).
class RankHeld {
 public:
  RankHeld(int rank, const char* what) : rank_(rank) { kcar_lock_rank_acquired(rank, what); }
  ~RankHeld() { kcar_lock_rank_released(rank_); }
  RankHeld(const RankHeld&) = delete;
  RankHeld& operator=(const RankHeld&) = delete;

 private:
  int rank_;
};
}  // namespace kcar
#endif

#endif
