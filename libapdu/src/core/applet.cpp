#include "libapdu/applet.h"

#include "libapdu/exception.h"

namespace libapdu {

IApplet::IApplet(ISender* sender)
    : sender_(sender),
      error_(std::make_unique<IAppError>()),
      pack_(std::make_unique<IAppPack>()),
      fs_(std::make_unique<IAppFS>()),
      pin_(std::make_unique<IAppPin>()),
      info_(std::make_unique<IAppInfo>()),
      label_(std::make_unique<IAppLabel>()),
      crypto_(std::make_unique<IAppCrypto>()),
      bio_(std::make_unique<IAppBio>()),
      session_(std::make_unique<IAppSession>()) {}

// The layers go in the reverse order of the fields: session first, error last.
IApplet::~IApplet() {
  session_.reset();
  bio_.reset();
  crypto_.reset();
  label_.reset();
  info_.reset();
  pin_.reset();
  fs_.reset();
  pack_.reset();
  error_.reset();
}

Bytes IApplet::sendChecked(const Bytes& command) {
  if (sender_ == nullptr || !error_) ExternalRaise(status::not_offered);
  Bytes reply;
  sender_->send(command, reply);
  error_->raiseSW(error_->extractSW(reply));
  return reply;
}

// A reply that passed its error layer holds its status word: every layer raises for a reply too
// short to hold one.
Bytes IApplet::sendForData(const Bytes& command) {
  Bytes reply = sendChecked(command);
  reply.resize(reply.size() - 2);
  return reply;
}

}  // namespace libapdu
