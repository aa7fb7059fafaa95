// A DER-aware mutation for the targets that read DER (linked into them, it is their
// LLVMFuzzerCustomMutator). Half the time it reads the input as a tree of TLVs and changes one
// node: its value bytes, a long-form length of the same value, a deletion, duplication or swap of
// an element, or its tag changed within its class; then it writes every length again, so that the
// mutant stays well-framed for the parsers behind the target that are not instrumented. Otherwise,
// and whenever the input is not a TLV tree, it leaves the mutation to libFuzzer. A leading
// selector byte or the four seed bytes of split.h are kept as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace azufuzz::der {

struct Node {
  std::vector<uint8_t> tag;          // the identifier octets as read
  bool constructed = false;          // children hold the contents
  bool wraps = false;                // a primitive OCTET or BIT STRING whose contents are DER
  uint8_t long_length = 0;           // extra length octets written (a long form of the same length)
  std::vector<uint8_t> value;        // primitive contents (a BIT STRING's unused-bits octet first)
  std::vector<Node> children;
};

// The TLVs of the bytes, in order: false when they are not a whole sequence of definite-length TLVs.
bool parse(const uint8_t* data, size_t size, std::vector<Node>& out);
// The encoding of the nodes with every length written again.
std::vector<uint8_t> write(const std::vector<Node>& nodes);
// One structural mutation of the tree drawn from seed: false when it found nothing to change.
bool mutate_tree(std::vector<Node>& nodes, unsigned seed, size_t max_size);

}  // namespace azufuzz::der
