#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "azu/crypto/engine.h"
#include "azu/status.h"

TEST(GostEngine, ManyThreadsInitialiseOnceAndAllSucceed) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] { if (azu::crypto::ensure_gost_engine() == 0) ++ok; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(azu_engine_status(), 0u);
  EXPECT_TRUE(azu::crypto::gost_engine_error().empty());
}

TEST(GostEngine, LegacyLookupsFindGostAlgorithms) {
  ASSERT_EQ(azu::crypto::ensure_gost_engine(), 0u);
  EXPECT_NE(EVP_get_digestbyname("md_gost12_256"), nullptr);
  EXPECT_NE(EVP_get_digestbyname("md_gost12_512"), nullptr);
  EXPECT_NE(EVP_get_cipherbyname("gost89"), nullptr);
  EXPECT_NE(EVP_get_cipherbyname("kuznyechik-ctr-acpkm"), nullptr);
  // Keys need the engine as the default method, not only initialised.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, nullptr);
  ASSERT_NE(ctx, nullptr);
  EVP_PKEY_CTX_free(ctx);
}

TEST(GostEngine, MissingEngineGivesClearErrorWithoutAbort) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("OPENSSL_ENGINES", "/nonexistent", 1);
    uint32_t st = azu::crypto::ensure_gost_engine();
    const std::string& err = azu::crypto::gost_engine_error();
    bool clear = err.find("GOST engine not found (package libengine-gost-openssl; run scripts/install-deps)") == 0;
    // A second call answers the same status.
    _exit(st == AZU_NTE_FAIL && azu_engine_status() == AZU_NTE_FAIL && clear ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
