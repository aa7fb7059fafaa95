// Fuzz entry points of the family layers: the DataStore, GOST, GOST-2, FKN, Java, Zivud and PRO
// file systems, their PIN layers and key objects over a card fed from the input, and the ticket codecs over outside
// text. Only CAException may leave a layer; the ticket codecs may also throw FormatError.
#include <stdexcept>

#include "fuzz_card.h"
#include "fuzz_targets.h"
#include "libapdu/applets.h"
#include "libapdu/exception.h"
#include "libapdu/file_ops.h"
#include "libapdu/keys.h"
#include "libapdu/keys_etoken.h"
#include "libapdu/ticket.h"

using namespace libapdu;
using apdufuzz::FuzzCard;
using apdufuzz::FuzzInput;

namespace {

template <class Fn>
void allowing_status(Fn&& fn) {
  try {
    fn();
  } catch (const CAException&) {
  }
}

const Bytes kAtr{0x3B, 0x80, 0x80, 0x01, 0x01};
// The PRO applet takes its model from the ATR: a PRO 4.2.
const Bytes kProAtr{0x3B, 0xF2, 0x18, 0x00, 0x00, 0xC1, 0x0A, 0x31, 0xFE, 0x55, 0xC8, 0x06, 0x75};
const Bytes& atrOf(uint8_t family) { return family % 8 == 7 ? kProAtr : kAtr; }

// 0 DataStore, 1 DataStore second format, 2 GOST, 3 GOST-2, 4 FKN, 5 Java, 6 Zivud, 7 PRO 4.
std::unique_ptr<IApplet> family(uint8_t which, ISender* sender) {
  switch (which % 8) {
    case 0: return std::make_unique<CAppletDataStore>(sender);
    case 1: {
      auto a = std::make_unique<CAppletDataStore>(sender);
      a->switchToFileSystem(2);
      return a;
    }
    case 2: return std::make_unique<CAppletGost>(sender);
    case 3: return std::make_unique<CAppletGost2>(sender);
    case 4: return std::make_unique<CAppletFKN>(sender);
    case 5: return std::make_unique<CAppletJava>(sender);
    case 6: return std::make_unique<CAppletZivud>(sender);
    default: return std::make_unique<CAppletPro>(sender);
  }
}

Path path_of(FuzzInput& in) {
  Path p;
  for (uint8_t n = in.byte() % 4; n > 0; --n) p.push_back(uint16_t(in.byte() << 8 | in.byte()));
  return p;
}

}  // namespace

// Byte 0 the family; then operations, one byte each (and their arguments from the input), until
// the input ends: select, list, create, read, write, remove, info, factory reset.
extern "C" int apdu_fuzz_fs(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t which = in.byte();
  FuzzCard card(in);
  auto sender = card.sender(atrOf(which));
  auto applet = family(which, sender.get());
  IAppFS& fs = *applet->fs();
  for (int step = 0; step < 16 && !in.empty(); ++step) {
    const uint8_t op = in.byte();
    allowing_status([&] {
      switch (op % 8) {
        case 0: fs.select(path_of(in)); break;
        case 1: fs.list(uint8_t(1 + (op >> 3) % 2)); break;
        case 2: {
          const uint16_t id = uint16_t(in.byte() << 8 | in.byte());
          fs.create(id, CFileInfo{uint8_t(1 + (op >> 3) % 2), uint16_t(in.byte() << 4), uint8_t(op & 0x40 ? 1 : 0), 1, 3},
                    Bytes{});
          break;
        }
        case 3: {
          Bytes b(in.byte());
          fs.read(b, uint16_t(in.byte()));
          break;
        }
        case 4: fs.write(Bytes(in.byte(), 0x5A), uint16_t(in.byte())); break;
        case 5: fs.remove(); break;
        case 6: fs.info(); break;
        default: fs.factoryReset(Bytes((op >> 3) % 2 ? 32 : 0, 0x31)); break;
      }
    });
  }
  return 0;
}

// Byte 0 the family (DataStore, GOST, GOST-2, FKN, Java, Zivud, PRO 4); then operations: select
// (user, administrator or a path from the input), login, change, logout, unblock, info.
extern "C" int apdu_fuzz_pin(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t which = in.byte();
  FuzzCard card(in);
  const uint8_t families[] = {0, 2, 3, 4, 5, 6, 7};
  auto sender = card.sender(atrOf(families[which % 7]));
  auto applet = family(families[which % 7], sender.get());
  IAppPin& pin = *applet->pin();
  for (int step = 0; step < 16 && !in.empty(); ++step) {
    const uint8_t op = in.byte();
    allowing_status([&] {
      switch (op % 7) {
        case 0: pin.select(pin.pathUser()); break;
        case 1: pin.select(pin.pathAdmin()); break;
        case 2: pin.select(path_of(in)); break;
        case 3: pin.login(in.take(in.byte() % 40)); break;
        case 4: pin.change(in.take(in.byte() % 40)); break;
        case 5: pin.unblock(in.take(in.byte() % 40)); break;
        default: pin.logout(); break;
      }
      pin.info();
    });
  }
  return 0;
}

