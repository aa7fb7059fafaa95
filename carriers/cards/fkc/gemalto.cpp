// The "gemfkc" and "nxpfkc" modules: one functional key carrier applet on two card platforms. They
// share every handler but the applet selection (the Gemalto card is checked once per context for
// its secure channel and its fault-detection counter), the unique name, the leading byte of the
// SESPAKE answer and the length of the key-generation answer. Values pass in the card's order
// (big-endian), as the core expects them.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "azu/support/loader.h"
#include "azu/support/registry.h"
#include "azu/support/trace.h"
#include "carriers/cards/fkc/common.h"
#include "carriers/supsys.h"

namespace carriers::fkc::gem {

namespace {

// Answered in two unlike cases: a failed self test reported by the card, and a Gemalto card that
// does not pass the one-time check in select_applet_gemalto.
constexpr uint32_t kCardRefused = 0x8010006Au;
constexpr uint32_t kSessionOn = RDR_STATUS_SM_LOST;  // close the session and log out first
// The most file bytes moved by one read or write command. It stays below the 256 bytes of an
// Answer, so a full chunk fits the answer buffer.
constexpr size_t kChunk = 200;
// The end of a file access, offset plus chunk, may not pass this. An offset within it fits in 15
// bits, so P1 of READ BINARY keeps its top bit clear; ISO 7816-4 gives that bit another meaning (a
// short file identifier instead of an offset).
constexpr int64_t kOffsetLimit = 0x7FFF;
constexpr size_t kFolderNameMax = 96;
// Seven characters of prefix with its underscore ("GEMFKC_" or "NXPFKC_") and sixteen hexadecimal
// digits for eight bytes: 7 + 16 = 23, without the terminator. A changed unique_format has to keep
// this sum.
constexpr size_t kUniqueLength = 23;
constexpr size_t kPasswordDigits = 6;
constexpr char kFactoryPassword[] = "123456";
constexpr char kHeaderFile[] = "header.key";

const uint8_t kGemaltoAid[] = {'Z', 'e', 'V', 'u', 'v', 'I', 'Z', 'U', 0x01};
const uint8_t kNxpAid[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x01};

// What differs between the two platforms.
struct Platform {
  const char* nickname;
  const char* name;
  // Has to take exactly eight byte arguments and print kUniqueLength characters, because
  // get_unique_common copies that fixed count.
  const char* unique_format;
  const char* password_setting;
  // Compared for equality, so a longer or shorter answer is refused. Both values cover the two
  // 18-byte role blocks (36 bytes); the Gemalto check also reads byte 36, which the 39-byte answer
  // contains.
  size_t select_length;  // the selection answer
  size_t sespake_lead;   // bytes before the card's point in the SESPAKE answer
  // Bytes of the key number that follow the public point in the key-generation answer, high byte
  // first.
  size_t key_number_length;
};

const Platform kGemalto{"gemfkc", "Gemalto IDCore GOST", "GEMFKC_%02X%02X%02X%02X%02X%02X%02X%02X",
                        "\\config\\KeyCarriers\\gemfkc\\Default\\DefaultPassword", 39, 1, 2};
const Platform kNxp{"nxpfkc", "ZudaveRoz NXP", "NXPFKC_%02X%02X%02X%02X%02X%02X%02X%02X",
                    "\\config\\KeyCarriers\\nxpfkc\\Default\\DefaultPassword", 38, 0, 1};

// The default password of each module, read at registration.
std::mutex g_password_lock;
// Six digits and the terminator. Both buffers are read and written under g_password_lock, since
// registration may replace a password while another context asks for it.
char g_gemalto_password[kPasswordDigits + 1] = "123456";
char g_nxp_password[kPasswordDigits + 1] = "123456";
// Tells the platforms apart by address, not by content. Pass the constants themselves by
// reference: a copy of kGemalto would be given the NXP buffer. The caller holds g_password_lock
// while it uses the pointer.
char* password_of(const Platform& p) { return &p == &kGemalto ? g_gemalto_password : g_nxp_password; }

// ---- status words ----

struct SelfTest {
  // Looked up by exact match, so a status word missing from the table falls through to the common
  // translation.
  uint16_t sw;
  const char* text;
};
const SelfTest kSelfTests[] = {
    {0x6F22, "Gemalto auto test error on GOST MAC"},
    {0x6F27, "Gemalto auto test error on GOST Hash 3411 (length 256 bits)"},
    {0x6F2A, "Gemalto auto test error on GOST CFB"},
    {0x6F2B, "Gemalto auto test error on GOST CNT"},
    {0x6F2C, "Gemalto auto test error on GOST Encrypt Decrypt"},
    {0x6F2D, "Gemalto auto test error on GOST ECC Add"},
    {0x6F2E, "Gemalto auto test error on GOST ECC Mul"},
    {0x6F2F, "Gemalto auto test error on GOST ECC Mod Inverse"},
};

}  // namespace

// The status translator handed to fkc_send for both platforms. Self-test words are traced and
// become kCardRefused; the remaining ones, with arg unchanged, go to get_fkc_error.
uint32_t get_gemalto_error(uint16_t sw, void* arg) {
  for (const SelfTest& t : kSelfTests)
    if (t.sw == sw) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "%s", t.text);
      return kCardRefused;
    }
  return get_fkc_error(sw, arg);
}

