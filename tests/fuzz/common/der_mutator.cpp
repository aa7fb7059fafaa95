// The DER-aware custom mutator of the DER targets (see der_mutator.h).
#include "der_mutator.h"

#include <algorithm>
#include <cstring>
#include <random>

// Mutates DER input as a tree, so that lengths stay consistent after a change.
// LLVMFuzzerCustomMutator parses the bytes into nodes, lets mutate_tree change one node of a copy,
// and writes the copy back over the input with fresh lengths. Parsing and writing both recurse
// through constructed nodes and through strings that wrap DER. When no prefix parses or no attempt
// gives a usable result, libFuzzer's own LLVMFuzzerMutate does the work.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace azufuzz::der {

namespace {

// Bounds the recursion between parse_all and parse_one. Constructed nesting beyond it fails the
// parse, while a string whose contents nest too deep just stays plain bytes.
constexpr int kMaxDepth = 48;

// One TLV at data[*at]; *at moves past it.
bool parse_one(const uint8_t* data, size_t size, size_t* at, Node& n, int depth);

bool parse_all(const uint8_t* data, size_t size, std::vector<Node>& out, int depth) {
  if (depth > kMaxDepth) return false;
  size_t at = 0;
  while (at < size) {
    Node n;
    if (!parse_one(data, size, &at, n, depth)) return false;
    out.push_back(std::move(n));
  }
  return true;
}

bool parse_one(const uint8_t* data, size_t size, size_t* at, Node& n, int depth) {
  size_t i = *at;
  if (i >= size) return false;
  const uint8_t first = data[i++];
  n.tag.push_back(first);
  // Low five bits all set mean the tag number continues in further octets, each but the last with
  // its top bit set. At most five are taken.
  if ((first & 0x1F) == 0x1F) {
    do {
      if (i >= size || n.tag.size() > 5) return false;
      n.tag.push_back(data[i]);
    } while (data[i++] & 0x80);
  }
  if (i >= size) return false;
  size_t len = data[i++];
  if (len == 0x80) return false;  // indefinite: not DER
  // Long form: the low seven bits count the length octets. 82 01 2C has two, giving 0x012C = 300.
  // Non-minimal lengths are accepted here, and write makes them minimal again.
  if (len > 0x80) {
    const size_t octets = len & 0x7F;
    if (octets > 4 || i + octets > size) return false;
    len = 0;
    for (size_t k = 0; k < octets; ++k) len = (len << 8) | data[i++];
  }
  if (len > size - i) return false;
  n.constructed = (first & 0x20) != 0;
  const uint8_t* v = data + i;
  if (n.constructed) {
    if (!parse_all(v, len, n.children, depth + 1)) return false;
  } else {
    n.value.assign(v, v + len);
    // OCTET and BIT STRINGs often carry DER (extensions, keys): reach inside when they parse whole.
    const size_t skip = first == 0x03 ? 1 : first == 0x04 ? 0 : len + 1;
    if (skip < len && (first != 0x03 || v[0] == 0)) {
      std::vector<Node> inner;
      if (parse_all(v + skip, len - skip, inner, depth + 1) && !inner.empty()) {
        n.wraps = true;
        n.children = std::move(inner);
        n.value.resize(skip);
      }
    }
  }
  *at = i + len;
  return true;
}

// Writes the shortest length unless extra asks for leading zero octets. 300 gives 82 01 2C, and
// with extra 1 it gives 83 00 01 2C; 5 gives 05, and with extra 1 it gives 82 00 05.
void put_length(std::vector<uint8_t>& out, size_t len, uint8_t extra) {
  uint8_t octets[8];
  size_t n = 0;
  for (size_t l = len; l != 0; l >>= 8) octets[n++] = uint8_t(l);
  if (len < 0x80 && extra == 0) {
    out.push_back(uint8_t(len));
    return;
  }
  const size_t total = n + extra;
  out.push_back(uint8_t(0x80 | total));
  out.insert(out.end(), extra, 0);
  for (size_t k = n; k-- > 0;) out.push_back(octets[k]);
}

void write_node(const Node& n, std::vector<uint8_t>& out) {
  std::vector<uint8_t> contents;
  if (n.constructed) {
    contents = write(n.children);
  } else {
    contents = n.value;
    if (n.wraps) {
      const std::vector<uint8_t> inner = write(n.children);
      contents.insert(contents.end(), inner.begin(), inner.end());
    }
  }
  out.insert(out.end(), n.tag.begin(), n.tag.end());
  put_length(out, contents.size(), n.long_length);
  out.insert(out.end(), contents.begin(), contents.end());
}

struct Place {
  std::vector<Node>* siblings;
  size_t index;
};

// Lists nodes at every depth, parents before children. The places point into the tree's own
// vectors, so they hold only until the tree is changed.
void collect(std::vector<Node>& nodes, std::vector<Place>& out) {
  for (size_t i = 0; i < nodes.size(); ++i) {
    out.push_back(Place{&nodes, i});
    collect(nodes[i].children, out);
  }
}

// The universal tags a parser of these formats meets, primitive and constructed.
const uint8_t kPrimitive[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0A, 0x0C, 0x13, 0x16, 0x17, 0x18, 0x1E};
const uint8_t kConstructed[] = {0x30, 0x31};

// Keeps the class and constructed bits, so the node's contents still match its form: A0 can become
// A3, but not 83. A tag of several octets shrinks to one.
void change_tag(Node& n, std::minstd_rand& rng) {
  const uint8_t cls = n.tag[0] & 0xC0;
  const uint8_t form = n.tag[0] & 0x20;
  uint8_t number;
  if (cls == 0) {
    number = form ? kConstructed[rng() % sizeof kConstructed] & 0x1F : kPrimitive[rng() % sizeof kPrimitive];
  } else {
    number = uint8_t(rng() % 8);
  }
  n.tag.assign(1, uint8_t(cls | form | number));
}

}  // namespace

