// An applet family on the token: selection by application identifier, the existence test, the
// family's start-up, and one owned object per layer.
#pragma once

#include <cstdint>
#include <memory>

#include "libapdu/apdu_definitions.h"
#include "libapdu/error.h"
#include "libapdu/layers.h"
#include "libapdu/sender.h"

namespace libapdu {

namespace applet_type {
inline constexpr uint16_t pro = 0x1002;
inline constexpr uint16_t java = 0x2001;
inline constexpr uint16_t javaManager = 0x2002;
inline constexpr uint16_t ziriziduz = 0x2101;
inline constexpr uint16_t gost = 0x2202;
inline constexpr uint16_t zivud = 0x2204;
inline constexpr uint16_t dataStore = 0x2205;
inline constexpr uint16_t gost2 = 0x2206;
inline constexpr uint16_t fkn = 0x2207;
}  // namespace applet_type

class IApplet {
 public:
  explicit IApplet(ISender* sender = nullptr);
  virtual ~IApplet();
  IApplet(const IApplet&) = delete;
  IApplet& operator=(const IApplet&) = delete;

  virtual void selectTokenApp() {}
  virtual void init() {}
  virtual void switchToFileSystem(uint16_t) {}

  ISender* sender() const { return sender_; }
  IAppError* error() const { return error_.get(); }
  IAppPack* pack() const { return pack_.get(); }
  IAppFS* fs() const { return fs_.get(); }
  IAppPin* pin() const { return pin_.get(); }
  IAppInfo* info() const { return info_.get(); }
  IAppLabel* label() const { return label_.get(); }
  IAppCrypto* crypto() const { return crypto_.get(); }
  IAppBio* bio() const { return bio_.get(); }
  IAppSession* session() const { return session_.get(); }

  // Sends the command through the sender and judges its status word through the error layer
  // (0xFACE when either is missing). Answers the reply.
  Bytes sendChecked(const Bytes& command);
  // The same, answering the data alone (the status word, judged a success, cut off).
  Bytes sendForData(const Bytes& command);

 protected:
  // Installs a family's layer, destroying the one it replaces.
  template <class T, class U>
  static void replace(std::unique_ptr<T>& field, std::unique_ptr<U> layer) {
    field = std::move(layer);
  }

  ISender* sender_;
  std::unique_ptr<IAppError> error_;
  std::unique_ptr<IAppPack> pack_;
  std::unique_ptr<IAppFS> fs_;
  std::unique_ptr<IAppPin> pin_;
  std::unique_ptr<IAppInfo> info_;
  std::unique_ptr<IAppLabel> label_;
  std::unique_ptr<IAppCrypto> crypto_;
  std::unique_ptr<IAppBio> bio_;
  std::unique_ptr<IAppSession> session_;
};

}  // namespace libapdu
