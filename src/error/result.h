// Value-or-error type used across subsystem borders: nothing throws past them.
#pragma once

#include <utility>
#include <variant>

#include "error/app_error.h"

namespace tessaryn {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(AppError error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const AppError& error() const& { return std::get<1>(data_); }
  AppError&& error() && { return std::get<1>(std::move(data_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, AppError> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(AppError error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const AppError& error() const& { return error_; }
  AppError&& error() && { return std::move(error_); }

 private:
  AppError error_ = AppError::other("");
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace tessaryn

#define TESSARYN_CONCAT_INNER(a, b) a##b
#define TESSARYN_CONCAT(a, b) TESSARYN_CONCAT_INNER(a, b)

// Propagates the error of a Result-returning expression.
#define TRY_STATUS(expr) TRY_STATUS_IMPL(TESSARYN_CONCAT(_tessaryn_status_, __COUNTER__), expr)
#define TRY_STATUS_IMPL(name, expr)                           \
  do {                                                        \
    auto name = (expr);                                       \
    if (!name.ok()) return std::move(name).error();           \
  } while (0)

// Declares `var` from a Result-returning expression, returning its error.
#define TRY_ASSIGN(var, expr)                                 \
  auto var##_result_ = (expr);                                \
  if (!var##_result_.ok()) return std::move(var##_result_).error(); \
  auto var = std::move(var##_result_).value()
