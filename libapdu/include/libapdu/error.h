// Status-word layers: after every exchange a layer hands the reply's status word to its applet's
// error layer, which returns on success and otherwise raises one canonical code.
#pragma once

#include <cstdint>

#include "libapdu/apdu_definitions.h"
#include "libapdu/bytes.h"

namespace libapdu {

class IAppError : public IAPDUDefinitions {
 public:
  virtual ~IAppError() = default;
  // The last two bytes, big-endian; 0 for a reply shorter than two bytes.
  virtual uint16_t extractSW(const Bytes& reply);
  // Returns for 90xx and 61xx; raises the canonical code of any other word.
  virtual void raiseSW(uint16_t sw);

  // The common mapping onto the canonical set (FFFF for words it does not know); 0 for success.
  static uint16_t canonical(uint16_t sw);
};

class CErrorDataStore : public IAppError {
 public:
  void raiseSW(uint16_t sw) override;
};
class CErrorGost : public IAppError {
 public:
  void raiseSW(uint16_t sw) override;
};
class CErrorZiriziduz : public IAppError {
 public:
  void raiseSW(uint16_t sw) override;
};
class CErrorJava : public IAppError {
 public:
  void raiseSW(uint16_t sw) override;
};
class CErrorZivud : public CErrorJava {};
class CErrorPro : public IAppError {
 public:
  void raiseSW(uint16_t sw) override;
};
// Complete tables of their own: only 9000 succeeds, and no common mapping follows.
class CErrorFKN : public IAppError {
 public:
  void raiseSW(uint16_t sw) override;
};
class CErrorGost2 : public CErrorFKN {};

}  // namespace libapdu