namespace {

// ---- sending ----

struct Answer {
  // Large enough for the longest answer a handler here asks for. A handler that expects a fixed
  // length sets n before sending and compares n again afterwards.
  uint8_t b[256] = {};
  // On the way in the number of bytes wanted, on the way out the number received. Left at 256 when
  // the length is not known beforehand.
  uint64_t n = 256;
  // Answers can carry agreement results and session data, so the buffer is cleared on every way
  // out of a handler, early returns included.
  ~Answer() { wipe(b, sizeof(b)); }
};

// An answer longer than the one asked for is an answer of the wrong length.
uint32_t sized(uint32_t st) { return st == kMoreData ? kBadAnswer : st; }

// Sends outside the secure channel (the false argument), whether or not a session is up. Used for
// selection, reading and the SESPAKE exchange that comes before a session.
uint32_t plain(TFKCHDImgContext& c, uint8_t ins, uint8_t p1, uint8_t p2, Answer& a, const uint8_t* data = nullptr,
               size_t len = 0) {
  const uint8_t header[4] = {0x00, ins, p1, p2};
  return sized(fkc_send(c, false, get_gemalto_error, header, data, len, a.b, &a.n));
}
// A plain command that expects no answer data (no Le).
uint32_t plain_bare(TFKCHDImgContext& c, uint8_t ins, uint8_t p1, uint8_t p2, const uint8_t* data, size_t len) {
  const uint8_t header[4] = {0x00, ins, p1, p2};
  return fkc_send(c, false, get_gemalto_error, header, data, len, nullptr, nullptr);
}

// A command that changes the card: sent only under the session, else the restore code that leads
// the core to log in or to set passwords first.
uint32_t secure(TFKCHDImgContext& c, uint8_t ins, uint8_t p1, uint8_t p2, Answer& a, const uint8_t* data = nullptr,
                size_t len = 0) {
  // Checked before anything is sent, so a changing command never reaches the card unprotected.
  if (c.sm_state == 0) return no_session_answer(c);
  const uint8_t header[4] = {0x00, ins, p1, p2};
  return sized(fkc_send(c, true, get_gemalto_error, header, data, len, a.b, &a.n));
}
uint32_t secure(TFKCHDImgContext& c, uint8_t ins, uint8_t p1, uint8_t p2, Answer& a, const std::vector<uint8_t>& d) {
  return secure(c, ins, p1, p2, a, d.data(), d.size());
}

// The byte of a role: admin, user, or 0 for a role the module does not know.
uint8_t by_role(uint32_t role, uint8_t admin, uint8_t user) {
  switch (role & 0xF0u) {
    case kRoleAdmin: return admin;
    case kRoleUser: return user;
    default: return 0;
  }
}
// Filters the role first, so block_of is not asked about a role other than admin or user.
FkcAuthBlock* sespake_block(TFKCHDImgContext& c, uint32_t role) {
  return by_role(role, 1, 2) == 0 ? nullptr : block_of(c, role);
}

// Reads 18 bytes: the parameter set at 0, the index at 1, the salt at 2 to 17. The coordinate
// length is derived from the parameter set here, and the SESPAKE steps rely on it, so the two must
// change together.
void store_block(FkcAuthBlock& blk, const uint8_t* at) {
  blk.kind = kKindSespake;
  blk.paramset = at[0];
  blk.index = at[1];
  memcpy(blk.u.salt, at + 2, 16);
  blk.coord_len = coord_length_of_paramset(blk.paramset);
}

// SELECT of the applet; the answer holds both roles' SESPAKE data.
uint32_t select_and_store(TFKCHDImgContext& c, const uint8_t* aid, size_t aid_len, size_t want, uint32_t applet,
                          Answer& a) {
  // The wanted length goes out with the command and is compared again below, because store_block
  // reads fixed offsets up to byte 35 and must not run on a short answer.
  a.n = want;
  if (uint32_t st = plain(c, 0xA4, 0x04, 0x00, a, aid, aid_len)) return st;
  if (a.n != want) return kBadAnswer;
  // The user block comes first and the admin block follows at offset 18. Both are cached in the
  // context, and get_auth_info_gemalto and the challenge step work from that cache, so the applet
  // has to be selected before them.
  store_block(c.user, a.b);
  store_block(c.admin, a.b + 18);
  // Recorded after the card has answered correctly, so a failed selection leaves the previous
  // number and blocks in place.
  c.applet = applet;
  return kOk;
}

// The secure channel the card offers, from GET DATA 00 67: false when it offers none.
uint32_t check_scp(TFKCHDImgContext& c, bool& present) {
  Answer a;
  if (uint32_t st = plain(c, 0xCA, 0x00, 0x67, a)) return st;
  present = a.n > 0 && a.b[0] == 0xA0;
  if (!present) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Gemalto check card error. No SCP supported");
    return kOk;
  }
  if (a.n < 5) return kBadAnswer;
  // A different channel type is traced but does not change the result: present stays true.
  if (a.b[2] != 0x80 || a.b[3] != 0x01 || a.b[4] != 0x03)
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Gemalto check card error. SCP differs from SCP03");
  // The start of the record after the first: two bytes of tag and length plus the value. With a
  // length of 3 this is 5, and a further 0xA0 at that position means a second channel.
  const size_t next = 2 + static_cast<size_t>(a.b[1]);
  if (next < a.n && a.b[next] == 0xA0)
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Gemalto check card error. More than one SCP supported");
  return kOk;
}

// Selects the applet and, on the first call of a context, checks the card. The check needs data
// from two places: the channel and the current counter are read before the applet is selected, the
// counter's maximum comes from the selection answer. Later calls select again and answer from the
// stored verdict.
uint32_t select_applet_gemalto(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoSelectApplet*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  const bool first = c.gem_selected == 0;
  bool scp = false;
  uint32_t current = 0;
  if (first) {
    // Set before the first command, so the check is tried once per context.
    c.gem_selected = 1;
    Answer a;
    // A SELECT without a name addresses the card's default application, so the two GET DATA
    // commands below do not go to the key carrier applet.
    if (uint32_t st = plain(c, 0xA4, 0x04, 0x00, a)) return st;
    if (uint32_t st = check_scp(c, scp)) return st;
    Answer f;
    if (uint32_t st = plain(c, 0xCA, 0x01, 0xFF, f)) return st;
    if (f.n < 3) return kBadAnswer;
    // The third byte of the answer is the current counter, hence the demand for at least three
    // bytes above.
    current = f.b[2];
  }
  Answer a;
  if (uint32_t st = select_and_store(c, kGemaltoAid, sizeof(kGemaltoAid), kGemalto.select_length, rec->number, a))
    return st;
  if (first) {
    const uint32_t card_max = a.b[36];
    // The registry value counts when it is above 0 and not above the card's own maximum. With a
    // card maximum of 50, a setting of 0 or 80 gives 50 and a setting of 10 gives 10.
    const uint32_t limit = c.gem_max_fdc == 0 || c.gem_max_fdc > card_max ? card_max : c.gem_max_fdc;
    if (current > card_max) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Gemalto check card error. CurrentFDC is more than cardMaxFDC");
      return kCardRefused;
    }
    bool within = true;
    if (card_max - current >= limit) {
      SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Gemalto check card error. RegMaxFDC exceeded");
      within = false;
    }
    // Kept in the context, because the counter and the channel are not read again on later
    // selections.
    c.gem_check = scp && within ? 1 : 0;
  }
  return c.gem_check == 1 ? kOk : kCardRefused;
}

