// rdrtool: plays the key carrier core's calls on the readers of the app home, for shell checks.
//   readers | root R | folders R | newname R NAME | write R FOLDER N | read R FOLDER N |
//   delete R FOLDER | apdu R HEX [--repeat N] | apdu --simple R HEADER [DATA] [--le N] |
//   hash R ALGID FILE | pcsc readers | pcsc pair NAME SHA1HEX | pcsc paired | pcsc unpair SHA1HEX |
//   token R [--atr HEX] [--trace] CMD ... | token-crypto FUNC ... |
//   pkcs11 LIBRARY [--allow-rsa] [--no-labels] [--unique-read-optimization] | pkcs11 --remove |
//   install rutoken MODEL... [--folders N]
// Every command that reaches a carrier takes --applet N (selected after the connect) and
// --pin-file F (the user PIN, read from the file, presented after the selection).
// A carrier is locked before it is connected, as the key carrier core does (modules without
// applets answer 50 to the selection, which is passed over); apdu and hash lock
// without connecting one, so a card that no media module serves can be reached.
#include <algorithm>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "azu/support/home.h"
#include "azu/support/registry.h"
#include "carriers/cards/fkcemu/fkcemu.h"
#include "carriers/pcsc.h"
#include "carriers/rdr.h"
#include "azu/crypto/hash.h"
#include "carriers/rutoken/module.h"
#include "carriers/supsys.h"
#include "libapdu/exception.h"
#include "pcsc/rtpcsc.h"
#include "rdrtool_token.h"
#include "rdrtool_util.h"

extern "C" const TSupSysFunctionTable_* cryptoki_reader_get_table(void);

