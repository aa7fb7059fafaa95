// The 2151 processor's slots over the Micron applet layer.
#include <cstring>
#include <exception>

#include "azu/support/trace.h"
#include "carriers/rutoken/apdu/processor.h"
#include "carriers/rutoken/micron/funcs.h"

namespace carriers::rutoken {

using micron::Bytes;

namespace {

constexpr size_t kMicronKeySize = 32;  // the Micron applet holds the 256-bit sets A, B and C

Bytes bytes_of(const char* p, size_t n) {
  return p != nullptr && n != 0 ? Bytes(reinterpret_cast<const uint8_t*>(p), reinterpret_cast<const uint8_t*>(p) + n)
                                : Bytes();
}

uint8_t sanction_of_ref(uint8_t ref) { return ref == 1 ? micron::kAdminSanction : micron::kUserSanction; }

// A programming error inside the layer (an encoder's length) is answered 87.
template <class F>
uint32_t guarded(F&& f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return 0x8009000Eu;
  } catch (const std::exception& e) {
    SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "Micron applet layer: %s", e.what());
    return SUPSYS_ERR_INVALID_PARAMETER;
  }
}

}  // namespace

RutokenMicronApduProcesser::RutokenMicronApduProcesser(TRuTokenContext_* ctx)
    : RutokenApduProcesser(ctx), funcs_(std::make_unique<micron::MicronFuncs>(ctx)) {}

RutokenMicronApduProcesser::~RutokenMicronApduProcesser() = default;

std::unique_ptr<ApduProcesserBase> RutokenMicronApduProcesser::CreateCopyWithContext(TRuTokenContext_* ctx) const {
  return std::make_unique<RutokenMicronApduProcesser>(ctx);
}

// The PIN goes to both applets, the Rutoken VERIFY even after a Micron refusal: each wrong PIN
// costs one try in each, so the two counters stay in step.
uint32_t RutokenMicronApduProcesser::Authenticate(const char* pin, size_t pin_len, bool flag, uint8_t ref) {
  return guarded([&] {
    const uint32_t m = funcs_->LoginMicronByPin(ref == 1 ? micron::kAdminRights : micron::kUserRights,
                                                bytes_of(pin, pin_len));
    const uint32_t r = RutokenApduProcesser::Authenticate(pin, pin_len, flag, ref);
    return m != 0 ? m : r;
  });
}

// The Rutoken PIN first, then the Micron PIN. When the Micron change fails and the old value is
// known (the PIN changes itself), the Rutoken PIN is set back to it, so both applets keep one PIN.
uint32_t RutokenMicronApduProcesser::ChangePIN(const char* old_pin, size_t old_len, const char* new_pin,
                                               size_t new_len, uint8_t auth_ref, bool utf8, uint8_t target_ref,
                                               bool no_ref) {
  if (old_pin == nullptr || old_len == 0 || auth_ref == 0) return SUPSYS_ERR_NOT_SUPPORTED;
  return guarded([&] {
    // The Rutoken applet alone here: the Micron change logs its own sanction in.
    uint32_t st = RutokenApduProcesser::Authenticate(old_pin, old_len, false, auth_ref);
    if (st == 0) st = RutokenApduProcesser::ChangePIN(nullptr, 0, new_pin, new_len, 0, utf8, target_ref, no_ref);
    if (st != 0) return st;
    st = funcs_->ChangePinOnMicron(bytes_of(old_pin, old_len), sanction_of_ref(auth_ref), bytes_of(new_pin, new_len),
                                   sanction_of_ref(target_ref));
    if (st != 0 && auth_ref == target_ref) {
      uint32_t back = RutokenApduProcesser::Authenticate(new_pin, new_len, false, auth_ref);
      if (back == 0) back = RutokenApduProcesser::ChangePIN(nullptr, 0, old_pin, old_len, 0, utf8, target_ref, no_ref);
      if (back != 0)
        SUPPORT_TRACE(SUPPORT_TRACE_ERROR, "2151: the Rutoken PIN could not be set back after a Micron failure: %x", back);
    }
    return st;
  });
}

uint32_t RutokenMicronApduProcesser::ClearTries(const char* pin, size_t len) {
  if (pin == nullptr || len == 0) return SUPSYS_ERR_NOT_SUPPORTED;
  return guarded([&] {
    uint32_t st = funcs_->UnblockUserPinOnMicron(bytes_of(pin, len));
    if (st == 0) st = RutokenApduProcesser::Authenticate(pin, len, false, 1);
    if (st == 0) st = RutokenApduProcesser::ClearTries(pin, len);
    return st;
  });
}

