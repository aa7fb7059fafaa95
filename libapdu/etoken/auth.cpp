// Authentication: PIN information and login, the PIN-change policy the token keeps, PIN change
// and logout, and the card's half of SESPAKE.
#include <cstring>
#include <ctime>

#include "azu/support/trace.h"
#include "libapdu/applet.h"
#include "libapdu/convert.h"
#include "libapdu/etoken/context.h"
#include "libapdu/etoken/guarded.h"

namespace etoken {

namespace at = libapdu::applet_type;

namespace {

// The java applet keeps its policy in three small files with one value each, the ziriziduz applet
// in two files of tagged records. Login reads them and a PIN change rewrites some of them.
const Path kJavaMustChange{0x3F00, 0x6666, 0x5000, 0x0006};
const Path kJavaMaxAge{0x3F00, 0x6666, 0x5000, 0x0003};
const Path kJavaLastChange{0x3F00, 0x6666, 0x5000, 0x0005};
const Path kZiriziduzFlags{0x3F00, 0x3000, 0xEEEF};
const Path kZiriziduzPolicy{0x3F00, 0x3000, 0xEEEE};
constexpr uint16_t kTagMustChange = 0x02C4, kTagMaxAge = 0x02C6, kTagChangeDate = 0x02C7;
// 15 is exactly what a PIN change writes: 3 header bytes and 1 value byte for the must-change
// record, then 3 and 8 for the date. A flags file of another size is not read.
constexpr uint16_t kFlagsSize = 15, kPolicySize = 173;

// Zero means an unknown role, which the callers refuse. These numbers serve the exchange itself;
// the info records and counters use other numbers for the same roles.
uint8_t sespake_role(uint32_t role) {
  if (role == 0x10) return 4;
  if (role == 0x20) return 2;
  return 0;
}

// Whole days since 1970 in UTC, the unit in which the java applet's last change is stored.
int64_t today() { return int64_t(time(nullptr)) / 86400; }

std::string utc_date() {
  const time_t now = time(nullptr);
  struct tm t {};
  gmtime_r(&now, &t);
  char buf[16];
  strftime(buf, sizeof(buf), "%Y%m%d", &t);
  return buf;
}

// The value of the first record with the tag; false when no whole record carries it.
bool find_record(const Bytes& file, uint16_t tag, Bytes& value) {
  size_t at = 0;
  // A record is a two-byte tag, high byte first, a one-byte length and the value. In 02 C4 01 00
  // 02 C7 08 ... the first record takes 4 bytes, so the next starts at offset 4.
  while (at + 3 <= file.size()) {
    const uint16_t t = uint16_t(file[at] << 8 | file[at + 1]);
    const size_t len = file[at + 2];
    // A length running past the end stops the search. value is then left as it was, which lets the
    // caller try a second file with the same variable.
    if (at + 3 + len > file.size()) return false;
    if (t == tag) {
      value.assign(file.begin() + long(at + 3), file.begin() + long(at + 3 + len));
      return true;
    }
    at += 3 + len;
  }
  return false;
}

// Reads from offset 0 of whichever file is selected, so the select must come first.
Bytes read_whole(libapdu::IAppFS& fs, uint16_t size) {
  Bytes data(size, 0);
  fs.read(data, 0);
  return data;
}

// Midnight local time of a "%Y%m%d" date; false for anything else.
bool date_time(const Bytes& text, time_t& out) {
  if (text.size() != 8) return false;
  long n = 0;
  for (uint8_t c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  struct tm t {};
  // For 20240305 this gives day 5, month 3 less 1, and year 2024 less 1900, or 124, as struct tm
  // counts them.
  t.tm_mday = int(n % 100);
  t.tm_mon = int(n / 100 % 100) - 1;
  t.tm_year = int(n / 10000) - 1900;
  // Lets mktime work out whether daylight saving applies on that date.
  t.tm_isdst = -1;
  out = mktime(&t);
  return out != time_t(-1);
}

}  // namespace

// Writes the layout find_record reads. The length is a single byte, so a value may have at most
// 255 bytes.
void AppendTag(uint16_t tag, const Bytes& value, Bytes& out) {
  out.push_back(uint8_t(tag >> 8));
  out.push_back(uint8_t(tag));
  out.push_back(uint8_t(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

void AppendTag(uint16_t tag, uint8_t value, Bytes& out) { AppendTag(tag, Bytes{value}, out); }

// request works in both directions. For the fkn applet it comes in as flags choosing what to fill;
// for the others its incoming value is ignored and it returns the tries left.
uint32_t TETokenContext::get_password_info(TReaderInfoAuthInfo* rec) {
  return guarded([&]() -> uint32_t {
    if (selectedApplet != at::fkn) {
      libapdu::IAppPin& pin = tok().pin();
      pin.select(pin.pathUser());
      const libapdu::PinInfo info = pin.info();
      rec->a.max_len = info.maxLength;
      rec->b.min_len = info.minLength;
      rec->request = info.triesLeft;
      return 0;
    }
    const uint32_t flags = rec->request;
    if (flags & 1) rec->paramset = 2;
    if (flags & 2) {
      const uint8_t record = rec->role == 0x10 ? 13 : rec->role == 0x20 ? 12 : 0;
      if (record == 0) return SUPSYS_ERR_INVALID_PARAMETER;
      const Bytes r = tok().info().getSespakeSMInfo(record);
      // Index 20 is the highest one read below, so 21 bytes are the least that will do.
      if (r.size() < 21) throw libapdu::CAException(libapdu::status::malformed);
      rec->b.byte = r[4];
      // The 16 bytes are handed over reversed: r[20] goes to position 0 and r[5] to position 15.
      // Without a buffer only the single byte is returned.
      if (rec->a.buf16 != nullptr)
        for (size_t i = 0; i < 16; ++i) rec->a.buf16[i] = r[20 - i];
    }
    return 0;
  });
}

uint32_t TETokenContext::set_auth_info(TReaderInfoAuthInfo* rec) {
  return guarded([&]() -> uint32_t {
    // All three low request bits must be set: the byte, the salt and the point are written
    // together or not at all.
    if ((rec->request & 7) != 7 || rec->paramset != 2 || rec->a.buf16 == nullptr || rec->c.new_data == nullptr)
      return SUPSYS_ERR_INVALID_PARAMETER;
    const uint8_t role = sespake_role(rec->role);
    if (role == 0) return SUPSYS_ERR_INVALID_PARAMETER;
    Bytes salt(16, 0);
    // Undoes the reversal made in get_password_info, so a salt read there can be passed back
    // unchanged.
    for (size_t i = 0; i < 16; ++i) salt[i] = rec->a.buf16[15 - i];
    const auto* point = static_cast<const uint8_t*>(rec->c.new_data);
    // The caller's point has 64-byte slots for its coordinates with 32 bytes used in each, so
    // bytes 0-31 and 64-95 are joined into 64. The buffer must hold at least 96 bytes.
    Bytes xy(point, point + 32);
    xy.insert(xy.end(), point + 64, point + 96);
    tok().info().setSespakeSMInfo(Bytes(4, 0), rec->b.byte, salt, xy, role);
    return 0;
  });
}

// Any non-zero state also counts as authenticated, and zero drops that mark; the state is kept
// even while there is no sender.
uint32_t TETokenContext::set_sm_state(uint32_t state) {
  smState = state;
  if (sender != nullptr) sender->setSMState(int32_t(state));
  authState = state != 0 ? 1 : 0;
  return 0;
}

uint32_t TETokenContext::get_current_sespake_counters(TReaderParamCounters* rec) {
  return guarded([&]() -> uint32_t {
    const uint8_t tag = rec->role == 0x10 ? 4 : rec->role == 0x20 ? 3 : 0;
    if (tag == 0) return SUPSYS_ERR_INVALID_PARAMETER;
    // Only reported: a token whose counters are spent is never reset without its owner.
    const Bytes v = tok().info().value(tag);
    if (v.size() < 6) throw libapdu::CAException(libapdu::status::malformed);
    const uint32_t number = uint32_t(v[2]) << 24 | uint32_t(v[3]) << 16 | uint32_t(v[4]) << 8 | v[5];
    // The card sends two single-byte counters and then a four-byte number, high byte first; the
    // caller gets the number first.
    const uint32_t values[3] = {number, v[0], v[1]};
    for (int i = 0; i < 3; ++i) {
      // Each counter is stored high byte first whatever the host's own order: 258 becomes 00 00 01
      // 02.
      uint8_t* out = reinterpret_cast<uint8_t*>(&rec->counters[i]);
      out[0] = uint8_t(values[i] >> 24);
      out[1] = uint8_t(values[i] >> 16);
      out[2] = uint8_t(values[i] >> 8);
      out[3] = uint8_t(values[i]);
    }
    return 0;
  });
}

uint32_t TETokenContext::login(TReaderInfoLoginAscii* rec) {
  return guarded([&]() -> uint32_t {
    libapdu::IAppPin& pin = tok().pin();
    pin.select(pin.pathUser());
    // Built from pointer and length, so the PIN need not end in a zero byte.
    const Bytes pinBytes = libapdu::IConvert::string_to_bytes(std::string(rec->pin, rec->pin_len), pin.encoding());
    try {
      pin.login(pinBytes);
    } catch (const libapdu::CAException& e) {
      // The count is read back after the refusal, so the caller sees what is left after this
      // attempt.
      rec->tries = pin.info().triesLeft;
      if (e.code == 0x671F && selectedApplet == at::gost2) {
        // The one refusal that does not return: the gost2 applet goes on as logged in, with state
        // 3 to set it apart, and the check below keeps that 3 from becoming 1.
        authState = 3;
      } else if (e.code == libapdu::status::security) {
        return kWrongPin;
      } else {
        return ETOKERR_TO_SUPERR(e.code);
      }
    }
    if (authState != 3) authState = 1;
    // chng_pin refuses to work unless a PIN is saved here.
    savedPin.assign(rec->pin, rec->pin + rec->pin_len);
    rec->tries = pin.info().triesLeft;
    // The token has taken the PIN: what follows can no longer refuse it.
    try {
      if (IsNeedPinChange()) authState = 2;
    } catch (const libapdu::CAException& e) {
      // 6A82 is the card's "file not found": a token without policy files is normal and is not
      // traced.
      if ((e.code & 0xFFFF) != 0x6A82) SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "PIN policy not read: 0x%X", e.code);
    }
    // The policy check may have selected other files, so the old selection no longer holds. The
    // caller's folder is selected again below; if that fails, the caller is told to reopen it
    // although the login itself stands.
    selectionKnown = false;
    filePath.clear();
    if (!folderPath.empty()) {
      try {
        select_dir(folderPath);
        selectionKnown = true;
      } catch (const libapdu::CAException&) {
        return kOpenFolderAgain;
      }
    }
    return 0;
  });
}

bool TETokenContext::IsNeedPinChange() {
  libapdu::IAppFS& fs = tok().fs();
  if (selectedApplet == at::java) {
    // Cleared before the first select, so that an exception halfway does not leave a stale
    // selection marked as known.
    selectionKnown = false;
    fs.select(kJavaMustChange);
    if (fs.info().size == 1 && read_whole(fs, 1)[0] == 1) return true;
    fs.select(kJavaMaxAge);
    const uint16_t size = fs.info().size;
    if (size < 8) return false;
    const Bytes policy = read_whole(fs, size);
    // The maximum age in days, high byte first; zero means the PIN does not expire.
    const int64_t maxAge = policy[2] << 8 | policy[3];
    if (maxAge == 0) return false;
    fs.select(kJavaLastChange);
    if (fs.info().size != 2) return false;
    const Bytes day = read_whole(fs, 2);
    // With a last change on day 19800 and a maximum age of 90, the change is due from day 19890
    // on.
    return today() >= int64_t(day[0] << 8 | day[1]) + maxAge;
  }
  if (selectedApplet == at::ziriziduz) {
    selectionKnown = false;
    Bytes flags, value;
    bool flagsRead = false;
    try {
      fs.select(kZiriziduzFlags);
      if (fs.info().size == kFlagsSize) {
        flags = read_whole(fs, kFlagsSize);
        flagsRead = true;
      }
    } catch (const libapdu::CAException& e) {
      // A missing flags file only means no flags, and the policy file is still consulted; other
      // errors go up to login.
      if ((e.code & 0xFFFF) != 0x6A82) throw;
    }
    if (flagsRead && find_record(flags, kTagMustChange, value) && !value.empty() && value[0] == 1) return true;
    fs.select(kZiriziduzPolicy);
    if (fs.info().size != kPolicySize) return false;
    const Bytes policy = read_whole(fs, kPolicySize);
    if (!find_record(policy, kTagMaxAge, value) || value.size() < 4) return false;
    const int64_t maxAge = int64_t(value[0]) << 24 | value[1] << 16 | value[2] << 8 | value[3];
    if (maxAge == 0) return false;
    // The date of the last change is where a change records it; the policy file's is the fallback.
    Bytes date;
    if (!(flagsRead && find_record(flags, kTagChangeDate, date))) find_record(policy, kTagChangeDate, date);
    time_t changed = 0;
    // With an age limit in force, a missing or unreadable date counts as expired.
    if (!date_time(date, changed)) return true;
    return int64_t(changed) + maxAge * 86400 < int64_t(time(nullptr));
  }
  return false;
}

uint32_t TETokenContext::chng_pin(const std::string& newPin) {
  return guarded([&]() -> uint32_t {
    if (newPin.empty()) return kWrongPin;
    // The order matters: an empty new PIN is refused before the check that the user has logged in.
    if (savedPin.empty()) return kUserLogin;
    libapdu::IAppPin& pin = tok().pin();
    pin.select(pin.pathUser());
    pin.change(libapdu::IConvert::string_to_bytes(newPin, pin.encoding()));
    // Updated only after the card has accepted the change, so the saved PIN stays the one the card
    // knows.
    savedPin.assign(newPin.begin(), newPin.end());
    authState = 1;
    // The PIN has changed: a failure to record it must not make the user try the old one.
    try {
      UpdatePINSettingsAfterChangePin();
    } catch (const libapdu::CAException& e) {
      SUPPORT_TRACE(SUPPORT_TRACE_WARNING, "PIN change not recorded: 0x%X", e.code);
    }
    return 0;
  });
}

void TETokenContext::UpdatePINSettingsAfterChangePin() {
  libapdu::IAppFS& fs = tok().fs();
  if (selectedApplet == at::java) {
    selectionKnown = false;
    const int64_t day = today();
    fs.select(kJavaLastChange);
    // Two bytes, high byte first, as IsNeedPinChange reads them back.
    fs.write(Bytes{uint8_t(day >> 8), uint8_t(day)}, 0);
    fs.select(kJavaMustChange);
    fs.write(Bytes{0x00}, 0);
  } else if (selectedApplet == at::ziriziduz) {
    selectionKnown = false;
    Bytes record;
    AppendTag(kTagMustChange, uint8_t(0), record);
    const std::string date = utc_date();
    AppendTag(kTagChangeDate, Bytes(date.begin(), date.end()), record);
    fs.select(kZiriziduzFlags);
    // Both records go out in one write of 15 bytes from offset 0, so the must-change flag is
    // cleared and the date set together.
    fs.write(record, 0);
  }
}

uint32_t TETokenContext::logout() {
  return guarded([&]() -> uint32_t {
    const uint32_t was = authState;
    // The state and the PIN are dropped before the card is asked, so a failing command still
    // leaves this context logged out. The card gets the command only if a login was recorded.
    authState = 0;
    savedPin.clear();
    if (was != 0) tok().pin().logout();
    return 0;
  });
}

uint32_t TETokenContext::first_step_sespake(TReaderInfoAuthChallenge* rec) {
  return guarded([&]() -> uint32_t {
    const uint8_t role = sespake_role(rec->role);
    if (role == 0 || rec->data1 == nullptr || rec->data2 == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
    const auto* in = static_cast<const uint8_t*>(rec->data1);
    // The same spaced layout as in set_auth_info: bytes 0-31 and 64-95 make the 64 bytes the card
    // takes.
    Bytes point(in, in + 32);
    point.insert(point.end(), in + 64, in + 96);
    const Bytes answer = tok().session().startSetZudaveRozSM(point, role);
    if (answer.size() != 64) throw libapdu::CAException(libapdu::status::malformed);
    auto* out = static_cast<uint8_t*>(rec->data2);
    // The reply is spread out again in the same way; bytes 32-63 of the output are not touched,
    // and it needs room for 96.
    memcpy(out, answer.data(), 32);
    memcpy(out + 64, answer.data() + 32, 32);
    return 0;
  });
}

uint32_t TETokenContext::second_step_sespake(TReaderInfoAuthChallenge* rec) {
  return guarded([&]() -> uint32_t {
    if (rec->data1 == nullptr || rec->data2 == nullptr) return SUPSYS_ERR_INVALID_PARAMETER;
    const auto* in = static_cast<const uint8_t*>(rec->data1);
    // Exactly 32 bytes go each way in this step, with no slots between them, and it completes the
    // exchange that first_step_sespake started.
    const Bytes answer = tok().session().finishSetZudaveRozSM(Bytes(in, in + 32));
    if (answer.size() != 32) throw libapdu::CAException(libapdu::status::malformed);
    memcpy(rec->data2, answer.data(), 32);
    return 0;
  });
}

}  // namespace etoken