// Needs no card check; selection and caching of the role blocks are the whole work, so the status
// of select_and_store is the answer.
uint32_t select_applet_nxp(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoSelectApplet*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  Answer a;
  return select_and_store(*fkc_of(ctx), kNxpAid, sizeof(kNxpAid), kNxp.select_length, rec->number, a);
}

// ---- registration and names ----

uint32_t nickname(const Platform& p, void* info) {
  // The caller's buffer has to hold the nickname and its terminator, seven bytes for either
  // module; no length is passed in to check against.
  if (info == nullptr) return kBadParameter;
  memcpy(info, p.nickname, strlen(p.nickname) + 1);
  return kOk;
}
uint32_t fkcgemalto_info_nickname(void*, void* info) { return nickname(kGemalto, info); }
uint32_t fkcnxp_info_nickname(void*, void* info) { return nickname(kNxp, info); }
uint32_t fkcgemalto_info_name(void*, void* info) { return common_info_name(kGemalto.name, info); }
uint32_t fkcnxp_info_name(void*, void* info) { return common_info_name(kNxp.name, info); }

// The registry is read into a local buffer first and the lock is taken for the copy alone, so a
// slow read does not hold up param_default_password. The local copy is wiped because it is a
// password.
void load_default_password(const Platform& p) {
  char value[kPasswordDigits + 1];
  read_default_password(p.password_setting, kFactoryPassword, kPasswordDigits, value);
  std::lock_guard<std::mutex> hold(g_password_lock);
  memcpy(password_of(p), value, sizeof(value));
  wipe(value, sizeof(value));
}

// The common registration creates the context; this adds the Gemalto counter limit and the default
// password. A missing setting is normal, any other registry error undoes the registration.
uint32_t fkcgemalto_register(void* ctx, void* info) {
  if (uint32_t st = common_fkc_register(ctx, info)) return st;
  auto* rec = static_cast<TSupSysInfoRegister*>(info);
  TFKCHDImgContext* c = fkc_of(rec->module_ctx);
  int32_t max = 0;
  const uint32_t st = support_registry_get_long("\\config\\KeyCarriers\\gemfkc\\Default\\MaxFDC", &max);
  if (st != kOk && st != kNotFound) {
    // The context already belongs to the record at this point. It is freed and the pointer
    // cleared, so the caller is not left with a dangling context after the error.
    common_fkc_context_free(c, nullptr);
    rec->module_ctx = nullptr;
    return st;
  }
  // Zero stands for "no limit set", and a missing, zero or negative setting ends up there.
  // select_applet_gemalto then falls back to the card's maximum.
  c->gem_max_fdc = st == kOk && max > 0 ? static_cast<uint32_t>(max) : 0;
  load_default_password(kGemalto);
  return kOk;
}

uint32_t fkcnxp_register(void* ctx, void* info) {
  if (uint32_t st = common_fkc_register(ctx, info)) return st;
  load_default_password(kNxp);
  return kOk;
}

uint32_t connect_carrier_gemalto(void* ctx, void* info) { return common_fkc_connect_carrier(fkc_of(ctx), info, 1); }

// ---- parameters ----

uint32_t param_counters(TFKCHDImgContext& c, TReaderParamCounters& r) {
  // The second tag byte of GET DATA 01 xx selects whose counters are read: 0x40 for admin, 0x80
  // for user.
  const uint8_t p2 = by_role(r.role, 0x40, 0x80);
  if (p2 == 0) return kBadParameter;
  Answer a;
  a.n = 12;
  if (uint32_t st = plain(c, 0xCA, 0x01, p2, a)) return st;
  if (a.n != 12) return kBadAnswer;
  memcpy(r.counters, a.b, 12);
  r.present = 1;
  return kOk;
}

// Reads the card's password state and brings the cached password_state in line with it. A set card
// bit clears the cached bit and adds a flag: bit 0 goes with the user's 0x02, bit 1 with the
// admin's 0x01, the same bits set_auth_info_gemalto sets. An answer byte of 0x01 gives flags
// 0x40623, clears 0x02 and sets 0x01; 0x03 gives 0x60623 and clears both.
uint32_t param_password_flags(TFKCHDImgContext& c, uint32_t& value) {
  Answer a;
  a.n = 2;
  if (uint32_t st = plain(c, 0xCA, 0x01, 0x05, a)) return st;
  if (a.n != 2) return kBadAnswer;
  uint32_t flags = 0x40223u;
  if (a.b[0] & 0x01u) {
    c.password_state &= static_cast<uint8_t>(~0x02u);
    flags |= 0x400u;
  } else {
    c.password_state |= 0x02u;
  }
  if (a.b[0] & 0x02u) {
    c.password_state &= static_cast<uint8_t>(~0x01u);
    flags |= 0x20000u;
  } else {
    c.password_state |= 0x01u;
  }
  value = flags;
  return kOk;
}

// The buffer holds capacity + 1 bytes (the reader layer terminates it).
uint32_t param_default_password(const Platform& p, TReaderParamPassword& r) {
  if (by_role(r.role, 1, 1) == 0) return kBadParameter;
  if (r.buf == nullptr) {
    r.capacity = kPasswordDigits;
    return kOk;
  }
  if (r.capacity < kPasswordDigits) {
    r.capacity = kPasswordDigits;
    return kMoreData;
  }
  std::lock_guard<std::mutex> hold(g_password_lock);
  // Copies seven bytes for a capacity of six, which relies on the extra byte promised above.
  memcpy(r.buf, password_of(p), kPasswordDigits + 1);
  r.capacity = kPasswordDigits;
  return kOk;
}

