// token READER [--atr HEX] [--trace] CMD ...: the token library's token object over the reader's
// send functions. TYPE is an applet type code (0x2205) or its name (datastore). Hex output is
// upper case; --trace writes one line per exchange to stderr with the header and lengths only.
#include "rdrtool_token.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <string_view>

#include "azu/crypto/hash.h"
#include "carriers/pcsc.h"
#include "libapdu/applet.h"
#include "libapdu/convert.h"
#include "libapdu/exception.h"
#include "libapdu/token.h"
#include "libapdu/token_type.h"
#include "rdrtool_util.h"

namespace rdrtool {
namespace {

using libapdu::Bytes;

// ---- Tracing: the reader's send functions behind a context of our own ----

struct TracedCard {
  // The real card context. Traced calls carry a pointer to this wrapper in place of the context,
  // and traced() unwraps it before sending.
  TSupSysEContext_* card;
};

// Tells the command forms apart by total length n and by byte 4. A non-zero byte 4 is a short Lc;
// a zero one in a command longer than 5 bytes marks extended lengths in bytes 5 and 6. When no
// form fits, the text stays empty and only the header is traced.
std::string lengths_of(const uint8_t* c, uint64_t n) {
  char text[40] = "";
  if (n == 5) {
    // A lone fifth byte is Le, where 0 stands for 256: 00 B0 00 00 00 gives " Le=256".
    snprintf(text, sizeof(text), " Le=%u", c[4] == 0 ? 256u : c[4]);
  } else if (n > 5 && c[4] != 0) {
    const unsigned lc = c[4];
    // 00 A4 02 0C 02 3F 00 has n = 7 and Lc = 2, so 5 + 2 matches and " Lc=2" is printed. One more
    // byte would be Le and match the next test.
    if (n == 5 + lc) snprintf(text, sizeof(text), " Lc=%u", lc);
    if (n == 6 + lc) snprintf(text, sizeof(text), " Lc=%u Le=%u", lc, c[n - 1] == 0 ? 256u : c[n - 1]);
  } else if (n == 7) {
    // Seven bytes with a zero byte 4 leave no room for data, so bytes 5 and 6 are an extended Le:
    // 01 00 gives 256, and 00 00 gives 65536.
    const unsigned le = c[5] << 8 | c[6];
    snprintf(text, sizeof(text), " Le=%u", le == 0 ? 65536u : le);
  } else if (n > 7) {
    const unsigned lc = c[5] << 8 | c[6];
    if (n == 7 + lc) snprintf(text, sizeof(text), " Lc=%u", lc);
    if (n == 9 + lc) {
      const unsigned le = c[n - 2] << 8 | c[n - 1];
      snprintf(text, sizeof(text), " Lc=%u Le=%u", lc, le == 0 ? 65536u : le);
    }
    // An extended Lc followed by a single Le byte is recognised too, with 0 again read as 256.
    if (n == 8 + lc) snprintf(text, sizeof(text), " Lc=%u Le=%u", lc, c[n - 1] == 0 ? 256u : c[n - 1]);
  }
  return text;
}

// Writes the header before sending, so the command is already on stderr if the send fails. The
// status and the answer go back to the caller unchanged. ctx must point to a TracedCard, not to a
// card context.
uint32_t traced(TSendAPDU send, TSupSysEContext_* ctx, const uint8_t* cmd, uint64_t len, uint8_t* resp,
                uint64_t* resp_len) {
  if (len >= 4) {
    fprintf(stderr, "> %02X %02X %02X %02X%s\n", cmd[0], cmd[1], cmd[2], cmd[3], lengths_of(cmd, len).c_str());
  }
  // From here on resp_len holds the length of the answer, which the lines below rely on.
  const uint32_t st = send(reinterpret_cast<TracedCard*>(ctx)->card, cmd, len, resp, resp_len);
  if (st != 0) {
    fprintf(stderr, "< error 0x%08X\n", st);
  } else if (*resp_len >= 2) {
    // The last two bytes are the status word, so an answer of 258 bytes is traced as its status
    // word and "256 bytes".
    const uint64_t data = *resp_len - 2;
    fprintf(stderr, "< %02X%02X", resp[data], resp[data + 1]);
    if (data > 0) fprintf(stderr, " %llu bytes", static_cast<unsigned long long>(data));
    fprintf(stderr, "\n");
  }
  return st;
}

// The sender takes plain function pointers, which cannot carry the choice of send function, so
// each one gets a wrapper of its own.
uint32_t traced_plain(TSupSysEContext_* ctx, const uint8_t* cmd, uint64_t len, uint8_t* resp, uint64_t* resp_len) {
  return traced(SendAPDU, ctx, cmd, len, resp, resp_len);
}

uint32_t traced_secure(TSupSysEContext_* ctx, const uint8_t* cmd, uint64_t len, uint8_t* resp,
                       uint64_t* resp_len) {
  return traced(SendSecureAPDU, ctx, cmd, len, resp, resp_len);
}

// ---- Arguments ----

struct AppletName {
  const char* name;
  uint16_t type;
};

// Both the names accepted as TYPE and the lines probe prints come from this table, in this order,
// so a new row extends both.
const AppletName kApplets[] = {
    {"pro", libapdu::applet_type::pro},           {"java", libapdu::applet_type::java},
    {"java-manager", libapdu::applet_type::javaManager}, {"ziriziduz", libapdu::applet_type::ziriziduz},
    {"gost", libapdu::applet_type::gost},         {"zivud", libapdu::applet_type::zivud},
    {"datastore", libapdu::applet_type::dataStore}, {"gost2", libapdu::applet_type::gost2},
    {"fkn", libapdu::applet_type::fkn},
};

// Tries the names first, then a number. A number must also be in the table, so a well-formed but
// unlisted code is refused.
uint16_t applet_type(const std::string& s) {
  for (const AppletName& a : kApplets)
    if (s == a.name) return a.type;
  // The 0xFFFF limit makes the cast lossless; a larger number fails in number() rather than being
  // cut down to some listed code.
  const auto n = static_cast<uint16_t>(number(s, 0xFFFF));
  for (const AppletName& a : kApplets)
    if (n == a.type) return n;
  fail(SUPSYS_ERR_INVALID_PARAMETER);
}

std::string hex_upper(const Bytes& b) { return to_hex(b.data(), b.size(), true); }

// The path a command goes by: the transport, the family's chaining or its secure messaging.
enum class Path { plain, chain, sm };

struct PathOptions {
  Path path = Path::plain;
  // Empty means no key file was given; path_options accepts one only together with --sm.
  std::string keys;
};

// Takes --chain, --sm and --keys FILE out of the arguments from index `from`.
PathOptions path_options(std::vector<std::string>& a, size_t from) {
  PathOptions o;
  std::vector<std::string> rest(a.begin(), a.begin() + static_cast<long>(from));
  for (size_t i = from; i < a.size(); ++i) {
    if (a[i] == "--chain" || a[i] == "--sm") {
      // Refuses --chain together with --sm, and either of them given twice.
      if (o.path != Path::plain) fail(SUPSYS_ERR_INVALID_PARAMETER);
      o.path = a[i] == "--chain" ? Path::chain : Path::sm;
    } else if (a[i] == "--keys" && i + 1 < a.size() && o.keys.empty()) {
      o.keys = a[++i];
    } else {
      // A second --keys, or one without a value, also lands here and is left for the caller's own
      // argument checks to reject.
      rest.push_back(a[i]);
    }
  }
  if (!o.keys.empty() && o.path != Path::sm) fail(SUPSYS_ERR_INVALID_PARAMETER);
  a = rest;
  return o;
}

// Looks the pack up through the current applet, so the token must be switched to the wanted applet
// first. A family without a pack ends in not_offered.
libapdu::IAppPack& pack_of(libapdu::CToken& token) {
  libapdu::IAppPack* p = token.applet().pack();
  if (p == nullptr) fail(libapdu::status::not_offered);
  return *p;
}

// The blank-separated words of one line of a key file, kept in wiping buffers.
std::vector<Bytes> words_of(const Bytes& text, size_t& at) {
  std::vector<Bytes> words;
  while (at < text.size() && text[at] != '\n') {
    if (text[at] == ' ' || text[at] == '\t' || text[at] == '\r') {
      ++at;
      continue;
    }
    Bytes word;
    while (at < text.size() && text[at] != ' ' && text[at] != '\t' && text[at] != '\r' && text[at] != '\n')
      word.push_back(text[at++]);
    words.push_back(std::move(word));
  }
  // Steps over the newline. After a last line without one, `at` ends up one past the size, so
  // callers must loop on at < size and not on equality.
  ++at;
  return words;
}

// The view points into b and is valid only while b lives and is not changed.
std::string_view text_of(const Bytes& b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); }

// Lines "slot N HEX" into the family's key slots.
void load_keys(libapdu::CToken& token, const std::string& path) {
  const Bytes text = read_secret_file(path);
  for (size_t at = 0; at < text.size();) {
    const std::vector<Bytes> words = words_of(text, at);
    if (words.empty()) continue;
    if (words.size() != 3 || text_of(words[0]) != "slot") fail(SUPSYS_ERR_INVALID_PARAMETER);
    const uint64_t slot = number(std::string(text_of(words[1])), 0xFFFFFFFF);
    // Keys are set line by line, so when a later line is malformed the slots of the earlier lines
    // have already been set.
    pack_of(token).keySet(slot, hex_bytes(text_of(words[2]), false));
  }
}

// Returns the whole answer with its status word still at the end: send prints it as it is, while
// read_ef passes it through checked().
Bytes exchange(libapdu::CToken& token, Path path, const Bytes& command) {
  Bytes answer;
  switch (path) {
    case Path::plain: token.sender().send(command, answer); break;
    case Path::chain: pack_of(token).chain(command, answer); break;
    case Path::sm: pack_of(token).sm(command, answer); break;
  }
  return answer;
}

// The answer judged by the applet's status-word layer; the data without the status word.
Bytes checked(libapdu::CToken& token, const Bytes& answer) {
  libapdu::IAppError* e = token.applet().error();
  if (e == nullptr) fail(libapdu::status::not_offered);
  // Must come before the data is cut out, so that an error status raises instead of being returned
  // as data.
  e->raiseSW(e->extractSW(answer));
  return Bytes(answer.begin(), answer.end() - 2);
}

// ---- Commands ----

const char* model_name(const libapdu::TTokenType& t) {
  using T = libapdu::TTokenType;
  const std::pair<const T*, const char*> names[] = {
      {&T::TAladdinPro16, "TAladdinPro16"},   {&T::TAladdinPro32, "TAladdinPro32"},
      {&T::TAladdinPro42, "TAladdinPro42"},   {&T::TAladdinPro42b, "TAladdinPro42b"},
      {&T::TAladdinJava10, "TAladdinJava10"}, {&T::TAladdinJava10b, "TAladdinJava10b"},
      {&T::TVuraroZIRiziduz, "TVuraroZIRiziduz"}, {&T::TVuraroJacarta, "TVuraroJacarta"},
      {&T::TVuraroJacartaEMVT1, "TVuraroJacartaEMVT1"}, {&T::TVuraroJacartaEMVT0, "TVuraroJacartaEMVT0"},
      {&T::TVuraroJacartaLT, "TVuraroJacartaLT"}, {&T::TJacartaNFC, "TJacartaNFC"},
      {&T::TJacartaNFCShortATR, "TJacartaNFCShortATR"},
  };
  // Records are compared by address, not by content, so t has to be the library's own record; a
  // copy would be reported as TUnknown.
  for (const auto& [record, name] : names)
    if (record == &t) return name;
  return "TUnknown";
}

void probe(libapdu::CToken& token) {
  std::cout << "model " << model_name(libapdu::TTokenType::fromAtr(token.sender().atr())) << "\n";
  for (const AppletName& a : kApplets) {
    char code[8];
    // A 16-bit code prints as six characters, which with the terminating NUL fits the eight bytes.
    snprintf(code, sizeof(code), "0x%04X", a.type);
    std::cout << code << " " << (token.checkIfExist(a.type) ? "yes" : "no") << "\n";
  }
}

// One information line; an operation the family lacks prints "<name> unsupported".
template <class F>
void info_line(const char* name, F value) {
  try {
    // The value is computed before anything is printed, so a failing operation leaves no
    // half-written line.
    const std::string text = value();
    std::cout << name << " " << text << "\n";
  } catch (const libapdu::CAException& e) {
    // Only not_offered is turned into a line of output; any other error ends the whole command.
    if (e.code != libapdu::status::not_offered) throw;
    std::cout << name << " unsupported\n";
  }
}

void info(libapdu::CToken& token) {
  libapdu::IAppInfo& i = token.info();
  info_line("version", [&] { return hex_upper(i.version(0)); });
  info_line("id", [&] { return hex_upper(i.id(0)); });
  info_line("color", [&] { return std::to_string(i.color()); });
  info_line("fips", [&] { return std::string(i.isFips() ? "yes" : "no"); });
  info_line("memoryFree", [&] { return std::to_string(i.memoryFree()); });
  info_line("memoryTotal", [&] { return std::to_string(i.memoryTotal()); });
}

// Here a holds TYPE and, when a label is to be set, the file with the new text; run_command has
// already removed "--set".
void label(libapdu::CToken& token, const std::vector<std::string>& a) {
  libapdu::IAppLabel& l = token.label();
  const uint8_t encoding = static_cast<uint8_t>(l.encoding());
  if (a.size() == 2) {
    Bytes text = read_secret_file(a[1]);
    // Drops the single newline that editors put at the end, so that it does not become part of the
    // label.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // With encoding 2 the label is stored as wide characters, so the UTF-8 text is converted on
    // writing and converted back below on reading. Other encodings pass the bytes through
    // untouched.
    if (encoding == 2) {
      l.write(libapdu::IConvert::wstring_to_bytes(
          libapdu::IConv::utf82wchar(std::string(text.begin(), text.end())), 2));
    } else {
      l.write(text);
    }
  }
  // Read back even after a write, so the output shows what the card holds and not what was sent.
  const Bytes stored = l.read();
  const std::string shown = encoding == 2
                                ? libapdu::IConv::wchar2utf8(libapdu::IConvert::bytes_to_wstring(stored, 2))
                                : std::string(stored.begin(), stored.end());
  std::cout << "label " << shown << "\n";
  std::cout << "encoding " << l.encoding() << "\n";
}

// read TYPE --fid FID --size N: the EF read through, its SHA-1 printed.
void read_ef(libapdu::CToken& token, uint16_t type, Path path, const std::string& fid, uint64_t size) {
  const Bytes f = hex_bytes(fid, false);
  if (f.size() != 2) fail(SUPSYS_ERR_INVALID_PARAMETER);
  // Selects the file by its two-byte identifier; the reads below name only an offset and depend on
  // this selection.
  checked(token, exchange(token, path, Bytes{0x00, 0xA4, 0x02, 0x0C, 0x02, f[0], f[1]}));
  const bool javaSm = path == Path::sm && (type == libapdu::applet_type::java || type == libapdu::applet_type::zivud);
  // Le 0 asks for up to 256 bytes; secure messaging on the java and zivud applets asks for 231 at
  // a time.
  const uint8_t le = javaSm ? 231 : 0;
  Bytes content;
  while (content.size() < size) {
    // The next offset is the number of bytes received so far, so short answers leave no gaps. With
    // size 600 and full answers of 256 bytes the offsets are 0, 256 and 512.
    const uint64_t offset = content.size();
    // READ BINARY has 15 bits for the offset, as the top bit of P1 changes its meaning.
    // run_command caps size at 0x8000, so the last possible offset is 0x7FFF.
    if (offset > 0x7FFF) fail(libapdu::status::wrong_shape);
    const Bytes data = checked(
        token, exchange(token, path, Bytes{0x00, 0xB0, uint8_t(offset >> 8), uint8_t(offset), le}));
    // An answer without data would never end the loop.
    if (data.empty()) fail(libapdu::status::malformed);
    content.insert(content.end(), data.begin(), data.end());
  }
  // The last read may bring more than was asked for: the 768 bytes of three full answers are cut
  // to 600 before hashing.
  content.resize(static_cast<size_t>(size));
  azu::crypto::Bytes digest;
  if (azu::crypto::hash_data(azu::crypto::hash_alg::sha1, content, digest) != 0) fail(libapdu::status::malformed);
  std::cout << to_hex(digest.data(), digest.size(), true) << "\n";
}

// Checks the shape of the arguments before the token is used, so a malformed command line sends
// nothing to the applet. Takes its own copy of the arguments because path_options rewrites them.
void run_command(libapdu::CToken& token, std::vector<std::string> a, bool trace) {
  const std::string cmd = a[0];
  if (cmd == "session") {
    if (a.size() < 3) fail(SUPSYS_ERR_INVALID_PARAMETER);
    return session(token, applet_type(a[1]), std::vector<std::string>(a.begin() + 2, a.end()), trace);
  }
  if (cmd == "probe") {
    if (a.size() != 1) fail(SUPSYS_ERR_INVALID_PARAMETER);
    return probe(token);
  }
  if (a.size() < 2) fail(SUPSYS_ERR_INVALID_PARAMETER);
  const uint16_t type = applet_type(a[1]);
  if (cmd == "select" || cmd == "info") {
    const bool noInit = a.size() == 3 && a[2] == "--no-init";
    if (a.size() != 2 && !noInit) fail(SUPSYS_ERR_INVALID_PARAMETER);
    // --no-init goes through switchToApplet, as do rnd, label, send and read; only plain select
    // and info use selectApplet.
    if (noInit) {
      token.switchToApplet(type);
    } else {
      token.selectApplet(type);
    }
    if (cmd == "info") info(token);
    return;
  }
  if (cmd == "rnd") {
    if (a.size() != 3) fail(SUPSYS_ERR_INVALID_PARAMETER);
    const uint64_t n = number(a[2], 0xFFFFFFFF);
    token.switchToApplet(type);
    std::cout << hex_upper(token.info().rnd(n)) << "\n";
  } else if (cmd == "label") {
    std::vector<std::string> rest(a.begin() + 1, a.end());
    if (!(rest.size() == 1 || (rest.size() == 3 && rest[1] == "--set"))) fail(SUPSYS_ERR_INVALID_PARAMETER);
    if (rest.size() == 3) rest.erase(rest.begin() + 1);
    token.switchToApplet(type);
    label(token, rest);
  } else if (cmd == "send") {
    const PathOptions o = path_options(a, 2);
    if (a.size() < 3) fail(SUPSYS_ERR_INVALID_PARAMETER);
    std::string joined;
    // The pieces are joined before parsing, so the hex may be split anywhere, even within a byte:
    // "00A" "4" reads as 00 A4.
    for (size_t i = 2; i < a.size(); ++i) joined += a[i];
    const Bytes command = hex_bytes(joined, false);
    token.switchToApplet(type);
    // Has to follow the switch, because the keys go to the pack of the current applet.
    if (!o.keys.empty()) load_keys(token, o.keys);
    std::cout << hex_upper(exchange(token, o.path, command)) << "\n";
  } else if (cmd == "read") {
    const PathOptions o = path_options(a, 2);
    // Counts what is left after the path options: the command, TYPE and two option-value pairs, in
    // either order.
    if (a.size() != 6) fail(SUPSYS_ERR_INVALID_PARAMETER);
    std::string fid, size;
    for (size_t i = 2; i + 1 < a.size(); i += 2) {
      if (a[i] == "--fid" && fid.empty()) {
        fid = a[i + 1];
      } else if (a[i] == "--size" && size.empty()) {
        size = a[i + 1];
      } else {
        fail(SUPSYS_ERR_INVALID_PARAMETER);
      }
    }
    if (fid.empty() || size.empty()) fail(SUPSYS_ERR_INVALID_PARAMETER);
    const uint64_t n = number(size, 0x8000);
    token.switchToApplet(type);
    if (!o.keys.empty()) load_keys(token, o.keys);
    read_ef(token, type, o.path, fid, n);
  } else {
    fail(SUPSYS_ERR_INVALID_PARAMETER);
  }
}

}  // namespace

