// The encryption-carrier list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "azu/status.h"
#include "kcar/encryption.h"
#include "kcar_test.h"

namespace {

using kcartest::Env;

KCAR_CURRENT_PARAMS* cached(Env& env, const char* name) {
  CARRIER_NAMES n{};
  n.name = const_cast<char*>(name);
  n.folder = const_cast<char*>("f.000");
  std::strcpy(n.media_type, "HDIMAGE");
  KCAR_CURRENT_PARAMS* cp = nullptr;
  EXPECT_EQ(0u, create_new_current_params(env.call(), 0, nullptr, &n, nullptr, nullptr, 0x3DA, &cp));
  KCAR_CURRENT_PARAMS* shared = nullptr;
  EXPECT_EQ(0u, put_current_params_to_cache(env.call(), env.p->prov()->manager, cp, &shared));
  return shared;
}

std::string names(Env& env, uint32_t flags) {
  uint32_t len = 0;
  KCAR_CONTEXT* m = env.p->prov()->manager;
  RZ_CALL_CTX_* c = env.call();
  EXPECT_TRUE(kcar_get_encryption_carrier_names(c, m, nullptr, &len, flags));
  std::string buf(len, '?');
  uint32_t short_len = len - 1;
  EXPECT_FALSE(kcar_get_encryption_carrier_names(c, m, buf.data(), &short_len, flags));
  EXPECT_EQ(AZU_ERROR_MORE_DATA, rGetLastError(c));
  EXPECT_TRUE(kcar_get_encryption_carrier_names(c, m, buf.data(), &len, flags));
  return buf;
}

TEST(encryption, ListOrderLookupAndNames) {
  Env env(std::string(kcartest::kStores) + "[config\\parameters]\ncached = long:4\n");
  KCAR_CONTEXT* m = env.manager();
  ASSERT_NE(nullptr, m);
  auto* list = static_cast<KCAR_ENC_LIST*>(m->encryption_carriers);
  EXPECT_EQ(std::string(1, '\0'), names(env, 0));  // empty: one zero byte
  KCAR_CURRENT_PARAMS* a = cached(env, "enc-a");
  KCAR_CURRENT_PARAMS* b = cached(env, "enc-b");
  ASSERT_TRUE(kcar_add_carrier_to_encryption_list(env.call(), m, a));
  ASSERT_TRUE(kcar_add_carrier_to_encryption_list(env.call(), m, b));
  ASSERT_TRUE(kcar_add_carrier_to_encryption_list(env.call(), m, a));  // moved to the end: the default
  EXPECT_EQ(2u, list->count);
  EXPECT_EQ(std::string("enc-a\0enc-b\0\0", 13), names(env, 0));
  uint16_t crc = 0;
  CRC16l(&crc, "enc-a");
  char sfx[5];
  kcar_crc_suffix(crc, sfx);
  std::string ua = std::string("HDIMAGE\\\\f.000\\") + sfx;
  EXPECT_EQ(0u, names(env, KCAR_FORM_UNIQUE).find(ua + '\0'));

  KCAR_CURRENT_PARAMS* d = get_default_encryption_carrier(env.call(), list);
  EXPECT_EQ(a, d);
  EXPECT_EQ(2, kstate(a)->use_count);  // the lookup holds it
  KCAR_CURRENT_PARAMS* byname = get_encryption_carrier_by_name(env.call(), list, "enc-b");
  EXPECT_EQ(b, byname);
  KCAR_CURRENT_PARAMS* byunique = get_encryption_carrier_by_name(env.call(), list, ua.c_str());
  EXPECT_EQ(a, byunique);
  RZ_CALL_CTX_* call = env.call();
  EXPECT_EQ(nullptr, get_encryption_carrier_by_name(call, list, "nothing"));
  EXPECT_EQ(AZU_ERROR_FILE_NOT_FOUND, rGetLastError(call));

  // A freed context leaves the list.
  KCAR_CLOSE_RULES remove{1, 1, 1, 0};
  int freed = 0;
  KCAR_CURRENT_PARAMS* c = nullptr;
  ASSERT_EQ(0u, remove_current_params_from_cache(env.call(), m, b, &remove, &freed, &c));
  ASSERT_EQ(1, freed);
  delete_current_params(env.call(), c, 0, 1);
  EXPECT_EQ(1u, list->count);
  kcar_remove_carrier_from_encryption_list(env.call(), m, a);
  EXPECT_EQ(0u, list->count);
  EXPECT_EQ(nullptr, get_default_encryption_carrier(env.call(), list));
}

}  // namespace
