// The ZIRiziduz benchmark: each operation of the layers on the in-process card model, with the
// APDUs it sends against the minimum its command sequence needs, the bytes moved and the median
// time of 20 runs. Exits 1 only when an operation fails.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cards/etoken/etoken_card.h"
#include "cards/etoken/personalities.h"
#include "cards/inprocess/inprocess.h"
#include "libapdu/applets.h"
#include "libapdu/file_ops.h"
#include "libapdu/ziriziduz.h"
#include "ziriziduz/zir_openssl.h"

using namespace libapdu;

namespace {

constexpr int kRuns = 20;
const std::string kPin = "71823645";

// A card with a logged-in applet on top. The members are initialised in declaration order and each
// uses the one before it: host takes the card, sender takes the host's context, applet takes the
// sender. Reordering them would hand out references to objects not yet built.
struct Token {
  Token()
      : card(vcard::etoken::make_profile("ziriziduz")),
        host(*card),
        sender(&vcard::InProcess::send_apdu, &vcard::InProcess::send_secure_apdu, host.context(), atrOf(*card)),
        applet(&sender) {
    applet.selectTokenApp();
    applet.init();
    // The PIN has to be selected before it can be presented, and both need the token application
    // selected and initialised first.
    applet.pin()->select(applet.pin()->pathUser());
    applet.pin()->login(Bytes(kPin.begin(), kPin.end()));
  }
  // Copies between the card model's byte type and the library's; static because it runs in the
  // initializer list, before the object is complete.
  static Bytes atrOf(const vcard::Card& c) {
    const vcard::Bytes a = c.atr();
    return Bytes(a.begin(), a.end());
  }
  // A cast to a reference throws std::bad_cast on a mismatch, which bench reports as a failed
  // operation.
  CFSZiriziduz& fs() { return dynamic_cast<CFSZiriziduz&>(*applet.fs()); }
  IAppCrypto& keys() { return *applet.crypto(); }
  std::unique_ptr<vcard::etoken::EtokenCard> card;
  vcard::InProcess host;
  CZudaveRozAPDUSender sender;
  CAppletZiriziduz applet;
};

CCryptoInfo rsaRecord() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
  CCryptoInfo r = zirtest::rsaRecordOf(k);
  // The key is freed before the record is returned, so the record must hold its own copy of the
  // key's parts.
  EVP_PKEY_free(k);
  return r;
}

struct Row {
  std::string name;
  std::string minimum;  // how the minimum is made up
  size_t least;         // the minimum's APDUs
  // prepare runs before the transcript is cleared and the clock is started, so its APDUs and time
  // are not counted; run is what gets measured.
  std::function<void(Token&)> prepare, run;
  std::string note = {};
};

// Returns false only when an exception ends a run. Exceeding the minimum is printed but still
// returns true, so it does not change the exit code.
bool bench(Row& row) {
  size_t apdus = 0, bytes = 0;
  std::vector<double> ms;
  std::string headers;  // of the last run
  try {
    for (int i = 0; i < kRuns; ++i) {
      // A new token for each run, so that no file, key or selection left by an earlier run can
      // shorten or break the next.
      Token t;
      if (row.prepare) row.prepare(t);
      // Drops the exchanges of login and preparation, which would otherwise be counted against the
      // minimum.
      t.host.transcript().clear();
      const auto start = std::chrono::steady_clock::now();
      row.run(t);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      apdus = t.host.transcript().count();
      // Bytes and headers restart with each run, so the printed counts are those of the last one,
      // while the times of all runs are kept.
      bytes = 0;
      headers.clear();
      for (const auto& e : t.host.transcript().exchanges()) {
        bytes += e.command.size() + e.reply.size();
        char h[16];
        // A space and eight hex digits with the terminator take 10 of the 16 characters.
        std::snprintf(h, sizeof h, " %02X%02X%02X%02X", e.command[0], e.command[1], e.command[2], e.command[3]);
        headers += h;
      }
    }
  } catch (const std::exception& e) {
    std::printf("%-34s failed: %s\n", row.name.c_str(), e.what());
    return false;
  }
  std::sort(ms.begin(), ms.end());
  const bool met = apdus <= row.least;
  // With 20 sorted times this is index 10, the upper of the two middle values.
  std::printf("%-34s %6zu %6zu %8zu %9.2f  %s%s\n", row.name.c_str(), apdus, row.least, bytes, ms[ms.size() / 2],
              met ? "at minimum" : ("over: " + row.minimum).c_str(), row.note.empty() ? "" : ("  " + row.note).c_str());
  if (!met) std::printf("%34s commands:%s\n", "", headers.c_str());
  return true;
}

const Path kTree{0xE00E, 0x0B00, 0xCC00};

