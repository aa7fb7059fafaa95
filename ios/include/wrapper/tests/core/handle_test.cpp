// The counted handle, the buffer owner and the store's hexadecimal text.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/excep.h"
#include "azu/capi/capi.h"
#include "common/smartbuffer.h"
#include "store/pkistore.h"
#include "utils/module_info.h"

namespace {

// Counts the live objects, so a test sees exactly when one is deleted.
struct Tracked {
  static std::atomic<int> live;
  int value;
  explicit Tracked(int v = 0) : value(v) { ++live; }
  ~Tracked() { --live; }
};
std::atomic<int> Tracked::live{0};

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override { Tracked::live = 0; }
  void TearDown() override { EXPECT_EQ(Tracked::live, 0); }
};

TEST_F(HandleTest, CopiesShareOneHolderAndTheLastReleaseDeletes) {
  {
    KorvaneHandle<Tracked> a(new Tracked(7));
    EXPECT_EQ(a.useCount(), 1);
    {
      KorvaneHandle<Tracked> b(a);
      EXPECT_EQ(a.holder(), b.holder());
      EXPECT_EQ(a.useCount(), 2);
      EXPECT_EQ(b->value, 7);
    }
    EXPECT_EQ(a.useCount(), 1);
    EXPECT_EQ(Tracked::live, 1);
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST_F(HandleTest, AssignmentToItselfOrASharedHolderChangesNothing) {
  KorvaneHandle<Tracked> a(new Tracked(1));
  KorvaneHandle<Tracked> b(a);
  auto* holder = a.holder();
  a = a;
  EXPECT_EQ(a.useCount(), 2);
  a = b;
  EXPECT_EQ(a.useCount(), 2);
  EXPECT_EQ(a.holder(), holder);
  EXPECT_EQ(Tracked::live, 1);
}

TEST_F(HandleTest, AssigningOverTheLastHandleDeletesItsObjectAtOnce) {
  KorvaneHandle<Tracked> a(new Tracked(1));
  KorvaneHandle<Tracked> b(new Tracked(2));
  EXPECT_EQ(Tracked::live, 2);
  a = b;
  EXPECT_EQ(Tracked::live, 1);
  EXPECT_EQ(a->value, 2);
  EXPECT_EQ(b.useCount(), 2);
}

TEST_F(HandleTest, EmptyHandlesThrowPointerIsNullAsAStandardException) {
  KorvaneHandle<Tracked> empty;
  KorvaneHandle<Tracked> copy(empty);
  KorvaneHandle<Tracked> fromNull(static_cast<Tracked*>(nullptr));
  EXPECT_EQ(copy.holder(), empty.holder());
  EXPECT_EQ(empty.useCount(), 2);
  EXPECT_TRUE(fromNull.isEmpty());
  for (auto* h : {&empty, &copy, &fromNull}) {
    try {
      (void)(*h)->value;
      FAIL() << "operator-> did not throw";
    } catch (KorvaneHandle<Exception>&) {
      FAIL() << "caught as the system's exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "Pointer is NULL");
    }
    EXPECT_THROW((void)**h, std::logic_error);
  }
  KorvaneHandle<Tracked> full(new Tracked(3));
  EXPECT_NO_THROW((void)full->value);
  EXPECT_NO_THROW((void)(*full).value);
}

TEST_F(HandleTest, AttachCases) {
  // The pointer already held: returned, nothing changes.
  Tracked* t = new Tracked(1);
  KorvaneHandle<Tracked> a(t);
  auto* holder = a.holder();
  EXPECT_EQ(a.attach(t), t);
  EXPECT_EQ(a.holder(), holder);
  EXPECT_EQ(a.get(), t);

  // Null on a sole handle: the object comes back to the caller, undeleted; the handle is empty.
  Tracked* back = a.attach(nullptr);
  EXPECT_EQ(back, t);
  EXPECT_TRUE(a.isEmpty());
  EXPECT_EQ(Tracked::live, 1);
  delete back;

  // Null on a shared handle: the object stays with the other handle.
  KorvaneHandle<Tracked> b(new Tracked(2));
  KorvaneHandle<Tracked> c(b);
  Tracked* view = b.attach(nullptr);
  EXPECT_EQ(view, c.get());
  EXPECT_TRUE(b.isEmpty());
  EXPECT_EQ(c.useCount(), 1);
  EXPECT_EQ(c->value, 2);

  // Lending an object and taking it back on every path, as a request lends itself.
  Tracked lent(9);
  KorvaneHandle<Tracked> d;
  d.attach(&lent);
  {
    KorvaneHandle<Tracked> passedOn(d);
    EXPECT_EQ(passedOn->value, 9);
  }
  EXPECT_EQ(d.attach(nullptr), &lent);
  EXPECT_EQ(Tracked::live, 2);  // lent and c's object
}

TEST_F(HandleTest, CountsStayExactUnderConcurrentCopies) {
  KorvaneHandle<Tracked> shared(new Tracked(5));
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared, &bad] {
      for (int i = 0; i < 20000; ++i) {
        KorvaneHandle<Tracked> copy(shared);
        KorvaneHandle<Tracked> other;
        other = copy;
        if (other->value != 5) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(shared.useCount(), 1);
  EXPECT_EQ(Tracked::live, 1);
}

TEST(SmartBufferTest, BuffersAreRecordedAndFreedByTheirOwnerOnly) {
  CSmartBuffer<unsigned char> one;
  unsigned char* empty = one.newBuffer(0, true);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(one.owns(empty));
  unsigned char* zeroed = one.newBuffer(64, true);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(zeroed[i], 0);
  {
    CSmartBuffer<unsigned char> two;
    unsigned char* theirs = two.newBuffer(16, false);
    EXPECT_FALSE(one.owns(theirs));
  }
  EXPECT_EQ(one.size(), 2u);
  EXPECT_TRUE(one.deleteBuffer(zeroed));
  EXPECT_EQ(one.size(), 1u);
  one.clear();
  EXPECT_EQ(one.size(), 0u);
  char* again = CSmartBuffer<char>().newBuffer(3, true);  // freed with its temporary owner
  (void)again;
  one.newBuffer(8, false);
  EXPECT_EQ(one.size(), 1u);  // the destructor frees it (the leak checker watches)
}

TEST(SmartBufferTest, AnOwnerUnwoundByAnExceptionFreesEverything) {
  try {
    CSmartBuffer<char> owner;
    for (int i = 0; i < 10; ++i) owner.newBuffer(100, true);
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  SUCCEED();  // the leak checker of the sanitizer build reports any buffer left
}

TEST(SmartBufferTest, ImpossibleSizesThrowTheAllocationFailure) {
  CSmartBuffer<CRYPTOAPI_BLOB> owner;
  EXPECT_THROW(owner.newBuffer(static_cast<size_t>(-1) / 4, false), std::bad_alloc);
  EXPECT_EQ(owner.size(), 0u);
}

TEST(SmartBufferDeathTest, ForeignOrNullBuffersStopTheProcessWithTheCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CSmartBuffer<int> owner;
        int other = 0;
        owner.deleteBuffer(&other);
      },
      "smartbuffer:[0-9]+: Assertion `m_ptrBuffers.end\\(\\) != iter' failed");
  EXPECT_DEATH(
      {
        CSmartBuffer<int> owner;
        owner.deleteBuffer(nullptr);
      },
      "smartbuffer:[0-9]+: Assertion `NULL != pBuffer' failed");
}

TEST(PkiStoreTest, HexTextOfBytes) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {std::string("\x00\x10\xab", 3), "0010ab"},
      {std::string("\x0a\xff", 2), "0aff"},
      {std::string(), ""},
      {std::string("\x12\x34\x56\x78\x9a\xbc\xde\xf0", 8), "123456789abcdef0"},
  };
  for (const Case& c : cases) {
    char* text = nullptr;
    PkiStore::bin_to_strhex(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                            static_cast<unsigned int>(c.bytes.size()), &text);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
    std::free(text);
  }
  unsigned char thumb[20];
  for (int i = 0; i < 20; ++i) thumb[i] = static_cast<unsigned char>(0xF0 + i);
  char* text = nullptr;
  PkiStore::bin_to_strhex(thumb, 20, &text);
  EXPECT_EQ(std::string(text).size(), 40u);
  EXPECT_EQ(std::string(text).substr(0, 6), "f0f1f2");
  EXPECT_EQ(std::string(text).find_first_of("ABCDEF"), std::string::npos);
  std::free(text);
}

TEST(ModuleInfoTest, NameVersionAndAbilities) {
  EXPECT_EQ(*ModuleInfo::getModuleVersion(), "2.0.3");
  EXPECT_FALSE(ModuleInfo::getModuleName()->empty());
  EXPECT_EQ(*ModuleInfo::getModuleName(), *ModuleInfo::getModuleName());
  EXPECT_TRUE(ModuleInfo::getCadesEnabled());
}

}  // namespace