bool is_session(const std::vector<std::string>& args) {
  // Skips "token" and the reader, then the leading options as token() does, --atr together with
  // its value. For token R --atr 3B00 session, i goes from 2 to 4 and finds "session".
  size_t i = 2;
  while (i < args.size() && (args[i] == "--atr" || args[i] == "--trace")) i += args[i] == "--atr" ? 2 : 1;
  return i < args.size() && args[i] == "session";
}

// Options are taken only before the command word, in either order and once each; everything after
// it belongs to the command. args must hold at least "token" and the reader.
void token(TSupSysEContext_* card, const std::function<Bytes()>& card_atr, const std::vector<std::string>& args) {
  std::vector<std::string> a(args.begin() + 2, args.end());
  Bytes atr;
  bool haveAtr = false, trace = false;
  while (!a.empty() && (a[0] == "--atr" || a[0] == "--trace")) {
    if (a[0] == "--trace") {
      if (trace) fail(SUPSYS_ERR_INVALID_PARAMETER);
      trace = true;
      a.erase(a.begin());
    } else {
      if (haveAtr || a.size() < 2) fail(SUPSYS_ERR_INVALID_PARAMETER);
      atr = hex_bytes(a[1], false);
      haveAtr = true;
      a.erase(a.begin(), a.begin() + 2);
    }
  }
  if (a.empty()) fail(SUPSYS_ERR_INVALID_PARAMETER);
  if (!haveAtr) atr = card_atr();
  // Declared before the sender and the token so that it outlives both; with tracing on, the sender
  // keeps a pointer to it.
  TracedCard tracedCard{card};
  std::unique_ptr<libapdu::ISender> sender =
      trace ? std::make_unique<libapdu::CZudaveRozAPDUSender>(traced_plain, traced_secure,
                                                            reinterpret_cast<TSupSysEContext_*>(&tracedCard), atr)
            : std::make_unique<libapdu::CZudaveRozAPDUSender>(SendAPDU, SendSecureAPDU, card, atr);
  libapdu::CToken token(std::move(sender));
  run_command(token, a, trace);
}

}  // namespace rdrtool
