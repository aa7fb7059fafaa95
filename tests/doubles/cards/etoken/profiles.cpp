// The profiles of the model "etoken:PROFILE[,OPTION...]": which applets a token carries and what
// they hold. README.md lists the values.
#include <functional>
#include <stdexcept>

#include "cards/etoken/etoken_card.h"
#include "cards/etoken/personalities.h"
#include "cards/etoken/securebio_reader.h"

namespace vcard::etoken {

namespace {

// These namespace-scope constants are built in order of declaration at start-up, so the ATRs are
// ready before kProfiles and the registration at the end. Five profiles share this one (jacarta,
// jacarta-fkn, jacarta-gost, zivud, bench), so only the applets behind it tell those tokens apart.
const Bytes kJacartaAtr = from_hex("3BDC18FF8191FE1FC38073C821136601061159000128");
const Bytes kJava10Atr = from_hex("3BD518008131FE7D8073C82110F4");
const Bytes kPro42Atr = from_hex("3BF2180000C10A31FE55C80675");
const Bytes kZiriziduzAtr = from_hex("3BD518FF8091FE1FC38073C821100B");
const Bytes kPro16Atr = from_hex("3BE200FFC11031FE55C8029C");
const Bytes kPro32Atr = from_hex("3BF29800FFC11031FE55C80315");
const Bytes kPro42bAtr = from_hex("3BF2180002C10A31FE58C80975");

// Index 19 gives 20, which is 0x14, so the 20 bytes run from 01 to 14 hexadecimal.
Bytes salt_01_to_14() {
  Bytes s(20);
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i + 1);
  return s;
}

// Takes the string's length, so a label or record holds no terminating zero byte.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// pro_model, bench and ziriziduz all put the same 4096-byte pattern under this identifier, so a
// read of it expects the same data whichever applet is selected.
const uint16_t kBenchEf = 0x1001;
constexpr size_t kBenchEfSize = 4096;

// DataStore: version 01 02 00, id 11 22 ... 88, free 00 00 80 00; label "JaCarta" and three
// blanks.
DataStoreApplet& add_datastore(EtokenCard& card) {
  auto& d = card.add<DataStoreApplet>();
  // Sized before the indexed writes below, which do not grow it. The id takes bytes 22 to 29 and
  // the free memory 30 to 33, where 00 00 80 00 is 32768.
  d.status.assign(34, 0x00);
  d.status[0] = 0x01;
  d.status[1] = 0x02;
  for (uint8_t i = 0; i < 8; ++i) d.status[22 + i] = uint8_t(0x11 * (i + 1));
  d.status[32] = 0x80;
  // The memory option replaces the default 0x8000, the same 32768 as in the status bytes.
  d.free_memory = card.options().memory.value_or(0x8000);
  d.label = text("JaCarta   ");
  // Called once status, free memory and label are set; media_status calls it again after it
  // changes the PINs and the id.
  d.sync_status();
  return d;
}

// GOST-2: the information record with version 02 05 04, free 00 01 00 00, SM status 02 and id
// A1 ... A8; label "GOST2"; the other records zero of their lengths.
void fill_gost2(Gost2Applet& g) {
  // The id fills the last eight bytes, 24 to 31, so the record cannot be shorter than 32. The
  // GOST-2 media overload overwrites the same range and needs this function to have run first.
  Bytes info(32, 0x00);
  info[0] = 0x02;
  info[1] = 0x05;
  info[2] = 0x04;
  info[7] = 0x01;  // free 00 01 00 00 at 6-9
  info[23] = 0x02;
  for (uint8_t i = 0; i < 8; ++i) info[24 + i] = uint8_t(0xA1 + i);
  g.records[0x00] = info;
  g.records[0x01] = text("GOST2");
  const std::pair<uint8_t, size_t> others[] = {{0x02, 64}, {0x03, 32}, {0x04, 13}, {0x05, 2}, {0x06, 1},
                                               {0x07, 1},  {0x09, 6},  {0x0B, 32}};
  for (const auto& [p2, length] : others) g.records[p2] = Bytes(length, 0x00);
  g.sync_pin_record();
}

// JaCarta-3 manager: count 16, factor 256 (total 2 MiB), free 65536.
void add_manager(EtokenCard& card) {
  auto& m = card.add<JaCarta3Manager>();
  m.count = 16;
  m.factor = 256;
  // Only the free figure follows the memory option; count and factor, and with them the total,
  // stay fixed.
  m.free_memory = card.options().memory.value_or(65536);
}

// FKN: version 02 05 04, free 00 01 00 00, values 3-5, id B1 ... B8; protocol record 05 01 10;
// SESPAKE records index 1 with salts 01.. and 21..; 0E record 00 01; label "FKN".
void add_fkn(EtokenCard& card) {
  auto& f = card.add<FknApplet>();
  // Version at 0 to 2, free memory at 4 to 7, the values at 8 to 25 and the id at 27 to 34, which
  // uses the record to its last byte.
  Bytes info(35, 0x00);
  info[0] = 0x02;
  info[1] = 0x05;
  info[2] = 0x04;
  info[5] = 0x01;  // free 00 01 00 00 at 4-7
  for (uint8_t i = 0; i < 18; ++i) info[8 + i] = uint8_t(0x31 + i);
  // Has to follow the loop, which would overwrite the zeros: bytes 8 and 14 hold 31 and 37 until
  // sespake-spent clears them.
  if (card.options().sespake_spent) info[8] = info[14] = 0x00;
  for (uint8_t i = 0; i < 8; ++i) info[27 + i] = uint8_t(0xB1 + i);
  f.records[0x00] = info;
  f.records[0x01] = text("FKN");
  f.records[0x04] = {0x05, 0x01, 0x10};
  // Each record is 21 bytes: four zeros, the index 01 and a 16-byte salt. The salt runs from 01 to
  // 10 for record 0C and from 21 to 30 for 0D, in hexadecimal.
  for (const auto& [record, first] : {std::pair<uint8_t, uint8_t>{0x0C, 0x01}, {0x0D, 0x21}}) {
    Bytes r{0x00, 0x00, 0x00, 0x00, 0x01};
    for (uint8_t i = 0; i < 16; ++i) r.push_back(uint8_t(first + i));
    f.records[record] = r;
  }
  f.records[0x0E] = {0x00, 0x01};
  // Patches the last byte of record 04, which must already be set. Option value 2 gives 10, 1
  // gives 08 and 0 gives 00; without the option the 10 written above stays.
  if (const auto p = card.options().sm_protocol) f.records[0x04][2] = *p == 2 ? 0x10 : *p == 1 ? 0x08 : 0x00;
  f.sync_pin_record();
}

// Java: PIN "1234567890", salt 01 ... 14; version 01 00, id 4A 41 56 41 00 00 00 01, colour 2,
// 32 KiB free of 72 KiB; the card manager with OS release 01 02.
JavaApplet& add_java(EtokenCard& card, const char* pin = "1234567890") {
  // The PIN is a parameter so that java_token can pass the media PIN; java and bench use the
  // default.
  auto& j = card.add<JavaApplet>(pin, salt_01_to_14());
  j.version = {0x01, 0x00};
  j.id = {0x4A, 0x41, 0x56, 0x41, 0x00, 0x00, 0x00, 0x01};
  j.manufacturing_date = {0x20, 0x26, 0x01, 0x15};
  j.color = {0x02};
  j.memory_free = 32768;
  j.memory_total = 73728;
  return j;
}

void add_java_manager(EtokenCard& card) {
  auto& m = card.add<JavaManagerApplet>();
  // Writes by index, so cplc must already hold at least ten bytes. java_token sets byte 9 alone
  // and leaves byte 8 as the applet made it.
  m.cplc[8] = 0x01;
  m.cplc[9] = 0x02;
  m.record46 = {0x4A, 0x43, 0x4D, 0x01};
  m.record01 = {0x01, 0x02, 0x03, 0x04};
}

// ZIRiziduz: version 01 00 00 02, id C1 ... C8, free 00 00 40 00 of 00 01 00 00.
ZiriziduzApplet& add_ziriziduz(EtokenCard& card) {
  auto& z = card.add<ZiriziduzApplet>();
  z.version = {0x01, 0x00, 0x00, 0x02};
  // Appends, so the result is C1 to C8 only if the new applet's id starts empty.
  for (uint8_t i = 0; i < 8; ++i) z.id.push_back(uint8_t(0xC1 + i));
  z.memory_free = {0x00, 0x00, 0x40, 0x00};
  z.memory_total = {0x00, 0x01, 0x00, 0x00};
  return z;
}

// Declared ahead because the body needs the media overloads, which are defined further down.
std::unique_ptr<EtokenCard> jacarta(const Options& o);

// Does not look at the media option, so DataStore keeps the id from add_datastore; jacarta is the
// builder that replaces it.
std::unique_ptr<EtokenCard> jacarta_fkn(const Options& o) {
  auto card = std::make_unique<EtokenCard>(kJacartaAtr, o);
  add_datastore(*card);
  add_fkn(*card);
  return card;
}

// DataStore as in jacarta and GOST: status with version 01 02 03 04 (bytes 1-4); label "GOST".
std::unique_ptr<EtokenCard> jacarta_gost(const Options& o) {
  auto card = std::make_unique<EtokenCard>(kJacartaAtr, o);
  add_datastore(*card);
  auto& g = card->add<GostApplet>();
  g.status.assign(24, 0x00);
  for (uint8_t i = 0; i < 4; ++i) g.status[1 + i] = uint8_t(i + 1);
  g.label = text("GOST");
  g.sync_status();
  return card;
}

std::unique_ptr<EtokenCard> java(const Options& o) {
  auto card = std::make_unique<EtokenCard>(kJava10Atr, o);
  add_java(*card);
  add_java_manager(*card);
  return card;
}

// PRO 4.2: PIN "12345678", salt 01 ... 14; GET DATA 81 (id 50 52 4F 34 32 00 at 10-15), 82
// (version 04 02), 83 (not 10: no start-up command), 89 (total 64 KiB), 8A (free 00 80 = 128);
// EF 1001 of 4 KiB.
std::unique_ptr<EtokenCard> pro_model(const Bytes& atr, bool pro4, const Options& o) {
  // Shared by four profiles that differ only in ATR and in pro4, which is true for pro42 and
  // pro42b and false for pro16 and pro32. Their identifier, version and memory objects are
  // therefore identical.
  auto card = std::make_unique<EtokenCard>(atr, o);
  auto& p = card->add<ProApplet>("12345678", salt_01_to_14(), pro4);
  // Needs its full size before the copy, which overwrites and does not extend. The id ends at byte
  // 15, so the last two bytes stay zero.
  Bytes object81(18, 0x00);
  const Bytes id{0x50, 0x52, 0x4F, 0x34, 0x32, 0x00};
  std::copy(id.begin(), id.end(), object81.begin() + 10);
  p.objects[0x81] = object81;
  p.objects[0x82] = {0x04, 0x02, 0x00, 0x00};
  p.objects[0x83] = {0x00};
  p.objects[0x89] = {0x00, 0x00, 0x00, 0x40, 0x00, 0x00};
  p.objects[0x8A] = {0x00, 0x80};
  p.files.efs[kBenchEf] = IsoFiles::pattern(kBenchEfSize);
  return card;
}

std::unique_ptr<EtokenCard> pro42(const Options& o) { return pro_model(kPro42Atr, true, o); }
std::unique_ptr<EtokenCard> pro42b(const Options& o) { return pro_model(kPro42bAtr, true, o); }
std::unique_ptr<EtokenCard> pro16(const Options& o) { return pro_model(kPro16Atr, false, o); }
std::unique_ptr<EtokenCard> pro32(const Options& o) { return pro_model(kPro32Atr, false, o); }

// Zivud: the Java applet's values under the Zivud AID and instruction bytes.
std::unique_ptr<EtokenCard> zivud(const Options& o) {
  auto card = std::make_unique<EtokenCard>(kJacartaAtr, o);
  // The third argument selects the Zivud form, which add_java does not pass, so the values are set
  // here. Colour, production date and memory keep the applet's own defaults.
  auto& z = card->add<JavaApplet>("1234567890", salt_01_to_14(), true);
  z.version = {0x01, 0x00};
  z.id = {0x5A, 0x49, 0x56, 0x55, 0x00, 0x00, 0x00, 0x01};
  return card;
}

std::unique_ptr<EtokenCard> ziriziduz(const Options& o);

// GOST-2, Java (a SELECT without Le answered 6A 86) and ZIRiziduz, each with EF 1001.
std::unique_ptr<EtokenCard> bench(const Options& o) {
  auto card = std::make_unique<EtokenCard>(kJacartaAtr, o);
  // The three applets have separate file systems, so EF 1001 is added to each of them.
  auto& g = card->add<Gost2Applet>();
  fill_gost2(g);
  g.files.efs[kBenchEf] = IsoFiles::pattern(kBenchEfSize);
  auto& j = add_java(*card);
  j.select_needs_le = true;
  j.files.efs[kBenchEf] = IsoFiles::pattern(kBenchEfSize);
  add_ziriziduz(*card).files.efs[kBenchEf] = IsoFiles::pattern(kBenchEfSize);
  return card;
}

// ---- the media personalities ----

const char kMediaUserPin[] = "19283746";
const char kMediaAdminPin[] = "55667788";
// DataStore and GOST set these limits PIN by PIN through media_pin. Applets that take one count
// for all PINs get the user limit through media_options.
constexpr uint8_t kMediaUserTries = 3, kMediaAdminTries = 5;

// Copies exactly eight bytes, so value must have at least eight characters; the terminating zero
// is left out. With a limit of 3, the third wrong PIN in a row already answers blocked.
void media_pin(PinObject& pin, const char* value, uint8_t tries) {
  pin.value = Bytes(value, value + 8);
  pin.limit = tries;
}

// An identifier of the profile's own: n bytes from the seed on.
Bytes media_id(uint8_t seed, size_t n) {
  // Seeds must lie far enough apart to keep the ids distinct: 0x42 with six bytes gives 42 to 47,
  // and the next PRO token starts at 4B. A sum past FF wraps to 00.
  Bytes id(n);
  for (size_t i = 0; i < n; ++i) id[i] = uint8_t(seed + i);
  return id;
}

// The user and administrator PINs of the personality's pin pair, and its id in the status.
template <class Applet>
void media_status(Applet& a, PinObject& user, PinObject& admin, uint8_t seed, size_t idAt) {
  // The status must already hold idAt + 8 bytes: that is 30 of 34 for DataStore and exactly 24 of
  // 24 for GOST. The sync comes last so that it follows both the PIN and the id changes.
  media_pin(user, kMediaUserPin, kMediaUserTries);
  media_pin(admin, kMediaAdminPin, kMediaAdminTries);
  const Bytes id = media_id(seed, 8);
  std::copy(id.begin(), id.end(), a.status.begin() + long(idAt));
  a.sync_status();
}

void media(DataStoreApplet& d, uint8_t seed) { media_status(d, d.pins[0], d.pins[1], seed, 22); }
// The pair is the other way round from DataStore: pins[1] is the user's and pins[0] the
// administrator's. Swapping them would give the user five tries and the administrator three.
void media(GostApplet& g, uint8_t seed) { media_status(g, g.pins[1], g.pins[0], seed, 16); }

// GOST-2 keeps its id in record 00, not in a status field, and only a user PIN is set, so
// media_status does not fit. Record 00 must be filled beforehand, as the copy would run past the
// end of an empty one.
void media(Gost2Applet& g, uint8_t seed, size_t idAt) {
  media_pin(g.user_pin, kMediaUserPin, kMediaUserTries);
  const Bytes id = media_id(seed, 8);
  std::copy(id.begin(), id.end(), g.records[0x00].begin() + long(idAt));
  g.sync_pin_record();
}

// The Java, Zivud and PRO personalities count every PIN's tries from the options.
Options media_options(const Options& given) {
  // Works on a copy and puts 3 over whatever the tries option gave, so media wins when both are
  // present.
  Options o = given;
  if (o.media) o.tries = kMediaUserTries;
  return o;
}

// The Java and PRO tokens: a PRO applet of the ATR with the profile's identifier.
std::unique_ptr<EtokenCard> pro_token(const char* atr, uint8_t seed, bool pro4, const Options& given) {
  // Adjusted before the card is built, because the card takes the options in its constructor.
  // Unlike pro_model, this builder adds no EF 1001 and derives the id from the seed.
  const Options o = media_options(given);
  auto card = std::make_unique<EtokenCard>(from_hex(atr), o);
  auto& p = card->add<ProApplet>(o.media ? kMediaUserPin : "12345678", salt_01_to_14(), pro4);
  Bytes object81(18, 0x00);
  const Bytes id = media_id(seed, 6);
  std::copy(id.begin(), id.end(), object81.begin() + 10);
  p.objects[0x81] = object81;
  p.objects[0x82] = {0x04, 0x02, 0x00, 0x00};
  p.objects[0x83] = {0x00};
  p.objects[0x89] = {0x00, 0x00, 0x00, 0x40, 0x00, 0x00};
  p.objects[0x8A] = {0x00, 0x80};
  return card;
}

// A Java token: the Java applet and its card manager of version 8 with neutral production data.
std::unique_ptr<EtokenCard> java_token(const char* atr, uint8_t seed, uint8_t managerVersion,
                                       const Options& given) {
  const Options o = media_options(given);
  auto card = std::make_unique<EtokenCard>(from_hex(atr), o);
  // add_java writes its fixed id first and the next line replaces it, so the order matters.
  auto& j = add_java(*card, o.media ? kMediaUserPin : "1234567890");
  j.id = media_id(seed, 8);
  auto& m = card->add<JavaManagerApplet>();
  // etoken-java10 and java-refused have the same ATR and differ only in this byte, 8 against 9,
  // and in the id seed.
  m.cplc[9] = managerVersion;
  m.record46 = {0x4A, 0x43, 0x4D, 0x01};
  m.record01 = {0x01, 0x02, 0x03, 0x04};
  return card;
}

// The etoken- PRO profiles carry the same ATRs as pro16, pro32, pro42 and pro42b, but each has its
// own id seed and takes the media PIN.
std::unique_ptr<EtokenCard> etoken_pro16(const Options& o) { return pro_token("3BE200FFC11031FE55C8029C", 0x16, false, o); }
std::unique_ptr<EtokenCard> etoken_pro32(const Options& o) { return pro_token("3BF29800FFC11031FE55C80315", 0x32, false, o); }
std::unique_ptr<EtokenCard> etoken_pro42(const Options& o) { return pro_token("3BF2180000C10A31FE55C80675", 0x42, true, o); }
std::unique_ptr<EtokenCard> etoken_pro42b(const Options& o) { return pro_token("3BF2180002C10A31FE58C80975", 0x4B, true, o); }
std::unique_ptr<EtokenCard> etoken_java10(const Options& o) {
  return java_token("3BD518008131FE7D8073C82110F4", 0x10, 8, o);
}
std::unique_ptr<EtokenCard> etoken_java10b(const Options& o) {
  return java_token("3BD5180081313A7D8073C8211030", 0x1B, 8, o);
}
// A lone Java applet whose card manager reports version 9: refused by the carrier.
std::unique_ptr<EtokenCard> java_refused(const Options& o) {
  return java_token("3BD518008131FE7D8073C82110F4", 0x90, 9, o);
}

std::unique_ptr<EtokenCard> jacarta_lt(const Options& given) {
  const Options o = media_options(given);
  auto card = std::make_unique<EtokenCard>(from_hex("3BDC18FF8111FE8073C82113660106013080018D"), o);
  auto& z = card->add<JavaApplet>(o.media ? kMediaUserPin : "1234567890", salt_01_to_14(), true);
  z.version = {0x01, 0x00};
  z.id = media_id(0x4C, 8);
  z.memory_free = 32768;
  z.memory_total = 73728;
  return card;
}

// GOST over T=0.
std::unique_ptr<EtokenCard> jacarta_emv(const Options& given) {
  Options o = given;
  // Forces T=0 whatever the options say, before the card is built from them. The tries option is
  // left alone, since media sets the limits PIN by PIN.
  o.t0 = true;
  auto card = std::make_unique<EtokenCard>(from_hex("3B6C00FF8073C8211366010611590001"), o);
  auto& g = card->add<GostApplet>();
  // 24 bytes is the least media can work with, as it writes the id at 16 to 23.
  g.status.assign(24, 0x00);
  for (uint8_t i = 0; i < 4; ++i) g.status[1 + i] = uint8_t(i + 1);
  g.label = text("JaCarta EMV");
  if (o.media) media(g, 0xE0);
  // media has synced already; this call covers the token without media.
  g.sync_status();
  return card;
}

std::unique_ptr<EtokenCard> jacarta_nfc(const Options& o) {
  auto card = std::make_unique<EtokenCard>(from_hex("3B8C80018073C82113660106115900012C"), o);
  add_fkn(*card);
  auto& g = card->add<Gost2Applet>();
  fill_gost2(g);
  // Only GOST-2 takes the media PIN and an id, F0 to F7; the FKN values stay as add_fkn set them.
  if (o.media) media(g, 0xF0, 24);
  return card;
}

// No applet answers.
std::unique_ptr<EtokenCard> empty_token(const Options& o) {
  // The same ATR as kJacartaAtr, so the token looks like jacarta until an applet is selected.
  return std::make_unique<EtokenCard>(from_hex("3BDC18FF8191FE1FC38073C821136601061159000128"), o);
}

// DataStore and GOST-2 (2.5.4) with the JaCarta-3 manager.
std::unique_ptr<EtokenCard> jacarta(const Options& o) {
  auto card = std::make_unique<EtokenCard>(kJacartaAtr, o);
  auto& d = add_datastore(*card);
  auto& g = card->add<Gost2Applet>();
  fill_gost2(g);
  add_manager(*card);
  // Has to follow the fill functions, whose ids it replaces: 51 to 58 for DataStore and 61 to 68
  // for GOST-2.
  if (o.media) {
    media(d, 0x51);
    media(g, 0x61, 24);
  }
  return card;
}

std::unique_ptr<EtokenCard> ziriziduz(const Options& given) {
  const Options o = media_options(given);
  auto card = std::make_unique<EtokenCard>(kZiriziduzAtr, o);
  auto& z = add_ziriziduz(*card);
  z.files.efs[kBenchEf] = IsoFiles::pattern(kBenchEfSize);
  // Assigns the whole id, so C1 to C8 give way to 71 to 78.
  if (o.media) z.id = media_id(0x71, 8);
  return card;
}

// make_profile scans from the top and compares whole names, so a second entry with the same name
// would not be reached. A new builder can be selected only once it is listed here.
const std::pair<const char*, std::function<std::unique_ptr<EtokenCard>(const Options&)>> kProfiles[] = {
    {"jacarta", jacarta}, {"jacarta-fkn", jacarta_fkn}, {"jacarta-gost", jacarta_gost}, {"java", java},
    {"pro42", pro42},     {"ziriziduz", ziriziduz},     {"bench", bench},           {"pro16", pro16},
    {"pro32", pro32},     {"pro42b", pro42b},           {"zivud", zivud},
    {"etoken-pro16", etoken_pro16}, {"etoken-pro32", etoken_pro32}, {"etoken-pro42", etoken_pro42},
    {"etoken-pro42b", etoken_pro42b}, {"etoken-java10", etoken_java10}, {"etoken-java10b", etoken_java10b},
    {"jacarta-lt", jacarta_lt}, {"jacarta-emv", jacarta_emv}, {"jacarta-nfc", jacarta_nfc},
    {"java-refused", java_refused}, {"empty", empty_token},
};

}  // namespace

