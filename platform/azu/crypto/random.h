// Random generators of the provider kit: the system source, the seeded pseudo-random generator
// (HMAC-DRBG of SP 800-90A 10.1.2, generic over the hash, used with GOST R 34.11-2012 256-bit)
// and the helpers the carrier core draws its random values from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <openssl/evp.h>

#include "azu/support/callctx.h"
#include "azu/support/secure.h"

namespace azu::crypto {

// Fills out with len bytes of the system generator (RAND_bytes). 0, or 0x80090020.
uint32_t system_random(void* out, size_t len);

// HMAC-DRBG (SP 800-90A 10.1.2) over any digest OpenSSL knows, engine digests included. Not
// thread-safe by itself; the PRSG below holds a lock around it.
class HmacDrbg {
 public:
  // The reseed interval of SP 800-90A table 2 for HMAC-DRBG.
  static constexpr uint64_t kReseedInterval = uint64_t{1} << 48;
  // The most bytes one generate call may give (2^19 bits).
  static constexpr size_t kMaxRequest = 1u << 16;

  explicit HmacDrbg(const EVP_MD* md);
  ~HmacDrbg();
  HmacDrbg(const HmacDrbg&) = delete;
  HmacDrbg& operator=(const HmacDrbg&) = delete;

  // Instantiate: seed material = entropy || nonce || personalisation. 0 or 0x80090020.
  uint32_t instantiate(const void* entropy, size_t entropy_len, const void* nonce, size_t nonce_len,
                       const void* pers, size_t pers_len);
  // Reseed: seed material = entropy || additional input. Refused before instantiation.
  uint32_t reseed(const void* entropy, size_t entropy_len, const void* add, size_t add_len);
  // Generate len bytes (at most kMaxRequest) with optional additional input. Refused before
  // instantiation and once the reseed interval has passed.
  uint32_t generate(void* out, size_t len, const void* add = nullptr, size_t add_len = 0);
  // Forgets the state (wiped); the generator is uninstantiated again.
  void clear();

  bool instantiated() const { return instantiated_; }
  size_t output_length() const { return v_.size(); }

 private:
  bool update(const unsigned char* a, size_t alen, const unsigned char* b, size_t blen,
              const unsigned char* c, size_t clen);
  bool hmac(const unsigned char* key, const unsigned char* d1, size_t l1, unsigned char sep,
            bool with_sep, const unsigned char* d2, size_t l2, const unsigned char* d3, size_t l3,
            const unsigned char* d4, size_t l4, unsigned char* out);

  const EVP_MD* md_;
  azu::SecureBytes key_;
  azu::SecureBytes v_;
  uint64_t reseed_counter_ = 0;
  bool instantiated_ = false;
};

// Init flags of a PRSG.
constexpr uint32_t PRSG_INIT_SEEDED = 0x1;      // seeded (DSRFInitRSG or MixPRSG)
constexpr uint32_t PRSG_INIT_BY_CARRIER = 0x4;  // seeded from a key carrier's random state

// The kit's pseudo-random generator: HMAC-DRBG over GOST R 34.11-2012 (256 bit), thread-safe.
struct PRSG {
  std::mutex lock;
  HmacDrbg drbg;
  uint32_t flags = 0;
  explicit PRSG(const EVP_MD* md) : drbg(md) {}
};

// A new, unseeded generator over GOST R 34.11-2012 256-bit; null when the engine digest is missing
// (last error for the caller: 0x80090020). Free with DestroyPRSGenerator.
PRSG* CreatePRSGenerator();
// The same over another digest (the generic form; tests compare it with other DRBGs).
PRSG* CreatePRSGeneratorWithDigest(const EVP_MD* md);
// Wipes and frees (null is fine).
void DestroyPRSGenerator(PRSG* gen);

// Seeds the generator from the seed bytes together with 32 fresh bytes of the system generator:
// an unseeded generator is instantiated (entropy from the system, the seed as personalisation), a
// seeded one is reseeded (the seed as additional input). The system bytes keep two processes that
// load the same stored random state from drawing the same values. An empty seed is refused (87).
// 0, 87 or 0x80090020.
uint32_t DSRFInitRSG(PRSG* gen, const void* seed, size_t len);

// Draws 32 bytes from source and reseeds target with them (instantiates target when it was not
// seeded yet). The source comes first: MixPRSG(provider, set) seeds the set's generator from the
// provider's; MixPRSG(carrier, provider) refreshes the provider's from the carrier's. An unseeded
// source, a null or identical pair is refused. 0, 87 or 0x80090020.
uint32_t MixPRSG(PRSG* source, PRSG* target);

// Adds init flags (PRSG_INIT_BY_CARRIER = 4). 0 or 87.
uint32_t SetPRSGInitFlags(PRSG* gen, uint32_t flags);
// Whether the generator carries init flag 4.
bool IsInitedByCarrierPRSG(const PRSG* gen);
// Whether the generator has been seeded.
bool IsSeededPRSG(const PRSG* gen);

// Draws len bytes from the generator; an unseeded generator refuses with 0x80090020. Longer
// requests are served in several DRBG calls.
uint32_t PRSGGenerate(PRSG* gen, void* out, size_t len);

// The random entry of the provider record: user is the PRSG. 0 or 0x80090020 (also for a null
// generator or output with a nonzero length).
extern "C" uint32_t prsg_generate(void* user, unsigned char* out, uint32_t len);
using RandomFunction = uint32_t (*)(void* user, unsigned char* out, uint32_t len);

// Random bytes of a call: the call context's generator (ctx->rng, a PRSG) when it has one, else
// the handle's. Neither: 0x80090020.
uint32_t make_random_wrap(RZ_CALL_CTX_* ctx, PRSG* handle_gen, void* out, size_t len);

// A 4-byte transaction identifier drawn as make_random_wrap does.
uint32_t make_new_trid(RZ_CALL_CTX_* ctx, PRSG* handle_gen, unsigned char out[4]);

// A uniform secret 0 < k < q by rejection sampling from gen (the system generator when gen is
// null). q and k are little-endian of len bytes (the curve's coordinate length). q must be above 1;
// else 87. 0, 87 or 0x80090020 (the generator's failure, or no value after 128 draws).
uint32_t CreateUserKeyData(PRSG* gen, const unsigned char* q_le, size_t len, unsigned char* k_le);

}  // namespace azu::crypto
