/*
 * Holds the mutex only while a handle is copied or exchanged, so that searches, and the release of
 * a replaced list, run without it. Start-up calls create(), which also registers the release at
 * exit. Before that call readers get an empty handle, and a replacement makes its own slot.
 */
#include "ios/CSP/StoreLists.h"

#include <cstdlib>
#include <mutex>

namespace {

std::mutex g_storeListsMutex;
KorvaneHandle<PkiItemCollection>* g_picCSP = nullptr;
KorvaneHandle<PkiItemCollection>* g_providerCrlsCollection = nullptr;

void releaseLists() {
  std::lock_guard<std::mutex> lock(g_storeListsMutex);
  // Has to come before the delete, since it works on the list that the handle still holds.
  if (g_picCSP != nullptr) releaseSoleCertificates(*g_picCSP);
  delete g_picCSP;
  delete g_providerCrlsCollection;
  g_picCSP = nullptr;
  g_providerCrlsCollection = nullptr;
}

KorvaneHandle<PkiItemCollection> copyOf(KorvaneHandle<PkiItemCollection>* const& list) {
  std::lock_guard<std::mutex> lock(g_storeListsMutex);
  return list != nullptr ? *list : KorvaneHandle<PkiItemCollection>();
}

// Swaps the new list in under the lock; the previous one is dropped outside it.
KorvaneHandle<PkiItemCollection> swapIn(KorvaneHandle<PkiItemCollection>*& slot,
                                        KorvaneHandle<PkiItemCollection> list) {
  std::lock_guard<std::mutex> lock(g_storeListsMutex);
  if (slot == nullptr) slot = new KorvaneHandle<PkiItemCollection>();
  // Keeps the old collection alive past the assignment, so that its last reference cannot go while
  // the mutex is held.
  KorvaneHandle<PkiItemCollection> previous = *slot;
  *slot = list;
  return previous;
}

}  // namespace

void StoreLists::create() {
  std::lock_guard<std::mutex> lock(g_storeListsMutex);
  // A second call keeps the lists as they are and does not register the exit handler twice.
  if (g_picCSP != nullptr) return;
  g_picCSP = new KorvaneHandle<PkiItemCollection>();
  g_providerCrlsCollection = new KorvaneHandle<PkiItemCollection>();
  std::atexit(releaseLists);
}

KorvaneHandle<PkiItemCollection> StoreLists::certificates() { return copyOf(g_picCSP); }
KorvaneHandle<PkiItemCollection> StoreLists::crls() { return copyOf(g_providerCrlsCollection); }

void StoreLists::replaceCertificates(KorvaneHandle<PkiItemCollection> list) {
  KorvaneHandle<PkiItemCollection> previous = swapIn(g_picCSP, std::move(list));
  releaseSoleCertificates(previous);
}

void StoreLists::replaceCrls(KorvaneHandle<PkiItemCollection> list) {
  swapIn(g_providerCrlsCollection, std::move(list));
}
