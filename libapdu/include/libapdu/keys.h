// Key objects: the common base of every family, the container finder's pairing, the certificate
// helpers, and the on-card GOST key pairs of the GOST-2 and FKN applets.
#pragma once

#include <cstdint>
#include <vector>

#include "libapdu/apdu_definitions.h"
#include "libapdu/file_ops.h"
#include "libapdu/layers.h"

namespace libapdu {

class IApplet;

// The base of every family key object. The adapter is taken when the object is made; its crypto
// slot is the object itself (the applet installs it after construction).
class CCryCommon : public IAppCrypto, public IAPDUDefinitions {
 public:
  explicit CCryCommon(IApplet& applet);

 protected:
  IApplet& applet;
  CAdapter adapter;
};

// Discovers a family's containers: getcerts and getkeys fill the two lists, unite pairs them and
// containers hands out the result. Callers run the four once each, in that order.
class CCryFinder {
 public:
  virtual void getcerts() = 0;
  virtual void getkeys() = 0;
  virtual ~CCryFinder() = default;

  // Appends, in this order: a container for every key and certificate whose ids are equal and
  // not empty (every certificate for every key), then the keys that found no certificate, then
  // the certificates that found no key. A malformed certificate raises 0x6281.
  void unite();
  std::vector<CCryptoInfo> containers() const { return containerList; }

  std::vector<CCryptoInfo> certs, keys, containerList;

 protected:
  explicit CCryFinder(CAdapter adapter) : adapter(adapter) {}
  CAdapter adapter;
};

// The public key of a DER certificate: an RSA modulus without its 00 sign byte, or the contents
// of any other key's BIT STRING after its unused-bits byte (a GOST key's OCTET STRING). A
// malformed certificate raises 0x6281.
Bytes extractPublicKeyFromCert(const Bytes& certificate);
// True when data has the reference's length and, read as an unsigned big-endian number, is
// smaller than it.
bool isValidDataForRSA(const Bytes& reference, const Bytes& data);
// The value of the 0x0011 record of an attribute file (a 7-byte header, then records of a 2-byte
// type, one byte, a 2-byte length and the value, with FF filler between them); empty when there
// is none or the data ends first.
Bytes GetValueFromAtributeFile(Bytes file);

// The GOST-2 and FKN key pairs. Key kinds 1 and 2 at generation, object kind 3 for key pairs;
// each family's table says which arguments it takes.
class CCryGost2Base : public CCryCommon {
 public:
  struct Family {
    bool passesFlag;       // generation carries the caller's flag
    bool takesExtra;       // signing carries the extra data
    bool anyPublicKind;    // getPublicKey takes kinds 1, 3, 4 without looking at the number
    bool anyListKind;      // listing takes kinds 1 to 4
    bool removesKind4;     // deletion takes kind 4 too
  };
  CCryGost2Base(IApplet& applet, Family family);

  uint8_t genKeyPair(uint8_t& kind, bool flag) override;
  void removeKeyPair(uint8_t& key, uint8_t kind) override;
  Bytes getPublicKey(uint8_t& kind, uint8_t& key) override;
  Bytes getListCryptObjects(uint8_t& kind, uint8_t& key) override;
  Bytes signUseHashData(uint8_t& key, const Bytes& extra, const Bytes& hash, bool flag) override;
  // Kind 0 takes the key's own kind from the card's listing. The 64-byte answer's first 32 bytes.
  Bytes genAgreementKey(const Bytes& peer, const Bytes& ukm, uint8_t& key, uint8_t& kind) override;

 protected:
  Bytes send(const Bytes& command);
  Family family;
};

class CCryGost2 : public CCryGost2Base {
 public:
  explicit CCryGost2(IApplet& applet);
  // Hashing on the card: algorithm 1 (GOST R 34.11-94), 2 and 3 (GOST R 34.11-2012, 256 and
  // 512 bits); pieces of 1 to 255 bytes.
  void startHash(uint8_t& algorithm) override;
  void continueHash(const Bytes& data) override;
  Bytes finishHash() override;
};

class CCryFKN : public CCryGost2Base {
 public:
  explicit CCryFKN(IApplet& applet);
};

}  // namespace libapdu
