#include "http/connection.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "http/watcher.h"

namespace mirefold::http {

namespace bhttp = boost::beast::http;

namespace {

using detail::Clock;
using base::ErrnoText;

// Bytes a reply may gather before its head goes out without a Content-Length: whole JSON
// replies of ordinary size go out with a length, very large ones chunked.
constexpr size_t kReplyBuffer = 1 << 20;
// Unread request body that the server drops so the connection can serve the next request.
constexpr size_t kMaxPostHandlerRead = 256 * 1024;

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// The registered reason phrases (as Go's StatusText has them); other codes get none.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool validHeaderName(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

void appendHeaderValue(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// The request parser: Beast's HTTP/1 grammar, filling our Request and copying body bytes into
// whatever buffer the body reader offers.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  http::Header header;

  char* sink = nullptr;
  size_t room = 0;
  size_t got = 0;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view methodStr, boost::beast::string_view t, int v,
                       boost::beast::error_code&) override {
    method = std::string(sv(methodStr));
    target = std::string(sv(t));
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    header.Add(sv(name), sv(value));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&, boost::beast::error_code&) override {}
  size_t take(boost::beast::string_view body) {
    size_t k = std::min(body.size(), room - got);
    if (k > 0) std::memcpy(sink + got, body.data(), k);
    got += k;
    return k;
  }
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
    return take(body);
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};class ConnWriter;

class ConnBody final : public BodyReader {
 public:
  ConnBody(Connection* c, RequestParser* p, bool expectContinue) : c_(c), p_(p), expectContinue_(expectContinue) {}

  void attach(ConnWriter* w) { w_ = w; }

  base::Result<size_t> Read(char* buf, size_t n) override { return read(buf, n, Continue::kMaySend); }

  bool done() const { return done_; }
  bool failed() const { return static_cast<bool>(err_); }
  bool continuePending() const { return expectContinue_ && !continueSent_ && !done_; }
  // What a known Content-Length still holds, or nullopt when unknown (chunked).
  std::optional<uint64_t> remaining() const {
    if (p_->chunked()) return std::nullopt;
    auto left = p_->content_length_remaining();
    return left ? std::optional<uint64_t>(*left) : std::optional<uint64_t>(0);
  }
  // Reads and drops at most max bytes; true when the body then ended cleanly.
  bool discard(size_t max) {
    char scratch[8192];
    size_t total = 0;
    while (!done_ && !err_ && total <= max) {
      auto r = read(scratch, sizeof scratch, Continue::kNever);
      if (!r || *r == 0) break;
      total += *r;
    }
    return done_ && !err_;
  }
  void markDone() { done_ = true; }

 private:
  // Whether this read may send the interim "100 Continue" reply the client waits for.
  enum class Continue { kMaySend, kNever };
  base::Result<size_t> read(char* buf, size_t n, Continue mayContinue);

