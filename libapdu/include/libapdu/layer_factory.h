// Where the applets get their file-system, PIN, key-object and biometric layers: one entry per
// family class. An entry that no family has filled makes the plain layer, whose operations raise
// 0xFACE. Tests put fakes in place for a scope.
#pragma once

#include <functional>
#include <memory>

#include "libapdu/layers.h"

namespace libapdu {

class IApplet;

enum class FsClass { CFSPro, CFSPro4, CFSJava, CFSZiriziduz, CFSGost, CFSZivud, CFSDataStore, CFSDataStore_v2,
                     CFSGost2, CFSFKN };
enum class PinClass { CPinPro, CPinPro4, CPinJava, CPinZiriziduz, CPinGost, CPinZivud, CPinDataStore, CPinGost2,
                      CPinFKN };
enum class CryClass { CCryPro, CCryPro4, CCryPro4Fips, CCryJava, CCryZiriziduz, CCryZivud, CCryGost2, CCryFKN };
enum class BioClass { CBioZiriziduz };

using FsMaker = std::function<std::unique_ptr<IAppFS>(IApplet&)>;
using PinMaker = std::function<std::unique_ptr<IAppPin>(IApplet&)>;
using CryMaker = std::function<std::unique_ptr<IAppCrypto>(IApplet&)>;
using BioMaker = std::function<std::unique_ptr<IAppBio>(IApplet&)>;

std::unique_ptr<IAppFS> makeLayer(FsClass c, IApplet& applet);
std::unique_ptr<IAppPin> makeLayer(PinClass c, IApplet& applet);
std::unique_ptr<IAppCrypto> makeLayer(CryClass c, IApplet& applet);
std::unique_ptr<IAppBio> makeLayer(BioClass c, IApplet& applet);

namespace testing {

// Replaces one entry of the table while it lives.
template <class Class, class Maker>
class ScopedLayer {
 public:
  ScopedLayer(Class c, Maker maker);
  ~ScopedLayer();
  ScopedLayer(const ScopedLayer&) = delete;
  ScopedLayer& operator=(const ScopedLayer&) = delete;

 private:
  Class class_;
  Maker saved_;
};

}  // namespace testing

}  // namespace libapdu
