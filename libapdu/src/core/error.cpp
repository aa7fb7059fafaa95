/*
 * Turns card status words into library exceptions. The family classes first rewrite the codes
 * peculiar to their applet as standard ones, then pass the result to canonical, which folds many
 * status words into a small set and gives 0 for success; a non-zero result is thrown through
 * ExternalRaise. CErrorFKN stands apart: it maps straight to the final code and never calls
 * canonical. Nothing here keeps state, so raiseSW either throws or returns with nothing changed.
 */
#include "libapdu/error.h"

#include <algorithm>
#include <initializer_list>

#include "libapdu/exception.h"

namespace libapdu {

namespace {

bool in(uint16_t sw, std::initializer_list<uint16_t> set) { return std::find(set.begin(), set.end(), sw) != set.end(); }

bool between(uint16_t sw, uint16_t lo, uint16_t hi) { return sw >= lo && sw <= hi; }

void raise_canonical(uint16_t sw) {
  // Zero means "no error": 0x6110 gives 0 and returns quietly, while 0x6A88 gives 0x6A82 and
  // throws.
  if (uint16_t code = IAppError::canonical(sw)) ExternalRaise(code);
}

}  // namespace

uint16_t IAppError::extractSW(const Bytes& reply) {
  // A reply too short for a status word yields 0. That is not success: canonical(0) ends in the
  // default case and gives 0xFFFF.
  if (reply.size() < 2) return 0;
  return uint16_t(reply[reply.size() - 2] << 8 | reply[reply.size() - 1]);
}

void IAppError::raiseSW(uint16_t sw) { raise_canonical(sw); }

uint16_t IAppError::canonical(uint16_t sw) {
  const uint8_t sw1 = uint8_t(sw >> 8);
  // Only SW1 is tested, so SW2 is free under 90 and 61.
  if (sw1 == 0x90 || sw1 == 0x61) return 0;
  switch (sw1) {
    case 0x62:
      if (in(sw, {0x6281, 0x6284})) return 0x6281;
      if (in(sw, {0x6283, 0x6285})) return 0x6283;
      if (in(sw, {0x6282, 0x6286})) return sw;
      return 0x6200;
    // The low digits of the other 63xx words are lost here: 0x63C2 becomes 0x6300, so a caller
    // that wants them must read the status word first.
    case 0x63: return sw == 0x6381 ? 0x6400 : 0x6300;
    case 0x64:
    case 0x65: return 0x6400;
    case 0x66: return 0x6900;
    case 0x67:
    case 0x68: return 0x6B00;
    case 0x69:
      if (sw == 0x6981) return 0x6283;
      if (sw == 0x6983) return 0x6983;
      if (sw == 0x6986) return 0x6A82;
      return 0x6900;
    case 0x6A:
      if (in(sw, {0x6A82, 0x6A83, 0x6A88})) return 0x6A82;
      if (sw == 0x6A84) return 0x6400;
      if (in(sw, {0x6A89, 0x6A8A})) return 0x6A89;
      return 0x6B00;
    case 0x6B: return sw == 0x6B00 ? 0x6B00 : 0xFFFF;
    case 0x6C:
    case 0x6D:
    case 0x6E: return 0x6B00;
    case 0x6F: return 0x6F00;
    default: return 0xFFFF;
  }
}

void CErrorDataStore::raiseSW(uint16_t sw) {
  // The rewrite has to come before canonical, which would turn any 67xx into 0x6B00. Each
  // substitute is a value that canonical returns unchanged.
  switch (sw) {
    case 0x6701: sw = 0x6A82; break;
    case 0x6702: sw = 0x6400; break;
    case 0x6703: case 0x6705: case 0x6707: sw = 0x6300; break;
    case 0x6704: case 0x6706: sw = 0x6983; break;
    case 0x6708: sw = 0x6A89; break;
    case 0x6709: sw = 0x6900; break;
    case 0x670A: case 0x670B: sw = 0x6B00; break;
    case 0x6F00: sw = 0x6400; break;
    default: break;
  }
  raise_canonical(sw);
}

void CErrorGost::raiseSW(uint16_t sw) {
  // The applet's own error number travels in SW2 under SW1 6D or 6E.
  const uint8_t sw1 = uint8_t(sw >> 8);
  // 0x6D05 becomes 0x0005 and then 0x6F00 below. A number in none of the sets, such as 0x0007,
  // reaches canonical with SW1 00 and gives 0xFFFF.
  if (sw1 == 0x6D || sw1 == 0x6E) sw = sw & 0x00FF;
  if (in(sw, {0x0005, 0x0030, 0x0121})) sw = 0x6F00;
  else if (in(sw, {0x0006, 0x0031})) sw = 0x6400;
  else if (in(sw, {0x0010, 0x0101, 0x0102, 0x0104, 0x0170})) sw = 0x6900;
  else if (in(sw, {0x0012, 0x0060, 0x0082})) sw = 0x6A82;
  else if (in(sw, {0x0013, 0x0062, 0x0063, 0x0103})) sw = 0x6B00;
  else if (in(sw, {0x00A0, 0x00A2})) sw = 0x6300;
  else if (sw == 0x00A4) sw = 0x6983;
  raise_canonical(sw);
}

// 0x6A84 is only a stepping stone: canonical turns it into 0x6400, so that is the code thrown for
// this family's 0x6B00.
void CErrorZiriziduz::raiseSW(uint16_t sw) { raise_canonical(sw == 0x6B00 ? 0x6A84 : sw); }

void CErrorJava::raiseSW(uint16_t sw) {
  // The ranges leave gaps for the single codes handled further down, such as 0x6721 and 0x6734. A
  // 67xx word that no branch names, such as 0x670A, ends as 0x6B00 in canonical.
  if (sw == 0x6701) sw = 0x6283;
  else if (sw == 0x6702 || between(sw, 0x6710, 0x6720) || in(sw, {0x6722, 0x6724, 0x6732, 0x6733}) ||
           between(sw, 0x6726, 0x6730) || between(sw, 0x6737, 0x67FF))
    sw = 0x6F00;
  else if (sw == 0x6703) sw = 0x6A89;
  else if (in(sw, {0x6704, 0x6706, 0x6708, 0x6709, 0x6721, 0x6723, 0x6725, 0x6731})) sw = 0x6B00;
  else if (sw == 0x6705) sw = 0x6300;
  else if (in(sw, {0x6707, 0x6734})) sw = 0x6A82;
  else if (sw == 0x6735) sw = 0x6400;
  else if (sw == 0x6736) sw = 0x6900;
  raise_canonical(sw);
}

void CErrorPro::raiseSW(uint16_t sw) {
  if (sw == 0x6F86) sw = 0x6A82;
  else if (sw == 0x9850) sw = 0x6F00;
  raise_canonical(sw);
}

void CErrorFKN::raiseSW(uint16_t sw) {
  // Only the exact 0x9000 counts as success here; 0x6110, which canonical accepts, would be thrown
  // as 0xFFFF.
  if (sw == 0x9000) return;
  uint16_t code = 0xFFFF;
  if (in(sw, {0x6200, 0x6281, 0x6282, 0x6283, 0x6286, 0x671F, 0x6A84})) code = sw;
  else if (in(sw, {0x6701, 0x6702, 0x6704, 0x671B, 0x671E, 0x6727})) code = 0x6300;
  else if (in(sw, {0x6400, 0x6581, 0x6709, 0x6711, 0x671A, 0x671C, 0x6999, 0x6F00})) code = 0x6400;
  else if (in(sw, {0x6705, 0x6710, 0x6719, 0x6722, 0x6729, 0x6900})) code = 0x6900;
  else if (sw == 0x6703) code = 0x6983;
  else if (in(sw, {0x670B, 0x6717})) code = 0x6A80;
  else if (in(sw, {0x6708, 0x6714, 0x6A82})) code = 0x6A82;
  else if (in(sw, {0x670F, 0x6718, 0x6A89})) code = 0x6A89;
  else if (in(sw, {0x6700, 0x670C, 0x670D, 0x6715, 0x6716, 0x6723, 0x6725, 0x6726, 0x6A86, 0x6B00, 0x6D00, 0x6E00}))
    code = 0x6B00;
  ExternalRaise(code);
}

}  // namespace libapdu