  Connection* c_;
  RequestParser* p_;
  ConnWriter* w_ = nullptr;
  bool expectContinue_;
  bool continueSent_ = false;
  bool done_ = false;
  base::Error err_;
};

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Connection* c, const Request* req, ConnBody* body, bool keepAlive, const std::atomic<bool>* draining)
      : c_(c), req_(req), body_(body), draining_(draining), isHead_(req->Method == "HEAD") {
    close_ = !keepAlive;
  }

  http::Header& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status < 100 || status > 999 ? 500 : status;
    std::string cl = header_.Get("Content-Length");
    if (!cl.empty()) {
      int64_t v = 0;
      bool ok = cl.size() <= 18;
      for (char ch : cl) {
        if (ch < '0' || ch > '9') ok = false;
        else v = v * 10 + (ch - '0');
      }
      if (ok) declared_ = v;
      else header_.Del("Content-Length");
    }
  }

  base::Error Write(std::string_view bytes) override {
    if (failed_) return failed_;
    if (ended_) return base::Error(kErrReplyEnded);
    if (status_ == 0) WriteHeader(200);
    if (bytes.empty()) return {};
    if (!bodyAllowedForStatus(status_)) return base::Error(kErrBodyNotAllowed);
    if (declared_ >= 0 && written_ + static_cast<int64_t>(bytes.size()) > declared_) {
      return base::Error(kErrContentLength);
    }
    written_ += static_cast<int64_t>(bytes.size());
    if (isHead_) return {};
    buf_.append(bytes);
    if (buf_.size() >= kReplyBuffer) return send(Part::kMore);
    return {};
  }

  base::Error Flush() override {
    if (failed_) return failed_;
    if (ended_) return {};
    if (status_ == 0) WriteHeader(200);
    return send(Part::kMore);
  }

  void CloseAfterReply() override { close_ = true; }

  base::Error End() override {
    if (failed_) return failed_;
    if (ended_) return {};
    if (status_ == 0) WriteHeader(200);
    ended_ = true;
    return send(Part::kLast);
  }

  base::Error Abort() override {
    if (failed_) return failed_;
    if (ended_) return {};
    if (status_ == 0) WriteHeader(200);
    // Before the head goes out, so that a head not yet sent says the connection closes.
    close_ = true;
    ended_ = true;
    return send(Part::kMore);
  }

  bool headSent() const { return headSent_; }

  // After the handler: the rest of the reply. True when the connection can take another
  // request.
  bool finish() {
    if (status_ == 0) WriteHeader(200);
    if (!failed_ && !ended_) (void)send(Part::kLast);
    if (framing_ == Framing::kLength && declared_ >= 0 && written_ < declared_ && !isHead_) close_ = true;
    if (framing_ == Framing::kUntilClose) close_ = true;
    return !close_ && !failed_;
  }

  // The handler ended with an exception: whatever was sent cannot be completed.
  void abandon() { close_ = true; }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };
  // Whether a send carries the reply's end.
  enum class Part { kMore, kLast };

  base::Error send(Part part) {
    const bool final = part == Part::kLast;
    std::string out;
    if (!headSent_) commit(final, out);
    if (framing_ == Framing::kChunked) {
      if (!buf_.empty()) {
        out += fmt::format("{:x}\r\n", buf_.size());
        out += buf_;
        out += "\r\n";
      }
      if (final) out += "0\r\n\r\n";
    } else if (framing_ != Framing::kNone) {
      out += buf_;
    }
    buf_.clear();
    if (out.empty()) return {};
    base::Error err = c_->send(out);
    if (err) {
      failed_ = err;
      close_ = true;
    }
    return err;
  }

  void commit(bool final, std::string& out) {
    headSent_ = true;
    if (draining_->load()) close_ = true;
    if (!body_->done() && !body_->failed() && !close_) {
      // Clients that send their whole request before reading the reply would stall if the
      // reply went out over an unread body; small leftovers are dropped, large ones cost the
      // connection.
      auto left = body_->remaining();
      if (body_->continuePending() || (left && *left > kMaxPostHandlerRead) || !body_->discard(kMaxPostHandlerRead)) {
        close_ = true;
      }
    }
    if (body_->failed()) close_ = true;

    http::Header h = header_;
    h.Del("Transfer-Encoding");
    if (base::EqualFold(h.Get("Connection"), "close")) close_ = true;
    if (!h.Has("Date")) h.Set("Date", httpDate());

    bool allowed = bodyAllowedForStatus(status_);
    if (!allowed) {
      framing_ = Framing::kNone;
    } else if (declared_ >= 0) {
      framing_ = isHead_ ? Framing::kNone : Framing::kLength;
    } else if (final) {
      framing_ = isHead_ ? Framing::kNone : Framing::kLength;
      if (!isHead_ || written_ > 0) h.Set("Content-Length", std::to_string(written_));
    } else if (isHead_) {
      framing_ = Framing::kNone;
    } else if (req_->Version >= 11) {
      framing_ = Framing::kChunked;
      h.Set("Transfer-Encoding", "chunked");
    } else {
      framing_ = Framing::kUntilClose;
      close_ = true;
    }
    if (close_) {
      h.Set("Connection", "close");
    } else if (req_->Version < 11) {
      h.Set("Connection", "keep-alive");
    }

    out += req_->Version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status_);
    out += ' ';
    out += reasonPhrase(status_);
    out += "\r\n";
    for (const auto& [k, values] : h) {
      if (!validHeaderName(k)) continue;
      for (const auto& v : values) {
        out += k;
        out += ": ";
        appendHeaderValue(out, v);
        out += "\r\n";
      }
    }
    out += "\r\n";
  }

  Connection* c_;
  const Request* req_;
  ConnBody* body_;
  const std::atomic<bool>* draining_;
  bool isHead_;
  http::Header header_;
  int status_ = 0;
  bool headSent_ = false;
  Framing framing_ = Framing::kNone;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  base::Error failed_;
  bool close_ = false;
  bool ended_ = false;  // End sent the reply's end, or Abort cut it off
};

