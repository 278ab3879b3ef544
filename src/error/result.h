// Value-or-error type used across subsystem borders: nothing throws past them.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "error/app_error.h"

namespace tessaryn {

// The error type is AppError across subsystem borders; a platform layer may
// carry its own (Result<T, platform::PlatformError>).
template <typename T, typename E = AppError>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(E error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(data_); }
  E&& error() && { return std::get<1>(std::move(data_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, E> data_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace tessaryn

#define TESSARYN_CONCAT_INNER(a, b) a##b
#define TESSARYN_CONCAT(a, b) TESSARYN_CONCAT_INNER(a, b)

// Propagates the error of a Result-returning expression.
#define TRY_STATUS(expr) TRY_STATUS_IMPL(TESSARYN_CONCAT(_tessaryn_status_, __COUNTER__), expr)
#define TRY_STATUS_IMPL(name, expr)                 \
  do {                                              \
    auto name = (expr);                             \
    if (!name.ok()) return std::move(name).error(); \
  } while (0)

// Declares `var` from a Result-returning expression, returning its error.
#define TRY_ASSIGN(var, expr)                                       \
  auto var##_result_ = (expr);                                      \
  if (!var##_result_.ok()) return std::move(var##_result_).error(); \
  auto var = std::move(var##_result_).value()
