// The two process-wide store lists: the certificate list of the last listing (g_picCSP) and the
// CRL list (g_providerCrlsCollection). Both are handles that hold no collection until a listing
// fills them. Module queues read and replace them at the same time, so every access goes through
// one mutex: a listing fills a collection of its own and swaps it in; a reader takes a copy of
// the handle and searches that copy.
#pragma once

#include "common/smartbuffer.h"
#include "store/storehelper.h"

class StoreLists {
 public:
  // Start-up: makes both lists as handles that hold no collection, released at normal exit.
  static void create();

  // Copies of the handles as they are now (holding no collection before the first listing, so
  // that a lookup fails with "Pointer is NULL").
  static KorvaneHandle<PkiItemCollection> certificates();
  static KorvaneHandle<PkiItemCollection> crls();

  // Swap in a new list. The previous list's certificate references are given back when no other
  // queue still holds that list.
  static void replaceCertificates(KorvaneHandle<PkiItemCollection> list);
  static void replaceCrls(KorvaneHandle<PkiItemCollection> list);
};