uint32_t get_param(const Platform& p, void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoGetParam*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  switch (rec->type) {
    case RDR_PARAM_SESPAKE_COUNTERS: return param_counters(c, rec->u.counters);
    // The value is input and output: the caller's bits under 0xE188 survive, the others are
    // replaced by the module's fixed ones. An input of 0xFFFF comes back as 0xFDAB.
    case RDR_PARAM_FKC_FLAGS: rec->u.value = (rec->u.value & 0xE188u) | 0x1C23u; return kOk;
    case RDR_PARAM_PASSWORD_FLAGS: return param_password_flags(c, rec->u.value);
    // The same scheme with the mask 0xE0: an input of 0xFF comes back as 0xEF.
    case RDR_PARAM_UNIVERSAL_FLAGS: rec->u.value = (rec->u.value & 0xE0u) | 0x0Fu; return kOk;
    case RDR_PARAM_DEFAULT_PASSWORD: return param_default_password(p, rec->u.password);
    case RDR_PARAM_SM:
      // The one value: the padding flag. The session is type 0 in the envelope format, padded.
      rec->u.sm = TReaderParamSm{};
      rec->u.sm.fifth = 1;
      return kOk;
    default: return kBadParamType;
  }
}
uint32_t get_param_gemalto(void* ctx, void* info) { return get_param(kGemalto, ctx, info); }
uint32_t get_param_nxp(void* ctx, void* info) { return get_param(kNxp, ctx, info); }

// Answers from the block cached at selection or by set_auth_info_gemalto; the handler itself sends
// no command.
uint32_t get_auth_info_gemalto(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthInfo*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  FkcAuthBlock* blk = sespake_block(*fkc_of(ctx), rec->role);
  if (blk == nullptr) return kBadParameter;
  return answer_sespake_info(*blk, *rec);
}

uint32_t get_password_type_gemalto(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue32*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  // The record's one field carries the role in and the password type out, so the role is gone
  // after a successful call.
  const uint8_t type = by_role(rec->value, 19, 35);
  if (type == 0) return kBadParameter;
  rec->value = type;
  return kOk;
}

// User keys (kind 1 of the reader layer) on the one curve, SESPAKE parameter sets (kind 0) on five.
uint32_t get_algid_info_common(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAlgids*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  static constexpr uint32_t kUserKeys[] = {2};
  static constexpr uint32_t kSespake[] = {2, 1, 3, 9, 10};
  // Every kind other than 1 gets the SESPAKE list. The counts 1 and 5 are written by hand and have
  // to follow the arrays.
  return rec->kind == 1 ? answer_algids(*rec, kUserKeys, 1) : answer_algids(*rec, kSespake, 5);
}

// Replaces a role's password verifier on the card. The cached block changes after the card has
// accepted the new data, so the cache and the card stay in step when the command fails.
uint32_t set_auth_info_gemalto(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthInfo*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  const uint8_t p2 = by_role(rec->role, 0x24, 0x05);
  FkcAuthBlock* blk = sespake_block(c, rec->role);
  if (p2 == 0 || blk == nullptr) return kBadParameter;
  // Names the login for the very role being changed, so this test comes before the general one in
  // secure().
  if (c.sm_state == 0) return p2 == 0x05 ? kLoginUser : kLoginAdmin;
  // The verifier is built in a Secret because it is derived password material. A length of 0 from
  // verifier_body means the record could not be turned into one.
  Secret data(kVerifierMax);
  const size_t len = verifier_body(*rec, data);
  if (len == 0) return kBadParameter;
  Answer a;
  if (uint32_t st = secure(c, 0x24, 0x01, p2, a, data.data(), len)) return st;
  // The next SESPAKE login computes with these values; with the old salt or parameter set it would
  // no longer match the card.
  blk->paramset = rec->paramset;
  blk->index = rec->b.byte;
  memcpy(blk->u.salt, rec->a.buf16, 16);
  blk->coord_len = coord_length_of_paramset(rec->paramset);
  c.password_state |= p2 == 0x05 ? 0x02u : 0x01u;
  return kOk;
}

// "<PREFIX>_" and the eight bytes of GET DATA 00 9F in hexadecimal; the terminator only when the
// buffer has room for it.
uint32_t get_unique_common(const Platform& p, void* ctx, void* info) {
  auto* rec = static_cast<TSupSysInfoText*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  // Handles the call that merely asks for the length, before the card is touched.
  if (uint32_t st = kOk; text_length_asked(*rec, kUniqueLength, false, st)) return st;
  Answer a;
  a.n = 8;
  const uint32_t st = plain(*fkc_of(ctx), 0xCA, 0x00, 0x9F, a);
  // The caller's room is saved before length is overwritten with the result, because the copy
  // below still needs it. The length is reported even when the card command failed.
  const uint64_t room = rec->length;
  rec->length = kUniqueLength;
  if (st != kOk) return st;
  if (a.n != 8) return kBadAnswer;
  char name[kUniqueLength + 1];
  snprintf(name, sizeof(name), p.unique_format, a.b[0], a.b[1], a.b[2], a.b[3], a.b[4], a.b[5], a.b[6], a.b[7]);
  // With room for 23 characters the text is copied without a terminator; with 24 or more the
  // terminator goes along.
  memcpy(rec->text, name, room > kUniqueLength ? kUniqueLength + 1 : kUniqueLength);
  return kOk;
}
uint32_t get_unique_gemalto(void* ctx, void* info) { return get_unique_common(kGemalto, ctx, info); }
uint32_t get_unique_nxp(void* ctx, void* info) { return get_unique_common(kNxp, ctx, info); }

// ---- folders ----

