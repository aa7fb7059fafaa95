// The push tokenizer fed in splits: a walk that opens every constructed element and takes every
// primitive whole must see the same token sequence for any split of the input as for the whole.
#include <string>

#include "azu/asn1/push.h"
#include "fuzz.h"
#include "split.h"

namespace {

using azu::asn1::PushHeader;
using azu::asn1::PushTokenizer;

constexpr size_t kMaxElement = 1 << 16;

// Walks what the tokenizer holds; appends tokens to out. False when more input is needed, true
// when the walk ended (input used up at the top level, or an error, recorded as a token).
bool walk(PushTokenizer& t, bool final, std::string& out) {
  for (;;) {
    if (t.depth() > 0) {
      const int st = t.frame_end();
      if (st == 0) {
        out += "end;";
        continue;
      }
      if (st == PushTokenizer::kNeed) {
        if (!final) return false;
        out += "truncated;";
        return true;
      }
      if (st < 0) {
        out += "error " + std::to_string(st) + ";";
        return true;
      }
    } else if (t.avail() == 0) {
      if (!final) return false;
      out += "done;";
      return true;
    }
    PushHeader h;
    int st = t.peek(h);
    if (st == 0 && h.constructed) {
      st = t.open(h, 0);
      if (st == 0) out += "open " + std::to_string(h.tag0) + (h.indefinite ? " inf;" : ";");
    } else if (st == 0) {
      const uint8_t* p = nullptr;
      size_t n = 0;
      st = t.whole(kMaxElement, p, n);
      if (st == 0) out += "prim " + std::to_string(h.tag0) + " " + std::string(reinterpret_cast<const char*>(p), n) + ";";
    }
    if (st == PushTokenizer::kNeed) {
      if (!final) return false;
      out += "truncated;";
      return true;
    }
    if (st < 0) {
      out += "error " + std::to_string(st) + ";";
      return true;
    }
    t.compact();
  }
}

}  // namespace

extern "C" void azu_fuzz_write_seeds(const char* dir) {
  const std::string pki = azufuzz::pki_dir();
  for (const char* f : {"ca.crt", "user512.crt", "crl/ca.crl"}) {
    FuzzBytes seed{0, 0, 0, 7};
    const FuzzBytes der = azufuzz::read_der(pki + "/" + f);
    seed.insert(seed.end(), der.begin(), der.end());
    azufuzz::write_seed(dir, std::string(f).substr(std::string(f).rfind('/') + 1), seed);
  }
  // Indefinite lengths, as streamed messages carry them.
  azufuzz::write_seed(dir, "indefinite", FuzzBytes{1, 2, 3, 4, 0x30, 0x80, 0x24, 0x80, 0x04, 0x01, 'a', 0x04, 0x02,
                                                     'b', 'c', 0, 0, 0x02, 0x01, 0x05, 0, 0});
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const azufuzz::SplitInput in = azufuzz::split_input(data, size);
  std::string whole;
  {
    PushTokenizer t;
    t.push(in.data, in.size, true);
    walk(t, true, whole);
  }
  std::string split;
  {
    PushTokenizer t;
    size_t fed = 0;
    bool ended = false;
    azufuzz::feed_in_splits(in, [&](const uint8_t* p, size_t n) {
      fed += n;
      t.push(p, n, fed == in.size);
      ended = walk(t, fed == in.size, split);
      return !ended;
    });
    if (!ended) {
      t.push(nullptr, 0, true);
      walk(t, true, split);
    }
  }
  FUZZ_CHECK(whole == split);
  return 0;
}
