/*
 * Turns each applet operation into one command for the token and hands back its status, where 0 is
 * success. The public methods fix the class, instruction and P1/P2 bytes and pack file ids and key
 * references. The private sender then passes the result to the shared command processor with this
 * applet's error mapping. The object holds just the context pointer. The selected applet, current
 * file, logged-in sanctions and chosen key stay on the card, so callers must switch applet, select
 * and log in before the commands that rely on them.
 */
#include "carriers/rutoken/micron/apdu.h"

#include "azu/support/secure.h"
#include "carriers/rutoken/apdu/processor.h"

namespace carriers::rutoken::micron {

const uint8_t kMicronAid[8] = {0xA0, 0x00, 0x00, 0x01, 0x51, 0x00, 0x00, 0x00};
const uint8_t kRutokenAid[12] = {0xF0, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};

namespace {

// Room for the 256 bytes that a zero expected length asks for, plus two more.
constexpr size_t kAnswerMax = 258;

// Ids go out high byte first, whatever the host's byte order: {0x3F02, 0x3F01} becomes 3F 02 3F
// 01. An empty path gives empty data.
Bytes path_bytes(const std::vector<uint16_t>& path) {
  Bytes out;
  for (uint16_t id : path) {
    out.push_back(static_cast<uint8_t>(id >> 8));
    out.push_back(static_cast<uint8_t>(id));
  }
  return out;
}

std::vector<uint16_t> root_and(const std::vector<uint16_t>& path) {
  std::vector<uint16_t> full{0x3F02, 0x3F01};
  full.insert(full.end(), path.begin(), path.end());
  return full;
}

}  // namespace

// 6900 has to be caught before the shared mapping sees it. The tries argument is then left
// untouched.
uint32_t get_rutoken_micron_error(uint16_t sw, void* tries) {
  if (sw == 0x6900) return kInternal;
  return get_rutoken_error(sw, tries);
}

// A null answer differs from an ignored one: it passes no buffer and no length, which changes the
// command sent. Callers that drop the data but still pass a buffer do so for that reason.
uint32_t MicronAPDU::send(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data, Bytes* answer,
                          uint64_t expected) const {
  const uint8_t header[4] = {cla, ins, p1, p2};
  if (answer == nullptr)
    return send_command(ctx_, get_rutoken_micron_error, header, data.data(), data.size(), nullptr, nullptr);
  azu::SecureBytes buf(kAnswerMax, 0);
  uint64_t n = expected;
  uint32_t st = send_command(ctx_, get_rutoken_micron_error, header, data.data(), data.size(), buf.data(), &n);
  // The processor overwrites n with the answer's length. The clamp keeps the copy below inside
  // buf, and a failed command leaves the answer empty, not stale.
  if (n > buf.size()) n = buf.size();
  answer->assign(buf.begin(), buf.begin() + static_cast<long>(st == 0 ? n : 0));
  return st;
}

uint32_t MicronAPDU::switchToMicron() const {
  Bytes ignored;
  return send(0x00, 0xA4, 0x04, 0x0C, Bytes(kMicronAid, kMicronAid + 8), &ignored);
}

// The commands below ask for no answer data: no Le goes with them.
uint32_t MicronAPDU::switchToRutoken() const {
  return send(0x00, 0xA4, 0x04, 0x0C, Bytes(kRutokenAid, kRutokenAid + 12), nullptr);
}

uint32_t MicronAPDU::selectByFullPath(const std::vector<uint16_t>& path) const {
  return send(0x00, 0xA4, 0x08, 0x0C, path_bytes(path), nullptr);
}

uint32_t MicronAPDU::changePin(uint8_t sanction, const Bytes& pin) const {
  return send(0x00, 0x24, 0x01, sanction, pin, nullptr);
}

// With len 0 the pin pointer is not read, so it may be null, and the command goes out without
// data.
uint32_t MicronAPDU::loginRutoken(uint8_t rights, const uint8_t* pin, size_t len) const {
  return send(0x00, 0x20, 0x00, rights, len != 0 ? Bytes(pin, pin + len) : Bytes(), nullptr);
}

uint32_t MicronAPDU::selectRealMF() const {
  Bytes ignored;
  return send(0x00, 0xA4, 0x00, 0x0C, {0x3F, 0x00}, &ignored);
}

uint32_t MicronAPDU::selectMF() const { return selectByFullPath({0x3F02, 0x3F01}); }
uint32_t MicronAPDU::selectFromMF(const std::vector<uint16_t>& path) const { return selectByFullPath(root_and(path)); }
uint32_t MicronAPDU::selectFromMF(uint16_t id) const { return selectByFullPath(root_and({id})); }

uint32_t MicronAPDU::select(uint16_t child) const {
  Bytes ignored;
  return send(0x00, 0xA4, 0x01, 0x0C, path_bytes({child}), &ignored);
}

uint32_t MicronAPDU::select(const Bytes& relative_path) const {
  Bytes ignored;
  return send(0x00, 0xA4, 0x09, 0x0C, relative_path, &ignored);
}

// Cuts the answer down to its 62 element: 62 24 at the front means 0x24 + 2 = 38 bytes, and
// whatever follows is dropped. A shorter answer or another tag gives kBadAnswer. The output is
// cleared first, so it is empty on each failure and must not be the same object as the answer.
uint32_t MicronAPDU::fcp_answer(uint32_t st, const Bytes& answer, Bytes& fcp) const {
  fcp.clear();
  if (st != 0) return st;
  if (answer.size() < 2 || answer[0] != 0x62) return kBadAnswer;
  const size_t n = static_cast<size_t>(answer[1]) + 2;
  if (n > answer.size()) return kBadAnswer;
  fcp.assign(answer.begin(), answer.begin() + static_cast<long>(n));
  return 0;
}

// Walks the current directory: P2 04 asks for the first entry and 06 for the next. No position is
// passed, so the card keeps the place between calls.
uint32_t MicronAPDU::getFCPInCurrentDir(bool first, Bytes& fcp) const {
  Bytes answer;
  uint32_t st = send(0x00, 0xA4, 0x00, first ? 0x04 : 0x06, {}, &answer);
  return fcp_answer(st, answer, fcp);
}

uint32_t MicronAPDU::getFCPByPath(const std::vector<uint16_t>& path, Bytes& fcp) const {
  fcp.clear();
  // Two bytes an id: 129 ids would need 258 bytes, so they are refused here without reaching the
  // card, with a code ending in status word 6A82, file not found.
  if (path.size() * 2 > 256) return 0xFFFF6A82u;
  Bytes answer;
  uint32_t st = send(0x00, 0xA4, 0x09, 0x04, path_bytes(path), &answer);
  return fcp_answer(st, answer, fcp);
}

uint32_t MicronAPDU::selectMicronParentFolder() const {
  Bytes ignored;
  return send(0x00, 0xA4, 0x03, 0x00, {}, &ignored);
}

uint32_t MicronAPDU::createXF(const Bytes& fcp) const {
  Bytes ignored;
  return send(0x00, 0xE0, 0x00, 0x00, fcp, &ignored);
}

uint32_t MicronAPDU::activateXF() const {
  Bytes ignored;
  return send(0x00, 0x44, 0x00, 0x00, {}, &ignored);
}

uint32_t MicronAPDU::createPrivateKey(Bytes& public_key) const { return send(0x00, 0x46, 0x00, 0x00, {}, &public_key); }

uint32_t MicronAPDU::createPublicKey(const Bytes& public_key) const {
  Bytes ignored;
  return send(0x00, 0x24, 0x03, 0x00, public_key, &ignored);
}

// Bit 80 marks a public key reference, as in tag 87 of the key's template: id 5 is asked for as
// 85.
uint32_t MicronAPDU::getPublicKey(uint8_t id, Bytes& out) const {
  return send(0x00, 0x46, 0x81, static_cast<uint8_t>(id | 0x80), {}, &out);
}

uint32_t MicronAPDU::loginMicron(uint8_t sanction, const Bytes& pin) const {
  Bytes ignored;
  return send(0x00, 0x20, 0x00, sanction, pin, &ignored);
}

uint32_t MicronAPDU::logoutMicron(uint8_t sanction) const { return send(0x00, 0x20, 0xFF, sanction, {}, nullptr); }

// Selects the working root first, as the reset names just the sanction (09, the user) and no file.
// It sends no PIN value.
uint32_t MicronAPDU::unblockPin() const {
  uint32_t st = selectMF();
  if (st != 0) return st;
  Bytes ignored;
  return send(0x00, 0x2C, 0x03, 0x09, {}, &ignored);
}

uint32_t MicronAPDU::deleteFolder(uint16_t id) const {
  Bytes ignored;
  return send(0x00, 0xE4, 0x00, 0x00, path_bytes({id}), &ignored);
}

uint32_t MicronAPDU::deleteFile(uint16_t id) const { return deleteFolder(id); }

// Chooses the key that a following sign uses. The reference must equal tag 87 of the private key's
// template, so id 5 goes out as 45; mseVerify uses 85 for the public half.
uint32_t MicronAPDU::mseSign(uint8_t id) const {
  Bytes ignored;
  return send(0x00, 0x22, 0x41, 0xB6, {0x83, 0x01, static_cast<uint8_t>(id | 0x40)}, &ignored);
}

uint32_t MicronAPDU::mseVerify(uint8_t id) const {
  Bytes ignored;
  return send(0x00, 0x22, 0x81, 0xB6, {0x83, 0x01, static_cast<uint8_t>(id | 0x80)}, &ignored);
}

uint32_t MicronAPDU::sign(const Bytes& hash, Bytes& signature) const {
  return send(0x00, 0x2A, 0x9E, 0x9A, hash, &signature);
}

// Packs 9A, length, hash, then 9E, length, signature: a 32-byte hash and a 64-byte signature make
// 100 bytes. Each length has one byte, so neither part may exceed 255. The key comes from an
// earlier mseVerify.
uint32_t MicronAPDU::verify(const Bytes& hash, const Bytes& signature) const {
  Bytes data{0x9A, static_cast<uint8_t>(hash.size())};
  data.insert(data.end(), hash.begin(), hash.end());
  data.push_back(0x9E);
  data.push_back(static_cast<uint8_t>(signature.size()));
  data.insert(data.end(), signature.begin(), signature.end());
  Bytes ignored;
  return send(0x00, 0x2A, 0x00, 0xA8, data, &ignored);
}

uint32_t MicronAPDU::processMicronAPDU(const uint8_t* command, size_t length, uint8_t* out, uint64_t* out_len) const {
  if (command == nullptr || length < 4) return SUPSYS_ERR_INVALID_PARAMETER;
  // The fifth byte counts as a data length only when something follows it; a five-byte command is
  // sent as a bare header. With Lc 2, seven bytes are enough (5 + 2), while Lc 3 needs eight and
  // is refused. Bytes past the data are not forwarded.
  size_t data_len = length >= 6 ? command[4] : 0;
  if (length >= 6 && 5 + data_len > length) return SUPSYS_ERR_INVALID_PARAMETER;
  return send_command(ctx_, get_rutoken_micron_error, command, data_len != 0 ? command + 5 : nullptr, data_len, out,
                      out_len);
}

}  // namespace carriers::rutoken::micron
