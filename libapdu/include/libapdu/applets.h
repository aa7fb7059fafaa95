// The nine applet families. Each constructor takes the transport and installs the family's layers.
#pragma once

#include <cstdint>

#include "libapdu/applet.h"

namespace libapdu {

// The families selected by application identifier.
class CAppletByName : public IApplet, public IAPDUDefinitions {
 public:
  CAppletByName(ISender* sender, Bytes aid) : IApplet(sender), aid_(std::move(aid)) {}
  void selectTokenApp() override;
  // SELECT by name through the given transport; true when the reply ends in 90 00. Transport
  // failures raise.
  static bool answersSelect(ISender& sender, const Bytes& aid, bool javaRetries = false);

 protected:
  static Bytes selectCommand(const Bytes& aid);
  Bytes aid_;
};

class CAppletPro : public IApplet, public IAPDUDefinitions {
 public:
  // Raises 0xFACE unless the transport's ATR is one of the four PRO models.
  explicit CAppletPro(ISender* sender);
  void init() override;
  static bool checkIfExist(ISender& sender);
};

class CAppletJava : public CAppletByName {
 public:
  explicit CAppletJava(ISender* sender);
  void selectTokenApp() override;
  void init() override;
  static bool checkIfExist(ISender& sender);
  static const Bytes aid;
};

class CAppletJavaManager : public CAppletByName {
 public:
  explicit CAppletJavaManager(ISender* sender);
  static bool checkIfExist(ISender& sender);
  static const Bytes aid;
};

class CAppletZiriziduz : public CAppletByName {
 public:
  explicit CAppletZiriziduz(ISender* sender);
  void init() override;
  static bool checkIfExist(ISender& sender);
  static const Bytes aid;

 private:
  ILoginTypeSink* ziriziduzFs = nullptr;  // the file-system layer, not owned
};

class CAppletGost : public CAppletByName {
 public:
  explicit CAppletGost(ISender* sender);
  void init() override;
  static bool checkIfExist(ISender& sender);
  static const Bytes aid;
};

class CAppletZivud : public CAppletByName {
 public:
  explicit CAppletZivud(ISender* sender);
  void init() override;
  static bool checkIfExist(ISender& sender);
  static const Bytes aid;
};

class CAppletDataStore : public CAppletByName {
 public:
  explicit CAppletDataStore(ISender* sender);
  // 1 the first file-system format, 2 the second; other identifiers change nothing.
  void switchToFileSystem(uint16_t id) override;
  static bool checkIfExist(ISender& sender);
  static const Bytes aid;
};

class CAppletGost2 : public CAppletByName {
 public:
  explicit CAppletGost2(ISender* sender);
  void init() override;
  static bool checkIfExist(ISender& sender);
  static const Bytes aid;
};

class CAppletFKN : public CAppletByName {
 public:
  explicit CAppletFKN(ISender* sender);
  static bool checkIfExist(ISender& sender);
  static const Bytes aid;
};

}  // namespace libapdu