namespace {
// The number of a NAME=N option, within its bounds.
unsigned number_option(const std::string& item, unsigned low, unsigned high) {
  const std::string v = item.substr(item.find('=') + 1);
  size_t used = 0;
  unsigned long n = 0;
  try {
    // Base 0 lets the prefix choose the radix: "tries=0x10" gives 16 and "tries=010" gives 8.
    n = std::stoul(v, &used, 0);
  } catch (const std::exception&) {
    // Makes the length check below fail, so text that is no number and a number too large for
    // unsigned long end in the same exception as one out of bounds.
    used = 0;
  }
  // The whole text must be consumed, which turns down "5x". stoul accepts a minus sign and wraps,
  // so "-1" becomes a huge value and exceeds high.
  if (v.empty() || used != v.size() || n < low || n > high)
    throw std::invalid_argument("bad etoken option \"" + item + "\"");
  return unsigned(n);
}

// KEY.pem:CERT.pem[:WHERE], WHERE pkcs11, capi, 0201 or fips.
ImportItem import_item(const std::string& v) {
  ImportItem item;
  // Splits at the first two colons. In "k.pem:c.pem:capi" a is 5 and b is 11, so the certificate
  // is the 5 characters from index 6 and WHERE is "capi".
  const size_t a = v.find(':'), b = a == std::string::npos ? a : v.find(':', a + 1);
  if (a == std::string::npos) throw std::invalid_argument("bad etoken option \"import=" + v + "\"");
  item.key = v.substr(0, a);
  item.cert = v.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  if (b != std::string::npos) item.where = v.substr(b + 1);
  // An empty WHERE passes, whether it was left out or follows a final colon.
  if (!item.where.empty() && item.where != "pkcs11" && item.where != "capi" && item.where != "0201" &&
      item.where != "fips")
    throw std::invalid_argument("bad etoken option \"import=" + v + "\"");
  return item;
}
}  // namespace

