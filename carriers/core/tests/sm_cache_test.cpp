// The secure-messaging session cache: the check value of the password, the position, sessions
// kept in the context or shared process-wide by the saving policy, forgetting, and a session
// replaced by another context while the first still encrypts with it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "azu/crypto/mac.h"
#include "azu/crypto/session_key.h"
#include "azu/status.h"
#include "car_fixture.h"
#include "freed_secrets.h"
#include "kcar/auth.h"
#include "kcar/sm_cache.h"

namespace {

using kcartest::Car;
namespace kc = azu::crypto;

constexpr uint32_t kUser = 0x20;

// A session of GOST 28147-89 keys made from the key bytes.
KCAR_SM_SESSION session_of(uint8_t fill) {
  KCAR_SM_SESSION s;
  const std::vector<uint8_t> key(32, fill);
  EXPECT_EQ(0u, kc::SessionKey::create(kc::key_alg::gost28147, key, s.enc_key));
  kc::SessionKey mk;
  EXPECT_EQ(0u, kc::SessionKey::create(kc::key_alg::gost28147, key, mk));
  EXPECT_EQ(0u, kc::MacObject::create(AZU_ALG_G28147_MAC, mk, s.mac_key));
  return s;
}

// The user position's saving policy: 2 keeps sessions in the context, 3 process-wide.
void set_user_policy(KCAR_CURRENT_PARAMS* cp, uint32_t policy) {
  uint32_t& w = kstate(cp)->auth_positions[1];
  w = (w & ~0xCu) | (policy << 2);
}

// A second context of the same user, reader and container as the fixture's, under its manager.
struct Twin {
  Car& car;
  KCAR_CURRENT_PARAMS* cp = nullptr;
  explicit Twin(Car& c) : car(c) {
    EXPECT_EQ(0u, create_new_current_params(car.c, 0, nullptr, car.st()->names, car.cp->reader, car.st()->slot, 0x3DA, &cp));
    kcar_op_lock(cp);
  }
  ~Twin() {
    kcar_op_unlock(cp);
    delete_current_params(car.c, cp, 0, 1);
  }
};

uint32_t add(Car& car, KCAR_CURRENT_PARAMS* cp, const char* pw, uint8_t fill = 1, uint32_t prehash = 0) {
  cp->sm_session_id = kUser;
  return add_sm_to_cache(car.c, car.prov, cp, kUser, pw, prehash, 2, session_of(fill));
}

TEST(smcache, SessionIsFoundOnlyWithItsPasswordAndPosition) {
  for (uint32_t policy : {2u, 3u}) {
    for (uint32_t prehash : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << "policy " << policy << " pre-hash " << prehash);
      Car car;
      set_user_policy(car.cp, policy);
      ASSERT_EQ(0u, add(car, car.cp, "Sesame-1", 1, prehash));
      EXPECT_EQ(1, is_exist_sm_context(car.c, car.prov, car.cp, kUser, "Sesame-1"));
      EXPECT_EQ(0, is_exist_sm_context(car.c, car.prov, car.cp, kUser, "Sesame-2"));
      EXPECT_EQ(0, is_exist_sm_context(car.c, car.prov, car.cp, 0x10, "Sesame-1"));
      EXPECT_EQ(nullptr, get_sm_from_cache_ex(car.c, car.prov, car.cp, 0, nullptr, true));
      EXPECT_EQ(nullptr, get_sm_from_cache_ex(car.c, nullptr, car.cp, kUser, "Sesame-1", true))
          << "a password needs a provider context";
      KCAR_SM_SESSION* s = get_sm_from_cache_unlocked(car.c, car.cp, kUser);
      ASSERT_NE(nullptr, s);
      EXPECT_EQ(2u, s->type);
    }
  }
}

TEST(smcache, PolicyThreeSharesTheSessionBetweenContexts) {
  for (uint32_t policy : {2u, 3u}) {
    SCOPED_TRACE(policy);
    Car car;
    Twin twin(car);
    set_user_policy(car.cp, policy);
    set_user_policy(twin.cp, policy);
    ASSERT_EQ(0u, add(car, car.cp, "pw"));
    twin.cp->sm_session_id = kUser;
    EXPECT_EQ(policy == 3 ? 1 : 0, is_exist_sm_context(car.c, car.prov, twin.cp, kUser, "pw"));
    EXPECT_EQ(policy == 3, has_global_sm_cache(twin.cp, kUser));
  }
}

TEST(smcache, ForgettingAndClearing) {
  Car car;
  EXPECT_EQ(0u, delete_sm_context_from_cache(car.c, car.cp)) << "no current session";
  for (uint32_t policy : {2u, 3u}) {
    set_user_policy(car.cp, policy);
    ASSERT_EQ(0u, add(car, car.cp, "pw"));
    EXPECT_EQ(0u, delete_sm_context_from_cache(car.c, car.cp));
    EXPECT_EQ(0u, car.cp->sm_session_id);
    car.cp->sm_session_id = kUser;
    EXPECT_EQ(0, is_exist_sm_context(car.c, car.prov, car.cp, kUser, "pw")) << policy;
  }
  ASSERT_EQ(0u, add(car, car.cp, "pw"));
  clear_sm_cache(car.c, car.prov->manager);
  EXPECT_EQ(0, is_exist_sm_context(car.c, car.prov, car.cp, kUser, "pw"));
}

