/*
 * Checks which code each error layer raises for a card's status word. Words picked by hand go
 * through outcome(), which folds "returned" and "raised" into one number, and are compared with
 * the codes written beside them. The last test instead reads rows from a text file and lets
 * expected() work out the result, a second implementation of the lookup that must agree with the
 * layer under test. make() supplies a new layer for each case or family, so no state passes from
 * one to the next.
 */
#include "libapdu/error.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "libapdu/exception.h"
#include "test_support.h"

using namespace libapdu;

namespace {

// 0 when raiseSW returns, else the code it raised.
uint32_t outcome(IAppError& layer, uint16_t sw) {
  try {
    layer.raiseSW(sw);
    return 0;
  } catch (const CAException& e) {
    return e.code;
  }
}

// The values index the array in name(), so an enumerator added or moved here needs the same change
// there, and a case in make().
enum Family { Base, DataStore, Gost, Ziriziduz, Java, Zivud, Pro, Fkn, Gost2 };

std::unique_ptr<IAppError> make(Family f) {
  switch (f) {
    case Base: return std::make_unique<IAppError>();
    case DataStore: return std::make_unique<CErrorDataStore>();
    case Gost: return std::make_unique<CErrorGost>();
    case Ziriziduz: return std::make_unique<CErrorZiriziduz>();
    case Java: return std::make_unique<CErrorJava>();
    case Zivud: return std::make_unique<CErrorZivud>();
    case Pro: return std::make_unique<CErrorPro>();
    case Fkn: return std::make_unique<CErrorFKN>();
    case Gost2: return std::make_unique<CErrorGost2>();
  }
  return nullptr;
}

const char* name(Family f) {
  static const char* names[] = {"base", "DataStore", "GOST", "ZIRiziduz", "Java", "Zivud", "PRO", "FKN", "GOST-2"};
  return names[f];
}

}  // namespace

TEST(StatusWords, CommonMappingByRange) {
  // Neighbouring words mark the edges of a range: 6280 and 6287 give 6200 while 6281 between them
  // gives 6281, and 6B00 is mapped but 6B01 is not. FFFF is the code for a word that no rule
  // covers.
  struct Case { uint16_t sw; uint32_t code; } cases[] = {
      {0x9000, 0},      {0x9001, 0},      {0x6110, 0},      {0x6200, 0x6200}, {0x6280, 0x6200},
      {0x6287, 0x6200}, {0x6281, 0x6281}, {0x6284, 0x6281}, {0x6282, 0x6282}, {0x6285, 0x6283},
      {0x6286, 0x6286}, {0x6300, 0x6300}, {0x63C2, 0x6300}, {0x6381, 0x6400}, {0x65FF, 0x6400},
      {0x6600, 0x6900}, {0x6700, 0x6B00}, {0x68FF, 0x6B00}, {0x6982, 0x6900}, {0x6981, 0x6283},
      {0x6983, 0x6983}, {0x6986, 0x6A82}, {0x6A81, 0x6B00}, {0x6A83, 0x6A82}, {0x6A88, 0x6A82},
      {0x6A84, 0x6400}, {0x6A8A, 0x6A89}, {0x6A8B, 0x6B00}, {0x6B00, 0x6B00}, {0x6B01, 0xFFFF},
      {0x6C10, 0x6B00}, {0x6EFF, 0x6B00}, {0x6F42, 0x6F00}, {0x0000, 0xFFFF}, {0x60FF, 0xFFFF},
      {0x7000, 0xFFFF}, {0x9100, 0xFFFF}};
  IAppError base;
  for (const auto& c : cases) EXPECT_EQ(outcome(base, c.sw), c.code) << std::hex << c.sw;
}

TEST(StatusWords, FamiliesRewriteTheirOwnWordsFirst) {
  struct Case { Family f; uint16_t sw; uint32_t code; } cases[] = {
      // Success words: the common ones pass, the complete tables accept 9000 alone.
      {Pro, 0x9001, 0}, {Java, 0x6110, 0}, {DataStore, 0x6110, 0}, {Gost, 0x9001, 0}, {Ziriziduz, 0x6110, 0},
      {Fkn, 0x9000, 0}, {Fkn, 0x9001, 0xFFFF}, {Gost2, 0x6110, 0xFFFF},
      // 6B00 everywhere but ZIRiziduz.
      {Java, 0x6B00, 0x6B00}, {Pro, 0x6B00, 0x6B00}, {Fkn, 0x6B00, 0x6B00}, {Ziriziduz, 0x6B00, 0x6400},
      {Gost, 0x6D12, 0x6A82}, {Gost, 0x6E12, 0x6A82}, {Gost, 0x6D00, 0xFFFF}, {Gost, 0x6F00, 0x6F00},
      {Gost, 0x6EA4, 0x6983}, {Gost, 0x6D31, 0x6400},
      {DataStore, 0x6F00, 0x6400}, {DataStore, 0x6F01, 0x6F00}, {DataStore, 0x6700, 0x6B00},
      {DataStore, 0x6704, 0x6983}, {DataStore, 0x6701, 0x6A82},
      {Java, 0x6701, 0x6283}, {Zivud, 0x6715, 0x6F00}, {Java, 0x6725, 0x6B00}, {Zivud, 0x6734, 0x6A82},
      {Java, 0x6736, 0x6900}, {Java, 0x670A, 0x6B00}, {Java, 0x67FF, 0x6F00},
      {Pro, 0x9850, 0x6F00}, {Pro, 0x6F86, 0x6A82},
      {Fkn, 0x671F, 0x671F}, {Gost2, 0x6A84, 0x6A84}, {Fkn, 0x670B, 0x6A80}, {Gost2, 0x6703, 0x6983},
      {Fkn, 0x6999, 0x6400}, {Gost2, 0x6A86, 0x6B00}, {Fkn, 0x6A83, 0xFFFF}};
  for (const auto& c : cases) {
    auto layer = make(c.f);
    EXPECT_EQ(outcome(*layer, c.sw), c.code) << name(c.f) << " " << std::hex << c.sw;
  }
}

