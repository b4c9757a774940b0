// A non-owning reference to something callable: an object pointer and a trampoline, two words
// passed in registers. The pool's loops call through it once per item, so it must cost no more
// than a plain function pointer with a context, and it never allocates.
#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace trovik::parallel {

template <class Signature>
class FunctionRef;

// What a FunctionRef Self returning R from Args can refer to: anything so invocable, except a
// FunctionRef of the same kind, which is copied instead.
template <class F, class Self, class R, class... Args>
concept ReferableAs =
    !std::same_as<std::remove_cvref_t<F>, Self> && std::is_invocable_r_v<R, F&, Args...>;

// Refers to a callable that must outlive every call made through the reference; copying the
// reference copies the two words, not the callable. Calls may come from any thread, as the
// callable itself allows.
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  // Not explicit: binds where a callable is passed. The object is stored without its constness;
  // the trampoline casts back to F's own type, const included.
  template <ReferableAs<FunctionRef, R, Args...> F>
  FunctionRef(F&& callable) noexcept  // NOLINT(google-explicit-constructor)
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
        call_([](void* object, Args... args) -> R {
          auto& target = *static_cast<std::remove_reference_t<F>*>(object);
          if constexpr (std::is_void_v<R>) {
            target(std::forward<Args>(args)...);  // a result, if any, is dropped
          } else {
            return target(std::forward<Args>(args)...);
          }
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void* object, Args... args);
};

}  // namespace trovik::parallel
