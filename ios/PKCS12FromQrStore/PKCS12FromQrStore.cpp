/*
 * Reads and writes the dictionary of QR chunks as a whole and tells which chunk of a set is still
 * missing. Sets of different totals share the dictionary, kept apart by the total in each key.
 */
#include "ios/PKCS12FromQrStore/PKCS12FromQrStore.h"

#include <cstdio>

#include "foundation/keyed_archive.h"
#include "foundation/user_defaults.h"

const char* const pfxStoreName = "pfxFromQR";

QrChunks PKCS12FromQrStore::unArchivePkcs12FormQrInfo() {
  std::optional<foundation::PlistValue> entry = foundation::UserDefaults::standard().get(pfxStoreName);
  if (!entry || entry->type() != foundation::PlistValue::Type::Data) return QrChunks();
  return foundation::unarchiveTextDictionary(entry->asData());
}

void PKCS12FromQrStore::archivePkcs12FormQrInfo(const QrChunks& chunks) {
  foundation::UserDefaults& defaults = foundation::UserDefaults::standard();
  defaults.set(pfxStoreName, foundation::PlistValue(foundation::archiveTextDictionary(chunks)));
  defaults.synchronize();
}

std::string PKCS12FromQrStore::chunkKey(int64_t total, int64_t seq) {
  // The longest key takes 52 bytes: 10 for the prefix, 20 for each signed 64-bit number, the
  // underscore and the terminator.
  char key[64];
  std::snprintf(key, sizeof key, "pfxFromQR_%ld_%ld", static_cast<long>(total), static_cast<long>(seq));
  return key;
}

std::optional<int64_t> PKCS12FromQrStore::firstMissing(const QrChunks& chunks, int64_t total, int64_t last) {
  for (int64_t seq = 0; seq <= last; ++seq)
    if (chunks.find(chunkKey(total, seq)) == chunks.end()) return seq;
  return std::nullopt;
}
