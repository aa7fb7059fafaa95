// On-token keys of the crypto applets: the key-reference file of a container folder, key-pair
// generation, signing and key agreement. Values pass big-endian both ways, unreversed.
#include <cstring>

#include "azu/support/trace.h"
#include "libapdu/etoken/context.h"
#include "libapdu/etoken/guarded.h"
#include "libapdu/file_ops.h"

namespace etoken {

namespace {

constexpr uint8_t kKeyPair = 3;
// A public key and a signature each arrive as two of these joined, 64 bytes in all; any other
// length is refused before the halves are copied out.
constexpr size_t kCoordinate = 32;

// The core's key kinds as the applets number them; 0 for kinds these applets lack.
uint8_t applet_key_kind(uint32_t kind) {
  // Kinds 3 to 5 do not reach this switch from gen_key_pair, which answers them with kNotSupported
  // first, so 0 there means a kind that is simply invalid.
  switch (kind) {
    case 1: return 1;  // GOST R 34.10-2001
    case 2: return 2;  // GOST R 34.10-2012, 256 bits
    default: return 0;
  }
}

// The key-reference file is 4 bytes: one 2-byte entry at 0 for slot 0 and one at 2 shared by any
// other slot number.
size_t slot_offset(uint32_t slot) { return slot == 0 ? 0 : 2; }

}  // namespace

// Adds the buffers as separate 32-bit words in host byte order, modulo 2^32, so a carry never
// crosses into the next word: on a little-endian host FF FF FF FF plus 01 00 00 00 gives four zero
// bytes. A tail shorter than 4 bytes is not written; memcpy lifts any alignment demand.
void TETokenContext::addMaskToAgrKey(const uint8_t* a, const uint8_t* b, uint8_t* result, size_t count) {
  if (a == nullptr || b == nullptr || result == nullptr || count < 4) return;
  for (size_t i = 0; i + 4 <= count; i += 4) {
    uint32_t x, y;
    memcpy(&x, a + i, 4);
    memcpy(&y, b + i, 4);
    const uint32_t sum = x + y;
    memcpy(result + i, &sum, 4);
  }
}

// The key-reference file has the same identifier as its folder, so its path is the folder's path
// with the last element repeated. Selection is skipped only if that path is already current and
// selectionKnown holds; filePath changes only after a select has succeeded.
void TETokenContext::select_key_reference(bool create) {
  if (folderPath.empty()) throw libapdu::CAException(0x6A82);
  Path path = folderPath;
  path.push_back(folderPath.back());
  if (path == filePath && selectionKnown) return;
  try {
    select_file(path);
  } catch (const libapdu::CAException& e) {
    // Only "not found" (6A82) together with create leads to making the file; any other failure
    // goes up to guarded.
    if ((e.code & 0xFFFF) != 0x6A82 || !create) throw;
    // A new container: its key-reference file exists before any key is made for it.
    selectionKnown = false;
    const uint8_t ref = user_pin_reference();
    // Four zero bytes give both slots an empty entry.
    libapdu::FileCreateAndWrite(libapdu::TokenToAdapter(tok()), path, libapdu::CFileInfo{1, 4, 0, ref, 3}, Bytes(4, 0));
    select_file(path);
  }
  filePath = path;
  selectionKnown = true;
}

uint8_t TETokenContext::key_number_of(uint32_t slot) {
  select_key_reference(false);
  Bytes pair(2, 0);
  tok().fs().read(pair, uint16_t(slot_offset(slot)));
  // An entry is the low byte of the slot value, then the key number, as gen_key_pair writes it.
  return pair[1];
}

uint32_t TETokenContext::gen_key_pair(TReaderFkcKeyGen* rec) {
  return guarded([&]() -> uint32_t {
    if (rec->v3 >= 3 && rec->v3 <= 5) return kNotSupported;
    uint8_t kind = applet_key_kind(rec->v3);
    if (kind == 0 || rec->pubkey == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
    // Selecting the reference file first means a missing folder or a failed creation shows before
    // the token has made a key.
    select_key_reference(true);
    uint8_t key = tok().crypto().genKeyPair(kind, false);
    try {
      uint8_t pubKind = kKeyPair;
      const Bytes pub = tok().crypto().getPublicKey(pubKind, key);
      if (pub.size() != 2 * kCoordinate) throw libapdu::CAException(kBadLength);
      select_key_reference(false);
      // The key is recorded before the public key is handed out, so the caller gets no coordinates
      // for a pair that was not stored.
      tok().fs().write(Bytes{uint8_t(rec->value), key}, uint16_t(slot_offset(rec->value)));
      memcpy(rec->pubkey, pub.data(), kCoordinate);
      // The second coordinate starts at a fixed offset of 64 whatever the key size, so pubkey must
      // hold at least 96 bytes.
      memcpy(rec->pubkey + 64, pub.data() + kCoordinate, kCoordinate);
    } catch (...) {
      // A key that no container records would only use up the token's key slots.
      try {
        tok().crypto().removeKeyPair(key, kKeyPair);
      } catch (const libapdu::CAException& e) {
        SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "unrecorded key pair %u not removed: 0x%X", key, e.code);
      }
      // Rethrown so that guarded maps the first failure; a failed removal is only traced and does
      // not replace it.
      throw;
    }
    return 0;
  });
}

uint32_t TETokenContext::signature(TReaderFkcSignInfo* rec) {
  return guarded([&]() -> uint32_t {
    if (rec->hash == nullptr || rec->sig1 == nullptr || rec->sig2 == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
    uint8_t key = key_number_of(rec->key);
    const Bytes sig = tok().crypto().signUseHashData(key, Bytes(), Bytes(rec->hash, rec->hash + rec->hash_len), false);
    if (sig.size() != 2 * kCoordinate) return kBadLength;
    memcpy(rec->sig1, sig.data(), kCoordinate);
    memcpy(rec->sig2, sig.data() + kCoordinate, kCoordinate);
    rec->sig1_len = kCoordinate;
    rec->sig2_len = kCoordinate;
    return 0;
  });
}

uint32_t TETokenContext::gen_agreement_key(TReaderAgreeInfo* rec) {
  return guarded([&]() -> uint32_t {
    if (rec->peer == nullptr || rec->ukm == nullptr || rec->result == nullptr || rec->coord_len == 0 ||
        rec->coord_len > 64)
      return SUPSYS_ERR_INVALID_PARAMETER;
    uint8_t key = key_number_of(rec->key);
    Bytes peer(rec->peer, rec->peer + rec->coord_len);
    // The caller's point has its coordinates at 0 and 64, while the token takes them joined: with
    // coord_len 32, bytes 0 to 31 and 64 to 95 become one 64-byte value.
    peer.insert(peer.end(), rec->peer + 64, rec->peer + 64 + rec->coord_len);
    uint8_t kind = 0;
    Bytes agreed = tok().crypto().genAgreementKey(peer, Bytes(rec->ukm, rec->ukm + rec->ukm_len), key, kind);
    // The needed size is known only after the token has computed the key, so a call with a short
    // buffer still costs a full agreement.
    if (agreed.size() > rec->result_len) {
      rec->result_len = agreed.size();
      return SUPSYS_ERR_MORE_DATA;
    }
    if (rec->extra != nullptr) {
      if (rec->extra_len < agreed.size()) return SUPSYS_ERR_INVALID_PARAMETER;
      Bytes masked(agreed.size(), 0);
      // The sum goes to a separate buffer, and result is written only after the length checks have
      // passed.
      addMaskToAgrKey(agreed.data(), rec->extra, masked.data(), agreed.size());
      agreed.swap(masked);
    }
    memcpy(rec->result, agreed.data(), agreed.size());
    rec->result_len = agreed.size();
    return 0;
  });
}

}  // namespace etoken
