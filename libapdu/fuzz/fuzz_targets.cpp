// The entry points: each reads its choices from the first bytes of the input and gives the rest to
// the card or to the parser under test.
#include "fuzz_targets.h"

#include <algorithm>
#include <memory>
#include <string>

#include "fuzz_card.h"
#include "libapdu/applets.h"
#include "libapdu/convert.h"
#include "libapdu/crypto.h"
#include "libapdu/exception.h"
#include "libapdu/info.h"
#include "libapdu/layer_factory.h"
#include "libapdu/pack.h"
#include "libapdu/tlv.h"
#include "libapdu/token_type.h"

using namespace libapdu;
using apdufuzz::FuzzCard;
using apdufuzz::FuzzInput;

namespace {

// A broken invariant: stop as a crash would, so both the replay and libFuzzer report it.
void require(bool ok) {
  if (!ok) __builtin_trap();
}

template <class Fn>
void allowing_status(Fn&& fn) {
  try {
    fn();
  } catch (const CAException&) {
  }
}

const Bytes kPlainAtr{0x3B, 0x80, 0x80, 0x01, 0x01};

Bytes atr_of(const TTokenType& t) { return Bytes(t.atr, t.atr + t.atrLength); }

// The nine families over the transport; PRO needs a PRO model's ATR.
constexpr int kFamilies = 9;
std::unique_ptr<IApplet> family(int which, ISender* sender) {
  switch (which % kFamilies) {
    case 0: return std::make_unique<CAppletPro>(sender);
    case 1: return std::make_unique<CAppletJava>(sender);
    case 2: return std::make_unique<CAppletJavaManager>(sender);
    case 3: return std::make_unique<CAppletZiriziduz>(sender);
    case 4: return std::make_unique<CAppletGost>(sender);
    case 5: return std::make_unique<CAppletZivud>(sender);
    case 6: return std::make_unique<CAppletDataStore>(sender);
    case 7: return std::make_unique<CAppletGost2>(sender);
    default: return std::make_unique<CAppletFKN>(sender);
  }
}
Bytes family_atr(int which) { return which % kFamilies == 0 ? atr_of(TTokenType::TAladdinPro16) : kPlainAtr; }

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// A case 3 or 4 command 80 EE 00 00 of n data bytes (n up to 255) and an optional Le.
Bytes sm_command(FuzzInput& in) {
  const uint8_t n = in.byte(), le = in.byte();
  Bytes c{0x80, 0xEE, 0x00, 0x00};
  if (n != 0) c.push_back(n);
  for (uint8_t i = 0; i < n; ++i) c.push_back(uint8_t(i * 7 + 1));
  if (le & 1) c.push_back(uint8_t(le >> 1));
  return c;
}

// Fixed slot keys: slots 1 to 4, distinct 24-byte triple-DES keys.
Bytes slot_key(uint8_t slot) {
  Bytes k(24);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(slot * 17 + i * 3);
  return k;
}

// Where the N of a Java secured command lies: after 34 02 01 3E 33 08.
bool java_n(const Bytes& command, Bytes& n) {
  static const uint8_t marker[] = {0x34, 0x02, 0x01, 0x3E, 0x33, 0x08};
  const auto at = std::search(command.begin(), command.end(), std::begin(marker), std::end(marker));
  if (at == command.end() || command.end() - at < long(sizeof marker + 8)) return false;
  n.assign(at + sizeof marker, at + sizeof marker + 8);
  return true;
}

// Java and Zivud answers: mode 1 MACs the fuzzed body as the card would (slot 4 over the body, N,
// the status word and 0D 08); mode 2 first encrypts the fuzzed data under slot 3 into 22 and 32
// records, so decryption and the record search are reached too.
void java_answer(int mode, const Bytes& command, Bytes& a) {
  Bytes n;
  if ((command[0] & 0x04) == 0 || a.size() < 2 || !java_n(command, n)) return;
  const Bytes sw(a.end() - 2, a.end());
  Bytes body(a.begin(), a.end() - 2);
  if (mode == 2) {
    const Bytes iv(8, 0x5A);
    Bytes cryptogram;
    require(crypto_sm_enc(slot_key(3), body, cryptogram, iv));
    body = {0x22, 0x08};
    append(body, iv);
    body.push_back(0x32);
    if (cryptogram.size() >= 0xFF) body.insert(body.end(), {0xFF, uint8_t(cryptogram.size() >> 8)});
    body.push_back(uint8_t(cryptogram.size()));
    append(body, cryptogram);
  }
  Bytes mac_input = body;
  append(mac_input, n);
  append(mac_input, sw);
  mac_input.insert(mac_input.end(), {0x0D, 0x08});
  Bytes mac;
  require(crypto_sm_mac(slot_key(4), mac_input, mac));
  a = body;
  a.insert(a.end(), {0x0E, 0x08});
  append(a, mac);
  append(a, sw);
}

// PRO answers: mode 1 takes the fuzzed body (at most 254 bytes) as the value of 87 and MACs it
// under slot 1; mode 2 first encrypts it under slot 3 behind the padding indicator 01.
void pro_answer(int mode, const Bytes& command, Bytes& a) {
  if ((command[0] & 0x0C) != 0x0C || a.size() <= 2) return;
  const Bytes sw(a.end() - 2, a.end());
  Bytes v87(a.begin(), a.end() - 2);
  if (mode == 2) {
    Bytes cryptogram;
    require(crypto_sm_enc(slot_key(3), v87, cryptogram, {}));
    v87 = {0x01};
    append(v87, cryptogram);
  }
  if (v87.size() > 254) v87.resize(254);
  Bytes mac_input(command.begin(), command.begin() + 4);
  mac_input.resize(8, 0x00);
  mac_input.insert(mac_input.end(), {0x87, uint8_t(v87.size())});
  append(mac_input, v87);
  Bytes mac;
  require(crypto_sm_mac_pro(slot_key(1), mac_input, mac));
  a = {0x87, uint8_t(v87.size())};
  append(a, v87);
  a.insert(a.end(), {0x8E, 0x08});
  append(a, mac);
  append(a, sw);
}

// Every element of a BER-TLV walk, constructed ones entered, stays inside its parent.
void walk(const uint8_t* p, const uint8_t* end, int depth) {
  while (p < end) {
    const CBERTLV e(p, end);
    require(e.value >= p && e.value <= end && e.length <= uint64_t(end - e.value));
    if (e.constructed && depth < 8) walk(e.value, e.next(), depth + 1);
    require(e.next() > p);
    p = e.next();
  }
}

std::u16string wide(const Bytes& b) {
  std::u16string s;
  for (size_t i = 0; i + 1 < b.size(); i += 2) s.push_back(char16_t(b[i] << 8 | b[i + 1]));
  return s;
}
std::string narrow(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// Byte 0: the transport's secure flag (bit 0) and how many commands follow (bits 1-2, plus one);
// each command is a length byte (up to 63) and its bytes. The rest answers them.
extern "C" int apdu_fuzz_sender(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t flags = in.byte();
  const int count = 1 + ((flags >> 1) & 3);
  Bytes commands[4];
  for (int i = 0; i < count; ++i) commands[i] = in.take(in.byte() & 0x3F);
  FuzzCard card(in);
  auto sender = card.sender(kPlainAtr);
  sender->setSMState(flags & 1);
  for (int i = 0; i < count; ++i) {
    allowing_status([&] {
      Bytes reply;
      sender->send(commands[i], reply);
      require(reply.size() <= size);
    });
  }
  return 0;
}

// The whole input is one command: parsed, then offered to the transport (whose shape check must
// refuse it with 0x6B00 or send it to a card that answers 90 00).
extern "C" int apdu_fuzz_capdu(const uint8_t* data, size_t size) {
  const Bytes command(data, data + size);
  allowing_status([&] {
    Bytes header, body;
    uint16_t expected = 0;
    IAPDUDefinitions::parse_capdu(command, header, body, expected);
    require(header.size() == 4 && body.size() + 4 <= command.size());
  });
  static const uint8_t ok[] = {0x02, 0x90, 0x00};
  FuzzInput answers(ok, sizeof ok);
  FuzzCard card(answers);
  auto sender = card.sender(kPlainAtr);
  try {
    Bytes reply;
    sender->send(command, reply);
    require(card.lastCommand() == command);
  } catch (const CAException& e) {
    require(e.code == status::wrong_shape);
  }
  return 0;
}

// Byte 0 the family, byte 1 the operation, byte 2 its argument; the rest the card's answers.
extern "C" int apdu_fuzz_info(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const int which = in.byte();
  const uint8_t op = in.byte(), arg = in.byte();
  FuzzCard card(in);
  auto sender = card.sender(family_atr(which));
  allowing_status([&] {
    auto applet = family(which, sender.get());
    IAppInfo* info = applet->info();
    switch (op % 12) {
      case 0: info->version(arg); break;
      case 1: info->id(arg); break;
      case 2: info->color(); break;
      case 3: info->memoryFree(); break;
      case 4: info->memoryTotal(); break;
      case 5: info->isFips(); break;
      case 6: require(info->rnd(arg).size() == arg); break;
      case 7: info->value(arg); break;
      case 8: info->getSespakeSMProtocol(); break;
      case 9: info->getSespakeSMInfo(arg); break;
      case 10:
        if (auto* common = dynamic_cast<CInfoCommon*>(info)) {
          uint32_t total = 0, free = 0;
          common->JaCarta3GetMemory(&total, &free);
        }
        break;
      default:
        if (auto* pro = dynamic_cast<CInfoPro*>(info)) {
          pro->readBasicInfo();
          pro->readCfg();
        }
        break;
    }
  });
  return 0;
}

// Byte 0 the tag, byte 1 the path (bit 0 clear: the record search alone; else bits 1 and up pick
// a Java or manager lookup whose GET DATA answer is the rest with 90 00); the rest the records.
extern "C" int apdu_fuzz_tagged(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t tag = in.byte(), path = in.byte();
  const Bytes records = in.rest();
  if ((path & 1) == 0) {
    allowing_status([&] {
      const auto value = find_record(records, tag);
      require(value.data() >= records.data() && value.data() + value.size() <= records.data() + records.size());
      record_number(value);
    });
    return 0;
  }
  Bytes answers{0xF0, uint8_t((records.size() + 2) >> 8), uint8_t(records.size() + 2)};
  append(answers, records);
  answers.insert(answers.end(), {0x90, 0x00});
  FuzzInput script(answers.data(), answers.size());
  FuzzCard card(script);
  auto sender = card.sender(kPlainAtr);
  allowing_status([&] {
    switch ((path >> 1) % 7) {
      case 0: CAppletJava(sender.get()).info()->id(0); break;
      case 1: CAppletJava(sender.get()).info()->version(0); break;
      case 2: CAppletJava(sender.get()).info()->memoryFree(); break;
      case 3: CAppletJava(sender.get()).info()->color(); break;
      case 4: CAppletJava(sender.get()).info()->value(1); break;
      case 5: CAppletJavaManager(sender.get()).info()->id(0); break;
      default: CAppletJavaManager(sender.get()).info()->value(tag); break;
    }
  });
  return 0;
}

// Byte 0: 0 walks the rest as BER-TLV; 1 sends a ZIRiziduz secured command (byte 1 its length)
// whose 80 48 and later answers are the rest; 2 chains one; 3 splits the rest into g, p and Y
// (two length bytes each) for the group check.
extern "C" int apdu_fuzz_cbertlv(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t mode = in.byte() % 4;
  if (mode == 0) {
    const Bytes elements = in.rest();
    try {
      walk(elements.data(), elements.data() + elements.size(), 0);
    } catch (const FormatError&) {
      // the codec's own refusal; layers turn it into 0x6281
    }
    return 0;
  }
  if (mode == 3) {
    Bytes part[3];
    for (auto& p : part) {
      const size_t hi = in.byte();
      p = in.take(hi << 8 | in.byte());
    }
    allowing_status([&] { CPackZiriziduz::checkGroup(part[0], part[1], part[2]); });
    allowing_status([&] {
      Bytes kenc, kmac;
      CPackZiriziduz::sessionKeys(part[0], part[1], kenc, kmac);
      require(kenc.size() == 16 && kmac.size() == 16);
    });
    return 0;
  }
  Bytes command = sm_command(in);
  FuzzCard card(in);
  auto sender = card.sender(kPlainAtr);
  allowing_status([&] {
    CAppletZiriziduz applet(sender.get());
    Bytes answer;
    if (mode == 1)
      applet.pack()->sm(command, answer);
    else
      applet.pack()->chain(command, answer);
  });
  return 0;
}

// Byte 0: the family (0 Java, 1 Zivud, 2 PRO) and the mode (byte / 3 % 3: 0 the answers as they
// come, 1 MACed by the harness, 2 encrypted and MACed); bytes 1 and 2 the command; the rest the
// card's answers (for Java and Zivud first the challenge).
extern "C" int apdu_fuzz_sm_answer(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t b = in.byte();
  const int which = b % 3, mode = b / 3 % 3;
  const Bytes command = sm_command(in);
  FuzzCard card(in);
  if (mode != 0) {
    card.rewrite = [which, mode](const Bytes& c, Bytes& a) {
      if (which == 2)
        pro_answer(mode, c, a);
      else
        java_answer(mode, c, a);
    };
  }
  auto sender = card.sender(which == 2 ? atr_of(TTokenType::TAladdinPro16) : kPlainAtr);
  allowing_status([&] {
    std::unique_ptr<IApplet> applet;
    if (which == 0) applet = std::make_unique<CAppletJava>(sender.get());
    if (which == 1) applet = std::make_unique<CAppletZivud>(sender.get());
    if (which == 2) applet = std::make_unique<CAppletPro>(sender.get());
    for (uint8_t slot = 1; slot <= 4; ++slot) applet->pack()->keySet(slot, slot_key(slot));
    Bytes answer;
    applet->pack()->sm(command, answer);
    require(answer.size() >= 2);
  });
  return 0;
}

// Byte 0 the family, byte 1 the operation (bit 0: write a label of the next byte's length taken
// from the input); the rest the card's answers, and for the file labels the files (FuzzFs).
extern "C" int apdu_fuzz_label(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const int which = in.byte();
  const uint8_t op = in.byte();
  const Bytes label = (op & 1) ? in.take(in.byte()) : Bytes{};
  const FsMaker files = [&in](IApplet&) { return std::make_unique<apdufuzz::FuzzFs>(in); };
  using Files = testing::ScopedLayer<FsClass, FsMaker>;
  Files pro(FsClass::CFSPro, files), pro4(FsClass::CFSPro4, files), java(FsClass::CFSJava, files),
      zivud(FsClass::CFSZivud, files), ziriziduz(FsClass::CFSZiriziduz, files);
  FuzzCard card(in);
  auto sender = card.sender(family_atr(which));
  allowing_status([&] {
    auto applet = family(which, sender.get());
    if (op & 1)
      applet->label()->write(label);
    else
      applet->label()->read();
  });
  return 0;
}

extern "C" int apdu_fuzz_atr(const uint8_t* data, size_t size) {
  const TTokenType& t = TTokenType::fromAtr(Bytes(data, data + size));
  require(&t == &TTokenType::TUnknown || t.atrLength == size);
  return 0;
}

// Byte 0 the conversion, byte 1 the encoding; the rest the text (wide text as big-endian pairs).
extern "C" int apdu_fuzz_convert(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t op = in.byte(), encoding = in.byte();
  const Bytes text = in.rest();
  allowing_status([&] {
    switch (op % 9) {
      case 0: {
        const std::string utf8 = IConv::wchar2utf8(wide(text));
        require(IConv::utf82wchar(utf8) == wide(text));
        break;
      }
      case 1: {
        const std::u16string w = IConv::utf82wchar(narrow(text));
        require(IConv::wchar2utf8(w) == narrow(text));
        break;
      }
      case 2: IConv::wchar2char(wide(text)); break;
      case 3: {
        const std::u16string w = IConv::char2wchar(narrow(text));
        allowing_status([&] { require(IConv::wchar2char(w) == narrow(text)); });
        break;
      }
      case 4: IConvert::string_to_bytes(narrow(text), encoding); break;
      case 5: IConvert::wstring_to_bytes(wide(text), encoding); break;
      case 6: IConvert::bytes_to_string(text, encoding); break;
      case 7: IConvert::bytes_to_wstring(text, encoding); break;
      default: {
        base64_decode(narrow(text));
        require(base64_decode(base64_encode(text)) == text);
        break;
      }
    }
  });
  return 0;
}

// Byte 0: the key length (bit 0: 24, else 16) and the IV (bit 1: eight bytes follow the key); the
// rest the cryptogram.
extern "C" int apdu_fuzz_sm_dec(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t b = in.byte();
  const Bytes key = in.take(b & 1 ? 24 : 16);
  const Bytes iv = b & 2 ? in.take(8) : Bytes{};
  const Bytes cryptogram = in.rest();
  allowing_status([&] {
    Bytes plain;
    if (crypto_sm_dec(key, cryptogram, plain, iv)) {
      require(plain.size() < cryptogram.size());
      Bytes again;
      require(crypto_sm_enc(key, plain, again, iv) && again == cryptogram);
    } else {
      require(plain.empty());
    }
  });
  return 0;
}
