// What a handler sees of one exchange: the request, its body, and the reply it writes. The
// server (http/server.h) calls handlers; tests call them with http/testing.h's stand-ins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "http/header.h"

namespace mirefold::http {

// Write after ResponseWriter::End.
inline const base::Sentinel kErrReplyEnded{"http: write after the reply was ended"};
// Write on a reply whose status allows no body (1xx, 204, 304).
inline const base::Sentinel kErrBodyNotAllowed{"http: request method or response status code does not allow body"};
// Write past a Content-Length that the handler set itself.
inline const base::Sentinel kErrContentLength{"http: wrote more than the declared Content-Length"};

// The request body as the handler reads it. Read gives up to n bytes, 0 at the end of the body.
// It fails when the framing is broken or the connection fails mid-body; every later call gives
// the same error. The first Read of a request that carries "Expect: 100-continue" sends the
// interim "100 Continue" reply (unless the handler already wrote its reply's head).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

struct Request {
  std::string Method;       // as sent ("GET", "POST", ...)
  std::string Target;       // the request target as sent: path and query
  std::string Path;         // the target before '?' (absolute-form targets lose scheme and host)
  std::string Query;        // the target after '?', without it; empty when none
  int Version = 11;         // 10 for HTTP/1.0, 11 for HTTP/1.1
  http::Header Header;      // canonical keys, every value in arrival order
  int64_t ContentLength = -1;  // -1 when unknown (chunked); 0 when there is no body
  std::string RemoteAddr;  // "127.0.0.1:port"
  // Cancelled when the client goes away, when the server is closed, and when the handler
  // returns.
  base::Context Ctx;
  // Never null while the handler runs.
  BodyReader* Body = nullptr;
};

// The reply under construction. One thread at a time (httpx::Stream serialises its pinger and
// its handler); valid only until the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply headers; changes after the head was sent have no effect.
  virtual http::Header& Header() = 0;
  // Sets the status (any 100..999; others become 500). Only the first call counts; Write and
  // Flush call it with 200 when the handler did not.
  virtual void WriteHeader(int status) = 0;
  // Adds bytes to the reply. Empty on success; after a failed socket write every later Write
  // and Flush fails too. A HEAD request's body bytes are counted and dropped.
  virtual base::Error Write(std::string_view bytes) = 0;
  // Sends the head (when not sent yet) and every byte written so far in one socket write.
  virtual base::Error Flush() = 0;
  // Closes the connection once this reply is complete (the head, when not sent yet, says
  // "Connection: close").
  virtual void CloseAfterReply() = 0;
  // Completes the reply now: what is written goes out together with the reply's end in one
  // socket write, instead of the end following in a write of its own once the handler returns.
  // Later Writes fail with kErrReplyEnded and Flush does nothing. A reply that ends with the
  // connection (HTTP/1.0 without a length) still ends when the handler returns, and a writer
  // that cannot end early only flushes.
  virtual base::Error End() { return Flush(); }
  // Ends the reply as broken, as a proxy ends one whose backend broke off: what is written goes
  // out, then the connection closes without the reply's end (no last chunk, or fewer bytes than
  // a declared Content-Length), so the client sees the reply cut short instead of complete.
  // Later Writes fail with kErrReplyEnded and Flush does nothing. A reply that ends with the
  // connection anyway (HTTP/1.0 without a length) cannot show the cut, and a writer that cannot
  // cut only flushes.
  virtual base::Error Abort() { return Flush(); }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Go's plain replies: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", and the text with a line feed.
void Error(ResponseWriter& w, std::string_view text, int status);
void NotFound(ResponseWriter& w, Request& r);  // 404 "404 page not found\n"

}  // namespace mirefold::http
