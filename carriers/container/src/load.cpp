// The load road of a software container.
#include "kcont/load.h"

#include <cstring>

#include "kcar/services.h"
#include "kcont/format.h"
#include "kcont/header.h"
#include "kcont/asn1.h"
#include "kcont/keys.h"
#include "kcont/names.h"
#include "azu/crypto/hash.h"
#include "azu/crypto/random.h"
#include "kcont/password.h"

namespace kcont {

bool is_final_load_error(uint32_t st) {
  // No password to be had (0x80090022) is final too: the backup files need the same password.
  return st == 8u || st == 1330u || st == kErrWrongPassword || st == kErrNoTries || st == kErrCancelled ||
         st == 0x8010002Au || st == kErrSilent;
}

uint32_t synchronize_container_info(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp) {
  if (!cp) return 0x80090009u;
  if (cp->name_unavailable) return 0x80100030u;
  if (cp->state & KCAR_STATE_NEW) return 0x8009000Du;
  if (cp->state & KCAR_STATE_DELETED) return kErrBadContainer;
  if (cp->state & KCAR_STATE_SYNCHRONISED) return 0;
  // A virtual split container has no storage: its header comes from one of its parts.
  int flag3 = 0;
  if (cp->reader && rdr_get_support_flag(cp->reader, 3, &flag3) == 0 && flag3 != 0) return vnk_load(ctx, hprov, cp);
  FKC_KC_READ r;
  if (uint32_t st = read_header_info(ctx, hprov, cp, r)) return st;
  take_header_info(ctx, cp, r);
  return 0;
}

void take_header_info(RZ_CALL_CTX_* ctx, KCAR_CURRENT_PARAMS* cp, FKC_KC_READ& r) {
  cp->cipher_params = r.cipher_params;
  cp->hash_params = r.hash_params;
  for (int i = 0; i < 2; ++i) {
    free_key_info(cp->keys[i]);
    cp->keys[i] = std::move(r.keys[i]);
    r.keys[i].priv = r.keys[i].pub = nullptr;
  }
  if (r.flags & FKC_FLAG_NO_KEYS) cp->state &= ~KCAR_STATE_HAS_KEYS;
  else cp->state |= KCAR_STATE_HAS_KEYS;
  cp->container_level = r.container_level;
  cp->header_version = r.header_version;
  cp->protection = r.protection;
  cp->protection_kind = r.protection_kind;
  cp->encryption_container_name = r.encryption_container_name;
  cp->part_info = r.part_info;
  cp->secondary_encryption_container_name = r.secondary_encryption_container_name;
  cp->extensions = r.extensions;
  cp->container_flags = (r.flags & FKC_FLAG_BACKUP) ? (KCAR_CONTAINER_ALWAYS | KCAR_CONTAINER_BACKUP) : KCAR_CONTAINER_ALWAYS;
  if (r.flags & FKC_FLAG_PASSWORD) cp->container_flags |= KCAR_CONTAINER_PASSWORD;
  if (r.flags & FKC_FLAG_GOST_FORCED) cp->container_flags |= KCAR_CONTAINER_GOST_FORCED;
  // A check value changed elsewhere (a new password) makes the saved password useless.
  const uint32_t new_len = std::min<uint32_t>(r.password_mac_len, sizeof cp->password_mac);
  if ((r.flags & FKC_FLAG_PASSWORD) && cp->password_mac_len != 0) {
    const size_t n = std::max<size_t>(cp->protection.check_len ? cp->protection.check_len : new_len, 1);
    if (cp->password_mac_len != new_len || n > new_len ||
        !azu::crypto::equal_ct(azu::crypto::ByteView(cp->password_mac, n), azu::crypto::ByteView(r.password_mac, n)))
      DeleteMyPassword(ctx, cp, KCAR_POSITION_CONTAINER);
  }
  std::memset(cp->password_mac, 0, sizeof cp->password_mac);
  std::memcpy(cp->password_mac, r.password_mac, new_len);
  cp->password_mac_len = new_len;
  std::memcpy(cp->password_salt, r.password_salt, r.password_salt_len);
  cp->password_salt_len = r.password_salt_len;
  free_header_info(r);
  cp->state |= KCAR_STATE_SYNCHRONISED | KCAR_STATE_FOLDER;
}

namespace {

bool is_split_part(const KCAR_CURRENT_PARAMS* cp) {
  const bool soft_position = (cp->auth_kind[0] & 0xFu) == 0;
  return soft_position && (cp->protection_kind == KCAR_PROTECTION_SPLIT || cp->protection_kind == KCAR_PROTECTION_OTHER);
}

// The statuses that end a random-state load without trying the backup mask file.
bool is_final_random_error(uint32_t st) {
  return st == 8u || st == kErrWrongPassword || st == kErrNoTries || st == kErrCancelled || st == 0x8010002Au;
}

// A split part protected by a software password loads only its random state (nothing with support
// flag 3: the reader assembles split containers): the primary mask file, the backup one after a
// recoverable failure, else a generator seeded afresh.
uint32_t load_random_state(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, bool& backup_used) {
  int flag3 = 0;
  if (rdr_get_support_flag(cp->reader, 3, &flag3) == 0 && flag3 != 0) return 0;
  const bool foreign = is_foreign_alg(cp->keys[0].alg) && !(cp->container_flags & KCAR_CONTAINER_GOST_FORCED);
  auto load = [&](bool second) {
    return foreign ? load_foreign_random(ctx, hprov, cp, second) : load_random(ctx, hprov, cp, second);
  };
  uint32_t st = load(false);
  if (st == 0 || is_final_random_error(st)) return st;
  backup_used = true;
  if ((cp->container_flags & KCAR_CONTAINER_BACKUP) && load(true) == 0) return 0;
  azu::SecureBytes fresh(48);
  if (azu::crypto::system_random(fresh.data(), fresh.size())) return kErrInternal;
  return init_prsg_in_carrier(cp, fresh);
}

}  // namespace

uint32_t load_exportable_container(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, bool& backup_used) {
  backup_used = false;
  if (uint32_t st = synchronize_container_info(ctx, hprov, cp)) return st;
  // A carrier without a header file keeps its keys and their PINs: there are no key, mask or
  // password files to load.
  if (cp->carrier_flags & KCAR_CARRIER_FKC) return 0;
  int flag2 = 0;
  const bool secondary = rdr_get_support_flag(cp->reader, 2, &flag2) == 0 && flag2 != 0;
  if (!secondary) {
    if (!cp->secondary_encryption_container_name.empty() || cp->secondary_encryption_carrier) return kErrRefused;
  } else if (!cp->secondary_encryption_carrier) {
    if (cp->secondary_encryption_container_name.empty()) return kErrRefused;
    return kErrWrongPassword;  // the secondary encryption container is not at hand
  }
  const bool soft_position = (cp->auth_kind[0] & 0xFu) == 0;
  if (soft_position && (cp->protection_kind != KCAR_PROTECTION_PASSWORD || (cp->container_flags & KCAR_CONTAINER_PASSWORD)))
    if (uint32_t st = PerformAuth(ctx, hprov, cp, KCAR_POSITION_CONTAINER)) return st;
  if (is_split_part(cp)) return load_random_state(ctx, hprov, cp, backup_used);
  if (!(cp->state & KCAR_STATE_HAS_KEYS) || cp->keys[0].priv) return 0;
  uint32_t st = load_master(ctx, hprov, cp, false);
  if (st == 0) return 0;
  if (is_final_load_error(st)) return st;
  // A recoverable failure without backups is reported as it is; nothing is rewritten.
  if (!(cp->container_flags & KCAR_CONTAINER_BACKUP)) return st;
  if (uint32_t bs = load_master(ctx, hprov, cp, true)) return bs;
  backup_used = true;
  return 0;
}

uint32_t car_load_remask_keys(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp) {
  if (!cp) return kErrInvalidParameter;
  if (cp->state & KCAR_STATE_NEW) return 0;
  if ((cp->state & KCAR_STATE_HAS_KEYS) && cp->keys[0].priv) return 0;
  int flag3 = 0;
  if (!(rdr_get_support_flag(cp->reader, 3, &flag3) == 0 && flag3 != 0)) cp->state &= ~KCAR_STATE_SYNCHRONISED;
  if (uint32_t st = synchronize_container_info(ctx, hprov, cp)) return st;
  bool backup = false;
  uint32_t st = load_exportable_container(ctx, hprov, cp, backup);
  if (st) {
    clear_unmasked_keys_info(cp);
    return st;
  }
  // A split part keeps no key of its own: its random state is loaded and nothing is rewritten.
  if (is_split_part(cp)) return 0;
  // Rewrite only with every key the header names in hand.
  const bool all_keys = !(cp->state & KCAR_STATE_HAS_KEYS) ||
                        (cp->keys[0].priv && (cp->keys[1].key_spec == 0 || cp->keys[1].priv));
  if (all_keys && (cp->state & KCAR_STATE_HAS_KEYS)) {
    st = MakeSameSetInfo(ctx, hprov, cp, cp->header_version, false);
    if (st == 0) {
      cp->set_info->write_flags |= KCAR_WRITE_REMASK | (backup ? KCAR_WRITE_RESTORE_PRIMARY : 0);
      st = SetContainer(ctx, hprov, cp);
      DeleteSetInfo(ctx, cp);
    }
  } else if (!all_keys) {
    st = kErrSilent;
  }
  clear_unmasked_keys_info(cp);
  return st;
}

namespace {

// The decoded header encoded again as its kind (1 GostKeyContainer, 2 VAdaKeyHeader).
uint32_t reencode_header(int kind, const uint8_t* bytes, size_t len, std::vector<uint8_t>& out) {
  ASN1CTXT c{};
  if (rtInitContext(&c) != 0) return kErrRefused;
  xd_setp(&c, bytes, len);
  int st = -1;
  if (kind == 1) {
    ASN1GostKeyContainer h{};
    if (asn1D_GostKeyContainer(&c, &h, ASN1_EXPLICIT, 0) == 0)
      out = azu::asn1::encode_to_vector([&](azu::asn1::Writer& w) { return azu::asn1::enc_GostKeyContainer(w, h); }, &st);
  } else if (kind == 2) {
    ASN1VAdaKeyHeader h{};
    if (asn1D_VAdaKeyHeader(&c, &h, ASN1_EXPLICIT, 0) == 0)
      out = azu::asn1::encode_to_vector([&](azu::asn1::Writer& w) { return azu::asn1::enc_VAdaKeyHeader(w, h); }, &st);
  } else {
    rtFreeContext(&c);
    return kErrBadContainer;
  }
  rtFreeContext(&c);
  return st < 0 || out.empty() ? kErrRefused : 0;
}

}  // namespace

uint32_t import_header(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, const uint8_t* bytes, size_t len) {
  if (!cp || !bytes || len == 0) return kErrInvalidParameter;
  const bool soft_position = (cp->auth_kind[0] & 0xFu) == 0;
  if ((cp->carrier_flags & KCAR_CARRIER_KEYS_ON_CARD) || !soft_position || (cp->state & KCAR_STATE_HAS_KEYS))
    return kErrRefused;
  // The folder is made by the core before it hands a header in.
  if (!(cp->state & KCAR_STATE_FOLDER)) return kErrRefused;
  int kind = 0;
  if (uint32_t st = parse_header_universal(true, bytes, len, &kind, nullptr, nullptr)) return st;
  std::vector<uint8_t> header;
  if (uint32_t st = reencode_header(kind, bytes, len, header)) return st;
  // A container that had a header keeps its name file as it was.
  if (cp->state & KCAR_STATE_NEW) {
    std::vector<uint8_t> name;
    if (uint32_t st = format_name(cp, name)) return st;
    uint32_t st = create_file(ctx, hprov, cp, RDR_FILE_NAME, nullptr, name.size());
    if (st && st != 0x8009000Fu) return st;
    if ((st = car_file_write(ctx, hprov, cp, RDR_FILE_NAME, name.data(), name.size()))) return st;
  }
  uint64_t present = 0;
  const bool exists = car_file_length(ctx, hprov, cp, RDR_FILE_HEADER, &present) == 0;
  if (uint32_t st = create_file(ctx, hprov, cp, RDR_FILE_HEADER, exists ? &present : nullptr, header.size())) return st;
  if (uint32_t st = car_file_write(ctx, hprov, cp, RDR_FILE_HEADER, header.data(), header.size())) return st;
  cp->state &= ~(KCAR_STATE_NEW | KCAR_STATE_SYNCHRONISED);
  return synchronize_container_info(ctx, hprov, cp);
}

uint32_t kcar_get_fp(RZ_CALL_CTX_* ctx, void* hprov, KCAR_CURRENT_PARAMS* cp, uint32_t key_spec,
                     std::vector<uint8_t>& fp) {
  fp.clear();
  if (!cp) return kErrInvalidParameter;
  if (uint32_t st = synchronize_container_info(ctx, hprov, cp)) return st;
  for (const KCAR_KEY_INFO& k : cp->keys) {
    if (k.key_spec != key_spec || key_spec == 0) continue;
    if (k.fingerprint_len) {
      fp.assign(k.fingerprint, k.fingerprint + k.fingerprint_len);
      return 0;
    }
    const uint8_t* pub = nullptr;
    size_t n = 0;
    if (!k.pub || KeyMaterialPublicBytes(k.pub, &pub, &n)) return 0x80090029u;
    fp.assign(8, 0);
    return get_fp_from_pubkey(k.alg, pub, n, fp.data(), 8);
  }
  return kErrHeaderSignature;
}

}  // namespace kcont
