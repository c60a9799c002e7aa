// The one road by which the engine talks HTTP to model backends and fetches attachment
// addresses: a pooled client with a plain and a redirect-guarded side over one transport, the
// outgoing request and the reply with bounded whole-body reading and an event-stream line
// reader. A header timeout bounds only the wait for a reply's headers; a body then takes as
// long as it takes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "http/client.h"
#include "http/header.h"
#include "internal/upstream/errors.h"
#include "internal/upstream/net.h"

namespace mirefold::upstream {

using Header = http::Header;

inline constexpr int64_t kDefaultCollectLimit = 64LL << 20;  // Collect with a limit of 0 or below
inline constexpr size_t kMaxLineBytes = 16u << 20;           // longest stream line Next reads
inline constexpr size_t kLineBufferStart = 64u << 10;

struct Request {
  std::string URL;
  std::string Method;  // empty: "POST"
  http::Header Header;
  std::optional<std::string> Body;  // absent: no body
  bool RefusePrivateRedirects = false;  // true: through the guarded client
};

// One result of LineReader::Next: (line, true, no error), ("", false, no error) at the end, or
// ("", false, failure).
struct Line {
  std::string Text;
  bool More = false;
  base::Error Err;
};

// Lines of a body: split at "\n", one "\r" before it dropped; a last line without "\n" is
// returned unchanged. The buffer starts at 64 KiB and grows to 16 MiB; a longer line ends the
// reader with kErrLineTooLong. After the end or a failure every call gives the same result.
class LineReader {
 public:
  explicit LineReader(std::shared_ptr<http::Body> body);
  Line Next();

 private:
  std::shared_ptr<http::Body> body_;
  std::string buf_;
  size_t start_ = 0;    // first byte of the next line
  size_t scanned_ = 0;  // bytes before this hold no line feed
  bool eof_ = false;
  bool done_ = false;
  base::Error err_;
};

LineReader NewLineReader(std::shared_ptr<http::Body> body);

// A reply. Its owner must close it (Close, or Collect, which always closes); destroying it
// closes it too. Closing the body also ends the request's cancellation scope. Close may come
// from another thread while a read is in progress, which ends the read with an error.
class Response {
 public:
  int Status = 0;
  http::Header Header;
  std::shared_ptr<http::Body> Body;

  Response() = default;
  Response(Response&& other) noexcept = default;
  Response& operator=(Response&& other) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  base::Error Close();
  // The whole body, at most `limit` bytes (64 MiB for 0 or below); more gives
  // kErrResponseTooLarge and no bytes. A read failure is returned as that failure, carrying the
  // bytes read before it as a PartialBody payload. Always closes the body.
  base::Result<std::string> Collect(int64_t limit);
  // Content-Type, lower-cased, contains "text/event-stream".
  bool IsEventStream() const;
  LineReader Lines();
};

// What a failed Collect had read before its failure (base::As<PartialBody>(err)).
struct PartialBody {
  std::string Bytes;
};

// A one-shot timer: runs fn once after d on a thread of its own and returns a stop function
// that prevents it and reports true, or reports false when fn has already started.
using StartTimer = std::function<std::function<bool()>(base::Duration d, std::function<void()> fn)>;

struct ClientOptions {
  upstream::Resolver Resolver;      // names on the guarded client's redirects; SystemResolver when empty
  upstream::StartTimer StartTimer;  // the header timer; a timer thread of the client's own when empty
};

// Safe for concurrent use; copies share one transport. Never closed: idle connections expire.
class Client {
 public:
  // Sends through the guarded client when req.RefusePrivateRedirects, else the plain one. The
  // error is kErrNoAnswer when the headers did not come within headerTimeout (even when they
  // came at the instant the timer fired), the cancellation error itself (base::kCanceled) when
  // ctx was cancelled, or a TransportError. A backend error status is a Response like any other.
  base::Result<Response> Send(const base::Context& ctx, Request req, base::Duration headerTimeout) const;

  struct Impl;  // internal

 private:
  friend Client NewClient(ClientOptions options);
  explicit Client(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

Client NewClient();
Client NewClient(ClientOptions options);

// The process-wide client for callers that were given none: made on first use and never
// destroyed, since an exchange may still be under way on another task while the program exits.
const Client& DefaultClient();

// The redirect policy of the guarded client: more than 4 requests so far, "too many
// redirects"; a scheme other than http or https, "redirect to a non-http address refused"; a
// private host (checkHost with the resolver), "redirect to a private address refused". A name
// that passes is pinned to the address that was checked, so a second lookup at connect time
// cannot lead somewhere else.
http::RedirectPolicy RedirectGuard(Resolver resolver);

}  // namespace mirefold::upstream
