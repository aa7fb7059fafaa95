// A token: its transport and one current applet.
#pragma once

#include <cstdint>
#include <memory>

#include "libapdu/applet.h"
#include "libapdu/sender.h"

namespace libapdu {

class IToken {
 public:
  virtual ~IToken() = default;
  virtual bool checkIfExist(uint16_t type) = 0;
  virtual void selectApplet(uint16_t type) = 0;
  virtual void switchToApplet(uint16_t type) = 0;
  virtual void useAsApplet(uint16_t type) = 0;
  virtual void switchToFileSystem(uint16_t id) = 0;
  virtual IAppFS& fs() = 0;
  virtual IAppPin& pin() = 0;
  virtual IAppInfo& info() = 0;
  virtual IAppLabel& label() = 0;
  virtual IAppCrypto& crypto() = 0;
  virtual IAppBio& bio() = 0;
  virtual IAppSession& session() = 0;
  virtual ISender& sender() = 0;

  // Takes the transport (leaving the caller's pointer empty); the token starts with the plain
  // applet, whose every layer raises 0xFACE.
  static std::unique_ptr<IToken> create(std::unique_ptr<ISender>& sender);
};

class CToken : public IToken {
 public:
  explicit CToken(std::unique_ptr<ISender> sender);
  // The applet goes first: its layers may still talk to the token through the transport.
  ~CToken() override;

  bool checkIfExist(uint16_t type) override;
  void selectApplet(uint16_t type) override;
  void switchToApplet(uint16_t type) override;
  void useAsApplet(uint16_t type) override;
  void switchToFileSystem(uint16_t id) override;
  IAppFS& fs() override;
  IAppPin& pin() override;
  IAppInfo& info() override;
  IAppLabel& label() override;
  IAppCrypto& crypto() override;
  IAppBio& bio() override;
  IAppSession& session() override;
  ISender& sender() override;

  IApplet& applet();

 private:
  std::unique_ptr<IApplet> currentApplet;
  std::unique_ptr<ISender> ownedSender;
};

}  // namespace libapdu