uint32_t info_folder_enum_open_gemalto(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoFolderEnum*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  if (uint32_t st = new_folder_list(c)) return st;
  // P2 is 0x00 for the first folder and 0x02 for each next one, as ISO 7816-4 defines them. The
  // first command that fails ends the list and its status is not reported, so an empty card yields
  // an empty list and kOk.
  for (uint8_t p2 = 0x00;; p2 = 0x02) {
    Answer a;
    if (plain(c, 0xA4, 0x00, p2, a) != kOk || a.n >= 256) break;
    // The name ends at the first zero byte or at the answer's length, whichever comes first, so
    // the card need not send a terminator.
    c.folders->emplace_back(reinterpret_cast<const char*>(a.b), strnlen(reinterpret_cast<const char*>(a.b), a.n));
  }
  c.folder_pos = 0;
  // The buffer size for a name: the loop keeps answers of at most 255 bytes, plus the terminator.
  rec->length = 256;
  return kOk;
}

// With RDR_OPEN_CREATE the folder is created under the session first and then selected by the same
// name; without it the folder is just selected. An empty name selects nothing and succeeds.
uint32_t folder_open_gemalto(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoFolderOpen*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  // The name need not be terminated; name_len bounds the scan, and a null name counts as empty.
  const size_t n = rec->name != nullptr ? strnlen(rec->name, rec->name_len) : 0;
  const auto* name = reinterpret_cast<const uint8_t*>(rec->name);
  if (rec->flags & RDR_OPEN_CREATE) {
    if (n > kFolderNameMax) return kTooLong;
    Answer a;
    uint32_t st = secure(c, 0xE0, 0x00, 0x00, a, name, n);
    // The name is the data sent here, so these two codes are passed on as "name too long", the
    // answer the length checks also give.
    if (st == 0x80090005u || st == kInternal) return kTooLong;
    if (st != kOk) return st;
  }
  if (n == 0) return kOk;
  if (n > kFolderNameMax) return kTooLong;
  const uint32_t st = plain_bare(c, 0xA4, 0x01, 0x00, name, n);
  return st == 0x80090005u ? kTooLong : st;
}

uint32_t get_default_gemalto(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoDefaultFolder*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  // A null name asks for the buffer size; no command is sent.
  if (rec->name == nullptr) {
    rec->length = 260;
    return kOk;
  }
  Answer a;
  if (uint32_t st = plain(*fkc_of(ctx), 0xCA, 0x01, 0xA0, a)) return st;
  if (a.n == 0) return kNotSupported;
  // The terminator needs a byte of its own: a name of 10 bytes is refused unless the buffer has
  // 11. The length returned below leaves the terminator out.
  if (a.n > 255 || a.n + 1 > rec->length) return kBadAnswer;
  memcpy(rec->name, a.b, a.n);
  rec->name[a.n] = 0;
  rec->length = a.n;
  return kOk;
}

uint32_t set_default_gemalto(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoDefaultFolder*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  // A length of 0 is allowed, even with a null name, and sends the command without data.
  if (rec->length > 255 || (rec->length != 0 && rec->name == nullptr)) return kBadParameter;
  Answer a;
  return secure(*fkc_of(ctx), 0xDA, 0x01, 0xA0, a, reinterpret_cast<const uint8_t*>(rec->name), rec->length);
}

uint32_t gemalto_logout(void* ctx, void*) {
  if (ctx == nullptr) return kBadParameter;
  // Sent without a session check and without expecting data, so it can be called whether or not a
  // session is up.
  return plain_bare(*fkc_of(ctx), 0x22, 0x00, 0x00, nullptr, 0);
}

uint32_t folder_clear_gemalto(void* ctx, void*) {
  if (ctx == nullptr) return kBadParameter;
  Answer a;
  // Differs from unlink_gemalto in P1 alone: 0x00 here for the folder, 0x01 there for the file.
  return secure(*fkc_of(ctx), 0xE4, 0x00, 0x00, a);
}

// ---- files ----

bool is_header(const char* name, uint64_t len) {
  // A folder has one file the module serves, and its name must match exactly, case included. The
  // length test comes first, so memcmp never reads past a shorter name.
  return name != nullptr && strnlen(name, len) == sizeof(kHeaderFile) - 1 && memcmp(name, kHeaderFile, sizeof(kHeaderFile) - 1) == 0;
}

uint32_t open_gemalto(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoOpen*>(info);
  if (ctx == nullptr || rec == nullptr || rec->size < 8 || rec->name_len == 0 || !is_header(rec->name, rec->name_len))
    return kBadParameter;
  TFKCHDImgContext& c = *fkc_of(ctx);
  Answer a;
  a.n = 2;
  // Cleared before the command, so a failed open does not leave the size of a file opened earlier.
  c.file_size = 0;
  // The name is not sent: it has been checked above, and the command itself stands for the header
  // file of the selected folder.
  if (uint32_t st = plain(c, 0xA4, 0x02, 0x00, a)) return st;
  if (a.n != 2) return kBadAnswer;
  // High byte first: an answer of 01 2C is 300 bytes. The value 0xFFFF is not accepted as a size.
  const uint64_t size = static_cast<uint64_t>(a.b[0]) << 8 | a.b[1];
  if (size == 0xFFFF) return kBadAnswer;
  c.file_size = size;
  return kOk;
}

// The card has no open handle to give back, so nothing is sent and the context keeps its
// file_size.
uint32_t close_gemalto(void*, void*) { return kOk; }

uint32_t unlink_gemalto(void* ctx, void* info) {
  // A name_len of 0 means a terminated string here and is scanned up to 256 bytes; open_gemalto
  // refuses 0 instead.
  auto* rec = static_cast<TReaderInfoUnlink*>(info);
  if (ctx == nullptr || rec == nullptr || !is_header(rec->name, rec->name_len != 0 ? rec->name_len : 256))
    return kBadParameter;
  Answer a;
  return secure(*fkc_of(ctx), 0xE4, 0x01, 0x00, a);
}

// Tests the sign before the cast, since a negative offset would become a huge unsigned one. At
// offset 32700 a chunk of 67 is still accepted (32767) and one of 68 is not.
bool within(int64_t offset, uint64_t chunk) {
  return offset >= 0 && static_cast<uint64_t>(offset) + chunk <= static_cast<uint64_t>(kOffsetLimit);
}
// Expects a length that is not negative; the callers check that first, because the cast would turn
// it into a huge count.
uint64_t chunk_of(int64_t length) { return length < static_cast<int64_t>(kChunk) ? static_cast<uint64_t>(length) : kChunk; }