uint32_t RutokenMicronApduProcesser::VKO_DH(uint8_t, const uint8_t*, const uint8_t*, size_t, uint8_t*) {
  return SUPSYS_ERR_NOT_SUPPORTED;
}

uint32_t RutokenMicronApduProcesser::GenGost3410KeyPairOnToken(int slot, int letter, bool agree, bool, bool,
                                                               const uint8_t* priv, const uint8_t* pub, uint8_t* x,
                                                               uint8_t* y, uint8_t flags) {
  if (slot < 0 || slot > 1 || (letter != 'A' && letter != 'B' && letter != 'C')) return SUPSYS_ERR_INVALID_PARAMETER;
  // The applet makes its own key pairs: a key to import is refused, not replaced by a fresh one.
  if (priv != nullptr || pub != nullptr) return SUPSYS_ERR_NOT_SUPPORTED;
  return guarded([&] {
    uint16_t id = 0;
    uint32_t st = funcs_->GetFreeId4KeyOnMicron(id);
    if (st == 14) return kNoRoom;
    if (st != 0) return st;
    Bytes point;
    st = funcs_->GenGostKeyPairOnMicron(static_cast<char>(letter), agree, static_cast<uint8_t>(id), point);
    if (st != 0) return st;
    if (point.size() != 2 * kMicronKeySize) return kBadAnswer;
    ctx_->slots[slot].id = id;
    const uint8_t f = static_cast<uint8_t>(flags | (agree ? (slot == 0 ? 0x02 : 0x04) : 0));
    st = RewriteContainerNameFile(ctx_, ctx_->container_name, ctx_->current_folder, ctx_->slots[0].id,
                                  ctx_->slots[1].id, f);
    if (st != 0) return st;
    ctx_->slots[slot].exchange_oid = agree ? 1 : 0;
    if (x != nullptr) memcpy(x, point.data(), kMicronKeySize);
    if (y != nullptr) memcpy(y, point.data() + kMicronKeySize, kMicronKeySize);
    return 0u;
  });
}

uint32_t RutokenMicronApduProcesser::GetGost3410KeyPairPubKey(uint8_t id, uint8_t size, uint8_t* x, uint8_t* y) {
  return guarded([&] {
    micron::KeyParams p;
    uint32_t st = funcs_->SelectKeyAndGetParamsOnMicron(id, p, 1);
    if (st != 0) return st;
    if (size != kMicronKeySize || p.public_key.size() != 2 * kMicronKeySize) return kBadAnswer;
    if (x != nullptr && y != nullptr) {
      memcpy(x, p.public_key.data(), size);
      memcpy(y, p.public_key.data() + size, size);
    }
    return 0u;
  });
}

uint32_t RutokenMicronApduProcesser::SignOnToken(uint8_t id, const uint8_t* hash, uint8_t* sig, uint8_t hash_len) {
  if (hash == nullptr || hash_len != kMicronKeySize) return kBadHashLength;
  return guarded([&] {
    Bytes signature;
    uint32_t st = funcs_->SignGostOnTokenMicron(id, Bytes(hash, hash + hash_len), signature);
    if (st != 0) return st;
    if (signature.size() != 2u * hash_len) return kBadAnswer;
    memcpy(sig, signature.data(), signature.size());
    return 0u;
  });
}

uint32_t RutokenMicronApduProcesser::SelectKeyAndGetParams(uint16_t id, int* letter, uint8_t* agree, uint8_t* confirm,
                                                           uint8_t* pin_entry) {
  (void)confirm;  // left as it was
  if (pin_entry != nullptr) *pin_entry = 0;
  return guarded([&] {
    micron::KeyParams p;
    uint32_t st = funcs_->SelectKeyAndGetParamsOnMicron(static_cast<uint8_t>(id), p, 1);
    if (st != 0) return st;
    if (letter != nullptr) *letter = p.paramset == 4 ? 'C' : p.paramset == 3 ? 'B' : 'A';
    // The key's own agreement bit (tag 86), not a blanket yes.
    if (agree != nullptr) *agree = p.agree;
    return 0u;
  });
}

uint32_t RutokenMicronApduProcesser::DelPrivKey(uint8_t id) {
  return guarded([&] { return funcs_->DelKeyOnMicron(3, id); });
}

uint32_t RutokenMicronApduProcesser::DelPubKey(uint8_t id) {
  return guarded([&] { return funcs_->DelKeyOnMicron(2, id); });
}

}  // namespace carriers::rutoken
