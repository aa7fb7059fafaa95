#include "cards/inprocess/inprocess.h"

#include <cstring>

#include "cards/apdu.h"

namespace vcard {

namespace {

InProcess& host(TSupSysEContext_* ctx) { return *reinterpret_cast<InProcess*>(ctx); }

bool bare(const Bytes& answer) { return answer.size() == 2; }

}  // namespace

InProcess::InProcess(Card& card) : card_(card) {}

uint32_t InProcess::exchange(const Bytes& command, bool secure, Bytes& answer) {
  answer.clear();
  if (const auto status = faults_.before(command)) {
    transcript_.add({command, {}, secure, *status});
    return *status;
  }
  answer = faults_.after(card_.transmit(command));
  transcript_.add({command, answer, secure, 0});
  return 0;
}

uint32_t InProcess::deliver(const Bytes& answer, uint8_t* resp, uint64_t* resp_len, uint32_t status) {
  if (answer.size() > *resp_len) {
    *resp_len = answer.size();
    return kMoreData;
  }
  if (answer.size() < 2) return kNoAnswer;
  std::memcpy(resp, answer.data(), answer.size());
  *resp_len = answer.size();
  return status;
}

uint32_t InProcess::send_apdu(TSupSysEContext_* ctx, const uint8_t* cmd, uint64_t cmd_len, uint8_t* resp,
                              uint64_t* resp_len) {
  if (ctx == nullptr || cmd == nullptr || cmd_len < 4 || resp == nullptr || resp_len == nullptr || *resp_len < 2 ||
      *resp_len > 65536)
    return kBadArgument;
  InProcess& h = host(ctx);
  Bytes answer;
  if (const uint32_t st = h.exchange(Bytes(cmd, cmd + cmd_len), false, answer)) return st;
  return h.deliver(answer, resp, resp_len, 0);
}

uint32_t InProcess::send_secure_apdu(TSupSysEContext_* ctx, const uint8_t* cmd, uint64_t cmd_len, uint8_t* resp,
                                     uint64_t* resp_len) {
  if (ctx == nullptr || cmd == nullptr || cmd_len < 4 || resp == nullptr || resp_len == nullptr || *resp_len < 2 ||
      *resp_len > 65536)
    return kBadArgument;
  InProcess& h = host(ctx);
  if (!h.session_) return kNoSession;
  const Bytes command(cmd, cmd + cmd_len);
  Bytes answer;
  if (const uint32_t st = h.exchange(command, true, answer)) return st;
  if (bare(answer) && answer[0] == 0x61) {
    if (const uint32_t st = h.exchange({0x00, 0xC0, 0x00, 0x00, answer[1]}, true, answer)) return st;
  } else if (bare(answer) && answer[0] == 0x6C) {
    auto parsed = parse(command);
    if (parsed) {
      parsed->ne = answer[1] == 0 ? 256 : answer[1];
      parsed->has_le = true;
      if (parsed->apdu_case == 1) parsed->apdu_case = 2;
      if (parsed->apdu_case == 3) parsed->apdu_case = 4;
      if (const uint32_t st = h.exchange(build(*parsed), true, answer)) return st;
    }
  }
  if (bare(answer)) {
    std::memcpy(resp, answer.data(), 2);
    *resp_len = 2;
    return kChannelLost;
  }
  return h.deliver(answer, resp, resp_len, 0);
}

}  // namespace vcard