// Moves one chunk per call and leaves in length what is still to be read. 450 bytes take three
// calls of 200, 200 and 50, the first two answering kPartial. The offset and the buffer pointer
// are not advanced; whoever continues has to move both.
uint32_t read_gemalto(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoRead*>(info);
  if (ctx == nullptr || rec == nullptr || rec->buf == nullptr || rec->length < 0) return kBadParameter;
  if (rec->length == 0) return kOk;
  const uint64_t chunk = chunk_of(rec->length);
  if (!within(rec->offset, chunk)) return kBadParameter;
  Answer a;
  a.n = chunk;
  // The offset travels in P1 and P2, high byte first: 0x0123 becomes 01 and 23. The range check
  // above makes the casts lossless.
  if (uint32_t st = plain(*fkc_of(ctx), 0xB0, static_cast<uint8_t>(rec->offset >> 8), static_cast<uint8_t>(rec->offset), a))
    return st;
  if (a.n != chunk) return kBadAnswer;
  memcpy(rec->buf, a.b, chunk);
  rec->length -= static_cast<int64_t>(chunk);
  return rec->length == 0 ? kOk : kPartial;
}

// Writes one chunk per call under the session, with the same kPartial scheme as read_gemalto.
// Unlike there, the progress is the count the card reports, which may be smaller than the chunk,
// and a length of 0 is still sent.
uint32_t write_gemalto(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoWrite*>(info);
  if (ctx == nullptr || rec == nullptr || rec->data == nullptr || rec->length < 0 || rec->offset < 0) return kBadParameter;
  const uint64_t chunk = chunk_of(rec->length);
  if (!within(rec->offset, chunk)) return kBadParameter;
  Answer a;
  a.n = 2;
  if (uint32_t st = secure(*fkc_of(ctx), 0xD0, static_cast<uint8_t>(rec->offset >> 8), static_cast<uint8_t>(rec->offset), a,
                           static_cast<const uint8_t*>(rec->data), chunk))
    return st;
  if (a.n != 2) return kBadAnswer;
  const uint64_t written = static_cast<uint64_t>(a.b[0]) << 8 | a.b[1];
  // More than was sent is impossible, and zero progress on a non-empty chunk would let a caller
  // that repeats on kPartial loop forever.
  if (written > chunk || (written == 0 && chunk != 0)) return kBadAnswer;
  rec->length -= static_cast<int64_t>(written);
  return rec->length == 0 ? kOk : kPartial;
}

uint32_t chsize_gemalto(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoValue64*>(info);
  if (ctx == nullptr || rec == nullptr || rec->value > static_cast<uint64_t>(kOffsetLimit)) return kBadParameter;
  const uint8_t size[2] = {static_cast<uint8_t>(rec->value >> 8), static_cast<uint8_t>(rec->value)};
  Answer a;
  if (uint32_t st = secure(*fkc_of(ctx), 0x0A, 0x00, 0x00, a, size, 2)) return st;
  // Updated after the card has agreed, so the cached size follows the real one.
  fkc_of(ctx)->file_size = rec->value;
  return kOk;
}

// ---- keys ----

uint32_t new_key(const Platform& p, void* ctx, void* info) {
  auto* rec = static_cast<TReaderFkcKeyGen*>(info);
  if (ctx == nullptr || rec == nullptr || rec->pubkey == nullptr || (rec->v8 != 0 && rec->ptr == nullptr))
    return kBadParameter;
  const size_t n = get_coord_length_by_algid(rec->algid);
  // Two coordinates and the number: with 32-byte coordinates 66 bytes on Gemalto and 65 on NXP.
  // The exact comparison below guards the fixed offsets used after it.
  const size_t want = 2 * n + p.key_number_length;
  Answer a;
  a.n = want;
  if (uint32_t st = secure(*fkc_of(ctx), 0x46, static_cast<uint8_t>(rec->algid), static_cast<uint8_t>(rec->value), a,
                           static_cast<const uint8_t*>(rec->ptr), rec->v8))
    return st;
  if (a.n != want) return kBadAnswer;
  // The two coordinates sit at 0 and 64 whatever their length, so the gap behind a 32-byte
  // coordinate must be zero. Done after the checks, so a failed call leaves the buffer alone.
  memset(rec->pubkey, 0, 128);
  memcpy(rec->pubkey, a.b, n);
  memcpy(rec->pubkey + 64, a.b + n, n);
  uint32_t number = 0;
  // High byte first: 01 02 gives 258. The result replaces the input that went out as P2.
  for (size_t i = 0; i < p.key_number_length; ++i) number = number << 8 | a.b[2 * n + i];
  rec->value = number;
  return kOk;
}
uint32_t new_key_gemalto(void* ctx, void* info) { return new_key(kGemalto, ctx, info); }
uint32_t new_key_nxp(void* ctx, void* info) { return new_key(kNxp, ctx, info); }

uint32_t dh_2012_gemalto(void* ctx, void* info) {
  auto* rec = static_cast<TReaderAgreeInfo*>(info);
  // The ukm length is sent as one byte, hence the limit of 255; coordinates may not exceed the
  // 64-byte slots of the peer buffer.
  if (ctx == nullptr || rec == nullptr || rec->peer == nullptr || rec->result == nullptr || rec->coord_len > 64 ||
      rec->ukm_len > 255 || (rec->ukm_len != 0 && rec->ukm == nullptr) || (rec->extra_len != 0 && rec->extra == nullptr))
    return kBadParameter;
  const size_t n = rec->coord_len;
  // Order expected by the command: key, ukm length, ukm, both coordinates of the peer's point
  // without their padding, then the extra bytes. With 32-byte coordinates and an 8-byte ukm that
  // is 2 + 8 + 64 = 74 bytes before the extra ones.
  std::vector<uint8_t> data{static_cast<uint8_t>(rec->key), static_cast<uint8_t>(rec->ukm_len)};
  data.insert(data.end(), rec->ukm, rec->ukm + rec->ukm_len);
  data.insert(data.end(), rec->peer, rec->peer + n);
  data.insert(data.end(), rec->peer + 64, rec->peer + 64 + n);
  data.insert(data.end(), rec->extra, rec->extra + rec->extra_len);
  const uint64_t want = rec->result_len;
  Answer a;
  a.n = want;
  // P2 tells the card the size of the result: 0x02 for 64 bytes, 0x00 for other lengths.
  const uint32_t st = secure(*fkc_of(ctx), 0x2A, 0x80, want == 64 ? 0x02 : 0x00, a, data);
  // Wiped before the status is looked at, so the failing path clears it too.
  wipe(data.data(), data.size());
  if (st != kOk) return st;
  // A wanted length of 256 means the length is open and any answer up to it is taken; any other
  // length must match exactly. The real length goes back in result_len.
  if ((want != 256 && a.n != want) || a.n > want) return kBadAnswer;
  memcpy(rec->result, a.b, a.n);
  rec->result_len = a.n;
  return kOk;
}

