/*
 * Keeps a counted object alive for as long as a pointer to it is held. Construction from a raw
 * pointer or a copy adds a reference, a move passes it on, and the destructor gives it back.
 */
#ifndef BASE_MEMORY_REF_PTR_H_
#define BASE_MEMORY_REF_PTR_H_

#include <cstddef>
#include <utility>

namespace xbase {

// Holding pointer for reference-counted objects: AddRef when it takes or
// copies the pointer, Release when it drops it.
template <typename T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}
  RefPtr(T* p) : ptr_(p) {
    if (ptr_) ptr_->AddRef();
  }
  RefPtr(const RefPtr& other) : RefPtr(other.ptr_) {}
  template <typename U>
  RefPtr(const RefPtr<U>& other) : RefPtr(other.get()) {}
  // Clearing other leaves the count unchanged and keeps its destructor from releasing.
  RefPtr(RefPtr&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
  ~RefPtr() {
    if (ptr_) ptr_->Release();
  }

  // The by-value parameter already holds its reference before the swap, so self-assignment cannot
  // drop the last one; the old pointer is released when the parameter dies.
  RefPtr& operator=(RefPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T& operator*() const { return *ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // ptr_ is already null when the temporary releases the object.
  void reset() { RefPtr().swap(*this); }
  void swap(RefPtr& other) noexcept { std::swap(ptr_, other.ptr_); }

  // Hands the reference to the caller without releasing it.
  T* release() {
    // The caller now owes one Release.
    T* p = ptr_;
    ptr_ = nullptr;
    return p;
  }

 private:
  T* ptr_ = nullptr;
};

template <typename T, typename U>
bool operator==(const RefPtr<T>& a, const RefPtr<U>& b) { return a.get() == b.get(); }
template <typename T, typename U>
bool operator!=(const RefPtr<T>& a, const RefPtr<U>& b) { return a.get() != b.get(); }
template <typename T>
bool operator==(const RefPtr<T>& a, std::nullptr_t) { return a.get() == nullptr; }
template <typename T>
bool operator!=(const RefPtr<T>& a, std::nullptr_t) { return a.get() != nullptr; }

template <typename T>
RefPtr<T> MakeRef(T* p) { return RefPtr<T>(p); }

}  // namespace xbase

#endif  // BASE_MEMORY_REF_PTR_H_
