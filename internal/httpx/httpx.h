// Writing replies to the engine's clients: whole JSON replies, error envelopes, server-sent-event
// streams with keep-alive pings, the access-token guard and bounded body reading.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "http/client.h"
#include "http/header.h"
#include "http/server.h"
#include "internal/apierr/openai.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::httpx {

using http::Header;
using http::Request;
using http::ResponseWriter;

// Adds every value of every extra header, sets Content-Type "application/json" (replacing any
// extra one), writes the status and then Marshal of the value. Gives the write's result.
base::Error WriteJSON(ResponseWriter& w, int status, const jsonx::Value& value, const Header& extra = {});

// WriteJSON of {"type": "error", "error": {"type": type, "message": message}}.
base::Error WriteAnthropic(ResponseWriter& w, int status, std::string_view type, std::string_view message,
                           const Header& extra = {});

// Writes an OpenAI-shaped error reply as apierr::OpenAI::Wire gives it: every header, the status
// and the body bytes.
base::Error WriteReply(ResponseWriter& w, const apierr::OpenAI::Reply& reply);

// The access token the request presents: a bearer token of the first Authorization value
// (scheme in any letter case, split at the first space, trimmed, possibly empty); otherwise the
// first x-api-key value as it stands.
std::string Token(const Request& r);

// Passes the request on only when token is not empty and the request presents exactly it
// (compared in constant time); otherwise writes 401 "authentication_error".
http::Handler RequireToken(std::string token, http::Handler next);

// The whole body, or nullopt after an error reply has been written: 413 "request_too_large" for
// a body over limit bytes, 400 "invalid_request_error" for one that could not be read (malformed
// chunks, shorter than declared, the connection broken). The connection then closes after that
// reply. A negative limit counts as 0.
std::optional<std::string> ReadBody(ResponseWriter& w, Request& r, int64_t limit);

// How an idle stream keeps its connection alive: an "event: ping" event (the Anthropic
// Messages form) or a ": keepalive" comment line (the OpenAI forms).
enum class Pings { kEvent, kComment };

// One server-sent-events reply. Every write takes the stream's lock, is flushed at once, and is
// skipped once the stream is closed or a write has failed. A pinger thread (one per stream,
// when the ping interval is above 0, started once the stream has been open for a whole
// interval) pings after a whole interval without writes.
class Stream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Closes the stream (ending its pinger).
  ~Stream();

  // Writes the bytes as they are.
  void Raw(std::string_view bytes);
  // "event: <name>\ndata: <object with type set to name>\n\n"; a null or non-object value
  // counts as the empty object.
  void Event(std::string_view name, const jsonx::Value& object = {});
  // ": keepalive\n\n" with comment pings, else Event("ping").
  void Ping();
  // True once a write has failed.
  bool Failed() const;
  // Stops every later write and ends the pinger (joined before the first Close returns).
  // Later calls do nothing. The HTTP reply itself ends when the
  // handler returns.
  void Close();
  // Raw for the stream's last bytes, which go out together with the end of the HTTP reply
  // (ResponseWriter::End), then Close. For a relay that knows its source has ended: the client
  // has the whole reply one socket write sooner.
  void End(std::string_view last);
  // Raw for the stream's last bytes, then the reply is cut off (ResponseWriter::Abort) and the
  // stream closed: for a relay whose source broke off, so that the client sees an incomplete
  // reply instead of one that looks whole.
  void Abort(std::string_view last);

  struct Impl;

 private:
  friend Stream StartStream(ResponseWriter&, int, const Header&, base::Duration, Pings);
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Adds the extra headers, sets Content-Type "text/event-stream", Cache-Control "no-cache" and
// X-Accel-Buffering "no", writes the status, flushes, and sets the pinger going when
// pingInterval is above 0.
Stream StartStream(ResponseWriter& w, int status, const Header& extra, base::Duration pingInterval, Pings pings);

// "event: <name>\ndata: <object with type set to name>\n\n", the bytes Stream::Event writes.
std::string EventText(std::string_view name, const jsonx::Value& object = {});

// Relays a backend's body to the stream as it arrives: each read is written and flushed at
// once, and the read that brings the body's end goes out together with the end of the reply
// (Stream::End). Stops at the body's end, at a failed read and once the stream failed; from
// may be null (nothing to relay). A failed read cuts the reply off (Stream::Abort) after the
// cut bytes, the route's event telling the client that the stream broke; a blank line first
// ends an event that was relayed only in part. Gives that read's failure; empty when the body
// ended or the stream failed first.
base::Error Relay(Stream& to, http::Body* from, std::string_view cut);

// Where a stream translator's events go. Handlers bind it to the client's open Stream
// (StreamSink); tests capture the events instead. Event gets the object without "type" and the
// sink sets it, as Stream::Event does.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Event(std::string_view name, const jsonx::Value& object) = 0;
  virtual void Ping() = 0;
};

// An EventSink over an open client stream, which must outlive it.
class StreamSink final : public EventSink {
 public:
  explicit StreamSink(Stream& stream) : stream_(stream) {}
  void Event(std::string_view name, const jsonx::Value& object) override { stream_.Event(name, object); }
  void Ping() override { stream_.Ping(); }

 private:
  Stream& stream_;
};

}  // namespace mirefold::httpx