// Builds the command data of both signature steps: one byte of key, four bytes of id, then the
// value. The id is copied as it lies in memory, so on a little-endian machine id 1 goes out as 01
// 00 00 00.
std::vector<uint8_t> with_transaction(uint32_t key, uint32_t id, const uint8_t* value, uint64_t len) {
  std::vector<uint8_t> data{static_cast<uint8_t>(key)};
  const auto* b = reinterpret_cast<const uint8_t*>(&id);
  data.insert(data.end(), b, b + 4);
  data.insert(data.end(), value, value + len);
  return data;
}

// Sends the value and splits the answer into three parts of the same length. The limit of 64 bytes
// keeps the answer at 192 at most, within the 256 of the buffer. Each output must have room for
// data_len bytes.
uint32_t weak_signature_first_gemalto(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoWeakSign1*>(info);
  if (ctx == nullptr || rec == nullptr || rec->data == nullptr || rec->data_len == 0 || rec->data_len > 64 ||
      rec->out1 == nullptr || rec->out2 == nullptr || rec->out3 == nullptr)
    return kBadParameter;
  const uint64_t n = rec->data_len;
  Answer a;
  a.n = 3 * n;
  if (uint32_t st = secure(*fkc_of(ctx), 0x2A, 0x9E, 0x9C, a, with_transaction(rec->key, rec->value1, rec->data, n)))
    return st;
  if (a.n != 3 * n) return kBadAnswer;
  memcpy(rec->out1, a.b, n);
  memcpy(rec->out2, a.b + n, n);
  memcpy(rec->out3, a.b + 2 * n, n);
  rec->out1_len = rec->out2_len = rec->out3_len = n;
  return kOk;
}

// Takes the same key, id and value layout as the first step but with P2 0x9D, and gets back a
// single part as long as the input.
uint32_t weak_signature_second_gemalto(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoWeakSign2*>(info);
  if (ctx == nullptr || rec == nullptr || rec->data == nullptr || rec->data_len == 0 || rec->data_len > 64 ||
      rec->out == nullptr)
    return kBadParameter;
  const uint64_t n = rec->data_len;
  std::vector<uint8_t> data = with_transaction(rec->key, rec->value, rec->data, n);
  Answer a;
  a.n = n;
  const uint32_t st = secure(*fkc_of(ctx), 0x2A, 0x9E, 0x9D, a, data);
  wipe(data.data(), data.size());
  if (st != kOk) return st;
  if (a.n != n) return kBadAnswer;
  memcpy(rec->out, a.b, n);
  rec->out_len = n;
  return kOk;
}

// ---- SESPAKE ----

uint32_t sespake_auth_challenge_common(TFKCHDImgContext& c, TReaderInfoAuthChallenge& rec, size_t lead) {
  // A login runs in the clear and sets up a new session, so it is refused while one is still open.
  if (c.sm_state != 0) return kSessionOn;
  if (rec.step != 1 && rec.step != 2) return kBadStep;
  if (rec.data1 == nullptr || rec.data2 == nullptr) return kBadParameter;
  const auto* id = reinterpret_cast<const uint8_t*>(&rec.value);
  const auto* in = static_cast<const uint8_t*>(rec.data1);
  auto* out = static_cast<uint8_t*>(rec.data2);
  if (rec.step == 1) {
    const uint8_t p1 = by_role(rec.role, 0x60, 0x40);
    FkcAuthBlock* blk = sespake_block(c, rec.role);
    // A coordinate length of 0 means there is no usable parameter set for the role, and no point
    // can be cut to size.
    if (p1 == 0 || blk == nullptr || blk->coord_len == 0) return kBadParameter;
    const size_t n = blk->coord_len;
    std::vector<uint8_t> data(id, id + 4);
    data.insert(data.end(), in, in + n);
    // The caller's point has its second coordinate at 64, while the card takes both back to back.
    data.insert(data.end(), in + 64, in + 64 + n);
    Answer a;
    // With 32-byte coordinates the answer is 65 bytes on Gemalto, whose leading byte is skipped
    // below, and 64 on NXP.
    a.n = 2 * n + lead;
    if (uint32_t st = plain(c, 0x80, p1, 0x01, a, data.data(), data.size())) return st;
    if (a.n != 2 * n + lead) return kBadAnswer;
    memcpy(out, a.b + lead, n);
    memcpy(out + 64, a.b + lead + n, n);
    return kOk;
  }
  // The second step exchanges 32-byte confirmation values in both directions. P1 is that of the
  // first step plus 0x10, for either role.
  const uint8_t p1 = by_role(rec.role, 0x70, 0x50);
  if (p1 == 0) return kBadParameter;
  std::vector<uint8_t> data(id, id + 4);
  data.insert(data.end(), in, in + 32);
  Answer a;
  a.n = 32;
  uint32_t st = plain(c, 0x80, p1, 0x00, a, data.data(), data.size());
  if (st == kOk && a.n != 32) st = kBadAnswer;
  if (st == kOk) memcpy(out, a.b, 32);
  wipe(data.data(), data.size());
  // Stored without the low four bits, the form in which by_role compares roles.
  c.sm_role = rec.role & 0xF0u;
  return st;
}

