#ifndef BASE_CALLBACK_BIND_H_
#define BASE_CALLBACK_BIND_H_

#include <cstddef>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/callback/callback.h"
#include "base/memory/ref_count.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_ptr.h"

namespace xbase {

// A receiver or pointer argument that is neither owned nor tested.
template <typename T>
struct UnretainedWrapper {
  T* ptr;
};
template <typename T>
UnretainedWrapper<T> Unretained(T* p) {
  return UnretainedWrapper<T>{p};
}

namespace internal {

template <typename... T>
struct TypeList {};

template <size_t N, typename List, typename = void>
struct DropTypes {
  using Type = List;
};
template <size_t N, typename First, typename... Rest>
struct DropTypes<N, TypeList<First, Rest...>, std::enable_if_t<(N > 0)>> {
  using Type = typename DropTypes<N - 1, TypeList<Rest...>>::Type;
};

template <typename R, typename List>
struct MakeCallbackType;
template <typename R, typename... A>
struct MakeCallbackType<R, TypeList<A...>> {
  using Type = Callback<R(A...)>;
};

template <typename T>
struct IsWeakPtr : std::false_type {};
template <typename T>
struct IsWeakPtr<WeakPtr<T>> : std::true_type {};

// What can be bound: function pointers, member functions (receiver first),
// callbacks and other function objects with one call operator.
template <typename F, typename = void>
struct FunctorTraits;

template <typename R, typename... A>
struct FunctorTraits<R (*)(A...)> {
  using Return = R;
  using Args = TypeList<A...>;
  static constexpr bool kIsMethod = false;
};
template <typename R, typename C, typename... A>
struct FunctorTraits<R (C::*)(A...)> {
  using Return = R;
  using Args = TypeList<C*, A...>;
  static constexpr bool kIsMethod = true;
};
template <typename R, typename C, typename... A>
struct FunctorTraits<R (C::*)(A...) const> {
  using Return = R;
  using Args = TypeList<const C*, A...>;
  static constexpr bool kIsMethod = true;
};
template <typename R, typename... A>
struct FunctorTraits<Callback<R(A...)>> {
  using Return = R;
  using Args = TypeList<A...>;
  static constexpr bool kIsMethod = false;
};

template <typename M>
struct CallOperatorTraits;
template <typename R, typename C, typename... A>
struct CallOperatorTraits<R (C::*)(A...)> {
  using Return = R;
  using Args = TypeList<A...>;
};
template <typename R, typename C, typename... A>
struct CallOperatorTraits<R (C::*)(A...) const> {
  using Return = R;
  using Args = TypeList<A...>;
};
template <typename F>
struct FunctorTraits<F, std::void_t<decltype(&F::operator())>>
    : CallOperatorTraits<decltype(&F::operator())> {
  static constexpr bool kIsMethod = false;
};

// How a bound argument is held: weak pointers and values by value,
// Unretained as a raw pointer, raw pointers to atomically counted objects
// with a reference.
template <typename T, typename = void>
struct BoundStorage {
  using Type = T;
};
template <typename T>
struct BoundStorage<T*, std::enable_if_t<std::is_base_of<ThreadSafeRefCountBase, T>::value>> {
  using Type = RefPtr<T>;
};

template <typename T>
T& Unwrap(T& v) {
  return v;
}
template <typename T>
T* Unwrap(UnretainedWrapper<T>& v) {
  return v.ptr;
}
template <typename T>
T* Unwrap(RefPtr<T>& v) {
  return v.get();
}

template <typename T>
T* UnwrapReceiver(T* v) {
  return v;
}
template <typename T>
T* UnwrapReceiver(UnretainedWrapper<T>& v) {
  return v.ptr;
}
template <typename T>
T* UnwrapReceiver(RefPtr<T>& v) {
  return v.get();
}
template <typename T>
T* UnwrapReceiver(WeakPtr<T>& v) {
  return v.get();
}

template <typename Functor, typename... Bound>
class BindState : public BindStateBase {
 public:
  template <typename F, typename... A>
  explicit BindState(F&& functor, A&&... args)
      : functor_(std::forward<F>(functor)), bound_(std::forward<A>(args)...) {}

