// Errors are values. An empty Error means success; otherwise it carries a message, an optional
// identity (a Sentinel compared by address, like Go's errors.Is), an optional wrapped cause and
// an optional typed payload reached with As<T>.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace mirefold::base {

// A fixed error value. Declare one as `inline constexpr Sentinel kErrX{"text"};` (or static
// const) and compare with Error::Is; identity is the object's address, never its text.
struct Sentinel {
  const char* Text;
};

class Error;
template <class T>
const T* As(const Error& e);

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // An error that is exactly the sentinel (its message is the sentinel's text).
  Error(const Sentinel& s);  // NOLINT

  static Error New(std::string message);
  // Go's fmt.Errorf("%s: %w", context, cause): the message is "context: cause".
  static Error Wrap(std::string_view context, Error cause);
  // An error whose message is given but whose identity is the sentinel's, like Go's
  // fmt.Errorf("%w: detail", sentinel) reaching errors.Is.
  static Error WithIdentity(const Sentinel& s, std::string message);
  // An error carrying a typed value (say a TransportError record) reached with As<T>.
  template <class T>
  static Error WithPayload(T payload, std::string message, Error cause = {});

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The whole text, like Go's Error(); empty when there is no error.
  const std::string& message() const;
  // True when this error or any error it wraps is the sentinel.
  bool Is(const Sentinel& s) const;
  const Error& cause() const;

  template <class T>
  friend const T* As(const Error& e);

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

struct Error::Rep {
  std::string message;
  const Sentinel* identity;
  Error cause;
  std::any payload;
};

inline Error::Error(const Sentinel& s) : rep_(std::make_shared<const Rep>(Rep{s.Text, &s, {}, {}})) {}

inline Error Error::New(std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, {}, {}}));
}

inline Error Error::Wrap(std::string_view context, Error cause) {
  std::string msg(context);
  if (cause) {
    msg += ": ";
    msg += cause.message();
  }
  return Error(std::make_shared<const Rep>(Rep{std::move(msg), nullptr, std::move(cause), {}}));
}

inline Error Error::WithIdentity(const Sentinel& s, std::string message) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), &s, {}, {}}));
}

template <class T>
Error Error::WithPayload(T payload, std::string message, Error cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, std::move(cause), std::any(std::move(payload))}));
}

inline const std::string& Error::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

inline bool Error::Is(const Sentinel& s) const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r->identity == &s) return true;
  }
  return false;
}

inline const Error& Error::cause() const {
  static const Error kNone;
  return rep_ ? rep_->cause : kNone;
}

// The first payload of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& e) {
  for (const Error::Rep* r = e.rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (const T* p = std::any_cast<T>(&r->payload)) return p;
  }
  return nullptr;
}

}  // namespace mirefold::base