uint32_t sespake_auth_challenge_gemalto(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthChallenge*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  return sespake_auth_challenge_common(*fkc_of(ctx), *rec, kGemalto.sespake_lead);
}
uint32_t sespake_auth_challenge_nxp(void* ctx, void* info) {
  auto* rec = static_cast<TReaderInfoAuthChallenge*>(info);
  if (ctx == nullptr || rec == nullptr) return kBadParameter;
  return sespake_auth_challenge_common(*fkc_of(ctx), *rec, kNxp.sespake_lead);
}

// ---- tables ----

#define FKC_GEMALTO_TABLE(NICK, NAME, REG, PARAM, SELECT, UNIQUE, CHALLENGE, NEWKEY)                \
  {                                                                                               \
    {SUPSYS_FUN_NICKNAME, NICK}, {SUPSYS_FUN_NAME, NAME}, {SUPSYS_FUN_CONTEXT_DUP, common_fkc_context_dup}, \
        {SUPSYS_FUN_CONTEXT_FREE, common_fkc_context_free}, {SUPSYS_FUN_FLAGS, common_fkc_info_flags},     \
        {SUPSYS_FUN_CALL, common_fkc_call}, {SUPSYS_FUN_VERSIONSUPPORT, supsys_info_versionsupport},     \
        {SUPSYS_FUN_REGISTER, REG}, {SUPSYS_FUN_UNREGISTER, common_fkc_unregister},                      \
        {READER_FUN_GET_PARAM, PARAM}, {READER_FUN_GET_AUTH_INFO, get_auth_info_gemalto},                 \
        {READER_FUN_SELECT_APPLET, SELECT}, {READER_FUN_PASSWORD_TYPE, get_password_type_gemalto},        \
        {READER_FUN_ALGID_INFO, get_algid_info_common}, {READER_FUN_SET_AUTH_INFO, set_auth_info_gemalto}, \
        {READER_FUN_SET_SM_STATE, common_fkc_set_sm_state}, {READER_FUN_MEDIA_CONNECT, connect_carrier_gemalto}, \
        {READER_FUN_UNIQUE, UNIQUE}, {READER_FUN_FOLDER_ENUM_OPEN, info_folder_enum_open_gemalto},        \
        {READER_FUN_FOLDER_ENUM_NEXT, common_fkc_info_folder_enum_next},                                 \
        {READER_FUN_FOLDER_ENUM_CLOSE, common_fkc_info_folder_enum_close},                               \
        {READER_FUN_FOLDER_OPEN, folder_open_gemalto}, {READER_FUN_FOLDER_CLOSE, common_fkc_folder_close}, \
        {READER_FUN_GET_DEFAULT_FOLDER, get_default_gemalto}, {READER_FUN_SET_DEFAULT_FOLDER, set_default_gemalto}, \
        {READER_FUN_LOGOUT, gemalto_logout}, {READER_FUN_AUTH_CHALLENGE, CHALLENGE},                     \
        {READER_FUN_FOLDER_CLEAR, folder_clear_gemalto}, {READER_FUN_FILE_OPEN, open_gemalto},           \
        {READER_FUN_FILE_CLOSE, close_gemalto}, {READER_FUN_FILE_UNLINK, unlink_gemalto},                \
        {READER_FUN_FILE_READ, read_gemalto}, {READER_FUN_FILE_WRITE, write_gemalto},                    \
        {READER_FUN_FILE_CHSIZE, chsize_gemalto}, {READER_FUN_FILE_LENGTH, common_fkc_length},           \
        {READER_FUN_NEW_KEY, NEWKEY}, {READER_FUN_AGREEMENT, dh_2012_gemalto},                           \
        {READER_FUN_WEAK_SIGNATURE_1, weak_signature_first_gemalto},                                     \
        {READER_FUN_WEAK_SIGNATURE_2, weak_signature_second_gemalto},                                    \
  }

// Both tables come from one macro, so a handler added there reaches both modules; what differs is
// passed as an argument.
constexpr TSupSysFunction_ kGemTable[] = FKC_GEMALTO_TABLE(fkcgemalto_info_nickname, fkcgemalto_info_name,
                                                           fkcgemalto_register, get_param_gemalto, select_applet_gemalto,
                                                           get_unique_gemalto, sespake_auth_challenge_gemalto,
                                                           new_key_gemalto);
constexpr TSupSysFunction_ kNxpTable[] = FKC_GEMALTO_TABLE(fkcnxp_info_nickname, fkcnxp_info_name, fkcnxp_register,
                                                           get_param_nxp, select_applet_nxp, get_unique_nxp,
                                                           sespake_auth_challenge_nxp, new_key_nxp);
#undef FKC_GEMALTO_TABLE
// A new entry has to go in at its place by code, or the build stops here; the count below must be
// raised with it.
static_assert(sorted(kGemTable) && sorted(kNxpTable), "the tables are sorted by code");
static_assert(sizeof(kGemTable) / sizeof(kGemTable[0]) == 39 && sizeof(kNxpTable) / sizeof(kNxpTable[0]) == 39,
              "39 entries each");

}  // namespace

const TSupSysFunctionTable_ kGemfkcTable{sizeof(kGemTable) / sizeof(kGemTable[0]), kGemTable};
const TSupSysFunctionTable_ kNxpfkcTable{sizeof(kNxpTable) / sizeof(kNxpTable[0]), kNxpTable};

}  // namespace carriers::fkc::gem

extern "C" {
// Returns a pointer to static data that lives as long as the module; the caller does not free it.
const TSupSysFunctionTable_* gemfkc_media_get_table(void) { return &carriers::fkc::gem::kGemfkcTable; }
AZU_EXPORT_SYMBOL(gemfkc_media_get_table, gemfkc_media_get_table)
const TSupSysFunctionTable_* nxpfkc_media_get_table(void) { return &carriers::fkc::gem::kNxpfkcTable; }
AZU_EXPORT_SYMBOL(nxpfkc_media_get_table, nxpfkc_media_get_table)
}