  Functor functor_;
  std::tuple<Bound...> bound_;
};

template <typename F, typename... A>
decltype(auto) CallFunctor(F& f, A&&... args) {
  return std::invoke(f, std::forward<A>(args)...);
}
template <typename R, typename... P, typename... A>
R CallFunctor(Callback<R(P...)>& f, A&&... args) {
  return f.Run(std::forward<A>(args)...);
}

template <typename State, bool kIsMethod, bool kWeakCall, typename R, typename Unbound>
struct Invoker;

template <typename State, bool kIsMethod, bool kWeakCall, typename R, typename... Unbound>
struct Invoker<State, kIsMethod, kWeakCall, R, TypeList<Unbound...>> {
  static R Run(BindStateBase* base, Unbound... unbound) {
    State* state = static_cast<State*>(base);
    constexpr size_t kBound = std::tuple_size<decltype(state->bound_)>::value;
    return RunImpl(state, std::make_index_sequence<kBound>(), std::forward<Unbound>(unbound)...);
  }

 private:
  template <size_t... I, typename... U>
  static R RunImpl(State* state, std::index_sequence<I...>, U&&... unbound) {
    if constexpr (kIsMethod && sizeof...(I) > 0) {
      return RunMethod(state, std::index_sequence<I...>(), std::forward<U>(unbound)...);
    } else {
      auto& bound = state->bound_;  // See RunMethod.
      return CallFunctor(state->functor_, Unwrap(std::get<I>(bound))...,
                         std::forward<U>(unbound)...);
    }
  }

  template <size_t First, size_t... Rest, typename... U>
  static R RunMethod(State* state, std::index_sequence<First, Rest...>, U&&... unbound) {
    // The bound values are reached through a local reference: g++ 12
    // miscompiles a parameter used inside a pack expansion of a
    // member-pointer call (the state reads as null under the sanitizers).
    auto& bound = state->bound_;
    auto& method = state->functor_;
    auto* receiver = UnwrapReceiver(std::get<First>(bound));
    if constexpr (kWeakCall) {
      static_assert(std::is_void<R>::value, "weak calls cannot return a value");
      if (receiver == nullptr) return;
    }
    return std::invoke(method, receiver, Unwrap(std::get<Rest>(bound))...,
                       std::forward<U>(unbound)...);
  }
};

}  // namespace internal

// Binds leading arguments (for a member function, the receiver first) and
// returns a Callback of the remaining signature. Bound arguments are stored
// by value. A member call bound to a WeakPtr does nothing once the target
// is gone.
template <typename Functor, typename... BoundArgs>
auto Bind(Functor&& functor, BoundArgs&&... args) {
  using F = std::decay_t<Functor>;
  using Traits = internal::FunctorTraits<F>;
  using Unbound = typename internal::DropTypes<sizeof...(BoundArgs), typename Traits::Args>::Type;
  using State = internal::BindState<F, typename internal::BoundStorage<std::decay_t<BoundArgs>>::Type...>;
  using First = std::tuple_element_t<0, std::tuple<std::decay_t<BoundArgs>..., void>>;
  constexpr bool kWeakCall = Traits::kIsMethod && internal::IsWeakPtr<First>::value;
  using Inv = internal::Invoker<State, Traits::kIsMethod, kWeakCall, typename Traits::Return, Unbound>;
  using CallbackType = typename internal::MakeCallbackType<typename Traits::Return, Unbound>::Type;
  return CallbackType(new State(std::forward<Functor>(functor), std::forward<BoundArgs>(args)...),
                      &Inv::Run);
}

}  // namespace xbase

#endif  // BASE_CALLBACK_BIND_H_
