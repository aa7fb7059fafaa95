// A JSON file of store items grouped by the provider that produced them:
//   { "<provider>": { "PKIobject": [ { "Format": ..., "Type": ..., ... }, ... ] }, ... }
#pragma once

#include <string>

#include "common/smartbuffer.h"
#include "store/storehelper.h"

class CashJson {
 public:
  // Creates the file holding "{}" when it is missing or empty; other content is left alone.
  explicit CashJson(KorvaneHandle<std::string> path);
  ~CashJson();
  CashJson(const CashJson&) = delete;
  CashJson& operator=(const CashJson&) = delete;

  // Appends the item under its provider and rewrites the file (through a temporary, so a failed
  // write keeps the old file).
  void importJson(KorvaneHandle<PkiItem> item);
  // The items of the providers "SYSTEM" and "ZUDAVEROZ", in that order; each element read back
  // into an item of its own, so no field of one element reaches the next.
  KorvaneHandle<PkiItemCollection> exportJson();

 private:
  KorvaneHandle<std::string> m_path;
};
