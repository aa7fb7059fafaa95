// Name and default-container files, and deleting a container's files.
#include "kcont/names.h"

#include "azu/status.h"

#include <cstring>

#include "azu/asn1/der.h"
#include "kcar/services.h"
#include "kcont/asn1.h"
#include "kcont/format.h"

namespace kcont {

namespace {

constexpr size_t kNameBuffer = 448;
constexpr size_t kMaxName = 4096;

struct Asn1Ctx {
  ASN1CTXT c{};
  bool ok = false;
  Asn1Ctx() { ok = rtInitContext(&c) == 0; }
  ~Asn1Ctx() { rtFreeContext(&c); }
  ASN1CTXT* get() { return &c; }
};

struct FileBytes {
  RZ_CALL_CTX_* ctx;
  uint8_t* p = nullptr;
  size_t n = 0;
  explicit FileBytes(RZ_CALL_CTX_* c) : ctx(c) {}
  ~FileBytes() { rFreeMemory(ctx, p); }
};

bool stops_deletion(uint32_t st) {
  return st == kErrNoMemory || st == kErrSilent || st == 0x80100069u || st == kErrNoTries || st == kErrCancelled ||
         st == 1330u;
}

// Reads a file that may be absent or empty, both of which mean "nothing": the carrier's whole-file
// read refuses an empty file, so its length is asked first. A missing file stays kErrNotFound.
uint32_t read_optional_file(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t id, FileBytes& f) {
  uint64_t length = 0;
  if (uint32_t st = car_file_length(ctx, hprov, cp, id, &length)) return st;
  if (length == 0) return 0;
  return car_read_linear_file(ctx, hprov, cp, id, RZ_MEM_GENERAL, &f.p, &f.n);
}

}  // namespace

uint32_t format_name(KCAR_CURRENT_PARAMS* cp, std::vector<uint8_t>& out) {
  out.clear();
  if (!cp || !cp->container_name || !*cp->container_name) return kErrRefused;
  if (std::strlen(cp->container_name) > kMaxName) return kErrInternal;
  ASN1GostKeyContainerName n{};
  n.containerName = cp->container_name;
  uint8_t buf[kNameBuffer];
  azu::asn1::Diag diag;
  azu::asn1::Writer w(buf, sizeof buf, &diag);
  if (azu::asn1::enc_GostKeyContainerName(w, n, ASN1_EXPLICIT) < 0) return kErrRefused;
  out = w.bytes();
  return 0;
}

uint32_t read_name(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, std::string& name) {
  FileBytes f(ctx);
  if (uint32_t st = read_optional_file(ctx, hprov, cp, RDR_FILE_NAME, f)) return st;
  if (f.n == 0) return 0;
  if (f.p[0] != 0x30) return kErrBadContainer;
  Asn1Ctx a;
  if (!a.ok) return kErrNoMemory;
  ASN1GostKeyContainerName rec{};
  xd_setp(a.get(), f.p, f.n);
  if (asn1D_GostKeyContainerName(a.get(), &rec, ASN1_EXPLICIT, 0) != 0) return kErrBadContainer;
  name = rec.containerName;
  return 0;
}

uint32_t read_default(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, std::string& name) {
  Asn1Ctx a;
  if (!a.ok) return kErrNoMemory;
  FileBytes f(ctx);
  if (uint32_t st = car_read_linear_file(ctx, hprov, cp, RDR_FILE_DEF, RZ_MEM_GENERAL, &f.p, &f.n)) return st;
  if (f.n == 0 || f.p[0] != 0x30) return kErrRefused;
  ASN1GostPrivateDefaultContainer rec{};
  xd_setp(a.get(), f.p, f.n);
  if (asn1D_GostPrivateDefaultContainer(a.get(), &rec, ASN1_EXPLICIT, 0) != 0) return kErrRefused;
  for (const char* c = rec.utf8String; *c; ++c)
    if (static_cast<unsigned char>(*c) >= 0x80) return kErrRefused;
  name = rec.utf8String;
  return 0;
}

uint32_t write_default(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, const std::string& name) {
  uint64_t present = 0;
  uint32_t st = car_file_length(ctx, hprov, cp, RDR_FILE_DEF, &present);
  if (st && st != kErrNotFound) return st;
  ASN1GostPrivateDefaultContainer rec{name.c_str()};
  int es = 0;
  std::vector<uint8_t> der = azu::asn1::encode_to_vector(
      [&](azu::asn1::Writer& w) { return azu::asn1::enc_GostPrivateDefaultContainer(w, rec, ASN1_EXPLICIT); }, &es);
  if (es < 0 || der.empty()) return kErrRefused;
  if ((st = create_file(ctx, hprov, cp, RDR_FILE_DEF, st == 0 ? &present : nullptr, der.size()))) return st;
  return car_file_write(ctx, hprov, cp, RDR_FILE_DEF, der.data(), der.size());
}

uint32_t read_extensions_file(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp,
                              std::vector<FileExtension>& out) {
  out.clear();
  FileBytes f(ctx);
  uint32_t st = read_optional_file(ctx, hprov, cp, RDR_FILE_EXTENSIONS, f);
  if (st == kErrNotFound) return 0;
  if (st) return st;
  return parse_extensions_file(f.p, f.n, out);
}

uint32_t remove_container_files(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, bool partial_fills,
                                uint32_t* unlink_failure) {
  const bool fkc = cp->carrier_flags & KCAR_CARRIER_FKC;
  const uint32_t last = fkc ? 9 : 6;
  *unlink_failure = 0;
  std::vector<uint32_t> order;
  for (uint32_t id = 1; id <= last; ++id)
    if (id != RDR_FILE_DEF && id != RDR_FILE_NAME) order.push_back(id);
  order.push_back(RDR_FILE_NAME);
  for (uint32_t id : order) {
    static const uint8_t three[] = {0x00, 0xFF, 0x00};
    static const uint8_t one[] = {0x00};
    const bool keys = id == RDR_FILE_MASKS || id == RDR_FILE_PRIMARY || id == RDR_FILE_MASKS2 || id == RDR_FILE_PRIMARY2;
    const bool partial =
        (id == RDR_FILE_HEADER || id == RDR_FILE_CERTIFICATE_KX || id == RDR_FILE_CERTIFICATE_SIG) && partial_fills;
    const uint64_t sixteen = 16;
    for (uint8_t fill : keys ? std::vector<uint8_t>(three, three + 3) : std::vector<uint8_t>(one, one + 1)) {
      uint32_t st = car_file_fill(ctx, hprov, cp, id, fill, partial ? &sixteen : nullptr);
      if (st && stops_deletion(st)) return st;
      if (st) break;
    }
    uint32_t st = car_file_unlink(ctx, hprov, cp, id);
    // A fixed file that stays on the card is cleared whole, whatever it held, so that its folder
    // reads as free again (a header filled only at its start still holds the rest).
    if (st == AZU_ERROR_NOT_SUPPORTED && partial) {
      const uint32_t cleared = car_file_fill(ctx, hprov, cp, id, 0x00, nullptr);
      if (cleared && stops_deletion(cleared)) return cleared;
    }
    // A file that stays behind is reported, not passed over as deleted. A carrier that cannot
    // delete files at all (fixed files on a card) is done once they are filled.
    if (st && st != kErrNotFound && st != AZU_ERROR_NOT_SUPPORTED && !*unlink_failure) *unlink_failure = st;
  }
  return 0;
}

uint32_t delete_kcar_context_file(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp) {
  if (!cp) return kErrInvalidParameter;
  const bool password = cp->container_flags & KCAR_CONTAINER_PASSWORD;
  // From here until the name file is unlinked the folder is an unfinished deletion.
  uint32_t st = car_file_fill(ctx, hprov, cp, RDR_FILE_NAME, 0x00, nullptr);
  if (st && stops_deletion(st)) return st;
  uint32_t unlink_failure = 0;
  if ((st = remove_container_files(ctx, hprov, cp, !password, &unlink_failure)) != 0) return st;
  if (cp->carrier_flags & KCAR_CARRIER_FOLDERS) {
    std::string def;
    st = read_default(ctx, hprov, cp, def);
    if (st == kErrRefused || st == 0x80090010u || st == kErrBadContainer || st == kErrNotFound) return unlink_failure;
    if (st) return st;
    const char* mine = cp->folder_name ? cp->folder_name : cp->container_name;
    if (mine && def == mine) {
      st = car_file_fill(ctx, hprov, cp, RDR_FILE_DEF, 0x00, nullptr);
      if (st && st != kErrNotFound) return st;
      st = car_file_unlink(ctx, hprov, cp, RDR_FILE_DEF);
      if (st && st != kErrNotFound && !unlink_failure) unlink_failure = st;
    }
  }
  return unlink_failure;
}

}  // namespace kcont
