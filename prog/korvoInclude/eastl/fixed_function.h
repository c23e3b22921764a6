// eastl::fixed_function: a std::function-like holder whose callable lives in Size bytes of inline storage.
#pragma once

#include <eastl/internal/fail.h>

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace eastl
{
// Stores a copy of a callable in a byte array inside the object and calls it through a table of
// plain functions built per callable type, so the holder itself allocates nothing. The converting
// constructor checks that the type fits, builds it in storage and points ops at its table; from
// then on copying, moving, calling and destroying go through ops. A null ops means empty, and
// storage then holds no live object.
template <size_t Size, typename Signature> class fixed_function;

template <size_t Size, typename R, typename... Args> class fixed_function<Size, R(Args...)>
{
  static_assert(Size > 0, "fixed_function needs inline storage");

public:
  fixed_function() noexcept = default;
  fixed_function(std::nullptr_t) noexcept {}
  template <typename F, typename D = std::decay_t<F>,
            std::enable_if_t<!std::is_same_v<D, fixed_function> && std::is_invocable_r_v<R, D &, Args...>, int> = 0>
  fixed_function(F &&f)
  {
    static_assert(sizeof(D) <= Size, "fixed_function: the callable does not fit in the inline storage");
    static_assert(alignof(D) <= alignof(std::max_align_t), "fixed_function: the callable is over-aligned");
    static_assert(std::is_copy_constructible_v<D>, "fixed_function: the callable must be copyable");
    // A null function or member pointer makes an empty holder, so the bool test reports it instead
    // of a later call going through null.
    if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>)
      if (!f) return;
    ::new (storage) D(std::forward<F>(f));
    ops = &ops_for<D>;
  }
  fixed_function(const fixed_function &other) : ops(other.ops)
  {
    if (ops) ops->copy(storage, other.storage);
  }
  fixed_function(fixed_function &&other) noexcept : ops(other.ops)
  {
    // The moved-from callable still exists in other until reset destroys it, which also leaves
    // other empty.
    if (ops) ops->move(storage, other.storage);
    other.reset();
  }
  ~fixed_function() { reset(); }

  fixed_function &operator=(const fixed_function &other)
  {
    if (this != &other)
    {
      // Copies first, so a copy constructor that throws leaves the current callable in place.
      fixed_function copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  fixed_function &operator=(fixed_function &&other) noexcept
  {
    if (this != &other)
    {
      // Destroys the old callable before the new one is built over the same bytes.
      reset();
      ops = other.ops;
      if (ops) ops->move(storage, other.storage);
      other.reset();
    }
    return *this;
  }
  fixed_function &operator=(std::nullptr_t) noexcept
  {
    reset();
    return *this;
  }
  template <typename F, typename D = std::decay_t<F>,
            std::enable_if_t<!std::is_same_v<D, fixed_function> && std::is_invocable_r_v<R, D &, Args...>, int> = 0>
  fixed_function &operator=(F &&f)
  {
    return *this = fixed_function(std::forward<F>(f));
  }

  // Const although the callable may change its own state, which the mutable storage allows.
  R operator()(Args... args) const
  {
    if (!ops) internal::fail("fixed_function: call of an empty function");
    return ops->invoke(storage, std::forward<Args>(args)...);
  }
  explicit operator bool() const noexcept { return ops != nullptr; }
  friend bool operator==(const fixed_function &f, std::nullptr_t) noexcept { return !f; }

  void swap(fixed_function &other) noexcept { std::swap(*this, other); }

private:
  struct Ops
  {
    R (*invoke)(void *callable, Args &&...args);
    void (*copy)(void *dst, const void *src);
    void (*move)(void *dst, void *src);
    void (*destroy)(void *callable);
  };

  // One table per decayed type D; its entries cast the raw bytes back to D, so ops must match what
  // storage holds.
  template <typename D>
  static constexpr Ops ops_for = {
      [](void *p, Args &&...args) -> R
      {
        if constexpr (std::is_void_v<R>)
          std::invoke(*static_cast<D *>(p), std::forward<Args>(args)...);
        else
          return std::invoke(*static_cast<D *>(p), std::forward<Args>(args)...);
      },
      [](void *dst, const void *src) { ::new (dst) D(*static_cast<const D *>(src)); },
      [](void *dst, void *src) { ::new (dst) D(std::move(*static_cast<D *>(src))); },
      [](void *p) { static_cast<D *>(p)->~D(); },
  };

  alignas(std::max_align_t) mutable unsigned char storage[Size];
  const Ops *ops = nullptr;

  void reset() noexcept
  {
    if (ops) ops->destroy(storage);
    ops = nullptr;
  }
};
} // namespace eastl