// Byte 0: 0 and 1 the GOST-2 and FKN key commands over the card, one operation a byte; 2 a
// certificate's public key; 3 an attribute file's value; 4, 5 and 6 the Java, Zivud and PRO 4 key
// objects (discovery over the card's listings, attribute and certificate files, key-size tables
// and name maps, then selections and private-key operations); 7 a PRO name map and key-size table.
extern "C" int apdu_fuzz_keys(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t which = in.byte();
  if (which % 8 == 2) {
    allowing_status([&] { extractPublicKeyFromCert(in.rest()); });
    return 0;
  }
  if (which % 8 == 3) {
    GetValueFromAtributeFile(in.rest());
    return 0;
  }
  if (which % 8 == 7) {
    const uint8_t index = in.byte();
    const Bytes rest = in.rest();
    VAda4Finder::keySize(rest, index);
    allowing_status([&] { VAda4Finder::nameOf(rest, uint16_t(0x1000 | index)); });
    return 0;
  }
  if (which % 8 >= 4) {
    FuzzCard card(in);
    const uint8_t f = uint8_t(5 + which % 8 - 4);
    auto sender = card.sender(atrOf(f));
    auto applet = family(f, sender.get());
    if (f == 7) allowing_status([&] { applet->init(); });  // installs the PRO 4 key objects
    IAppCrypto& k = *applet->crypto();
    for (int step = 0; step < 8 && !in.empty(); ++step) {
      const uint8_t op = in.byte();
      allowing_status([&] {
        switch (op % 5) {
          case 0: k.list(0); break;
          case 1: {
            const auto paths = k.list(0);
            if (!paths.empty()) k.select(paths[op % paths.size()]);
            break;
          }
          case 2: k.decrypt(Bytes(size_t(in.byte()) + 1, 0x01)); break;
          case 3: {
            uint8_t key = 0x31, unused = 0;
            k.getPublicKey(key, unused);
            break;
          }
          default: {
            uint8_t key = 0x31;
            k.signUseHashData(key, {}, Bytes(128, 0x01), false);
            break;
          }
        }
      });
    }
    return 0;
  }
  FuzzCard card(in);
  auto sender = card.sender(kAtr);
  auto applet = family(which % 4 == 0 ? 3 : 4, sender.get());
  IAppCrypto& k = *applet->crypto();
  for (int step = 0; step < 16 && !in.empty(); ++step) {
    const uint8_t op = in.byte();
    uint8_t a = in.byte(), b = in.byte();
    allowing_status([&] {
      switch (op % 9) {
        case 0: k.genKeyPair(a, op & 0x10); break;
        case 1: k.getPublicKey(a, b); break;
        case 2: k.getListCryptObjects(a, b); break;
        case 3: k.removeKeyPair(a, b); break;
        case 4: k.signUseHashData(a, Bytes(b % 40), Bytes(32, 0x11), false); break;
        case 5: k.genAgreementKey(Bytes(64, 0x22), Bytes(8, 0x33), a, b); break;
        case 6: k.startHash(a); break;
        case 7: k.continueHash(Bytes(b, 0x44)); break;
        default: k.finishHash(); break;
      }
    });
  }
  return 0;
}

// Byte 0: 0 a SIMPLE-TLV walk, 1 a ticket decoded, 2 the biometric-ticket test, 3 a tag-value
// element formatted; the rest the input.
extern "C" int apdu_fuzz_ticket(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t op = in.byte();
  const Bytes rest = in.rest();
  try {
    switch (op % 4) {
      case 0:
        for (size_t at = 0; at < rest.size();) {
          const size_t before = at;
          read_simple_tlv(std::span<const uint8_t>(rest.data(), rest.size()), at);
          if (at <= before || at > rest.size()) __builtin_trap();
        }
        break;
      case 1: {
        JcAuthTicket t;
        JcAuthHelper::decode_ticket(rest, t);
        if (t.pin[31] != 0) __builtin_trap();
        break;
      }
      case 2: JcAuthHelper::is_bio_ticket(rest); break;
      default: {
        const Bytes out = TagValue{0x62, rest}.Format();
        if (out.size() < rest.size() + 2) __builtin_trap();
        break;
      }
    }
  } catch (const FormatError&) {
  }
  return 0;
}
