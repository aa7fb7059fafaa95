// The ZIRiziduz layers over a private pcscd: the card model served by build/bin/vcard over vpcd,
// reached through the PC/SC reader's send functions. Applet start, PIN login, the carrier's
// tree with 4096 bytes written and read back, a key imported under secure messaging, and a
// signature that OpenSSL verifies.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/core_names.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "carriers/framework/pcsc/reader.h"
#include "carriers/framework/pcsc/shared.h"
#include "carriers/pcsc.h"
#include "libapdu/applets.h"
#include "libapdu/file_ops.h"
#include "libapdu/sender.h"
#include "libapdu/ziriziduz.h"
#include "ziriziduz/zir_openssl.h"
#include "pcsc/rtpcsc.h"
#include "test_support.h"

using namespace carriers::pcsc;
using namespace libapdu;
using namespace std::chrono_literals;

namespace {

constexpr const char* kReader = "Virtual PCD 00 00";

// The served card's ATR once pcscd reports it present.
Bytes presentAtr() {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    rtpcsc::SCARDCONTEXT ctx = 0;
    if (rtpcsc::SCardEstablishContext(rtpcsc::SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx) == 0) {
      rtpcsc::SCARD_READERSTATEA state{};
      state.szReader = kReader;
      const auto r = static_cast<uint32_t>(rtpcsc::SCardGetStatusChange(ctx, 500, &state, 1));
      rtpcsc::SCardReleaseContext(ctx);
      if (r == 0 && (state.dwEventState & rtpcsc::SCARD_STATE_PRESENT) != 0)
        return Bytes(state.rgbAtr, state.rgbAtr + state.cbAtr);
    }
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

struct Road {
  Road() {
    atr = presentAtr();
    ctx = static_cast<TPCSCContext_*>(calloc(1, sizeof(TPCSCContext_)));
    ctx->reader_name = strdup(kReader);
    EXPECT_EQ(get_shared_smartcardhandle(ctx, 3, &ctx->card), 0u);
    ctx->protocol = shared_protocol(ctx->card);
    sender = std::make_unique<CZudaveRozAPDUSender>(SendAPDU, SendSecureAPDU, econtext_of(ctx), atr);
    applet = std::make_unique<CAppletZiriziduz>(sender.get());
  }
  ~Road() {
    applet.reset();
    if (ctx->transaction_open) end_transaction(ctx, ctx->card);
    if (ctx->card != nullptr) release_shared_smartcardhandle(ctx->card, 0);
    free(ctx->reader_name);
    free(ctx);
  }
  Bytes atr;
  TPCSCContext_* ctx = nullptr;
  std::unique_ptr<CZudaveRozAPDUSender> sender;
  std::unique_ptr<CAppletZiriziduz> applet;
};

Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }

}  // namespace

TEST(road, TreeKeysAndSignatureThroughPcscd) {
  Road road;
  ASSERT_FALSE(road.atr.empty());
  EXPECT_EQ(azu::test::to_hex(road.atr.data(), road.atr.size(), true), "3BD518FF8091FE1FC38073C821100B");
  CAppletZiriziduz& applet = *road.applet;
  applet.selectTokenApp();
  applet.init();
  IAppPin& pin = *applet.pin();
  pin.select(pin.pathUser());
  pin.login(text("71823645"));
  EXPECT_EQ(pin.info().verified, 255);

  const CAdapter a = AppletToAdapter(applet);
  const Path tree{0xE00E, 0x0B00, 0xCC00};
  FileCreatePath(a, tree, FileMakeDirInfo(a));
  Bytes content(4096);
  for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7 + 3);
  for (uint16_t id = 0xF001; id <= 0xF007; ++id) {
    Path p = tree;
    p.push_back(id);
    FileCreateAndWrite(a, p, FileMakeFileInfo(a, id == 0xF001 ? 4096 : 64, true), id == 0xF001 ? content : Bytes(64, 1));
  }
  a.fs->select({0xE00E, 0x0B00, 0xCC00, 0xF001});
  EXPECT_EQ(FileRead(a), content);

  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
  ASSERT_NE(key, nullptr);
  const CCryptoInfo r = zirtest::rsaRecordOf(key);
  a.fs->select(ziriziduz::kPrivateDir);
  applet.crypto()->create(CCryZiriziduz::keyFileOfNumber(5), r);

  const auto prefix = azu::test::from_hex("3031300d060960864801650304020105000420");
  uint8_t hash[32];
  unsigned hashLength = 32;
  EVP_Digest("road", 4, hash, &hashLength, EVP_sha256(), nullptr);
  Bytes digestInfo(prefix.begin(), prefix.end());
  digestInfo.insert(digestInfo.end(), hash, hash + 32);
  uint8_t number = 5;
  const Bytes signature = applet.crypto()->signUseHashData(number, {}, digestInfo, false);
  EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(key, nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(v), 1);
  EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(v, EVP_sha256());
  EXPECT_EQ(EVP_PKEY_verify(v, signature.data(), signature.size(), hash, 32), 1);
  EVP_PKEY_CTX_free(v);
  EVP_PKEY_free(key);
}
