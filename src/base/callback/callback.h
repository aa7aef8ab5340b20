#ifndef BASE_CALLBACK_CALLBACK_H_
#define BASE_CALLBACK_CALLBACK_H_

#include <utility>

#include "base/memory/ref_count.h"
#include "base/memory/ref_ptr.h"

namespace xbase {

// The bound function and arguments behind a Callback; shared by copies.
class BindStateBase
    : public ThreadSafeRefCountT<BindStateBase, DefaultRefCountedThreadSafeTraits<BindStateBase>> {
 public:
  ~BindStateBase() override = default;
};

template <typename Signature>
class Callback;

// Two words: the bound state and the invoke function for this signature.
// Made by Bind (base/callback/bind.h). Copies share the bound state.
template <typename R, typename... Args>
class Callback<R(Args...)> {
 public:
  using RunType = R(Args...);
  using InvokeFn = R (*)(BindStateBase*, Args...);

  Callback() = default;
  Callback(BindStateBase* state, InvokeFn invoke) : state_(state), invoke_(invoke) {}

  R Run(Args... args) const { return invoke_(state_.get(), std::forward<Args>(args)...); }

  bool is_null() const { return !state_; }
  void Reset() {
    state_.reset();
    invoke_ = nullptr;
  }
  bool Equals(const Callback& other) const {
    return state_ == other.state_ && invoke_ == other.invoke_;
  }

 private:
  RefPtr<BindStateBase> state_;
  InvokeFn invoke_ = nullptr;
};

using Closure = Callback<void()>;

}  // namespace xbase

#endif  // BASE_CALLBACK_CALLBACK_H_
