/*
 * Keeps keys by slot number, an empty one counting as missing; keySave moves the whole set aside,
 * and keyRestore copies it back without emptying the saved set.
 */
#include "libapdu/pack.h"

#include "libapdu/exception.h"

namespace libapdu {

Bytes CPackCommon::keyGet(uint64_t slot) {
  if (slot >= slots_.size() || slots_[slot].empty()) ExternalRaise(status::security);
  return slots_[slot];
}

void CPackCommon::keySet(uint64_t slot, Bytes key) {
  if (slot >= slots_.size()) slots_.resize(slot + 1);
  slots_[slot] = std::move(key);
}

void CPackCommon::keyClear() { slots_.clear(); }

void CPackCommon::keySave() {
  saved_ = slots_;
  slots_.clear();
}

void CPackCommon::keyRestore() { slots_ = saved_; }

}  // namespace libapdu
