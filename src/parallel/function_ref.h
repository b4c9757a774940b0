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

// Refers to a callable that must outlive every call made through the reference; copying the
// reference copies the two words, not the callable. Calls may come from any thread, as the
// callable itself allows.
template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& callable) noexcept  // NOLINT: binds where a callable is passed
      // Stored without its constness; the trampoline casts back to F's own type, const included.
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
