// The container choice window over the container enumeration: the window lists the containers of
// the carriers with their unique names and readers, and the chosen one comes back as its fully
// qualified name.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "azu/crypto/ec.h"
#include "azu/status.h"
#include "kcar/curves.h"
#include "kcar/keyset.h"
#include "kcar/lifecycle.h"
#include "../kcar_test.h"
#include "rzui/bridges.h"
#include "testcar.h"
#include "ui/backend.h"
#include "ui/script.h"
#include "ui/thread.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Creates two containers on a test carrier, opens the choice window on a UI thread of its own and
// lets a script pick one. The environment provides the carrier, the provider and the home folder
// that holds both the script and the transcript. Containers must exist before the reader list is
// opened and the selection is run.
class choice : public ::testing::Test {
 protected:
  void SetUp() override {
    env = std::make_unique<kcartest::Env>(testcar::config({"TESTCAR1"}));
    testcar::reset();
    testcar::with("TESTCAR1", [](testcar::Carrier& c) {
      c.password_flags = 0x4;
      // Two folders, one for each container the test creates.
      for (const char* f : {"f1.000", "f2.000"}) c.data[0][f][3] = Bytes(16, 0);
    });
    ASSERT_NE(nullptr, env->manager());
    rzui::testing::reset_modern_controls();
    ui::UiThread::instance().startDedicated();
  }
  void TearDown() override {
    // The UI thread stops first, since it may use the backend; the environment goes last, as the
    // backend's files lie in its home folder.
    ui::UiThread::instance().stop();
    ui::testing::setBackend(nullptr);
    rzui::testing::reset_modern_controls();
    env.reset();
  }
  void script(const std::string& text) {
    azu::test::write_file(env->home.file("script"), text);
    ui::testing::setBackend(std::make_unique<ui::ScriptBackend>(env->home.file("script"), env->home.file("t.jsonl")));
  }
  std::string transcript() { return azu::test::read_file(env->home.file("t.jsonl")); }
  void create(const char* name) {
    CONTAINER_HANDLE* h = env->p->handle(PROV_FLAG_NEWKEYSET);
    RZ_CALL_CTX_* c = env->call();
    KCAR_CURRENT_PARAMS* cp = nullptr;
    ASSERT_TRUE(kcar_open(c, h, name, PROV_FLAG_NEWKEYSET, &cp)) << std::hex << rGetLastError(c);
    // set_new_password gets no context argument, so the handle has to carry the open one; it is
    // reset to null once the context is closed.
    h->carrier = cp;
    ASSERT_EQ(0u, kcartest::set_new_password(c, h));
    LPCRYPT_PARAMS params = get_def_curve_params_by_algid(nullptr, CALG_GR3410_12_256);
    KEY_MATERIAL* key = nullptr;
    ASSERT_EQ(0u, GenerateEllipticKeyMaterial(params, CALG_GR3410_12_256, &key));
    EXPECT_TRUE(kcar_set_material(c, h, cp, key, 0, params, CALG_GR3410_12_256, 2, nullptr, nullptr, 0));
    DestroyKeyMaterial(key);
    kcar_close(c, h, cp);
    h->carrier = nullptr;
  }
  std::unique_ptr<kcartest::Env> env;
};

TEST_F(choice, TheChosenContainerComesBackByItsQualifiedName) {
  create("\\\\.\\TESTCAR1\\first");
  create("\\\\.\\TESTCAR1\\second");
  // Rows count from 1, so this picks "second".
  script("list 2\n");
  RZ_CALL_CTX_* c = env->call();
  KCAR_RDR_SLOT* slot = nullptr;
  ASSERT_EQ(0u, kcar_open_rdr_list(c, nullptr, nullptr, &slot));
  char name[1024] = {};
  uint32_t len = sizeof name;
  ASSERT_EQ(0u, kcar_select_container(c, env->p->handle(0), slot, 0x10, nullptr, name, &len))
      << std::hex << rGetLastError(c);
  kcar_close_rdr_list(c, slot);
  EXPECT_STREQ("\\\\.\\TESTCAR1\\second", name);
  // The returned length includes the terminator.
  EXPECT_EQ(std::strlen(name) + 1, len);
  EXPECT_NE(std::string::npos, transcript().find("\"items\":[\"first\",\"second\"]")) << transcript();
}

}  // namespace