base::Result<size_t> ConnBody::read(char* buf, size_t n, Continue mayContinue) {
  if (err_) return base::Fail(err_);
  if (done_ || n == 0) return size_t{0};
  if (p_->is_done()) {
    markDone();
    return size_t{0};
  }
  if (mayContinue == Continue::kMaySend && expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (!w_->headSent()) {
      base::Error e = c_->send("HTTP/1.1 100 Continue\r\n\r\n");
      if (e) {
        err_ = e;
        return base::Fail(err_);
      }
    }
  }
  for (;;) {
    if (!c_->in.empty()) {
      p_->sink = buf;
      p_->room = n;
      p_->got = 0;
      boost::beast::error_code ec;
      size_t used = p_->put(boost::asio::const_buffer(c_->in.data(), c_->in.size()), ec);
      c_->in.consume(used);
      size_t got = p_->got;
      p_->sink = nullptr;
      if (ec && ec != bhttp::error::need_more) {
        err_ = base::Error::New("http: malformed request body: " + ec.message());
        if (got > 0) return got;
        return base::Fail(err_);
      }
      if (p_->is_done()) markDone();
      if (got > 0) return got;
      if (done_) return size_t{0};
      if (used > 0 && !ec) continue;
    }
    int e = 0;
    ssize_t k = c_->readMore(std::nullopt, &e);
    if (k == 0) {
      err_ = base::Error::New("unexpected EOF");
      return base::Fail(err_);
    }
    if (k < 0) {
      err_ = base::Error::New(fmt::format("read tcp {}->{}: {}", c_->local, c_->remote, ErrnoText(e)));
      return base::Fail(err_);
    }
  }
}

void splitTarget(Request& r) {
  std::string_view t = r.Target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    size_t scheme = t.find("//") + 2;
    size_t slash = t.find_first_of("/?", scheme);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  size_t q = t.find('?');
  if (q == std::string_view::npos) {
    r.Path = std::string(t);
  } else {
    r.Path = std::string(t.substr(0, q));
    r.Query = std::string(t.substr(q + 1));
  }
  if (!r.Path.starts_with('/') && r.Path != "*") r.Path.insert(r.Path.begin(), '/');
}

// An answer of the server itself, after which the connection closes; detail, when given,
// follows the status in the body.
std::string plainReply(int status, std::string_view text, std::string_view detail = {}) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{} {}{}{}", status,
      text, status, text, detail.empty() ? "" : ": ", detail);
}

// Whether a request head (the bytes up to and with its empty line) folds a header line onto
// the next one: a line that starts with a space or a tab. Beast joins such lines into one
// value, where a server or proxy in front of us may have read two fields or refused them.
bool foldsALine(std::string_view head) {
  for (size_t i = head.find('\n'); i != std::string_view::npos && i + 1 < head.size(); i = head.find('\n', i + 1)) {
    if (head[i + 1] == ' ' || head[i + 1] == '\t') return true;
  }
  return false;
}