std::unique_ptr<EtokenCard> make_profile(const std::string& args) {
  std::vector<std::string> items;
  // The <= makes empty arguments yield one empty item, so items[0] exists for the lookup below.
  // "jacarta," yields "jacarta" and an empty item, which is then refused as an unknown option.
  for (size_t start = 0; start <= args.size();) {
    const size_t end = std::min(args.find(',', start), args.size());
    items.push_back(args.substr(start, end - start));
    start = end + 1;
  }
  Options o;
  // Item 0 is the profile name. Options are parsed before the name is looked up, so a bad option
  // is reported first. A repeated value option keeps the last value, while imports accumulate.
  for (size_t i = 1; i < items.size(); ++i) {
    const std::string& item = items[i];
    if (item == "t0") o.t0 = true;
    else if (item == "gr-loop") o.gr_loop = true;
    else if (item == "weak-dh") o.weak_dh = true;
    else if (item == "bare-sw") o.bare_sw = true;
    else if (item == "must-change") o.must_change = true;
    else if (item == "user-auth") o.user_auth = true;
    else if (item == "fips") o.fips = true;
    else if (item.rfind("import=", 0) == 0) o.imports.push_back(import_item(item.substr(7)));
    else if (item == "media") o.media = true;
    else if (item == "sespake-spent") o.sespake_spent = true;
    else if (item.rfind("tries=", 0) == 0) o.tries = number_option(item, 1, 255);
    else if (item.rfind("record-base=", 0) == 0) o.record_base = number_option(item, 0, 0xFFFE);
    else if (item.rfind("memory=", 0) == 0) o.memory = number_option(item, 0, 0x7FFFFFFF);
    else if (item.rfind("keys=", 0) == 0) o.keys = number_option(item, 0, 255);
    else if (item.rfind("sm-protocol=", 0) == 0) o.sm_protocol = number_option(item, 0, 2);
    else if (item.rfind("login=", 0) == 0) o.login_type = uint8_t(number_option(item, 0, 255));
    else if (item == "no-base") o.no_base = true;
    else if (item == "isd") o.isd = true;
    else if (item == "securebio") o.securebio = true;
    else if (item.rfind("finger=", 0) == 0) o.finger = item.substr(7);
    else throw std::invalid_argument("unknown etoken option \"" + item + "\"");
  }
  // Calls the builder anew for each request, so two cards of one profile are separate objects.
  for (const auto& [name, make] : kProfiles)
    if (items[0] == name) return make(o);
  throw std::invalid_argument("unknown etoken profile \"" + items[0] + "\"");
}

namespace {
const ModelRegistration registration("etoken", [](const std::string& args) -> std::unique_ptr<Card> {
  auto card = make_profile(args);
  if (!card->options().securebio) return card;
  CapturePlan plan;
  // Read before the card is moved into the reader on the next line. The rest of the plan keeps its
  // defaults, such as a capture of 96 bytes.
  plan.finger = card->options().finger;
  return std::make_unique<SecureBioReader>(std::move(card), plan);
});
}  // namespace

}  // namespace vcard::etoken
