/*
 * Creates the file-system, PIN, crypto and biometric layers of an applet from an enum value. Four
 * tables hold a maker for each known value; makeLayer looks the value up and calls the maker with
 * the applet. The tables are changeable and shared by the whole process: ScopedLayer puts another
 * maker into one entry and restores the old one in its destructor. No lock guards them, so a swap
 * must not overlap a lookup on another thread.
 */
#include "libapdu/layer_factory.h"

#include <map>

#include "libapdu/applet.h"
#include "libapdu/fs_etoken.h"
#include "libapdu/fs_families.h"
#include "libapdu/keys_etoken.h"
#include "libapdu/keys.h"
#include "libapdu/pin_etoken.h"
#include "libapdu/pin_families.h"
#include "libapdu/ziriziduz.h"

namespace libapdu {

namespace {

template <class Layer>
std::unique_ptr<Layer> plain(IApplet&) {
  return std::make_unique<Layer>();
}

// Layer must be constructible from an IApplet& and derive from the interface its maker returns,
// since the pointer is converted to that interface.
template <class Layer>
std::unique_ptr<Layer> family(IApplet& applet) {
  return std::make_unique<Layer>(applet);
}

// The table. A family's layer class takes the place of `plain` in its own line.
std::map<FsClass, FsMaker>& fs_table() {
  // A local static is built on first use, so the table is ready even when called during the
  // start-up of other files. It is returned as a changeable reference because ScopedLayer edits
  // it.
  static std::map<FsClass, FsMaker> t = {
      {FsClass::CFSPro, family<CFSPro>},       {FsClass::CFSPro4, family<CFSPro4>},
      {FsClass::CFSJava, family<CFSJava>},      {FsClass::CFSZiriziduz, family<CFSZiriziduz>},
      {FsClass::CFSGost, family<CFSGost>},      {FsClass::CFSZivud, family<CFSZivud>},
      {FsClass::CFSDataStore, family<CFSDataStore>}, {FsClass::CFSDataStore_v2, family<CFSDataStore_v2>},
      {FsClass::CFSGost2, family<CFSGost2>},     {FsClass::CFSFKN, family<CFSFKN>}};
  return t;
}
std::map<PinClass, PinMaker>& pin_table() {
  static std::map<PinClass, PinMaker> t = {
      {PinClass::CPinPro, family<CPinPro>},       {PinClass::CPinPro4, family<CPinPro4>},
      {PinClass::CPinJava, family<CPinJava>},      {PinClass::CPinZiriziduz, family<CPinZiriziduz>},
      {PinClass::CPinGost, family<CPinGost>},      {PinClass::CPinZivud, family<CPinZivud>},
      {PinClass::CPinDataStore, family<CPinDataStore>}, {PinClass::CPinGost2, family<CPinGost2>},
      {PinClass::CPinFKN, family<CPinFKN>}};
  return t;
}
std::map<CryClass, CryMaker>& cry_table() {
  static std::map<CryClass, CryMaker> t = {
      {CryClass::CCryPro, family<CCryPro>},       {CryClass::CCryPro4, family<CCryPro4>},
      {CryClass::CCryPro4Fips, family<CCryPro4Fips>},  {CryClass::CCryJava, family<CCryJava>},
      {CryClass::CCryZiriziduz, family<CCryZiriziduz>}, {CryClass::CCryZivud, family<CCryZivud>},
      {CryClass::CCryGost2, family<CCryGost2>},     {CryClass::CCryFKN, family<CCryFKN>}};
  return t;
}
std::map<BioClass, BioMaker>& bio_table() {
  static std::map<BioClass, BioMaker> t = {{BioClass::CBioZiriziduz, family<CBioZiriziduz>}};
  return t;
}

template <class Table, class Class>
auto make_from(Table& table, Class c, IApplet& applet) {
  // at() throws std::out_of_range for a class without an entry, where operator[] would quietly add
  // an empty one. That is not a CAException, so handlers for the library's own type need not catch
  // it.
  return table.at(c)(applet);
}

// Only the type of the argument matters: overload resolution picks the table, which lets the
// ScopedLayer template work for all four enums.
std::map<FsClass, FsMaker>& table_of(FsClass) { return fs_table(); }
std::map<PinClass, PinMaker>& table_of(PinClass) { return pin_table(); }
std::map<CryClass, CryMaker>& table_of(CryClass) { return cry_table(); }
std::map<BioClass, BioMaker>& table_of(BioClass) { return bio_table(); }

}  // namespace

std::unique_ptr<IAppFS> makeLayer(FsClass c, IApplet& applet) { return make_from(fs_table(), c, applet); }
std::unique_ptr<IAppPin> makeLayer(PinClass c, IApplet& applet) { return make_from(pin_table(), c, applet); }
std::unique_ptr<IAppCrypto> makeLayer(CryClass c, IApplet& applet) { return make_from(cry_table(), c, applet); }
std::unique_ptr<IAppBio> makeLayer(BioClass c, IApplet& applet) { return make_from(bio_table(), c, applet); }

namespace testing {

template <class Class, class Maker>
ScopedLayer<Class, Maker>::ScopedLayer(Class c, Maker maker) : class_(c) {
  auto& table = table_of(c);
  // operator[] adds an entry when the class had none; the default-constructed maker is then what
  // is saved and later put back.
  saved_ = table[c];
  table[c] = std::move(maker);
}

template <class Class, class Maker>
ScopedLayer<Class, Maker>::~ScopedLayer() {
  table_of(class_)[class_] = std::move(saved_);
}

// The member bodies live in this source file, so each pair must be instantiated here for other
// files to link. A new kind of layer needs a line here and a table_of overload.
template class ScopedLayer<FsClass, FsMaker>;
template class ScopedLayer<PinClass, PinMaker>;
template class ScopedLayer<CryClass, CryMaker>;
template class ScopedLayer<BioClass, BioMaker>;

}  // namespace testing

}  // namespace libapdu
