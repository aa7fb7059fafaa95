// The chunks of PKCS #12 files that arrive as a series of QR codes: one dictionary from chunk key
// to Base32 text, keyed-archived under "pfxFromQR" in the standard user defaults. A chunk stays
// until an installation that covers it succeeds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

extern const char* const pfxStoreName;  // "pfxFromQR"

using QrChunks = std::map<std::string, std::string>;

class PKCS12FromQrStore {
 public:
  // The stored dictionary; empty when there is none or its data is no archived dictionary of texts.
  static QrChunks unArchivePkcs12FormQrInfo();
  // Stores the dictionary in place of the record and writes the user defaults out at once.
  static void archivePkcs12FormQrInfo(const QrChunks& chunks);

  // "pfxFromQR_<total>_<seq>", both numbers signed.
  static std::string chunkKey(int64_t total, int64_t seq);
  // The first sequence number of 0 to last that the set of total lacks, or none (also for a
  // last below 0).
  static std::optional<int64_t> firstMissing(const QrChunks& chunks, int64_t total, int64_t last);
};