bool parse(const uint8_t* data, size_t size, std::vector<Node>& out) {
  out.clear();
  return size > 0 && parse_all(data, size, out, 0);
}

std::vector<uint8_t> write(const std::vector<Node>& nodes) {
  std::vector<uint8_t> out;
  for (const Node& n : nodes) write_node(n, out);
  return out;
}

bool mutate_tree(std::vector<Node>& nodes, unsigned seed, size_t max_size) {
  std::minstd_rand rng(seed | 1u);
  std::vector<Place> places;
  collect(nodes, places);
  if (places.empty()) return false;
  const Place p = places[rng() % places.size()];
  std::vector<Node>& sib = *p.siblings;
  Node& n = sib[p.index];
  switch (rng() % 6) {
    case 0: {  // the value bytes (an encapsulated tree becomes plain bytes first)
      if (n.constructed) return false;
      if (n.wraps) {
        const std::vector<uint8_t> inner = write(n.children);
        n.value.insert(n.value.end(), inner.begin(), inner.end());
        n.children.clear();
        n.wraps = false;
      }
      const size_t used = n.value.size();
      // Leaves the mutator room to grow: 10 bytes get 36, capped by max_size. The size of the
      // whole message is checked later by the caller.
      const size_t room = std::min<size_t>(max_size, used * 2 + 16);
      if (room < used) return false;
      n.value.resize(room);
      n.value.resize(LLVMFuzzerMutate(n.value.data(), used, room));
      return true;
    }
    case 1:  // the same length in a long form
      n.long_length = uint8_t(1 + rng() % 2);
      return true;
    case 2:  // deletion
      sib.erase(sib.begin() + long(p.index));
      return true;
    case 3:  // duplication
      // Copies the node first, because n refers to an element of the vector being inserted into.
      sib.insert(sib.begin() + long(p.index), Node(n));
      return true;
    case 4: {  // swap with a sibling
      if (sib.size() < 2) return false;
      const size_t other = rng() % sib.size();
      std::swap(sib[p.index], sib[other]);
      return true;
    }
    default:  // another tag of the same class and form
      change_tag(n, rng);
      return true;
  }
}

}  // namespace azufuzz::der

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  using namespace azufuzz::der;
  // Targets may lead with a selector byte or the four seed bytes of split.h: those stay as they are.
  static const size_t kPrefixes[] = {0, 1, 4};
  std::vector<Node> tree;
  for (size_t prefix : kPrefixes) {
    // Odd seeds skip the tree path. For even ones the first prefix whose remainder parses whole is
    // used, and later prefixes are not tried.
    if ((seed & 1) != 0 || size <= prefix || !parse(data + prefix, size - prefix, tree)) continue;
    for (unsigned attempt = 0; attempt < 4; ++attempt) {
      // Each attempt starts from a fresh copy with another seed, so a failed or oversized mutation
      // leaves no trace in the next.
      std::vector<Node> copy = tree;
      if (!mutate_tree(copy, seed + attempt * 7919u, max_size - prefix)) continue;
      const std::vector<uint8_t> out = write(copy);
      if (out.empty() || out.size() > max_size - prefix) continue;
      std::memcpy(data + prefix, out.data(), out.size());
      return prefix + out.size();
    }
    break;
  }
  return LLVMFuzzerMutate(data, size, max_size);
}
