/*
 * Runs commands against a card object in memory and returns the replies through the reader's
 * C-style send functions. The static entry points check their arguments, turn the context pointer
 * back into the host object and call exchange(), which asks the fault plan first, then the card,
 * and records the outcome. deliver() then copies the reply into the caller's buffer. Both send
 * paths depend on removed_, and the secure one also on session_.
 */
#include "cards/inprocess/inprocess.h"

#include <cstring>

#include "cards/apdu.h"
#include "carriers/pcsc.h"

namespace vcard {

namespace {

InProcess& host(TSupSysEContext_* ctx) { return *reinterpret_cast<InProcess*>(ctx); }

bool bare(const Bytes& answer) { return answer.size() == 2; }

}  // namespace

InProcess::InProcess(Card& card) : card_(card) {}

void InProcess::insert() {
  if (!removed_) return;
  removed_ = false;
  card_.power_on();
}

void InProcess::remove() {
  if (removed_) return;
  removed_ = true;
  // The session ends with the card and insert() does not reopen it, so secure sends answer
  // kNoSession until set_session(true).
  session_ = false;
  card_.power_off();
}

uint32_t InProcess::exchange(const Bytes& command, bool secure, Bytes& answer) {
  answer.clear();
  if (removed_) {
    transcript_.add({command, {}, secure, kNoCard});
    return kNoCard;
  }
  if (auto kept = faults_.kept_answer(command)) {
    answer = std::move(*kept);
    transcript_.add({command, answer, secure, 0});
    return 0;
  }
  if (const auto status = faults_.before(command)) {
    transcript_.add({command, {}, secure, *status});
    return *status;
  }
  try {
    // The card may still get part of the command before the pull, but its reply is dropped. The
    // throw joins the path of a card that raises CardPulled itself, so both end in remove() and a
    // kNoCard entry.
    if (const FaultRule* removal = faults_.removal()) {
      const auto applied = applied_part(*removal, command);
      faults_.after(command, {});
      if (applied) card_.transmit(*applied);
      throw CardPulled();
    }
    answer = faults_.after(command, card_.transmit(command));
  } catch (const CardPulled&) {
    answer.clear();
    remove();
    transcript_.add({command, {}, secure, kNoCard});
    return kNoCard;
  }
  transcript_.add({command, answer, secure, 0});
  return 0;
}

uint32_t InProcess::deliver(const Bytes& answer, uint8_t* resp, uint64_t* resp_len, uint32_t status) {
  // A 258-byte answer for a 256-byte buffer sets *resp_len to 258 and copies nothing; the exchange
  // is already recorded by then.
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
  // 61 10 becomes 00 C0 00 00 10. The new command is built before exchange() clears answer, so
  // answer[1] is still there to read.
  if (bare(answer) && answer[0] == 0x61) {
    if (const uint32_t st = h.exchange({0x00, 0xC0, 0x00, 0x00, answer[1]}, true, answer)) return st;
  } else if (bare(answer) && answer[0] == 0x6C) {
    auto parsed = parse(command);
    if (parsed) {
      // 6C 10 repeats the command with Ne 16, and 6C 00 means 256. Cases 1 and 3 carry no Le, so
      // they move to 2 and 4 to match the added field.
      parsed->ne = answer[1] == 0 ? 256 : answer[1];
      parsed->has_le = true;
      if (parsed->apdu_case == 1) parsed->apdu_case = 2;
      if (parsed->apdu_case == 3) parsed->apdu_case = 4;
      if (const uint32_t st = h.exchange(build(*parsed), true, answer)) return st;
    }
  }
  // The caller still gets the two status bytes, though the call itself fails; this covers a lone
  // 90 00 too.
  if (bare(answer)) {
    std::memcpy(resp, answer.data(), 2);
    *resp_len = 2;
    return kChannelLost;
  }
  return h.deliver(answer, resp, resp_len, 0);
}

uint32_t InProcess::send_simple_apdu(TSupSysEContext_* ctx, uint32_t secure, TStatusWordMap sw_map,
                                     const uint8_t* header, const uint8_t* data, uint64_t data_len, uint8_t* resp,
                                     uint64_t* resp_len, void* arg) {
  if (ctx == nullptr) return kBadArgument;
  return carriers::pcsc::simple_apdu(secure ? send_secure_apdu : send_apdu, ctx, host(ctx).protocol_, sw_map, header,
                                     data, data_len, resp, resp_len, arg);
}

uint32_t InProcess::card_status(TSupSysEContext_* ctx) {
  if (ctx == nullptr) return kBadArgument;
  return host(ctx).removed_ ? kNoCard : 0;
}

TSCardInfoConnectCarrier InProcess::connect_record() {
  // The record holds a raw pointer to the ATR, so the bytes are kept in a member; they stay valid
  // until the next connect_record() or the host's end.
  atr_ = card_.atr();
  TSCardInfoConnectCarrier r{};
  r.SendAPDU = send_apdu;
  r.SendSecureAPDU = send_secure_apdu;
  r.SendSimpleAPDU = send_simple_apdu;
  r.protocol = protocol_;
  r.atr = atr_.data();
  r.atr_len = atr_.size();
  r.reader_ctx = context();
  r.ber_tlv_search = ::ber_tlv_search;
  r.simple_tlv_search = ::simple_tlv_search;
  r.applets = 1;
  r.GetCardStatus = card_status;
  return r;
}

}  // namespace vcard