// The answer to a request head that parsed but whose message cannot be framed or served
// safely; empty when it can. Beast reads a Transfer-Encoding whose last coding is not chunked
// as no body at all, so the body's bytes would run as a next request: only exactly "chunked"
// is taken. A list that ends in chunked after a coding we do not decode is not implemented;
// anything else (chunked not last or twice, an empty list) leaves the body's length unknown.
// Beast itself already refuses a Content-Length beside a chunked body.
std::string refusal(const RequestParser& p, bool folded) {
  if (folded) return plainReply(400, "Bad Request", "obsolete line folding is not accepted");
  if (const std::vector<std::string>* te = p.header.Values("Transfer-Encoding")) {
    std::vector<std::string_view> codings;
    for (const std::string& value : *te) {
      std::string_view rest = value;
      for (;;) {
        size_t comma = rest.find(',');
        std::string_view item = base::TrimSpaceTab(rest.substr(0, comma));
        if (!item.empty()) codings.push_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    auto isChunked = [](std::string_view c) { return base::AsciiEqualFold(c, "chunked"); };
    if (codings.empty() || !isChunked(codings.back()) ||
        std::count_if(codings.begin(), codings.end(), isChunked) > 1) {
      return plainReply(400, "Bad Request", "invalid Transfer-Encoding");
    }
    if (codings.size() > 1) return plainReply(501, "Not Implemented", "unsupported transfer encoding");
  }
  // As Go's server: an HTTP/1.1 request names its host; CONNECT names it in its target.
  if (p.version >= 11 && !p.header.Has("Host") && p.method != "CONNECT") {
    return plainReply(400, "Bad Request", "missing required Host header");
  }
  return {};
}

}  // namespace

void ServeConnection(Connection& conn, const ConnectionSettings& s) {
  Connection* c = &conn;
  const ServerOptions& options = *s.options;
  bool first = true;
  bool linger = false;
  for (;;) {
    // Between requests the connection is idle: Drain may close it.
    {
      std::lock_guard lock(c->mu);
      if (s.draining->load() || c->cut) break;
      c->idle = true;
    }
    if (c->in.empty()) {
      std::optional<Clock::time_point> deadline;
      if (first) deadline = c->accepted + options.ReadHeaderTimeout;
      if (c->readMore(deadline) <= 0) break;
    }
    // Some clients end a body with an extra CRLF. Empty lines before a request line are
    // skipped, as Go's server skips them after a POST; Beast would refuse the next request.
    size_t blank = 0;
    while (blank < c->in.size() && (c->in.data()[blank] == '\r' || c->in.data()[blank] == '\n')) ++blank;
    if (blank > 0) {
      c->in.consume(blank);
      if (c->in.empty()) continue;
    }
    {
      std::lock_guard lock(c->mu);
      if (c->cut) break;
      c->idle = false;
    }
    auto deadline = (first ? c->accepted : Clock::now()) + options.ReadHeaderTimeout;
    first = false;

    RequestParser p;
    p.eager(false);
    p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(options.MaxHeaderBytes, UINT32_MAX)));
    // The handler's reader bounds the body. (Beast 1.74 mishandles boost::none here.)
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    bool ok = false;
    for (;;) {
      boost::beast::error_code ec;
      size_t used = p.put(boost::asio::const_buffer(c->in.data(), c->in.size()), ec);
      // Beast parses a head only once all of it is in, so these bytes are the whole head.
      const bool folded = !ec && p.is_header_done() && foldsALine(std::string_view(c->in.data(), used));
      c->in.consume(used);
      if (!ec && p.is_header_done()) {
        if (std::string answer = refusal(p, folded); !answer.empty()) {
          (void)c->send(answer);  // the connection closes next whether or not the answer went out
          linger = true;
          break;
        }
        ok = true;
        break;
      }
      if (ec == bhttp::error::need_more) {
        if (c->readMore(deadline) <= 0) break;  // end, failure or time-out: close silently
        continue;
      }
      if (ec == bhttp::error::header_limit) {
        (void)c->send(plainReply(431, "Request Header Fields Too Large"));
      } else {
        (void)c->send(plainReply(400, "Bad Request"));
      }
      linger = true;
      break;
    }
    if (!ok) break;  // Beast takes HTTP/1.0 and HTTP/1.1 only; other versions were answered 400

    Request req;
    req.Method = std::move(p.method);
    req.Target = std::move(p.target);
    req.Version = p.version;
    splitTarget(req);
    req.Header = std::move(p.header);
    if (p.chunked()) {
      req.ContentLength = -1;
    } else {
      auto cl = p.content_length();
      req.ContentLength = cl ? static_cast<int64_t>(*cl) : 0;
    }
    req.RemoteAddr = c->remote;
    req.Ctx = base::Context::WithCancel(*s.baseCtx);
    bool keepAlive = p.keep_alive();
    bool expectContinue = req.Version >= 11 && req.ContentLength != 0 && !p.is_done() &&
                           base::EqualFold(req.Header.Get("Expect"), "100-continue");

    ConnBody body(c, &p, expectContinue);
    ConnWriter w(c, &req, &body, keepAlive, s.draining);
    if (p.is_done()) body.markDone();
    uint64_t id = s.watcher->Add(c->fd, req.Ctx);
    body.attach(&w);
    req.Body = &body;

    bool threw = false;
    try {
      (*s.handler)(w, req);
    } catch (...) {
      threw = true;
    }
    s.watcher->Remove(id);
    req.Ctx.Cancel();
    if (threw) {
      w.abandon();
      linger = true;
      break;
    }
    bool reuse = w.finish();
    if (reuse && !body.done()) {
      auto left = body.remaining();
      reuse = !body.failed() && !body.continuePending() && !(left && *left > kMaxPostHandlerRead) &&
              body.discard(kMaxPostHandlerRead);
    }
    if (!reuse) {
      linger = true;
      break;
    }
  }
  c->finish(linger, options.Linger);
}

}  // namespace mirefold::http
