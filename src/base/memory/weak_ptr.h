#ifndef BASE_MEMORY_WEAK_PTR_H_
#define BASE_MEMORY_WEAK_PTR_H_

#include <atomic>
#include <mutex>

#include "base/memory/ref_count.h"
#include "base/memory/ref_ptr.h"

namespace xbase {

// Weak pointers are tested and dereferenced only on the thread on which
// their target is destroyed; work bound to one is posted to that thread.
class WeakReference {
 public:
  class Flag : public ThreadSafeRefCountT<Flag, DefaultRefCountedThreadSafeTraits<Flag>> {
   public:
    bool is_valid() const { return is_valid_.load(std::memory_order_relaxed); }
    void Invalidate() { is_valid_.store(false, std::memory_order_relaxed); }

   private:
    std::atomic<bool> is_valid_{true};
  };
};

template <typename T>
class WeakPtr {
 public:
  WeakPtr() = default;
  WeakPtr(RefPtr<WeakReference::Flag> flag, T* ptr) : flag_(std::move(flag)), ptr_(ptr) {}
  template <typename U>
  WeakPtr(const WeakPtr<U>& other) : flag_(other.flag_), ptr_(other.ptr_) {}

  T* get() const { return flag_ && flag_->is_valid() ? ptr_ : nullptr; }
  T* operator->() const { return get(); }
  T& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }
  void reset() {
    flag_.reset();
    ptr_ = nullptr;
  }

 private:
  template <typename U>
  friend class WeakPtr;
  RefPtr<WeakReference::Flag> flag_;
  T* ptr_ = nullptr;
};

// Owns the current flag; a fresh one is made once no weak pointer holds the
// old one, so invalidated pointers stay invalid. Weak pointers to one target
// may be handed out on several threads at once (a process-wide object asked
// from every room's thread), so the flag is swapped under a lock.
class WeakFlagOwner {
 public:
  WeakFlagOwner() = default;
  WeakFlagOwner(const WeakFlagOwner&) = delete;
  WeakFlagOwner& operator=(const WeakFlagOwner&) = delete;
  ~WeakFlagOwner() { Invalidate(); }

  RefPtr<WeakReference::Flag> GetRef() {
    std::lock_guard<std::mutex> hold(mu_);
    if (!flag_ || flag_->HasOneRef()) flag_ = new WeakReference::Flag();
    return flag_;
  }
  void Invalidate() {
    RefPtr<WeakReference::Flag> old;
    {
      std::lock_guard<std::mutex> hold(mu_);
      old.swap(flag_);
    }
    if (old) old->Invalidate();
  }
  bool HasRefs() const {
    std::lock_guard<std::mutex> hold(mu_);
    return flag_ && !flag_->HasOneRef();
  }

 private:
  mutable std::mutex mu_;  // Guards flag_ (the pointer, not the flag's state).
  RefPtr<WeakReference::Flag> flag_;
};

// Mixin for classes that hand out weak pointers to themselves.
template <typename T>
class SupportsWeakPtr {
 public:
  WeakPtr<T> AsWeakPtr() { return WeakPtr<T>(owner_.GetRef(), static_cast<T*>(this)); }
  void InvalidateWeakPtrs() { owner_.Invalidate(); }

 protected:
  SupportsWeakPtr() = default;
  ~SupportsWeakPtr() { InvalidateWeakPtrs(); }

 private:
  WeakFlagOwner owner_;
};

// A member-held alternative: declare it last so it dies first.
template <typename T>
class WeakPtrFactory {
 public:
  explicit WeakPtrFactory(T* ptr) : ptr_(ptr) {}
  WeakPtrFactory(const WeakPtrFactory&) = delete;
  WeakPtrFactory& operator=(const WeakPtrFactory&) = delete;

  WeakPtr<T> GetWeakPtr() { return WeakPtr<T>(owner_.GetRef(), ptr_); }
  void InvalidateWeakPtrs() { owner_.Invalidate(); }
  bool HasWeakPtrs() const { return owner_.HasRefs(); }

 private:
  WeakFlagOwner owner_;
  T* ptr_;
};

}  // namespace xbase

#endif  // BASE_MEMORY_WEAK_PTR_H_
