// Result<T> is std::expected<T, Error>. Return base::Fail(err) for the error side so that the
// same code also builds where the library lacks <expected> (clang 14 over libstdc++ 12, used
// only for the fuzz targets), where a small stand-in with the same surface takes its place.
#pragma once

#include <utility>
#include <version>

#include "base/error.h"

#if defined(__cpp_lib_expected)
#include <expected>
namespace mirefold::base {
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
}  // namespace mirefold::base
#else
#include <cassert>
#include <optional>
namespace mirefold::base {
struct Failure {
  Error error;
};
inline Failure Fail(Error e) { return Failure{std::move(e)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : value_(std::move(v)) {}  // NOLINT
  Result(Failure f) : error_(std::move(f.error)) {}  // NOLINT
  template <class U>
    requires std::is_constructible_v<T, U&&>
  Result(U&& v) : value_(T(std::forward<U>(v))) {}  // NOLINT
  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const Error& error() const { return error_; }

 private:
  std::optional<T> value_;
  Error error_;
};
}  // namespace mirefold::base
#endif