namespace {

struct Failure {
  uint32_t status;
};

void check(uint32_t st) {
  if (st != 0) throw Failure{st};
}

// A home gets every shipped reader and carrier section it lacks (a fresh home all of them).
void ensure_config() {
  check(support_load_library());
  check(supsys_install_shipped_sections(RDRTOOL_SHIPPED_CONFIG));
}

std::string internal_name(TSupSysContext_* c) {
  size_t len = 0;
  check(support_default_internal_register_name(c, &len, nullptr, c->connect_name));
  std::string s(len + 1, '\0');
  check(support_default_internal_register_name(c, &len, s.data(), c->connect_name));
  s.resize(len);
  return s;
}

std::string display_name(TSupSysContext_* c) {
  size_t len = 0;
  if (supsys_name(c, &len, nullptr) != 0) return std::string();
  std::string s(len + 1, '\0');
  if (supsys_name(c, &len, s.data()) != 0) return std::string();
  s.resize(len);
  return s;
}

struct Readers {
  TSupSysList_* list = nullptr;
  Readers() {
    check(rdr_register_start(&list));
    check(rdr_register_all(list));
  }
  ~Readers() { supsys_unregister_all(list, 1); }
};

// The carrier options: the applet to select and the file holding the user PIN.
struct CarrierOptions {
  uint32_t applet = 0;
  std::string pin_file;
};
CarrierOptions carrier_options;

// Takes "--applet N" and "--pin-file F" out of the arguments.
void take_carrier_options(std::vector<std::string>& a) {
  for (size_t i = 0; i < a.size();) {
    if ((a[i] == "--applet" || a[i] == "--pin-file") && i + 1 < a.size()) {
      if (a[i] == "--applet") carrier_options.applet = static_cast<uint32_t>(rdrtool::number(a[i + 1], 0xFFFFFFFFu));
      else carrier_options.pin_file = a[i + 1];
      a.erase(a.begin() + static_cast<long>(i), a.begin() + static_cast<long>(i) + 2);
    } else {
      ++i;
    }
  }
}

// The user PIN of the PIN file (its first line), wiped by the caller.
std::string read_pin(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{SUPSYS_ERR_NOT_FOUND};
  std::string pin;
  std::getline(in, pin);
  while (!pin.empty() && (pin.back() == '\r' || pin.back() == '\n')) pin.pop_back();
  return pin;
}

// The locked reader of an internal name, with its carrier connected unless asked otherwise.
struct Reader {
  TSupSysContext_* ctx = nullptr;
  bool locked = false;
  bool connected = false;
  Reader(Readers& rs, const std::string& name, bool connect = true) {
    check(supsys_parse_internal_name(rs.list, name.c_str(), &ctx));
    try {
      check(supsys_connect(ctx));
      CARRIER_PROVIDER_INFO info{};
      check(rdr_lock(ctx, &info));
      locked = true;
      if (!connect) return;
      uint32_t applets = 0;
      check(rdr_connect_carrier(ctx, &applets));
      connected = true;
      uint32_t sel = rdr_select_applet(ctx, carrier_options.applet);
      if (sel != SUPSYS_ERR_NOT_SUPPORTED) check(sel);
      if (!carrier_options.pin_file.empty()) {
        std::string pin = read_pin(carrier_options.pin_file);
        uint32_t tries = 0;
        uint32_t st = rdr_login_ex(ctx, 0x20, pin.c_str(), &tries);
        volatile char* p = pin.data();
        for (size_t i = 0; i < pin.size(); ++i) p[i] = 0;
        check(st);
      }
    } catch (const Failure&) {
      release();
      throw;
    }
  }
  ~Reader() { release(); }
  void release() {
    if (connected) rdr_disconnect_carrier(ctx);
    if (locked) rdr_unlock(ctx);
    supsys_context_free(ctx);
    connected = locked = false;
    ctx = nullptr;
  }
  TSupSysEContext_* card() const {
    TSupSysEContext_* e = pcsc_reader_econtext(ctx);
    if (e == nullptr) throw Failure{SUPSYS_ERR_NOT_SUPPORTED};
    return e;
  }
};

uint32_t status(rtpcsc::LONG r) { return static_cast<uint32_t>(r); }

// The ATR of the card in the named PC/SC reader, through a connection of its own.
// Resets the card in the named PC/SC reader through a connection of its own, so that no login
// and no secure-messaging state of a token session outlives it.
void reset_card(const std::string& reader) {
  rtpcsc::SCARDCONTEXT ctx = 0;
  if (rtpcsc::SCardEstablishContext(rtpcsc::SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) != 0) return;
  rtpcsc::SCARDHANDLE card = 0;
  rtpcsc::DWORD protocol = 0;
  if (rtpcsc::SCardConnect(ctx, reader.c_str(), rtpcsc::SCARD_SHARE_SHARED,
                           rtpcsc::SCARD_PROTOCOL_T0 | rtpcsc::SCARD_PROTOCOL_T1, &card, &protocol) == 0)
    rtpcsc::SCardDisconnect(card, rtpcsc::SCARD_RESET_CARD);
  rtpcsc::SCardReleaseContext(ctx);
}

struct ResetAfter {
  std::string reader;  // empty: nothing to reset
  ~ResetAfter() {
    if (!reader.empty()) reset_card(reader);
  }
};

libapdu::Bytes card_atr(const std::string& reader) {
  rtpcsc::SCARDCONTEXT ctx = 0;
  check(status(rtpcsc::SCardEstablishContext(rtpcsc::SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx)));
  rtpcsc::SCARDHANDLE card = 0;
  rtpcsc::DWORD protocol = 0;
  uint32_t st = status(rtpcsc::SCardConnect(ctx, reader.c_str(), rtpcsc::SCARD_SHARE_SHARED,
                                            rtpcsc::SCARD_PROTOCOL_T0 | rtpcsc::SCARD_PROTOCOL_T1, &card, &protocol));
  rtpcsc::BYTE atr[SUPSYS_ATR_MAX + 4];
  rtpcsc::DWORD atr_len = sizeof(atr), state = 0, name_len = 0;
  if (st == 0) {
    st = status(rtpcsc::SCardStatus(card, nullptr, &name_len, &state, &protocol, atr, &atr_len));
    rtpcsc::SCardDisconnect(card, rtpcsc::SCARD_LEAVE_CARD);
  }
  rtpcsc::SCardReleaseContext(ctx);
  check(st);
  return libapdu::Bytes(atr, atr + atr_len);
}

using rdrtool::number;
using rdrtool::to_hex;

// A carrier text by the length-and-buffer protocol.
std::string carrier_text(TSupSysContext_* ctx, uint32_t (*get)(TSupSysContext_*, size_t*, char*)) {
  size_t len = 0;
  check(get(ctx, &len, nullptr));
  std::string s(len + 1, '\0');
  check(get(ctx, &len, s.data()));
  s.resize(len);
  return s;
}

// The core's key kinds of the GOST algorithms the tokens make keys for.
uint32_t key_kind(const std::string& alg) {
  if (alg == "gost2001") return 1;
  if (alg == "gost2012-256") return 2;
  if (alg == "gost2012-512") return 3;
  throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
}

// Opens the container folder, making it when it is absent.
void open_or_create_folder(TSupSysContext_* ctx, const std::string& folder) {
  uint32_t st = rdr_folder_open(ctx, 0, folder.c_str());
  if (st == SUPSYS_ERR_NOT_FOUND) st = rdr_folder_open(ctx, 1, folder.c_str());
  check(st);
}

void on_token_keygen(TSupSysContext_* ctx, const std::string& folder, uint32_t slot, const std::string& alg,
                     const std::string& out) {
  const uint32_t kind = key_kind(alg);
  open_or_create_folder(ctx, folder);
  unsigned char pub[128] = {};
  check(rdr_crypt_simple_key_gen(ctx, 0, nullptr, kind, 2, 0, 0, nullptr, 0, 0, &slot, pub));
  libapdu::Bytes key(pub, pub + 32);
  key.insert(key.end(), pub + 64, pub + 96);
  std::ofstream(out) << rdrtool::public_key_pem(key, kind == 1 ? "gost2001" : "gost2012_256");
}

// The file hashed with the key's hash and handed over as the core does: the value as a big-endian
// number. The signature is written as openssl takes it: s || r.
void on_token_sign(TSupSysContext_* ctx, const std::string& folder, uint32_t slot, const std::string& alg,
                   const std::string& in, const std::string& out) {
  const uint32_t kind = key_kind(alg);
  std::ifstream file(in, std::ios::binary);
  if (!file) throw Failure{SUPSYS_ERR_NOT_FOUND};
  const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  azu::crypto::Bytes digest;
  check(azu::crypto::hash_data(kind == 1 ? azu::crypto::hash_alg::gostr3411_94 : azu::crypto::hash_alg::streebog256,
                               azu::crypto::ByteView(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                               digest));
  std::reverse(digest.begin(), digest.end());
  check(rdr_folder_open(ctx, 0, folder.c_str()));
  unsigned char r[64] = {}, s[64] = {};
  uint64_t rlen = 0, slen = 0;
  check(rdr_crypt_signature(ctx, slot, 0, nullptr, digest.data(), digest.size(), r, &rlen, s, &slen));
  if (rlen != 32 || slen != 32) throw Failure{SUPSYS_ERR_INTERNAL};
  std::ofstream sig(out, std::ios::binary);
  sig.write(reinterpret_cast<const char*>(s), 32);
  sig.write(reinterpret_cast<const char*>(r), 32);
}

libapdu::Bytes from_hex(const std::string& s) { return rdrtool::hex_bytes(s, false); }

// apdu R HEX [--repeat N]: the plain send, N times in one transaction.
void apdu_plain(Readers& rs, const std::vector<std::string>& a) {
  uint64_t repeat = 1;
  if (a.size() == 5 && a[3] == "--repeat") {
    repeat = number(a[4], 100000000);
  } else if (a.size() != 3) {
    throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
  }
  libapdu::Bytes cmd = from_hex(a[2]);
  Reader r(rs, a[1], false);
  std::vector<uint8_t> resp(65536);
  uint64_t len = 0;
  auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < repeat; ++i) {
    len = resp.size();
    check(SendAPDU(r.card(), cmd.data(), cmd.size(), resp.data(), &len));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << to_hex(resp.data(), static_cast<size_t>(len), true) << "\n";
  if (a.size() == 5) fprintf(stderr, "%llu round trips, %.3f s\n", static_cast<unsigned long long>(repeat), seconds);
}

uint32_t record_status_word(uint16_t sw, void* arg) {
  *static_cast<uint16_t*>(arg) = sw;
  return 0;
}

// apdu --simple R HEADER [DATA] [--le N]: the builder with status-word handling.
void apdu_simple(Readers& rs, const std::vector<std::string>& a) {
  std::vector<std::string> rest(a.begin() + 2, a.end());
  bool has_le = false;
  uint64_t le = 0;
  if (rest.size() >= 2 && rest[rest.size() - 2] == "--le") {
    has_le = true;
    le = number(rest.back(), 65536);
    rest.resize(rest.size() - 2);
  }
  if (rest.size() != 2 && rest.size() != 3) throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
  libapdu::Bytes header = from_hex(rest[1]);
  if (header.size() != 4) throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
  libapdu::Bytes data = rest.size() == 3 ? from_hex(rest[2]) : libapdu::Bytes();
  Reader r(rs, rest[0], false);
  std::vector<uint8_t> resp(has_le ? (le == 0 ? 256 : le) : 0);
  uint64_t len = le;
  uint16_t sw = 0x9000;
  check(SendSimpleAPDU(r.card(), 0, record_status_word, header.data(), data.empty() ? nullptr : data.data(),
                       data.size(), has_le ? resp.data() : nullptr, has_le ? &len : nullptr, &sw));
  size_t n = has_le ? static_cast<size_t>(len) : 0;
  char word[8];
  snprintf(word, sizeof(word), "%04X", sw);
  std::cout << to_hex(resp.data(), n, true) << " " << word << "\n";
}

// hash R ALGID FILE: the reader layer's hashing on the carrier.
void hash_file(Readers& rs, const std::vector<std::string>& a) {
  if (a.size() != 4) throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
  uint32_t algid = static_cast<uint32_t>(number(a[2], 0xFFFFFFFFu));
  std::ifstream in(a[3], std::ios::binary);
  if (!in) throw Failure{SUPSYS_ERR_NOT_FOUND};
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Reader r(rs, a[1], false);
  TRdrHash* h = nullptr;
  check(rdr_crypt_hash_init(r.ctx, algid, &h));
  size_t count = 0;
  uint32_t st = rdr_crypt_hash_data(r.ctx, h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), &count);
  unsigned char value[RDR_HASH_MAX];
  size_t len = sizeof(value);
  if (st == 0) st = rdr_crypt_hash_getval(r.ctx, h, value, &len);
  uint32_t dst = rdr_crypt_hash_destroy(r.ctx, h);
  check(st);
  check(dst);
  std::cout << to_hex(value, len, false) << "\n";
}

std::string kind_text(rtpcsc::BYTE kind) {
  switch (kind) {
    case rtpcsc::READER_KIND_BT: return "bt";
    case rtpcsc::READER_KIND_NFC: return "nfc";
    case rtpcsc::READER_KIND_VCR: return "vcr";
    case rtpcsc::READER_KIND_USB: return "usb";
    default: return std::to_string(kind);
  }
}

// pcsc readers: each reader the service lists and the kind the framework gives it.
void pcsc_readers() {
  rtpcsc::SCARDCONTEXT ctx = 0;
  check(status(rtpcsc::SCardEstablishContext(rtpcsc::SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx)));
  rtpcsc::DWORD len = 0;
  uint32_t st = status(rtpcsc::SCardListReaders(ctx, nullptr, nullptr, &len));
  std::string names(len, '\0');
  if (st == 0) st = status(rtpcsc::SCardListReaders(ctx, nullptr, names.data(), &len));
  if (st == 0x8010002Eu) st = 0, names.clear();
  if (st != 0) {
    rtpcsc::SCardReleaseContext(ctx);
    throw Failure{st};
  }
  for (const char* p = names.c_str(); *p != 0; p += strlen(p) + 1) {
    std::string kind = "-";
    rtpcsc::SCARDHANDLE card = 0;
    rtpcsc::DWORD protocol = 0;
    if (rtpcsc::SCardConnect(ctx, p, rtpcsc::SCARD_SHARE_DIRECT, 0, &card, &protocol) == 0) {
      rtpcsc::BYTE attr[32];
      rtpcsc::DWORD alen = sizeof(attr);
      if (rtpcsc::SCardGetAttrib(card, rtpcsc::SCARD_ATTR_VENDOR_IFD_TYPE, attr, &alen) == 0 && alen >= 1)
        kind = kind_text(attr[0]);
      rtpcsc::SCardDisconnect(card, rtpcsc::SCARD_LEAVE_CARD);
    }
    std::cout << p << "\t" << kind << "\n";
  }
  rtpcsc::SCardReleaseContext(ctx);
}

bool fingerprint(const std::string& s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  return true;
}

// pcsc pair NAME SHA1HEX | pcsc paired | pcsc unpair SHA1HEX: the paired virtual readers.
// A secret from a file (one trailing newline dropped), never from the command line.
std::string secret_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{SUPSYS_ERR_NOT_FOUND};
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// fkcemu create CARD --user-pin-file F --admin-pin-file F | list | remove CARD | eject CARD |
// insert CARD: the emulated cards of the home.
int fkcemu(const std::vector<std::string>& a) {
  namespace emu = carriers::fkcemu;
  if (a.size() == 2 && a[1] == "list") {
    check(emu::list_cards(std::cout));
    return 0;
  }
  if (a.size() == 7 && a[1] == "create" && a[3] == "--user-pin-file" && a[5] == "--admin-pin-file") {
    std::string user = secret_file(a[4]), admin = secret_file(a[6]);
    const uint32_t st = emu::create_card(a[2], user, admin);
    std::fill(user.begin(), user.end(), '\0');
    std::fill(admin.begin(), admin.end(), '\0');
    check(st);
    return 0;
  }
  if (a.size() == 3 && a[1] == "remove") return check(emu::remove_card(a[2])), 0;
  if (a.size() == 3 && a[1] == "eject") return check(emu::eject_card(a[2], true)), 0;
  if (a.size() == 3 && a[1] == "insert") return check(emu::eject_card(a[2], false)), 0;
  throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
}

int pcsc(const std::vector<std::string>& a) {
  if (a.size() == 2 && a[1] == "readers") {
    pcsc_readers();
  } else if (a.size() == 4 && a[1] == "pair") {
    if (!fingerprint(a[3])) throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
    check(rtpcsc::pairVCR(a[2], a[3]));
  } else if (a.size() == 2 && a[1] == "paired") {
    auto list = rtpcsc::listPairedVCR();
    if (!list) throw Failure{13};
    for (const rtpcsc::PairedVCR& v : *list) std::cout << v.name << "\t" << v.sha1Cert << "\n";
  } else if (a.size() == 3 && a[1] == "unpair") {
    if (!fingerprint(a[2])) throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
    std::vector<uint8_t> text(a[2].begin(), a[2].end());
    std::cout << (rtpcsc::unpairVCR(text) ? "true" : "false") << "\n";
  } else {
    throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
  }
  return 0;
}

std::string root_of(TSupSysContext_* ctx) {
  // The stores keep their root in the module context; its first field is the root text.
  const char* root = ctx->module_ctx != nullptr ? *static_cast<char* const*>(ctx->module_ctx) : nullptr;
  if (root == nullptr) throw Failure{SUPSYS_ERR_NOT_FOUND};
  std::string r = root;
  if (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

uint32_t file_number(const std::string& s) {
  char* end = nullptr;
  unsigned long n = strtoul(s.c_str(), &end, 10);
  if (s.empty() || *end != 0) throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
  return static_cast<uint32_t>(n);
}

// pkcs11 LIBRARY [flags]: the PKCS #11 reader section of the home, replacing an earlier one,
// then one line per token reader (internal name, display name). pkcs11 --remove: the section goes.
constexpr const char kCryptoki[] = "\\CONFIG\\KeyDevices\\Cryptoki";
constexpr const char kCryptokiConnect[] = "\\CONFIG\\KeyDevices\\Cryptoki\\PNP Cryptoki\\Default";

int pkcs11(const std::vector<std::string>& a) {
  if (a.size() < 2) throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
  support_registry_delete_section(kCryptoki);
  if (a[1] == "--remove") return 0;
  const std::string connect = kCryptokiConnect;
  check(support_registry_put_string((std::string(kCryptoki) + "\\DLL").c_str(), "librdrpkcs11.so"));
  check(support_registry_put_long((std::string(kCryptoki) + "\\Group").c_str(), 1));
  check(support_registry_put_string((connect + "\\pkcs11_dll").c_str(), a[1].c_str()));
  for (size_t i = 2; i < a.size(); ++i) {
    const char* name = a[i] == "--allow-rsa"                  ? "AllowRsaUsage"
                       : a[i] == "--no-labels"                ? "NoLabelsInContainerNames"
                       : a[i] == "--unique-read-optimization" ? "UniqueReadOptimization"
                                                              : nullptr;
    if (name == nullptr) throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
    check(support_registry_put_long((connect + "\\" + name).c_str(), 1));
  }
  Readers rs;
  TSupSysFind_* s = nullptr;
  check(supsys_find_open(rs.list, &s));
  TSupSysContext_* c = nullptr;
  size_t found = 0;
  while (supsys_find_next(s, &c) == 0) {
    if (c->table == cryptoki_reader_get_table()) {
      std::cout << internal_name(c) << "\t" << display_name(c) << "\n";
      ++found;
    }
    supsys_context_free(c);
  }
  supsys_find_close(s);
  // Nothing registered: the library could not be bound (the binding's warning says why).
  if (found == 0) throw Failure{0x80090020u};
  return 0;
}

// install rutoken MODEL... [--folders N]: each model's configuration (ATR, mask, file sizes,
// folder list) and its library name.
int install(std::vector<std::string> a) {
  int32_t folders = 1;
  for (size_t i = 2; i < a.size();) {
    if (a[i] == "--folders" && i + 1 < a.size()) {
      folders = static_cast<int32_t>(rdrtool::number(a[i + 1], 31));
      a.erase(a.begin() + static_cast<long>(i), a.begin() + static_cast<long>(i) + 2);
    } else {
      ++i;
    }
  }
  if (a.size() < 3 || a[1] != "rutoken") throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
  for (size_t i = 2; i < a.size(); ++i) check(carriers::rutoken::install_model(a[i], folders));
  return 0;
}

int run(std::vector<std::string> a) {
  if (a.empty()) throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
  // The token commands take their own --pin-file (token ... session --login ROLE --pin-file F,
  // token-crypto md5-24 --pin-file F).
  if (a[0] != "token" && a[0] != "token-crypto") take_carrier_options(a);
  if (a[0] == "token-crypto") {
    rdrtool::token_crypto(a);
    return 0;
  }
  ensure_config();
  if (a[0] == "pcsc") return pcsc(a);
  if (a[0] == "fkcemu") return fkcemu(a);
  if (a[0] == "pkcs11") return pkcs11(a);
  if (a[0] == "install") return install(a);
  Readers rs;
  const std::string& cmd = a[0];
  if (cmd == "readers") {
    TSupSysFind_* s = nullptr;
    check(supsys_find_open(rs.list, &s));
    TSupSysContext_* c = nullptr;
    while (supsys_find_next(s, &c) == 0) {
      std::cout << internal_name(c) << "\t" << display_name(c) << "\t" << c->state << "\n";
      supsys_context_free(c);
    }
    supsys_find_close(s);
    return 0;
  }
  if (cmd == "apdu" && a.size() >= 2 && a[1] == "--simple") {
    apdu_simple(rs, a);
    return 0;
  }
  if (cmd == "apdu") {
    apdu_plain(rs, a);
    return 0;
  }
  if (cmd == "token") {
    if (a.size() < 3) throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
    ResetAfter reset;  // destroyed after the reader is released
    Reader r(rs, a[1], false);
    if (rdrtool::is_session(a)) reset.reader = display_name(r.ctx);
    rdrtool::token(r.card(), [&] { return card_atr(display_name(r.ctx)); }, a);
    return 0;
  }
  if (cmd == "hash") {
    hash_file(rs, a);
    return 0;
  }
  if (a.size() < 2) throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
  Reader r(rs, a[1]);
  if (cmd == "root" && a.size() == 2) {
    std::cout << root_of(r.ctx) << "\n";
  } else if (cmd == "folders" && a.size() == 2) {
    TRdrFolderEnum* e = nullptr;
    size_t longest = 0;
    check(rdr_folder_enum_open(r.ctx, &e, &longest, nullptr, 0));
    std::string name(longest + 1, '\0');
    while (rdr_folder_enum_next(e, name.data()) == 0) std::cout << name.c_str() << "\n";
    rdr_folder_enum_close(e);
  } else if (cmd == "newname" && a.size() == 3) {
    TRdrFolderEnum* e = nullptr;
    size_t longest = 0;
    check(rdr_folder_enum_open(r.ctx, &e, &longest, a[2].c_str(), RDR_ENUM_NEW_NAME));
    std::string name(longest + 1, '\0');
    uint32_t st = rdr_folder_enum_next(e, name.data());
    rdr_folder_enum_close(e);
    check(st);
    std::cout << name.c_str() << "\n";
  } else if (cmd == "write" && a.size() == 4) {
    uint32_t n = file_number(a[3]);
    std::string data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    uint32_t st = rdr_folder_open(r.ctx, 0, a[2].c_str());
    if (st == SUPSYS_ERR_NOT_FOUND) st = rdr_folder_open(r.ctx, 1, a[2].c_str());
    check(st);
    check(rdr_file_open(r.ctx, "w", n));
    size_t count = 0;
    st = rdr_file_write(r.ctx, 0, static_cast<int64_t>(data.size()), data.data(), &count);
    uint32_t cst = rdr_file_close(r.ctx);
    check(st);
    check(cst);
  } else if (cmd == "read" && a.size() == 4) {
    uint32_t n = file_number(a[3]);
    check(rdr_folder_open(r.ctx, 0, a[2].c_str()));
    check(rdr_file_open(r.ctx, "r", n));
    uint64_t len = 0;
    uint32_t st = rdr_file_length(r.ctx, &len);
    std::string data(static_cast<size_t>(len), '\0');
    size_t count = 0;
    if (st == 0) st = rdr_file_read(r.ctx, 0, static_cast<int64_t>(len), data.data(), &count);
    rdr_file_close(r.ctx);
    check(st);
    std::cout.write(data.data(), static_cast<std::streamsize>(count));
  } else if (cmd == "unique" && a.size() == 2) {
    std::cout << carrier_text(r.ctx, rdr_unique_get) << "\n";
  } else if (cmd == "label" && a.size() == 2) {
    std::cout << carrier_text(r.ctx, rdr_get_user_defined_name) << "\n";
  } else if (cmd == "pin-info" && a.size() == 2) {
    uint64_t min = 0, max = 0;
    uint32_t tries = 0;
    check(rdr_get_password_info(r.ctx, 0x20, &min, &max, &tries, nullptr));
    std::cout << min << " " << max << " " << tries << "\n";
  } else if (cmd == "login" && a.size() == 2) {
    if (carrier_options.pin_file.empty()) throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
  } else if (cmd == "keygen" && a.size() == 9 && a[3] == "--slot" && a[5] == "--alg" && a[7] == "--pub") {
    on_token_keygen(r.ctx, a[2], static_cast<uint32_t>(number(a[4], 0xFF)), a[6], a[8]);
  } else if (cmd == "sign" && (a.size() == 9 || a.size() == 11) && a[3] == "--slot" && a[5] == "--in" &&
             a[7] == "--out") {
    const std::string alg = a.size() == 11 && a[9] == "--alg" ? a[10] : "gost2012-256";
    on_token_sign(r.ctx, a[2], static_cast<uint32_t>(number(a[4], 0xFF)), alg, a[6], a[8]);
  } else if (cmd == "delete" && a.size() == 3) {
    check(rdr_folder_open(r.ctx, 0, a[2].c_str()));
    for (uint32_t n = RDR_FILE_FIRST; n <= RDR_FILE_LAST; ++n) {
      uint32_t st = rdr_file_unlink(r.ctx, n);
      if (st != 0 && st != SUPSYS_ERR_NOT_FOUND) check(st);
    }
    check(rdr_folder_clear(r.ctx));
  } else {
    throw Failure{SUPSYS_ERR_INVALID_PARAMETER};
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const Failure& f) {
    std::cout.flush();
    fprintf(stderr, "error 0x%08X\n", f.status);
    return 1;
  } catch (const libapdu::CAException& e) {
    std::cout.flush();
    fprintf(stderr, "error 0x%08X\n", e.code);
    return 1;
  }
}