// A session another context replaces stays whole for the context that looked it up, until that
// context's operation ends; then its keys go.
TEST(smcache, ReplacedSessionLivesUntilItsUserLetsGo) {
  Car car;
  Twin twin(car);
  set_user_policy(car.cp, 3);
  set_user_policy(twin.cp, 3);
  ASSERT_EQ(0u, add(car, car.cp, "pw", 1));
  KCAR_SM_ELEMENT* first = get_sm_from_cache_ex(car.c, car.prov, car.cp, kUser, "pw", true);
  ASSERT_NE(nullptr, first);
  std::weak_ptr<KCAR_SM_ELEMENT> watch = kstate(car.cp)->sm_pinned;
  ASSERT_EQ(0u, add(car, twin.cp, "pw", 2));
  ASSERT_FALSE(watch.expired());
  uint8_t data[16] = {};
  kc::SessionKey copy = first->session.enc_key.duplicate();
  EXPECT_EQ(0u, copy.encrypt(kc::MutableBytes(data, sizeof data), true));
  kcar_op_unlock(car.cp);
  EXPECT_TRUE(watch.expired());
  kcar_op_lock(car.cp);
  KCAR_SM_ELEMENT* second = get_sm_from_cache_ex(car.c, car.prov, car.cp, kUser, "pw", true);
  ASSERT_NE(nullptr, second);
}

// One context encrypts with the session it looked up while another keeps replacing it: under the
// address sanitizer a freed session would be reported.
TEST(smcache, ReplaceWhileEncrypting) {
  Car car;
  Twin twin(car);
  set_user_policy(car.cp, 3);
  set_user_policy(twin.cp, 3);
  ASSERT_EQ(0u, add(car, car.cp, "pw", 1));
  std::atomic<bool> stop{false};
  RZ_CALL_CTX_ other{};
  rInitCallCtx(&other, car.prov, nullptr, 0);
  std::thread replacer([&] {
    for (int i = 0; i < 100 && !stop; ++i)
      add_sm_to_cache(&other, car.prov, twin.cp, kUser, "pw", 0, 2, session_of(static_cast<uint8_t>(i)));
  });
  int used = 0;
  for (int i = 0; i < 200; ++i) {
    KCAR_SM_ELEMENT* e = get_sm_from_cache_ex(car.c, nullptr, car.cp, kUser, nullptr, true);
    if (e == nullptr) continue;
    uint8_t data[64] = {};
    kc::SessionKey copy = e->session.enc_key.duplicate();
    EXPECT_EQ(0u, copy.encrypt(kc::MutableBytes(data, sizeof data), true));
    ++used;
  }
  stop = true;
  replacer.join();
  rDoneCallCtx(&other);
  EXPECT_GT(used, 0);
}

// Logging the position out and the carrier's "end secure messaging and log out" both switch secure
// messaging off before the logout and forget the session.
TEST(smcache, LogoutAndTheEndOfSecureMessagingDropTheSession) {
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore code" : "logout");
    Car car;
    car.establish(false, false);
    car.st()->auth[2].code = 0x32;  // a card PIN, not a software password
    set_user_policy(car.cp, 3);
    ASSERT_EQ(0u, add(car, car.cp, "pw"));
    testcar::calls(kcartest::kCar, true);
    if (restore) {
      testcar::fault(kcartest::kCar, READER_FUN_LOGOUT, testcar::Fault{testcar::Fault::Status, RDR_STATUS_SM_LOST});
      EXPECT_EQ(0u, car_logout(car.c, car.prov, car.cp));
    } else {
      EXPECT_EQ(0u, LogoutOneAuth(car.c, car.prov, car.cp, car.cp->sm_session_id));
    }
    std::vector<uint32_t> seen;
    for (uint32_t code : testcar::codes(kcartest::kCar))
      if (code == READER_FUN_SET_SM_STATE || code == READER_FUN_LOGOUT) seen.push_back(code);
    const std::vector<uint32_t> want = restore
        // the refused logout, the restore's own switch and logout, then the logout again
        ? std::vector<uint32_t>{READER_FUN_LOGOUT, READER_FUN_SET_SM_STATE, READER_FUN_LOGOUT, READER_FUN_LOGOUT}
        : std::vector<uint32_t>{READER_FUN_SET_SM_STATE, READER_FUN_LOGOUT};
    EXPECT_EQ(want, seen);
    EXPECT_EQ(0u, car.cp->sm_session_id);
    car.cp->sm_session_id = kUser;
    EXPECT_EQ(0, is_exist_sm_context(car.c, car.prov, car.cp, kUser, "pw"));
  }
}

TEST(smcache, NoFreedBlockHoldsACheckValueOrSalt) {
  if (!azu::test::FreedSecretScan::available()) GTEST_SKIP() << "needs the AddressSanitizer build";
  Car car;
  set_user_policy(car.cp, 3);
  ASSERT_EQ(0u, add(car, car.cp, "pw"));
  KCAR_SM_ELEMENT* e = get_sm_from_cache_ex(car.c, car.prov, car.cp, kUser, "pw", true);
  ASSERT_NE(nullptr, e);
  std::string check(reinterpret_cast<const char*>(e->check), sizeof e->check);
  std::string salt(reinterpret_cast<const char*>(e->salt), sizeof e->salt);
  azu::test::FreedSecretScan scan({check, salt});
  scan.start();
  sm_unpin(car.cp);
  EXPECT_EQ(0u, add(car, car.cp, "pw2"));  // replaces and frees the first
  clear_sm_cache(car.c, car.prov->manager);
  scan.stop();
  EXPECT_EQ(0, scan.hits()) << "a freed element kept its check value or salt";
}

}  // namespace
