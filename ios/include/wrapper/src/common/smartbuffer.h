// Header-only services shared by the whole object model: the reference-counted handle every
// object travels in, and the owner of the buffers handed to provider calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <stdexcept>

// The base of every count holder. The count is atomic: handles of one object may be copied and
// dropped on different module queues.
class RCObject {
 public:
  RCObject() : m_count(1) {}
  virtual ~RCObject() {}
  RCObject(const RCObject&) = delete;
  RCObject& operator=(const RCObject&) = delete;

  void addRef() { m_count.fetch_add(1, std::memory_order_relaxed); }
  // True when this release took the count to 0.
  bool release() { return m_count.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  int32_t count() const { return m_count.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> m_count;
};

// A shared, counted pointer whose count lives in a separate holder. An empty handle has a holder
// of its own that holds a null object.
template <typename T>
class KorvaneHandle {
 public:
  class CountHolder : public RCObject {
   public:
    explicit CountHolder(T* p) : m_pointee(p) {}
    ~CountHolder() override {
      if (m_pointee != nullptr) delete m_pointee;
    }
    T* m_pointee;
  };

  KorvaneHandle() : m_holder(new CountHolder(nullptr)) {}
  KorvaneHandle(T* p) : m_holder(new CountHolder(p)) {}  // NOLINT: takes ownership
  KorvaneHandle(const KorvaneHandle& other) : m_holder(other.m_holder) { m_holder->addRef(); }
  ~KorvaneHandle() { releaseHolder(m_holder); }

  KorvaneHandle& operator=(const KorvaneHandle& other) {
    if (m_holder == other.m_holder) return *this;
    other.m_holder->addRef();
    CountHolder* old = m_holder;
    m_holder = other.m_holder;
    releaseHolder(old);
    return *this;
  }

  T* operator->() const {
    if (m_holder->m_pointee == nullptr) throw std::logic_error("Pointer is NULL");
    return m_holder->m_pointee;
  }
  T& operator*() const {
    if (m_holder->m_pointee == nullptr) throw std::logic_error("Pointer is NULL");
    return *m_holder->m_pointee;
  }

  // Gives the handle a new object on a fresh holder and returns the previous pointer. A sole
  // holder lets go of its object first, so the returned pointer then belongs to the caller; with
  // other handles on the holder the object stays theirs.
  T* attach(T* p) {
    T* old = m_holder->m_pointee;
    if (p == old) return p;
    CountHolder* fresh = new CountHolder(p);
    if (m_holder->count() <= 1) m_holder->m_pointee = nullptr;
    CountHolder* prev = m_holder;
    m_holder = fresh;
    releaseHolder(prev);
    return old;
  }

  // The held pointer, without the check (for code that only asks whether the handle is empty).
  T* get() const { return m_holder->m_pointee; }
  bool isEmpty() const { return m_holder->m_pointee == nullptr; }
  // The number of handles on this holder.
  int32_t useCount() const { return m_holder->count(); }
  CountHolder* holder() const { return m_holder; }

 private:
  static void releaseHolder(CountHolder* h) {
    if (h->release()) delete h;
  }
  CountHolder* m_holder;
};

// Stops the process with the text of a failed precondition of the buffer owner. Only programming
// errors reach it.
[[noreturn]] inline void smartbufferAssertFailed(const char* expr, int line) {
  std::fprintf(stderr, "smartbuffer:%d: Assertion `%s' failed.\n", line, expr);
  std::abort();
}
#define SMARTBUFFER_ASSERT(expr) ((expr) ? (void)0 : smartbufferAssertFailed(#expr, __LINE__))

// Owns every buffer it hands out and frees them all when cleared or destroyed.
template <typename T>
class CSmartBuffer {
 public:
  CSmartBuffer() {}
  CSmartBuffer(const CSmartBuffer&) = delete;
  CSmartBuffer& operator=(const CSmartBuffer&) = delete;
  virtual ~CSmartBuffer() { clear(); }

  virtual void clear() {
    for (auto cur = m_ptrBuffers.begin(); cur != m_ptrBuffers.end(); ++cur) {
      SMARTBUFFER_ASSERT(NULL != *cur);
      delete[] *cur;
    }
    m_ptrBuffers.clear();
  }

  // An array of count elements, zero-filled on request; never null (a failed allocation throws
  // std::bad_alloc, a size that cannot be represented std::bad_array_new_length).
  virtual T* newBuffer(size_t count, bool zero) {
    T* p = new T[count];
    if (zero && count != 0) std::memset(static_cast<void*>(p), 0, count * sizeof(T));
    try {
      m_ptrBuffers.insert(p);
    } catch (...) {
      delete[] p;
      throw;
    }
    return p;
  }

  virtual bool deleteBuffer(T* pBuffer) {
    SMARTBUFFER_ASSERT(NULL != pBuffer);
    auto iter = m_ptrBuffers.find(pBuffer);
    SMARTBUFFER_ASSERT(m_ptrBuffers.end() != iter);
    SMARTBUFFER_ASSERT(NULL != *iter);
    delete[] *iter;
    m_ptrBuffers.erase(iter);
    return true;
  }

  // The number of buffers held (for checks).
  size_t size() const { return m_ptrBuffers.size(); }
  bool owns(const T* p) const { return m_ptrBuffers.count(const_cast<T*>(p)) != 0; }

 private:
  std::set<T*> m_ptrBuffers;
};
