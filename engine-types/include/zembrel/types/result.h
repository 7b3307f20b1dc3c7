// Result<T>: a value or an Error, propagated by early return.
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "zembrel/types/error.h"

namespace zembrel {

// Variant index 0 is success and index 1 failure, so check ok() first: value() or error() on the
// wrong alternative throws std::bad_variant_access. The && overloads move the payload out instead
// of copying it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

struct Ok {};

// Success is the absence of an Error, so a default-constructed object is already ok. error()
// dereferences the optional unchecked and may be called only when ok() is false.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Ok) {}
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

}  // namespace zembrel

// Propagates the error of an expression of type Result<U>.
#define ZEMBREL_TRY(expr)                               \
  do {                                                  \
    if (auto zembrel_try_result = (expr); !zembrel_try_result) \
      return std::move(zembrel_try_result).error();     \
  } while (0)

// The extra level lets __LINE__ expand before pasting; with ## applied directly, every use would
// get the same temporary name.
#define ZEMBREL_CONCAT_INNER(a, b) a##b
#define ZEMBREL_CONCAT(a, b) ZEMBREL_CONCAT_INNER(a, b)
// Binds the value of a Result<U> expression to `decl`, or propagates its error.
#define ZEMBREL_ASSIGN(decl, expr) ZEMBREL_ASSIGN_IMPL(ZEMBREL_CONCAT(zembrel_assign_, __LINE__), decl, expr)
// Expands to three statements, so it needs a braced scope: under an unbraced if, only the first
// would be conditional. Two uses on one line of the same scope would clash.
#define ZEMBREL_ASSIGN_IMPL(tmp, decl, expr)      \
  auto tmp = (expr);                              \
  if (!tmp) return std::move(tmp).error();        \
  decl = std::move(tmp).value()
