// The sealed files of the emulated card: a length-prefixed record of the whole state, sealed with
// the home's protection key, written whole.
#include "carriers/cards/fkcemu/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "azu/crypto/ec.h"
#include "azu/crypto/hash.h"
#include "azu/crypto/random.h"
#include "azu/crypto/sespake.h"
#include "azu/support/home.h"
#include "azu/support/protect.h"
#include "carriers/cards/fkc/fkchdimg.h"

namespace carriers::fkcemu {

namespace {

// Version 2 adds the SESPAKE verifiers; a version 1 record is read with none.
constexpr uint8_t kCardVersion = 2, kAppletVersion = 2, kFirstVersion = 1;

struct Writer {
  Bytes b;
  void u8(uint8_t v) { b.push_back(v); }
  // Most significant byte first, as Reader::u32 expects: 0x00000102 is stored as 00 00 01 02.
  void u32(uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void bytes(const uint8_t* p, size_t n) {
    u32(static_cast<uint32_t>(n));
    b.insert(b.end(), p, p + n);
  }
  void bytes(const Bytes& v) { bytes(v.data(), v.size()); }
  void text(const std::string& s) { bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  // The buffer holds PIN hashes and private keys in the clear, so it is zeroed when the writer
  // goes out of scope.
  ~Writer() { azu::crypto::wipe(b.data(), b.size()); }
};

// Walks a record by reference, so the buffer must outlive the reader. A field running past the end
// throws, and the load functions turn that into false.
struct Reader {
  const Bytes& b;
  size_t pos = 0;
  void need(size_t n) {
    if (pos + n > b.size()) throw std::runtime_error("short record");
  }
  uint8_t u8() {
    need(1);
    return b[pos++];
  }
  uint32_t u32() {
    need(4);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | b[pos++];
    return v;
  }
  Bytes bytes() {
    const uint32_t n = u32();
    // The length is checked before the vector is built, so a damaged length throws instead of
    // causing a huge allocation or a read past the record.
    need(n);
    Bytes v(b.begin() + pos, b.begin() + pos + n);
    pos += n;
    return v;
  }
  std::string text() {
    Bytes v = bytes();
    return std::string(v.begin(), v.end());
  }
};

// The order salt, hash, tries is the format itself; get_pin must read it back in the same order.
void put_pin(Writer& w, const Pin& p) {
  w.bytes(p.salt);
  w.bytes(p.hash);
  w.u8(p.tries);
}
Pin get_pin(Reader& r) {
  Pin p;
  p.salt = r.bytes();
  p.hash = r.bytes();
  p.tries = r.u8();
  return p;
}

void put_verifier(Writer& w, const Verifier& v) {
  w.u8(v.paramset);
  w.u8(v.index);
  w.bytes(v.salt);
  w.bytes(v.point);
  w.u8(v.tries);
}
Verifier get_verifier(Reader& r) {
  Verifier v;
  v.paramset = r.u8();
  v.index = r.u8();
  v.salt = r.bytes();
  v.point = r.bytes();
  v.tries = r.u8();
  // Lengths are checked only when a parameter set is named. An absent verifier (paramset 0) is
  // stored with empty salt and point and must still load.
  if (v.paramset != 0 && (v.salt.size() != 16 || v.point.size() != 128)) throw std::runtime_error("verifier");
  return v;
}

// Asks for the size first, then fills a buffer of that size. An empty result means failure, and
// the save functions test for exactly that.
std::string seal(const Bytes& record) {
  size_t n = 0;
  if (support_protect_data(record.data(), record.size(), nullptr, &n) != 0) return {};
  std::string text(n, '\0');
  if (support_protect_data(record.data(), record.size(), text.data(), &n) != 0) return {};
  // The result is text, so it is cut at the first NUL and no terminator or padding reaches the
  // file.
  text.resize(strnlen(text.c_str(), n));
  return text;
}

bool unseal(const std::string& path, Bytes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  size_t n = 0;
  if (support_unprotect_data(text.data(), text.size(), nullptr, &n) != 0) return false;
  out.assign(n, 0);
  if (support_unprotect_data(text.data(), text.size(), out.data(), &n) != 0) return false;
  // The second call may report fewer bytes than the first, so the record is cut to the real
  // length.
  out.resize(n);
  return true;
}

}  // namespace

// The record stores no iteration count, so changing kPinIterations would make every stored PIN
// stop matching. The try counter starts at kMaxTries.
Pin make_pin(const std::string& pin) {
  Pin p;
  p.salt.assign(16, 0);
  azu::crypto::system_random(p.salt.data(), p.salt.size());
  p.hash.assign(32, 0);
  azu::crypto::pbkdf2(azu::crypto::hash_alg::streebog256,
                      azu::crypto::ByteView(reinterpret_cast<const uint8_t*>(pin.data()), pin.size()), p.salt,
                      kPinIterations, p.hash);
  return p;
}

// Hashes the candidate with the stored salt and compares in constant time. It neither reads nor
// changes the try counter; that is left to the caller.
bool pin_matches(const Pin& p, const uint8_t* pin, size_t len) {
  azu::SecureBytes h(32, 0);
  if (azu::crypto::pbkdf2(azu::crypto::hash_alg::streebog256, azu::crypto::ByteView(pin, len), p.salt, kPinIterations,
                          azu::crypto::MutableBytes(h.data(), h.size())) != 0)
    return false;
  return azu::crypto::equal_ct(azu::crypto::ByteView(h.data(), h.size()), p.hash);
}

// Goes from curve number to OID text, then to the table entry with the same text. Numbers above 11
// give null without asking for an OID.
LPCRYPT_PARAMS curve_params(uint8_t curve, bool exchange) {
  const char* oid = curve <= 11 ? carriers::fkc::emu::oid_of_curve(curve, exchange) : nullptr;
  if (oid == nullptr) return nullptr;
  for (const CRYPT_PARAMS* p : crypt_params_table())
    if (p->curve != nullptr && p->oid_text != nullptr && strcmp(p->oid_text, oid) == 0) return p;
  return nullptr;
}

Verifier make_verifier(const std::string& password) {
  Verifier v;
  v.paramset = kSespakeParamset;
  v.index = 1;
  v.salt.assign(16, 0);
  azu::crypto::system_random(v.salt.data(), v.salt.size());
  // The card keeps the salt reversed, so the point is derived from a copy turned back into
  // protocol order. Using v.salt directly would give a different point.
  Bytes salt(v.salt.rbegin(), v.salt.rend());
  ELLIPTIC_POINT* qpw = nullptr;
  v.point.assign(128, 0);
  if (create_Qpw(password.data(), password.size(), 0, curve_params(v.paramset, false), salt.data(), salt.size(),
                 v.index, &qpw) != 0 ||
      convert_point_to_rdr(qpw, ELLIPTIC_FORM_WEIERSTRASS, v.point.data(), nullptr) != 0)
    v = Verifier{};
  DestroyEllipticPoint(qpw);
  return v;
}

std::string card_dir(const std::string& card) { return std::string(support_home_dir()) + "/fkcemu/" + card; }

std::string applet_file_name(const std::string& id) {
  azu::crypto::Bytes h;
  azu::crypto::hash_data(azu::crypto::hash_alg::streebog256,
                         azu::crypto::ByteView(reinterpret_cast<const uint8_t*>(id.data()), id.size()), h);
  static const char digits[] = "0123456789abcdef";
  std::string name = "applet-";
  // Twelve hash bytes give 24 digits, so the name has a fixed length of 31 characters whatever the
  // id contains. Byte 0xA3 becomes "a3".
  for (size_t i = 0; i < 12 && i < h.size(); ++i) {
    name += digits[h[i] >> 4];
    name += digits[h[i] & 15];
  }
  return name;
}

uint32_t write_whole(const std::string& path, const std::string& text) {
  // The temporary file lies in the target's own folder, because rename replaces a file in one step
  // only within a file system.
  const std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0x80090020u;
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from what was accepted.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      close(fd);
      unlink(tmp.c_str());
      return 0x80090020u;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // an incomplete file.
  if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return 0x80090020u;
  }
  const std::string dir = path.substr(0, path.rfind('/'));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Syncing the folder makes the rename itself durable. Its result is ignored, since the new file
  // is already in place.
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

bool load_card(const std::string& dir, CardFile& out) {
  Bytes rec;
  if (!unseal(dir + "/card", rec)) return false;
  try {
    Reader r{rec};
    const uint8_t version = r.u8();
    if (version != kCardVersion && version != kFirstVersion) return false;
    out.serial = r.bytes();
    out.user = get_pin(r);
    out.admin = get_pin(r);
    // Clears verifiers left in out by an earlier load, so a version 1 record really yields none.
    out.user_v = out.admin_v = Verifier{};
    if (version == kCardVersion) {
      out.user_v = get_verifier(r);
      out.admin_v = get_verifier(r);
    }
  } catch (const std::exception&) {
    return false;
  }
  azu::crypto::wipe(rec.data(), rec.size());
  return out.serial.size() == 8;
}

// Writes the current version whatever was loaded, so a version 1 card becomes version 2 at its
// first save.
uint32_t save_card(const std::string& dir, const CardFile& c) {
  Writer w;
  w.u8(kCardVersion);
  w.bytes(c.serial);
  put_pin(w, c.user);
  put_pin(w, c.admin);
  put_verifier(w, c.user_v);
  put_verifier(w, c.admin_v);
  const std::string text = seal(w.b);
  return text.empty() ? 0x80090020u : write_whole(dir + "/card", text);
}

bool load_applet(const std::string& path, Applet& a) {
  Bytes rec;
  if (!unseal(path, rec)) return false;
  bool ok = true;
  try {
    Reader r{rec};
    const uint8_t version = r.u8();
    // Throws rather than returns, so that this case also reaches the wipe of the record below.
    if (version != kAppletVersion && version != kFirstVersion) throw std::runtime_error("version");
    a = Applet{};
    a.id = r.text();
    a.kind = r.u8();
    a.functional = r.u8();
    a.user = get_pin(r);
    a.admin = get_pin(r);
    if (version == kAppletVersion) {
      a.user_v = get_verifier(r);
      a.admin_v = get_verifier(r);
    }
    a.default_folder = r.text();
    for (uint32_t nf = r.u32(); nf > 0; --nf) {
      Folder& f = a.folders[r.text()];
      for (uint32_t n = r.u32(); n > 0; --n) {
        // The name is read into a variable first. In files[r.text()] = r.bytes() C++17 evaluates
        // the right side first, which would take the data before the name.
        std::string name = r.text();
        f.files[name] = r.bytes();
      }
      for (Key& k : f.keys) {
        k.present = r.u8() != 0;
        // An absent key is a single zero byte; none of its other fields are in the record.
        if (!k.present) continue;
        k.curve = r.u8();
        k.exchange = r.u8();
        k.agree = r.u8();
        k.permissions = r.u8();
        k.kind = r.u8();
        k.order = r.u8();
        k.algid = r.u32();
        Bytes d = r.bytes();
        k.d.assign(d.begin(), d.end());
        // The private value passed through an ordinary vector, which is wiped once the SecureBytes
        // copy exists.
        azu::crypto::wipe(d.data(), d.size());
        k.point = r.bytes();
      }
    }
  } catch (const std::exception&) {
    ok = false;
  }
  azu::crypto::wipe(rec.data(), rec.size());
  return ok;
}

// The field order must mirror load_applet exactly. A new field needs a new version number and a
// version test there, as the verifiers have.
uint32_t save_applet(const std::string& path, const Applet& a) {
  Writer w;
  w.u8(kAppletVersion);
  w.text(a.id);
  w.u8(a.kind);
  w.u8(a.functional);
  put_pin(w, a.user);
  put_pin(w, a.admin);
  put_verifier(w, a.user_v);
  put_verifier(w, a.admin_v);
  w.text(a.default_folder);
  w.u32(static_cast<uint32_t>(a.folders.size()));
  for (const auto& [name, f] : a.folders) {
    w.text(name);
    w.u32(static_cast<uint32_t>(f.files.size()));
    for (const auto& [fname, data] : f.files) {
      w.text(fname);
      w.bytes(data);
    }
    for (const Key& k : f.keys) {
      w.u8(k.present ? 1 : 0);
      if (!k.present) continue;
      w.u8(k.curve);
      w.u8(k.exchange);
      w.u8(k.agree);
      w.u8(k.permissions);
      w.u8(k.kind);
      w.u8(k.order);
      w.u32(k.algid);
      w.bytes(k.d.data(), k.d.size());
      w.bytes(k.point);
    }
  }
  const std::string text = seal(w.b);
  return text.empty() ? 0x80090020u : write_whole(path, text);
}

}  // namespace carriers::fkcemu
