#ifndef BASE_MEMORY_REF_COUNT_H_
#define BASE_MEMORY_REF_COUNT_H_

#include <atomic>
#include <cstdint>

namespace xbase {

// Root of the atomically counted family. The count starts at 0; the first
// holder adds the first reference.
class ThreadSafeRefCountBase {
 public:
  virtual ~ThreadSafeRefCountBase() = default;
  bool HasOneRef() const { return count_.load(std::memory_order_acquire) == 1; }

 protected:
  ThreadSafeRefCountBase() = default;
  ThreadSafeRefCountBase(const ThreadSafeRefCountBase&) = delete;
  ThreadSafeRefCountBase& operator=(const ThreadSafeRefCountBase&) = delete;

  void AddRefImpl() const { count_.fetch_add(1, std::memory_order_relaxed); }
  // True when this call dropped the last reference.
  bool ReleaseImpl() const { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

 private:
  mutable std::atomic<int32_t> count_{0};
};

template <typename T>
struct DefaultRefCountedThreadSafeTraits {
  static void Destruct(const T* object) { delete object; }
};

template <typename T, typename Traits = DefaultRefCountedThreadSafeTraits<T>>
class ThreadSafeRefCountT : public ThreadSafeRefCountBase {
 public:
  void AddRef() const { AddRefImpl(); }
  void Release() const {
    if (ReleaseImpl()) Traits::Destruct(static_cast<const T*>(this));
  }

 protected:
  ThreadSafeRefCountT() = default;
};

class ThreadSafeRefCount
    : public ThreadSafeRefCountT<ThreadSafeRefCount,
                                 DefaultRefCountedThreadSafeTraits<ThreadSafeRefCount>> {};

// Plain count for objects used by one thread at a time.
class RefCount {
 public:
  void AddRef() const { ++count_; }
  void Release() const {
    if (--count_ == 0) delete this;
  }
  bool HasOneRef() const { return count_ == 1; }

 protected:
  RefCount() = default;
  RefCount(const RefCount&) = delete;
  RefCount& operator=(const RefCount&) = delete;
  virtual ~RefCount() = default;

 private:
  mutable int32_t count_ = 0;
};

}  // namespace xbase

#endif  // BASE_MEMORY_REF_COUNT_H_