TEST(StatusWords, ShortRepliesGiveZeroWhichNoFamilyAccepts) {
  IAppError base;
  // One byte holds no status word, so the result is 0; otherwise the last two bytes count, high
  // byte first.
  EXPECT_EQ(base.extractSW(Bytes{0x90}), 0);
  EXPECT_EQ(base.extractSW(Bytes{0x01, 0x02, 0x63, 0xC1}), 0x63C1);
  for (Family f : {Base, DataStore, Gost, Ziriziduz, Java, Zivud, Pro, Fkn, Gost2}) {
    auto layer = make(f);
    // The 0 from a short reply goes on as word 0000 and has to end in FFFF, so a cut-off reply
    // cannot pass for success.
    EXPECT_EQ(outcome(*layer, layer->extractSW(Bytes{0x90})), 0xFFFFu) << name(f);
  }
}

namespace {

struct Range {
  std::string kind, family;
  uint32_t first = 0, last = 0;
  uint32_t result = 0;  // 0 for "ok"; for "reduce" the SW1
};

std::vector<Range> read_tables() {
  // A file that cannot be opened gives an empty list here, not an error; the size check in the
  // test catches that.
  std::ifstream in(azu::test::source_dir() + "/libapdu/tests/data/status_words.txt");
  std::vector<Range> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    Range r;
    s >> r.kind;
    if (r.kind != "base") s >> r.family;
    auto number = [](const std::string& t) { return t == "ok" ? 0u : uint32_t(std::stoul(t, nullptr, 16)); };
    std::string a, b, c;
    if (r.kind == "reduce") {
      s >> a;
      r.result = number(a);
    } else {
      s >> a >> b >> c;
      r.first = number(a);
      r.last = number(b);
      r.result = number(c);
    }
    out.push_back(r);
  }
  return out;
}

// The result the transcribed tables give for one word: 0 for success, else the code.
uint32_t expected(const std::vector<Range>& tables, const std::string& family, uint32_t sw) {
  // One "only" row makes the family's table complete: a word outside its rows gives FFFF and the
  // base rows are not consulted.
  bool complete = false;
  for (const auto& r : tables)
    if (r.kind == "only" && r.family == family) {
      complete = true;
      if (sw >= r.first && sw <= r.last) return r.result;
    }
  if (complete) return 0xFFFF;
  // A reduced word keeps its low byte alone, so with 67 as the SW1 6712 becomes 0012. This has to
  // come before the "map" rows, which are matched against the reduced word.
  for (const auto& r : tables)
    if (r.kind == "reduce" && r.family == family && (sw >> 8) == r.result) sw &= 0xFF;
  // The first matching row rewrites the word once. Without the break, a later row could match the
  // new value and rewrite it again.
  for (const auto& r : tables)
    if (r.kind == "map" && r.family == family && sw >= r.first && sw <= r.last) {
      sw = r.result;
      break;
    }
  for (const auto& r : tables)
    if (r.kind == "base" && sw >= r.first && sw <= r.last) return r.result;
  return 0xFFFF;
}

// Every word the tables name lies in these ranges; outside them a sample suffices (each check
// raises an exception, which costs under the sanitizers).
bool where_tables_act(uint32_t sw) {
  return sw <= 0x01FF || (sw >= 0x6000 && sw <= 0x70FF) || (sw >= 0x9000 && sw <= 0x99FF);
}

}  // namespace

TEST(StatusWords, EveryWordWhereTheTablesActFollowsTheTranscribedTables) {
  const auto tables = read_tables();
  ASSERT_GT(tables.size(), 100u);
  // Zivud is held to the Java rows and GOST-2 to the FKN rows.
  struct Layer { Family f; const char* table; } layers[] = {
      {Base, "none"}, {DataStore, "DataStore"}, {Gost, "GOST"}, {Ziriziduz, "ZIRiziduz"}, {Java, "Java"},
      {Zivud, "Java"}, {Pro, "PRO"}, {Fkn, "FKN"}, {Gost2, "FKN"}};
  for (const auto& l : layers) {
    auto layer = make(l.f);
    int wrong = 0;
    // The counter is wider than a status word because a 16-bit one would wrap after FFFF and the
    // loop would not end.
    for (uint32_t sw = 0; sw <= 0xFFFF; ++sw) {
      if (!where_tables_act(sw) && sw % 97 != 0) continue;
      uint32_t want = expected(tables, l.table, sw), got = outcome(*layer, uint16_t(sw));
      // Only the first five mismatches are printed, but counting goes on, so the check after the
      // loop shows the full number.
      if (want != got && ++wrong <= 5) ADD_FAILURE() << name(l.f) << " " << std::hex << sw << ": " << got << " not " << want;
    }
    EXPECT_EQ(wrong, 0) << name(l.f);
  }
}