void makeTree(Token& t) {
  const CAdapter a = AppletToAdapter(t.applet);
  FileCreatePath(a, kTree, FileMakeDirInfo(a));
  // The file goes into the last directory of the tree, so the path has to be created first.
  FileCreateAndWrite(a, {0xE00E, 0x0B00, 0xCC00, 0xF001}, FileMakeFileInfo(a, 4096, true), Bytes(4096, 0x5A));
}

}  // namespace

int main() {
  // Generated once, outside the runs, so that host-side key generation does not enter the import's
  // time.
  const CCryptoInfo imported = rsaRecord();
  const Bytes digestInfo(51, 0x01);
  const Bytes hash(32, 0x02);
  const auto generated = [](uint8_t r, uint16_t length) {
    // The inner lambda is stored in a row and called long after this one has returned, so it
    // captures both values by copy.
    return [r, length](Token& t) {
      t.fs().select(ziriziduz::kPrivateDir);
      t.fs().create(CCryZiriziduz::keyFileOfNumber(r), CFileInfo{4, length, 0, 0, 3}, Bytes{});
      uint8_t ref = r;
      t.keys().genKeyPair(ref, false);
    };
  };
  std::vector<Row> rows = {
      {"named-tree select of a file", "base, name, path select (+ parent on fallback)", 4, makeTree,
       [](Token& t) { t.fs().select({0xE00E, 0x0B00, 0xCC00, 0xF001}); }},
      {"selectByName of a folder", "base select, name select", 2, makeTree,
       [](Token& t) { t.fs().selectByName(kTree); }},
      {"selectByFID", "one select", 1,
       [](Token& t) {
         makeTree(t);
         // Selecting the folder during preparation leaves exactly one select, the one by file
         // identifier, to be measured.
         t.fs().select(kTree);
       },
       [](Token& t) { t.fs().selectByFID(0xF001); }},
      {"read of 4096 bytes", "17 pieces of 255", 17,
       [](Token& t) {
         makeTree(t);
         t.fs().select({0xE00E, 0x0B00, 0xCC00, 0xF001});
       },
       [](Token& t) {
         // 16 pieces of 255 bytes make 4080 and the remaining 16 bytes need one more, hence the
         // minimum of 17.
         Bytes b(4096);
         t.fs().read(b, 0);
       }},
      {"write of 4096 bytes", "17 pieces of 255", 17,
       [](Token& t) {
         makeTree(t);
         t.fs().select({0xE00E, 0x0B00, 0xCC00, 0xF001});
       },
       [](Token& t) { t.fs().write(Bytes(4096, 0x33), 0); }},
      {"creation of a named directory", "base select, probe (base, name), list, create", 5,
       [](Token& t) { t.fs().select({}); }, [](Token& t) { t.fs().create(0xE00E, FileMakeDirInfo(AppletToAdapter(t.applet)), Bytes{}); },
       "the probe is a select of the named tree: base and name"},
      {"RSA-2048 import through sm", "sizes once, 80 48 and 2 GET RESPONSE, 80 86, 6 pieces of 224, 80 86 FF FF", 12,
       [](Token& t) { t.fs().select(ziriziduz::kPrivateDir); },
       [&](Token& t) { t.keys().create(CCryZiriziduz::keyFileOfNumber(6), imported); }, "the group answer is 392 bytes"},
      {"RSA-2048 signing", "key select, sign (one chained piece), GET RESPONSE pieces", 2, generated(6, 256),
       [&](Token& t) {
         // Must be the number given to generated for this row, or there is no such key to sign
         // with.
         uint8_t n = 6;
         t.keys().signUseHashData(n, {}, digestInfo, false);
       }},
      {"P-256 signing", "key select, sign", 2, generated(7, 32),
       [&](Token& t) {
         uint8_t n = 7;
         t.keys().signUseHashData(n, {}, hash, false);
       }},
      {"select then decrypt (RSA-2048)", "select 5 (80 48 in 3 pieces), 2 pieces, 2 GET RESPONSE; +1 key select", 10,
       generated(6, 256),
       [](Token& t) {
         // The 10 APDUs are 5 for this select, 2 command pieces, 2 GET RESPONSE and the key file's
         // own select before decrypting.
         t.keys().select({0x3F00, 0x3000, 0x3002, 0x0206});
         t.keys().decrypt(Bytes(256, 0x01));
       },
       "9 of the sequence and the key file's select before decrypt"},
  };
  std::printf("%-34s %6s %6s %8s %9s\n", "operation", "apdus", "min", "bytes", "median ms");
  bool ok = true;
  // bench stands before ok so that the remaining rows still run after one has failed.
  for (Row& r : rows) ok = bench(r) && ok;
  return ok ? 0 : 1;
}
