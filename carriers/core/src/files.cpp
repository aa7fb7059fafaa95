// Container files and folders on a carrier.
#include "kcar/files.h"

#include <cstring>
#include <vector>

#include "azu/status.h"
#include "azu/support/regex.h"
#include "azu/support/trace.h"
#include "carriers/rdr.h"
#include "kcar/certstore.h"
#include "kcar/services.h"

namespace {

// Reads, writes, resizes, fills and deletes numbered files on a key carrier, lists its folders,
// and fetches its texts, identifier and free space. File work goes through car_file_open and then
// rdr_ calls on cp->reader. The reader_state bits behind kstate(cp) record what is open or
// selected, so a step that needs an applet, folder or file can bring it back first. The retry
// loops share one contract: capture the reader, make the call, give a failure to RdrHandler, then
// try again if it answers 0 or return its answer.
PROV_CONTEXT* prov_cast(void* p) { return static_cast<PROV_CONTEXT*>(p); }

// The total length of the DER SEQUENCE whose first bytes are head (n bytes): 0 when they are not
// the header of a SEQUENCE.
size_t der_sequence_total(const uint8_t* head, size_t n) {
  if (n < 2 || head[0] != 0x30) return 0;
  uint8_t l = head[1];
  if (l < 0x80) return 2u + l;
  size_t count = l & 0x7Fu;
  // Refuses the indefinite form (0x80, so count is 0), lengths of more than three bytes and a
  // header cut off by n. Three length bytes keep len at or below 0xFFFFFF, so the sum cannot
  // overflow.
  if (count == 0 || count > 3 || n < 2 + count) return 0;
  size_t len = 0;
  // The length bytes are big-endian: 30 82 01 0A has count 2 and len 0x010A = 266, so the total is
  // 2 + 2 + 266 = 270.
  for (size_t i = 0; i < count; ++i) len = len << 8 | head[2 + i];
  return 2 + count + len;
}

// Makes the file anew: close, unlink, open in the creating mode, set the size. On success the file
// stays open for the caller to write. Once the unlink has succeeded, a later failure leaves no old
// record to fall back on.
uint32_t recreate(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t number, uint64_t size) {
  car_file_close(ctx, cp);
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = rdr_file_unlink(cp->reader, number);
    // An absent file is as good as a deleted one, and a carrier that cannot delete still gets the
    // open in a creating mode below.
    if (r == 0 || r == AZU_ERROR_FILE_NOT_FOUND || r == AZU_ERROR_NOT_SUPPORTED) break;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  if (r != 0 && r != AZU_ERROR_FILE_NOT_FOUND && r != AZU_ERROR_NOT_SUPPORTED) return AZU_NTE_FAIL;
  if ((r = car_file_open(ctx, prov, cp, kcar_create_mode(number), number)) != 0) return r;
  return car_file_chsize(ctx, prov, cp, size);
}

// Opens an existing file for update and makes it at least size bytes long (a longer one is left
// as it is: the write that follows cuts its tail). AZU_ERROR_FILE_NOT_FOUND, AZU_ERROR_1392_CORRUPT
// or AZU_ERROR_NOT_SUPPORTED when the file has to be made anew; the file is left open.
uint32_t grow_in_place(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t number, uint64_t size) {
  car_file_close(ctx, cp);
  uint32_t r = car_file_open(ctx, prov, cp, "r+", number);
  if (r != 0) return r;
  uint64_t length = 0;
  if ((r = car_file_length_open(ctx, prov, cp, &length)) != 0) return r;
  // KCAR_MAX_FILE is what car_file_length_open reports when the carrier cannot tell a length, so
  // it proves nothing about the room and the resize is still requested.
  if (length >= size && length != KCAR_MAX_FILE) return 0;
  // Through the core's resize, so a carrier that wants its PIN for it gets the login and the retry.
  return car_file_chsize(ctx, prov, cp, size);
}

// Writes all of data from offset in as many reader calls as needed. 0 or the reader's status.
uint32_t write_all(KCAR_CURRENT_PARAMS* cp, uint64_t offset, const uint8_t* data, size_t len) {
  // The reader may take fewer bytes than offered. If it takes 128 of 300, the second call offers
  // the other 172 at offset + 128. A len of 0 writes nothing and returns 0.
  size_t done = 0;
  while (done < len) {
    size_t n = 0;
    uint32_t r = rdr_file_write(cp->reader, static_cast<int64_t>(offset + done), static_cast<int64_t>(len - done),
                                data + done, &n);
    if (r != 0) return r;
    // Success with nothing written would repeat the same call for ever, so it counts as a failure.
    if (n == 0) return AZU_NTE_FAIL;
    done += n;
  }
  return 0;
}

// Reads a file into a buffer from rAllocMemory, which belongs to the caller on success. With der
// set, the length returned is that of the encoded SEQUENCE, so bytes after the record are not
// counted; otherwise it is the file's whole length. Each attempt has its own open and buffer, so
// data from before and after a recovery is not mixed.
uint32_t read_whole(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t number, bool der,
                    int mem_class, uint8_t** bytes, size_t* length) {
  if (kstate(cp) == nullptr || bytes == nullptr || length == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *bytes = nullptr;
  *length = 0;
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_FILE_ATTEMPTS; ++attempt) {
    if ((r = car_file_open(ctx, prov, cp, "r", number)) != 0) return r;
    uint64_t flen = 0;
    if ((r = car_file_length_open(ctx, prov, cp, &flen)) != 0) {
      car_file_close(ctx, cp);
      return r;
    }
    if (flen == 0) {
      car_file_close(ctx, cp);
      return AZU_NTE_BAD_KEYSET;
    }
    auto* buf = static_cast<uint8_t*>(rAllocMemory(ctx, static_cast<size_t>(flen), mem_class));
    if (buf == nullptr) {
      car_file_close(ctx, cp);
      return AZU_NTE_NO_MEMORY;
    }
    size_t total = static_cast<size_t>(flen);
    size_t got = 0;
    bool first = true;
    r = 0;
    while (got < total) {
      if ((r = car_capture_reader(ctx, prov, cp)) != 0) break;
      size_t want = total - got;
      // The first read of a record brings only its head, 10 bytes for file 6 and 16 for the
      // others. der_sequence_total needs at most 5, for a three-byte length.
      if (first && der) want = std::min<size_t>(want, number == 6 ? 10 : 16);
      size_t n = 0;
      r = rdr_file_read(cp->reader, static_cast<int64_t>(got), static_cast<int64_t>(want), buf + got, &n);
      if (r != 0) break;
      if (n == 0) {
        r = AZU_SCARD_W_UNSUPPORTED_CARD;  // the file is shorter than it claimed
        break;
      }
      got += n;
      if (first && der) {
        size_t t = der_sequence_total(buf, got);
        if (t == 0) {
          // The file is there but is not a record: a damaged container, never an absent one.
          rFreeMemory(ctx, buf);
          car_file_close(ctx, cp);
          return AZU_NTE_BAD_KEYSET;
        }
        // The buffer holds flen bytes, so a header that claims more has to stop here, or the
        // following reads would run past its end: 270 claimed in a file of 200.
        if (t > flen) {
          rFreeMemory(ctx, buf);
          car_file_close(ctx, cp);
          return AZU_SCARD_W_UNSUPPORTED_CARD;
        }
        // From here the loop aims at the record's end. A record shorter than the first read ends
        // it at once: 30 05 gives total 7 while got may be 16, and the length returned is 7.
        total = t;
      }
      first = false;
    }
    if (r == 0) {
      *bytes = buf;
      *length = total;
      return car_file_close(ctx, cp);
    }
    // This status leaves without RdrHandler and without another attempt, since a file that ends
    // early would do so again.
    if (r == AZU_SCARD_W_UNSUPPORTED_CARD) {
      rFreeMemory(ctx, buf);
      car_file_close(ctx, cp);
      return r;
    }
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    rFreeMemory(ctx, buf);
    car_file_close(ctx, cp);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

}  // namespace

// The mode in which recreate opens a new file. car_file_chsize and car_file_length_open take the
// mode from the state when they have to reopen a file.
const char* kcar_create_mode(uint32_t number) {
  return (number == 1 || number == 2 || number == 4 || number == 5) ? "wp" : "w";
}

// Measures the file that is open, or reopens the one named in the state if it was closed
// meanwhile. A carrier that cannot tell lengths yields KCAR_MAX_FILE with status 0, so callers
// must treat that value as unknown.
uint32_t car_file_length_open(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint64_t* length) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || length == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if (!(st->reader_state & KCAR_RSTATE_FILE)) {
      char mode[4];
      std::memcpy(mode, st->file_mode, sizeof(mode));
      if ((r = car_file_open(ctx, prov, cp, mode, st->file_number)) != 0) return r;
    }
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    uint64_t v = 0;
    r = rdr_file_length(cp->reader, &v);
    if (r == AZU_ERROR_NOT_SUPPORTED) {
      *length = KCAR_MAX_FILE;
      return 0;
    }
    if (r == 0) {
      // Larger lengths are refused, which also bounds the buffers that callers allocate from the
      // result.
      if (v > KCAR_MAX_FILE) return AZU_SCARD_W_UNSUPPORTED_CARD;
      *length = v;
      return 0;
    }
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

uint32_t car_file_chsize(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint64_t size) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  // Mode and number are saved before the loop, because a failed attempt closes the file and the
  // next one must reopen the same file in the same mode.
  char mode[4];
  std::memcpy(mode, st->file_mode, sizeof(mode));
  uint32_t number = st->file_number;
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    if (!(st->reader_state & KCAR_RSTATE_FILE) && (r = car_file_open(ctx, prov, cp, mode, number)) != 0) return r;
    // The reader takes the size by pointer and can hand back another, so each attempt starts from
    // the requested one. car_file_write, which needs the returned size, calls the reader itself.
    uint64_t v = size;
    r = rdr_file_chsize(cp->reader, &v);
    if (r == 0) return 0;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    car_file_close(ctx, cp);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

uint32_t car_file_length_by_id(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t number,
                               uint64_t* length) {
  if (length == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = car_file_open(ctx, prov, cp, "r", number);
  if (r != 0) return r;
  r = car_file_length_open(ctx, prov, cp, length);
  uint32_t c = car_file_close(ctx, cp);
  return r != 0 ? r : c;
}

// The by-number functions of the container format.

uint32_t car_file_length(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t file_id, uint64_t* length) {
  return car_file_length_by_id(ctx, prov_cast(hprov), cp, file_id, length);
}

uint32_t car_file_unlink(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t file_id) {
  PROV_CONTEXT* prov = prov_cast(hprov);
  if (kstate(cp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  kcar_note_carrier_write(cp);
  uint32_t r = car_file_close(ctx, cp);
  if (r != 0) return r;
  KCAR_CTX_STATE* st = kstate(cp);
  // With bit 0x01 set, the container's folder is opened before the delete unless it is open
  // already; file 7 is exempt.
  if ((cp->universal_flags & 0x01u) && file_id != 7 && !(st->reader_state & KCAR_RSTATE_FOLDER) &&
      (r = car_my_folder_open(ctx, prov, cp)) != 0)
    return r;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = rdr_file_unlink(cp->reader, file_id);
    if (r == 0 || r == AZU_ERROR_FILE_NOT_FOUND) return r;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

uint32_t car_read_encoded_file(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t file_id,
                               ASN1CTXT* asn1, int mem_class, uint8_t** bytes, size_t* length) {
  (void)asn1;
  return read_whole(ctx, prov_cast(hprov), cp, file_id, true, mem_class, bytes, length);
}

uint32_t car_read_linear_file(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t file_id,
                              int mem_class, uint8_t** bytes, size_t* length) {
  return read_whole(ctx, prov_cast(hprov), cp, file_id, false, mem_class, bytes, length);
}

// Replaces a file's contents, making the file first when it is absent or corrupt. A failure while
// writing or cutting repeats the whole sequence, with the same bytes at the same offsets, if
// RdrHandler allows it.
uint32_t car_file_write(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t file_id,
                        const uint8_t* bytes, size_t length) {
  PROV_CONTEXT* prov = prov_cast(hprov);
  if (kstate(cp) == nullptr || bytes == nullptr || length == 0) return AZU_ERROR_INVALID_PARAMETER;
  // Stores built from the carrier's containers before this write are stale.
  kcar_note_carrier_write(cp);
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_FILE_ATTEMPTS; ++attempt) {
    bool fresh = false;
    r = car_file_open(ctx, prov, cp, "r+", file_id);
    if (r == AZU_ERROR_FILE_NOT_FOUND || r == AZU_ERROR_1392_CORRUPT) {
      if ((r = recreate(ctx, prov, cp, file_id, length)) != 0) {
        car_file_close(ctx, cp);
        return r;
      }
      fresh = true;
    } else if (r != 0) {
      return r;
    }
    uint64_t old_len = length;
    if (!fresh && (r = car_file_length_open(ctx, prov, cp, &old_len)) != 0) {
      car_file_close(ctx, cp);
      return r;
    }
    if ((r = car_capture_reader(ctx, prov, cp)) == 0) r = write_all(cp, 0, bytes, length);
    // For 900 bytes over a file of 1200, the last 300 have to go: by the resize, or by 300 zeros
    // from offset 900. A file just made has old_len equal to length and skips this. KCAR_MAX_FILE
    // is an unknown length, from which no tail can be worked out.
    if (r == 0 && old_len > length && old_len != KCAR_MAX_FILE) {
      // A shorter record over a longer file: the old tail (perhaps old key material) must not
      // stay behind. Cut the file; a carrier that cannot resize gets its tail zeroed.
      uint64_t v = length;
      uint32_t c = rdr_file_chsize(cp->reader, &v);
      if (c == AZU_ERROR_NOT_SUPPORTED) {
        std::vector<uint8_t> zeros(static_cast<size_t>(old_len - length), 0);
        c = write_all(cp, length, zeros.data(), zeros.size());
      } else if (c == 0 && v > length && v != KCAR_MAX_FILE) {
        // A card whose files have fixed sizes keeps its size and gives it back: zero the tail.
        std::vector<uint8_t> zeros(static_cast<size_t>(v - length), 0);
        c = write_all(cp, length, zeros.data(), zeros.size());
      }
      // The outcome of the cut becomes the outcome of the write, so a tail that could not be
      // removed is not reported as success.
      r = c;
    }
    if (r == 0) return car_file_close(ctx, cp);
    car_file_close(ctx, cp);
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

// Makes sure a file of at least new_length exists, without writing a record to it. present_length
// is the size as the caller knows it; null or all ones means unknown. A known 500 against a
// new_length of 400 returns at once, without touching the carrier.
uint32_t create_file(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t file_id,
                     const uint64_t* present_length, uint64_t new_length) {
  PROV_CONTEXT* prov = prov_cast(hprov);
  if (kstate(cp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (present_length != nullptr && *present_length != ~uint64_t{0} && *present_length >= new_length) return 0;
  // A file that exists grows in place: deleting it first would leave no file at all to a process
  // that dies before the new one is written (a header has no second copy). Readers stop at the
  // record's encoded length, so a grown file still reads as the old record. Only a reader that
  // refuses the resize gets the delete and create.
  uint32_t r = grow_in_place(ctx, prov, cp, file_id, new_length);
  if (r == AZU_ERROR_FILE_NOT_FOUND || r == AZU_ERROR_1392_CORRUPT || r == AZU_ERROR_NOT_SUPPORTED)
    r = recreate(ctx, prov, cp, file_id, new_length);
  uint32_t c = car_file_close(ctx, cp);
  return r != 0 ? r : c;
}

// Overwrites the start of a file with one byte value and asks for no resize. A null length means
// the whole file, and a longer one is cut to it: with flen 512, a length of 100 fills 100 bytes
// and 2000 fills 512.
uint32_t car_file_fill(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t file_id, uint8_t fill,
                       const uint64_t* length) {
  PROV_CONTEXT* prov = prov_cast(hprov);
  if (kstate(cp) == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_FILE_ATTEMPTS; ++attempt) {
    if ((r = car_file_open(ctx, prov, cp, "r+", file_id)) != 0) return r;
    uint64_t flen = 0;
    if ((r = car_file_length_open(ctx, prov, cp, &flen)) != 0) {
      car_file_close(ctx, cp);
      return r;
    }
    if (flen == 0) return car_file_close(ctx, cp);
    uint64_t n = length != nullptr && *length < flen ? *length : flen;
    std::vector<uint8_t> buf(static_cast<size_t>(n), fill);
    if ((r = car_capture_reader(ctx, prov, cp)) == 0) r = write_all(cp, 0, buf.data(), buf.size());
    if (r == 0) return car_file_close(ctx, cp);
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    car_file_close(ctx, cp);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

// Starts an enumeration and sets KCAR_RSTATE_ENUM, the mark car_folder_enum_close looks for before
// it calls the reader.
uint32_t car_folder_enum_open(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, TRdrFolderEnum** out,
                              size_t* longest, const char* name, uint32_t mode) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || out == nullptr || longest == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (!(st->reader_state & KCAR_RSTATE_APPLET)) {
    uint32_t r = crdr_select_applet(ctx, prov, cp, st->current_applet);
    if (r != 0) return r;
  }
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = rdr_folder_enum_open(cp->reader, out, longest, name, mode);
    if (r == 0) {
      st->reader_state |= KCAR_RSTATE_ENUM;
      return 0;
    }
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

// Fetches one name. A nonzero status, whatever it means, passes through RdrHandler, so what ends a
// caller's loop is the handler's answer. No size is passed for name, so its room is the caller's
// duty.
uint32_t car_folder_enum_next(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, TRdrFolderEnum* e,
                              char* name) {
  if (kstate(cp) == nullptr || e == nullptr || name == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = 0;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = rdr_folder_enum_next(e, name);
    if (r == 0) return 0;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

uint32_t car_folder_enum_close(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, TRdrFolderEnum* e) {
  (void)ctx;
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || e == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  if (!(st->reader_state & KCAR_RSTATE_ENUM)) return 0;
  // Cleared before the reader call, so a second close returns 0 above and e is not handed to the
  // reader twice, even when this close fails.
  st->reader_state &= static_cast<uint8_t>(~KCAR_RSTATE_ENUM);
  return rdr_folder_enum_close(e);
}

uint32_t car_get_free_space(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, uint32_t* free_bytes) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || free_bytes == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = crdr_select_applet(ctx, prov, cp, st->current_applet);
  if (r != 0) return r;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    uint64_t v = 0;
    r = rdr_get_free_space(cp->reader, &v);
    // The reader counts in 64 bits and the caller gets 32: 5 GiB (5368709120) is reported as
    // 0xFFFFFFFF instead of wrapping round to 1 GiB.
    if (r == 0) {
      *free_bytes = v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
      return 0;
    }
    if (r == AZU_ERROR_NOT_SUPPORTED) return r;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

uint32_t car_unique_get(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, size_t* len, char* buf) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || len == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = 0;
  if (!(st->reader_state & KCAR_RSTATE_CONNECTED)) {
    // Taken before the connect, so the new count is compared with the earlier one. A different
    // count, such as 2 before and 3 now, is handled as a removed card; an earlier count of 0 gives
    // nothing to compare.
    uint32_t before = st->applet_count;
    uint32_t n = 0;
    if ((r = car_connect_carrier(ctx, prov, cp, &n)) != 0) return r;
    if (before != 0 && n != before) return RdrHandler(ctx, prov, cp, AZU_SCARD_W_REMOVED_CARD);
  }
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = rdr_unique_get(cp->reader, len, buf);
    // AZU_ERROR_MORE_DATA goes straight back, so the caller can come again with a larger buffer.
    if (r == 0 || r == AZU_ERROR_MORE_DATA || r == AZU_ERROR_NOT_SUPPORTED) return r;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

namespace {

// A text of the selected applet through the reader call (the label, the text information).
uint32_t applet_text(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, size_t* len, char* buf,
                     uint32_t (*call)(TSupSysContext_*, size_t*, char*)) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || len == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = 0;
  if (!(st->reader_state & KCAR_RSTATE_APPLET) && (r = crdr_select_applet(ctx, prov, cp, st->current_applet)) != 0)
    return r;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = call(cp->reader, len, buf);
    // These are answers rather than failures to recover from: a buffer that is too small or a text
    // the carrier does not offer will not change with another attempt.
    if (r == 0 || r == AZU_ERROR_MORE_DATA || r == AZU_ERROR_NOT_SUPPORTED) return r;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

}  // namespace

uint32_t car_get_user_defined_name(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, size_t* len,
                                   char* buf) {
  return applet_text(ctx, prov, cp, len, buf, rdr_get_user_defined_name);
}

uint32_t car_get_applet_text_info(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, size_t* len,
                                  char* buf) {
  return applet_text(ctx, prov, cp, len, buf, rdr_get_applet_text_info);
}

uint32_t car_get_default_folder(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp, char** out) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr || out == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  *out = nullptr;
  uint32_t r = 0;
  if (!(st->reader_state & KCAR_RSTATE_APPLET) && (r = crdr_select_applet(ctx, prov, cp, st->current_applet)) != 0)
    return r;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    // One byte more than the reader is told about, and all zeros, so a name that fills 261 bytes
    // still has a terminator. The caller gets a copy from kcar_strdup and owns it.
    char buf[262] = {};
    r = rdr_get_default_folder(cp->reader, buf, 261);
    if (r == 0) {
      *out = kcar_strdup(ctx, buf);
      return *out == nullptr ? AZU_NTE_NO_MEMORY : 0;
    }
    if (r == AZU_ERROR_NOT_SUPPORTED || r == AZU_ERROR_FILE_NOT_FOUND) return r;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

uint32_t car_set_this_folder_default(RZ_CALL_CTX_* ctx, PROV_CONTEXT* prov, KCAR_CURRENT_PARAMS* cp) {
  KCAR_CTX_STATE* st = kstate(cp);
  if (st == nullptr) return AZU_ERROR_INVALID_PARAMETER;
  uint32_t r = car_capture_reader(ctx, prov, cp);
  if (r != 0) return r;
  if (!(cp->universal_flags & 0x01u)) return 0;
  if ((r = car_folder_close(ctx, cp)) != 0) return r;
  const char* f = (cp->universal_flags & 0x02u) ? st->names->name : st->names->folder;
  for (int attempt = 0; attempt < KCAR_MAX_ATTEMPTS; ++attempt) {
    if ((r = car_capture_reader(ctx, prov, cp)) != 0) return r;
    r = rdr_set_default_folder(cp->reader, f);
    if (r == 0) return 0;
    uint32_t h = RdrHandler(ctx, prov, cp, r);
    if (h != 0) return h;
  }
  SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Too many restore retries, 0x%x", r);
  return AZU_NTE_FAIL;
}

// Tells whether unique matches the regular expression in filter. Null input, an expression that
// fails to evaluate and a plain mismatch all give 0, so doubt ends in a refusal.
int is_allowed_unique(const char* unique, const char* filter) {
  if (unique == nullptr || filter == nullptr) return 0;
  char copy[256];
  std::strncpy(copy, filter, 255);
  copy[255] = 0;
  int matched = 0;
  return support_regex_match(unique, copy, &matched) == 0 && matched ? 1 : 0;
}
