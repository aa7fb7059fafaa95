// The ZIRiziduz key objects: RSA and NIST-curve key files in 3F00/3000/3002, their certificate
// objects in 3F00/3000/3001, and the card's private-key operations.
#include <algorithm>

#include "libapdu/applet.h"
#include "libapdu/exception.h"
#include "libapdu/file_ops.h"
#include "libapdu/ziriziduz.h"
#include "../fs/ziriziduz_support.h"

namespace libapdu {

using namespace ziriziduz;

namespace {

// Selects RSA and elliptic-curve keys on the card, reports the sizes it supports, and signs,
// decrypts and agrees keys with them. Selecting a key entry gathers its length, type, public key
// and certificate into current and remembers its key file. Decryption selects that file again,
// whereas signing and key agreement find theirs from a key number. Commands with long data are
// sent in chained form and their status is checked before the data is used. Key sizes are in
// bytes.
constexpr uint16_t kRsa = 0x1001, kEc = 0x1007;
constexpr uint32_t kNotFound = 0x6A82;

Path childOf(const Path& dir, uint16_t id) {
  Path p = dir;
  p.push_back(id);
  return p;
}

// Tag, then 81 L or 82 HH LL, then the value.
Bytes withLongLength(uint8_t tag, const Bytes& value) {
  Bytes t{tag};
  // The 81 form is used even below 128 bytes: 20 bytes give 81 14, 255 give 81 FF and 256 give 82
  // 01 00.
  if (value.size() < 256) {
    t.insert(t.end(), {0x81, uint8_t(value.size())});
  } else {
    t.insert(t.end(), {0x82, uint8_t(value.size() >> 8), uint8_t(value.size())});
  }
  t.insert(t.end(), value.begin(), value.end());
  return t;
}

// An extended case-4 command: header, 00 HH LL, data, 00 00.
Bytes extendedCommand(std::initializer_list<uint8_t> header, const Bytes& data) {
  if (data.size() > 0xFFFF) ExternalRaise(uint16_t(status::wrong_shape));
  Bytes c(header);
  c.insert(c.end(), {0x00, uint8_t(data.size() >> 8), uint8_t(data.size())});
  c.insert(c.end(), data.begin(), data.end());
  c.insert(c.end(), {0x00, 0x00});
  return c;
}

std::optional<View> fcpElement(const Bytes& answer, uint32_t tag) {
  // An answer that cannot be parsed counts as one without the element, so select can go on with
  // that detail unset. keyLengthOf, used for signing and key agreement, demands its element
  // instead.
  try {
    return berFindIn(viewOf(answer), 0x62, tag);
  } catch (const FormatError&) {
    return std::nullopt;
  }
}

uint16_t keyLengthOf(const Bytes& answer) { return uint16_t(berNumber(berRequireIn(viewOf(answer), 0x62, 0x80))); }

// The usage bits of a key file: RSA under the mask 0C, elliptic-curve keys under 84.
uint8_t keySpecOf(uint8_t usage, bool elliptic) {
  const uint8_t exchange = elliptic ? 0x80 : 0x08;
  // Only a single usage bit decides. For RSA, 08 gives 1 and 04 gives 2; both together (0C) or
  // neither give 0.
  const uint8_t bits = usage & (exchange | 0x04);
  if (bits == exchange) return 1;
  if (bits == 0x04) return 2;
  return 0;
}

// r or s of an elliptic-curve signature at the key length: a sign byte dropped, zero bytes put
// in front of a shorter value.
Bytes atLength(View v, size_t length) {
  // For a 32-byte key, 33 bytes starting with 00 lose that byte, 31 bytes get one zero in front,
  // and 33 bytes starting with anything else are malformed.
  if (v.size() == length + 1 && v[0] == 0) v = v.subspan(1);
  if (v.size() > length) ExternalRaise(uint16_t(status::malformed));
  Bytes out(length - v.size(), 0x00);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

}  // namespace

CCryZiriziduz::CCryZiriziduz(IApplet& a) : CCryCommon(a) {}

Bytes CCryZiriziduz::send(const Bytes& command) { return applet.sendForData(command); }

Bytes CCryZiriziduz::chained(const Bytes& command) {
  if (applet.pack() == nullptr || applet.error() == nullptr) ExternalRaise(uint16_t(status::not_offered));
  Bytes answer;
  applet.pack()->chain(command, answer);
  applet.error()->raiseSW(applet.error()->extractSW(answer));
  // The status word has been checked above, so callers get the data alone.
  answer.resize(answer.size() - 2);
  return answer;
}

Bytes CCryZiriziduz::selectKeyFile(uint16_t fid) {
  // The whole path 3F00/3000/3002 and the file id go into one command, eight bytes in all, so the
  // current directory does not matter. The answer describes the file and is read for its length
  // and type.
  Bytes c{0x80, 0xA4, 0x08, 0x0C, 0x08, 0x3F, 0x00, 0x30, 0x00, 0x30, 0x02};
  putId(c, fid);
  c.push_back(0x00);
  return send(c);
}

std::vector<uint16_t>& CCryZiriziduz::sizesFor(uint16_t algorithm) { return sizes[algorithm]; }

CProviderInfo CCryZiriziduz::provider(uint16_t algorithm) {
  return traced("CCryZiriziduz::provider", [&] {
    std::vector<uint16_t>& list = sizesFor(algorithm);
    // Each algorithm has its own list, and an empty one means that the card has not been asked
    // yet. It is stored only after every check has passed, so a failed query is repeated next
    // time.
    if (list.empty()) {
      std::vector<uint16_t> found;
      const auto bit = [](const Bytes& d, size_t i, int b) { return ((d[i] >> b) & 1) != 0; };
      if (algorithm == kRsa) {
        const Bytes d = send(Bytes{0x80, 0xCB, 0x01, 0x88, 0x05});
        if (d.size() < 4) ExternalRaise(uint16_t(status::malformed));
        found = {128, 256};
        // Each pair gives a byte and a bit of the reply: 80 in byte 2 adds 512. The sizes 128 and
        // 256 are listed without a flag.
        const std::pair<std::pair<size_t, int>, uint16_t> flags[] = {{{2, 7}, 512}, {{2, 6}, 384}, {{3, 0}, 64},
                                                                     {{3, 2}, 96},  {{3, 4}, 160}, {{3, 5}, 192},
                                                                     {{3, 6}, 248}};
        for (const auto& [at, size] : flags)
          if (bit(d, at.first, at.second)) found.push_back(size);
      } else {
        const Bytes caps = send(Bytes{0x80, 0xCB, 0x01, 0x80, 0x03});
        if (caps.empty()) ExternalRaise(uint16_t(status::malformed));
        // Any algorithm other than the two known ones ends here, as does a card that does not
        // report bit 3 for curves.
        if (algorithm != kEc || !bit(caps, 0, 3)) ExternalRaise(uint16_t(status::not_offered));
        const Bytes d = send(Bytes{0x80, 0xCB, 0x01, 0x88, 0x05});
        if (d.size() < 3) ExternalRaise(uint16_t(status::malformed));
        const std::pair<std::pair<size_t, int>, uint16_t> low[] = {{{1, 4}, 14}, {{1, 5}, 16}, {{1, 6}, 20},
                                                                   {{1, 7}, 24}};
        for (const auto& [at, size] : low)
          if (bit(d, at.first, at.second)) found.push_back(size);
        found.push_back(28);
        const std::pair<std::pair<size_t, int>, uint16_t> high[] = {{{2, 0}, 32}, {{2, 1}, 48}, {{2, 2}, 66}};
        for (const auto& [at, size] : high)
          if (bit(d, at.first, at.second)) found.push_back(size);
      }
      list = found;
    }
    providerInfo.keySizes = list;
    return CProviderInfo{kRsa, list, 3};
  });
}

std::vector<Path> CCryZiriziduz::list(uint16_t) {
  return traced("CCryZiriziduz::list", [&] {
    std::vector<Path> paths;
    adapter.fs->select(kPrivateDir);
    for (uint16_t id : adapter.fs->list(1))
      if ((id >> 8) == 0x02) paths.push_back(childOf(kPrivateDir, id));
    adapter.fs->select(kPublicDir);
    for (uint16_t id : adapter.fs->list(1))
      if ((id & 0xFF40) == 0x8440) paths.push_back(childOf(kPublicDir, id));
    return paths;
  });
}

void CCryZiriziduz::select(Path path) {
  traced("CCryZiriziduz::select", [&] {
    if (path.empty()) ExternalRaise(uint16_t(kNotFound));
    const uint16_t last = path.back();
    if ((last >> 8) != 0x84 && (last >> 8) != 0x02) ExternalRaise(uint16_t(kNotFound));
    CCryptoInfo r;
    // A certificate object has no key behind it, so only the certificate and its public key are
    // filled in.
    if ((last >> 8) == 0x84) {
      adapter.fs->select(path);
      r.certificate = GetValueFromAtributeFile(FileRead(adapter));
      r.publicKey = extractPublicKeyFromCert(r.certificate);
      current = r;
      return;
    }
    const uint16_t keyFile = keyFileOfEntry(last);
    const Bytes answer = selectKeyFile(keyFile);
    if (auto length = fcpElement(answer, 0x80)) {
      // Without a length the private key stays empty. With one it is zero bytes of that length, as
      // the key itself is not read.
      r.keyLength = uint16_t(berNumber(*length));
      r.privateKey.assign(r.keyLength, 0x00);
    }
    r.id.push_back(uint8_t(last & 0x0F));
    if (auto info = fcpElement(answer, 0x85); info && info->size() >= 3) {
      const bool elliptic = (*info)[2] == 0x30;
      r.algorithm = elliptic ? kEc : kRsa;
      r.keySpec = keySpecOf((*info)[1], elliptic);
    }
    const Bytes key = send(Bytes{0x80, 0x48, 0x00, 0x00, 0x00});
    // Skipped when the file description gave no algorithm, because the tags to look for depend on
    // it.
    if (key.size() >= 2 && key[0] == 0x7F && key[1] == 0x49 && r.algorithm != 0) {
      // The reader takes 7F as a one-byte tag: the template is read as the element 49 that
      // starts at the second byte.
      const auto take = [&](uint32_t tag) {
        // Yields the element or raises: a parse error and a missing element both fall through to
        // the same malformed status.
        try {
          if (auto outer = berFind(viewOf(key).subspan(1), 0x49))
            if (auto v = berFind(*outer, tag)) return Bytes(v->begin(), v->end());
        } catch (const FormatError&) {
        }
        ExternalRaise(uint16_t(status::malformed));
      };
      if (r.algorithm == kRsa) {
        r.modulus = take(0x81);
        r.publicExponent = take(0x82);
      } else {
        r.modulus = take(0x86);
        // Setting the public key here keeps the certificate step below from replacing it. An RSA
        // key leaves it empty, so there it comes from the certificate.
        r.publicKey = r.modulus;
      }
    }
    // The certificate is optional: a key without one is still selected.
    try {
      adapter.fs->select(Path{kMf, 0x3000, 0x3001, certificateOfEntry(last)});
      r.certificate = GetValueFromAtributeFile(FileRead(adapter));
      if (r.publicKey.empty()) r.publicKey = extractPublicKeyFromCert(r.certificate);
    } catch (const CAException&) {
    }
    // Stored only at the end, so an error on the way leaves the previous selection in place.
    current = r;
    selectedKeyFile = keyFile;
  });
}

Bytes CCryZiriziduz::encrypt(const Bytes&) { ExternalRaise(uint16_t(status::not_offered)); }

Bytes CCryZiriziduz::decipher(const Bytes& data) {
  const Bytes answer = chained(extendedCommand({0x00, 0x2A, 0x80, 0x0C}, withLongLength(0x82, data)));
  try {
    // The result is expected in element 80. An answer without it, or one that cannot be parsed, is
    // raised as malformed.
    if (auto v = berFind(viewOf(answer), 0x80)) return Bytes(v->begin(), v->end());
  } catch (const FormatError&) {
  }
  ExternalRaise(uint16_t(status::malformed));
}

Bytes CCryZiriziduz::decrypt(const Bytes& data) {
  return traced("CCryZiriziduz::decrypt", [&] {
    // select leaves the certificate object current: the key goes back on the card first.
    if (selectedKeyFile) selectKeyFile(*selectedKeyFile);
    return decipher(data);
  });
}

uint8_t CCryZiriziduz::genKeyPair(uint8_t& reference, bool) {
  return traced("CCryZiriziduz::genKeyPair", [&] {
    // Checked before anything is sent, as the value goes unchanged into the command; 5 and 17 are
    // themselves accepted.
    if (reference < 5 || reference > 17) ExternalRaise(uint16_t(status::security));
    send(Bytes{0x00, 0x47, 0x00, 0x00, 0x05, 0xAC, 0x03, 0x80, 0x01, reference});
    return uint8_t(0);
  });
}

Bytes CCryZiriziduz::signUseHashData(uint8_t& key, const Bytes&, const Bytes& hash, bool raw) {
  return traced("CCryZiriziduz::signUseHashData", [&] {
    // Serves twice: it makes the key current for the operation that follows, and its answer tells
    // the key type and length.
    const Bytes selection = selectKeyFile(keyFileOfNumber(key));
    if (raw) return decipher(hash);
    const View info = berRequireIn(viewOf(selection), 0x62, 0x85);
    if (info.size() < 3) ExternalRaise(uint16_t(status::malformed));
    const bool rsa = info[2] == 0x20;
    const Bytes answer =
        chained(extendedCommand({0x00, 0x2A, 0x9E, uint8_t(rsa ? 0x8A : 0x91)}, withLongLength(0x80, hash)));
    if (rsa) return answer;
    const size_t length = keyLengthOf(selection);
    try {
      const auto sequence = berFind(viewOf(answer), 0x30);
      if (sequence) {
        const uint8_t* p = sequence->data();
        const uint8_t* end = p + sequence->size();
        std::optional<View> r, s;
        while (p < end && !s) {
          CBERTLV e(p, end);
          // The first integer fills r and the second s, which ends the loop; elements with other
          // tags are passed over.
          if (e.tag == 0x02) (r ? s : r) = View(e.value, size_t(e.length));
          p = e.next();
        }
        if (r && s) {
          // The card's sequence becomes r followed by s, each at the full key length, so a 32-byte
          // key always gives 64 bytes.
          Bytes out = atLength(*r, length);
          const Bytes second = atLength(*s, length);
          out.insert(out.end(), second.begin(), second.end());
          return out;
        }
      }
    } catch (const FormatError&) {
    }
    ExternalRaise(uint16_t(status::malformed));
  });
}

Bytes CCryZiriziduz::genAgreementKey(const Bytes& peer, const Bytes&, uint8_t& key, uint8_t&) {
  return traced("CCryZiriziduz::genAgreementKey", [&] {
    const Bytes selection = selectKeyFile(keyFileOfNumber(key));
    const uint16_t length = keyLengthOf(selection);
    current.keyLength = length;
    // The length field is one byte and also counts the 04 put before the peer's bytes, so 254 is
    // the limit; 64 bytes give 41.
    if (peer.size() + 1 > 255) ExternalRaise(uint16_t(status::wrong_shape));
    Bytes c{0x80, 0x4A, 0x00, 0x00, uint8_t(peer.size() + 1), 0x04};
    c.insert(c.end(), peer.begin(), peer.end());
    c.push_back(uint8_t(length & 0xFF));
    return send(c);
  });
}

}  // namespace libapdu
