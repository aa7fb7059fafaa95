// Wrap_Pkcs12: PKCS #12 export and import through csp_Certs, also of a PFX delivered as a series
// of QR-code chunks. Success answers [null, 1], failures [text, 0]; a required text that is null
// is a failure naming the argument.
#include <cstring>
#include <stdexcept>
#include <string>

#include "foundation/base32.h"
#include "ios/CSP/Workers.h"
#include "ios/PKCS12FromQrStore/PKCS12FromQrStore.h"
#include "ios/src/ModuleGuard.h"
#include "ios/src/ModuleTable.h"

// Each handler in this file hands this path to its Arguments together with the values and the
// responder.
static const char* const kUnitPath = "ios/src/Wrap_Pkcs12";

namespace {

using jshost::MethodDescriptor;
using jshost::Responder;
using jshost::Value;
using Text = KorvaneHandle<std::string>;

// The handlers read their arguments by position, so the order of the labels here fixes the indexes
// below: in exportPFX the exportPrivateKey flag is third and is read as index 2. Moving a label
// means changing the handler too.
const MethodDescriptor kDeclared[] = {
    {"", "exportPFX:(Text)serialNumber category:(Text)category exportPrivateKey:(Boolean)exportPrivateKey password:(Text)password filename:(Text)filename callback:(Callback)callback", false},
    {"", "importPFX:(Text)filename passwordForPFX:(Text)passwordForPFX callback:(Callback)callback", false},
    {"", "installPFXFromQRCode:(Integer)totalNR seqNR:(Integer)seqNR password:(Text)password callback:(Callback)callback", false},
    {"", "writeToPFXFileFromQRCode:(Text)base32String totalNR:(Integer)totalNR seqNR:(Integer)seqNR callback:(Callback)callback", false},
};

// Reads the four required texts before csp_Certs is called, so a null one fails the call before
// any export starts. The answer is a fixed 1; success means that nothing threw.
void exportPFX(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text serial = a.requiredText(0, "serialNumber");
    Text category = a.requiredText(1, "category");
    Text password = a.requiredText(3, "password");
    Text file = a.requiredText(4, "filename");
    csp_Certs->exportPFX(serial, category, a.boolean(2), password, file);
    answerResult(r, Value(1));
  });
}

void importPFX(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text file = a.requiredText(0, "filename");
    Text password = a.requiredText(1, "passwordForPFX");
    csp_Certs->importPFX(file, password);
    answerResult(r, Value(1));
  });
}

// ---- PFX files delivered as QR-code chunks ----

const char* const kNotSequential = "Complex QR-codes need to be loaded sequentially.";

// Adds one chunk to the archived series: load the whole set, check the order, put the chunk in,
// save the whole set. Nothing is decoded here; that waits for installPFXFromQRCode.
void writeToPFXFileFromQRCode(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    Text chunk = a.requiredText(0, "base32String");
    const int64_t total = a.integer(1), seq = a.integer(2);
    QrChunks chunks = PKCS12FromQrStore::unArchivePkcs12FormQrInfo();
    // Chunks count from 0, and the check stops one before the new one: for seq 2, chunks 0 and 1
    // must be there already, while for seq 0 the bound is -1 and no earlier chunk is asked for.
    if (PKCS12FromQrStore::firstMissing(chunks, total, seq - 1)) a.refuse(kNotSequential);
    // Plain assignment under the key, so scanning the same code twice overwrites the chunk instead
    // of adding it again.
    chunks[PKCS12FromQrStore::chunkKey(total, seq)] = *chunk;
    PKCS12FromQrStore::archivePkcs12FormQrInfo(chunks);
    answerResult(r, Value(1));
  });
}

// Bytes of a PFX in memory, zeroed when they go.
struct SecretBytes {
  foundation::Bytes bytes;
  // As a destructor this also runs when the import throws, so the bytes are wiped on failure as
  // well.
  ~SecretBytes() {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }
};

// The decoded bytes in a PKCS12 of their own, zeroed when the import is done.
struct PfxInMemory {
  KorvaneHandle<PKCS12> pfx;
  explicit PfxInMemory(foundation::Bytes& bytes) {
    // The blob only points into the caller's bytes, which must therefore stay alive and unmoved
    // while the PKCS12 is constructed from it.
    _CRYPTOAPI_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
    pfx = KorvaneHandle<PKCS12>(new PKCS12(blob));
  }
  // The body runs before the member pfx is released, so the buffer it wipes is still held at that
  // point.
  ~PfxInMemory() {
    const _CRYPTOAPI_BLOB held = pfx->getPkcs12Context();
    if (held.pbData != nullptr && held.cbData > 0) explicit_bzero(held.pbData, held.cbData);
  }
};

// Joins chunks 0 to seq, decodes them, imports the result and only then drops the chunks from the
// archive. Here seq is the index of the last chunk, so a series of three is installed with seq 2.
void installPFXFromQRCode(std::vector<Value> values, Responder r) {
  guarded(r, [&] {
    const Arguments a(values, r, kUnitPath);
    const int64_t total = a.integer(0), seq = a.integer(1);
    Text password = a.requiredText(2, "password");
    QrChunks chunks = PKCS12FromQrStore::unArchivePkcs12FormQrInfo();
    // Unlike the check when a chunk is written, this one includes seq itself, because that chunk
    // is about to be read.
    if (PKCS12FromQrStore::firstMissing(chunks, total, seq)) a.refuse(kNotSequential);
    std::string joined;
    // The texts are joined in index order before decoding, so a chunk need not end on a base32
    // group boundary.
    for (int64_t i = 0; i <= seq; ++i) joined += chunks[PKCS12FromQrStore::chunkKey(total, i)];
    SecretBytes decoded;
    try {
      decoded.bytes = foundation::decodeBase32(joined);
    } catch (const std::invalid_argument& e) {
      // The joined text holds the same secret as the bytes, so it is wiped on this path too,
      // before the refusal is raised.
      explicit_bzero(joined.data(), joined.size());
      a.refuse(e.what());
    }
    explicit_bzero(joined.data(), joined.size());
    // The file road's text for a PFX without bytes.
    if (decoded.bytes.empty()) a.refuse("Error read PKCS12");
    {
      // The inner block ends this object right after the import, so its buffer is zeroed before
      // the archive is rewritten and the answer goes out.
      const PfxInMemory inMemory(decoded.bytes);
      csp_Certs->importPkcs12(inMemory.pfx, password);
    }
    // Reached only after the import has returned: if it throws, the stored chunks stay and the
    // install can be tried again, for example with another password. Only the keys of this total,
    // 0 to seq, are removed.
    for (int64_t i = 0; i <= seq; ++i) chunks.erase(PKCS12FromQrStore::chunkKey(total, i));
    PKCS12FromQrStore::archivePkcs12FormQrInfo(chunks);
    answerResult(r, Value(1));
  });
}

// A static object, so the table is registered before main runs. Each name here must equal the
// first part of a signature in kDeclared.
const jshost::ModuleRegistrar kRegistrar(moduleClass("Wrap_Pkcs12", kDeclared,
                                                     {
                                                         {"exportPFX", exportPFX},
                                                         {"importPFX", importPFX},
                                                         {"installPFXFromQRCode", installPFXFromQRCode},
                                                         {"writeToPFXFileFromQRCode", writeToPFXFileFromQRCode},
                                                     }));

}  // namespace
