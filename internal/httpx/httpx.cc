#include "internal/httpx/httpx.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/random.h"
#include "base/stack_thread.h"
#include "base/text.h"

namespace mirefold::httpx {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCommentPing = ": keepalive\n\n";
constexpr size_t kBodyChunk = 16 * 1024;
constexpr size_t kRelayChunk = 32 * 1024;
// Pingers only format a small event and write it; a small stack keeps an idle stream cheap.
constexpr size_t kPingerStack = 64 * 1024;

void addHeaders(Header& to, const Header& extra) {
  for (const auto& [key, values] : extra) {
    for (const auto& v : values) to.Add(key, v);
  }
}

// How reading a whole body went.
enum class BodyRead { kWhole, kOverLimit, kBroken };

// Reads the whole body into out, stopping once more than max bytes arrive. A known length is read
// straight into a string of that size; an unknown one grows in small steps, so a waiting
// request never holds much more than its body.
BodyRead readLimited(http::BodyReader& body, int64_t declared, uint64_t max, std::string& out) {
  // Reads land straight in the string's spare room: growing it with resize would zero every
  // byte first, and the pages the zeroing touches are the largest cost of a big body.
  bool failed = false;
  auto readInto = [&](size_t want) -> size_t {
    size_t got = 0;
    out.resize_and_overwrite(out.size() + want, [&](char* p, size_t n) {
      const size_t have = n - want;
      auto r = body.Read(p + have, want);
      if (!r) {
        failed = true;
      } else {
        got = *r;
      }
      return have + got;
    });
    return got;
  };
  if (declared >= 0) {
    const size_t total = static_cast<size_t>(declared);
    // The declared size is at most the limit. Reserving it costs address space only: pages
    // become resident as the body fills them, so a client that declares much and sends little
    // still costs little.
    out.reserve(total);
    while (out.size() < total) {
      // Shorter than declared: the client ended its stream or the connection broke.
      if (readInto(total - out.size()) == 0) return BodyRead::kBroken;
    }
    char extra;
    auto n = body.Read(&extra, 1);
    return n && *n == 0 ? BodyRead::kWhole : BodyRead::kBroken;
  }
  for (;;) {
    if (out.capacity() == out.size()) out.reserve(std::max<size_t>(2 * out.size(), kBodyChunk));
    // Never ask for more than one byte past the limit.
    size_t want = static_cast<size_t>(std::min<uint64_t>(out.capacity() - out.size(), max + 1 - out.size()));
    if (readInto(want) == 0) {
      if (failed) return BodyRead::kBroken;
      break;
    }
    if (out.size() > max) return BodyRead::kOverLimit;
  }
  if (out.capacity() > out.size() + out.size() / 4 + 64) out.shrink_to_fit();
  return BodyRead::kWhole;
}

}  // namespace

base::Error WriteJSON(ResponseWriter& w, int status, const jsonx::Value& value, const Header& extra) {
  Header& h = w.Header();
  addHeaders(h, extra);
  h.Set("Content-Type", "application/json");
  w.WriteHeader(status);
  return w.Write(jsonx::Marshal(value));
}

base::Error WriteAnthropic(ResponseWriter& w, int status, std::string_view type, std::string_view message,
                           const Header& extra) {
  jsonx::Object error{{"type", jsonx::Value(type)}, {"message", jsonx::Value(message)}};
  jsonx::Object body{{"type", jsonx::Value("error")}, {"error", jsonx::Value(std::move(error))}};
  return WriteJSON(w, status, jsonx::Value(std::move(body)), extra);
}

base::Error WriteReply(ResponseWriter& w, const apierr::OpenAI::Reply& reply) {
  Header& h = w.Header();
  for (const auto& [key, values] : reply.Header) {
    h.Del(key);
    for (const auto& v : values) h.Add(key, v);
  }
  w.WriteHeader(reply.Status);
  return w.Write(reply.Body);
}

std::string Token(const Request& r) {
  std::string auth = r.Header.Get("Authorization");
  if (!auth.empty()) {
    size_t sp = auth.find(' ');
    if (sp != std::string::npos && base::EqualFold(std::string_view(auth).substr(0, sp), "bearer")) {
      return std::string(base::TrimSpace(std::string_view(auth).substr(sp + 1)));
    }
  }
  return r.Header.Get("X-Api-Key");
}

http::Handler RequireToken(std::string token, http::Handler next) {
  return [token = std::move(token), next = std::move(next)](ResponseWriter& w, Request& r) {
    if (!token.empty() && base::ConstantTimeEqual(Token(r), token)) {
      next(w, r);
      return;
    }
    (void)WriteAnthropic(w, 401, "authentication_error", "invalid or missing access token");
  };
}

std::optional<std::string> ReadBody(ResponseWriter& w, Request& r, int64_t limit) {
  if (limit < 0) limit = 0;
  const uint64_t max = static_cast<uint64_t>(limit);
  std::string out;
  BodyRead got = BodyRead::kWhole;
  if (r.ContentLength > limit) {
    // Declared too large: refuse before reading (and before a 100 Continue invites the body).
    got = BodyRead::kOverLimit;
  } else if (r.Body != nullptr) {
    got = readLimited(*r.Body, r.ContentLength, max, out);
  }
  switch (got) {
    case BodyRead::kWhole:
      return out;
    case BodyRead::kOverLimit:
      w.CloseAfterReply();
      // The request ends here, however the write went.
      (void)WriteAnthropic(w, 413, "request_too_large", "request body too large");
      return std::nullopt;
    case BodyRead::kBroken:
      // Malformed chunks or a body cut short: the client's fault, not a size the client could
      // shrink. The rest of the stream cannot be framed, so the connection closes.
      w.CloseAfterReply();
      // The request ends here, however the write went.
      (void)WriteAnthropic(w, 400, "invalid_request_error", "request body is malformed or incomplete");
      return std::nullopt;
  }
  return std::nullopt;
}

// ---- Stream ----

struct Stream::Impl {
  ResponseWriter* w = nullptr;
  Pings pings = Pings::kEvent;
  base::Duration interval{};

  // What follows a write: a flush, the end of the HTTP reply, or its cut.
  enum class Then { kFlush, kEnd, kAbort };

  mutable std::mutex mu;  // guards: every write, last, closed, failed, ended, stop
  std::condition_variable cv;
  Clock::time_point last;
  bool closed = false;
  bool failed = false;
  bool ended = false;  // the reply was ended (End): nothing more can go out
  bool stop = false;

  // The pinger's thread is started by a deadline once the stream has been open for a whole
  // interval: most streams end, or keep writing, well before a ping could be due, and starting
  // and joining a thread for each of them was a measurable share of a stream's start.
  base::Context pingClock;
  base::Context::Registration pingDue;
  base::StackThread pinger;

  void raw(std::string_view bytes, Then then = Then::kFlush) {
    std::lock_guard lock(mu);
    if (closed || failed || ended) return;
    ended = then != Then::kFlush;
    if (w->Write(bytes) || (then == Then::kFlush ? w->Flush() : then == Then::kEnd ? w->End() : w->Abort())) {
      failed = true;
      return;
    }
    last = Clock::now();
  }

  void event(std::string_view name, const jsonx::Value& object) { raw(EventText(name, object)); }

  void ping() {
    if (pings == Pings::kComment) {
      raw(kCommentPing);
    } else {
      event("ping", {});
    }
  }

  // Pings once the stream has been silent for a whole interval; any write, a ping included,
  // starts the silence again.
  void pingLoop() {
    std::unique_lock lock(mu);
    auto deadline = last + interval;
    for (;;) {
      if (cv.wait_until(lock, deadline, [this] { return stop; })) return;
      auto now = Clock::now();
      auto silent = now - last;
      if (silent < interval) {
        deadline = now + (interval - silent);
        continue;
      }
      lock.unlock();
      ping();
      lock.lock();
      deadline = Clock::now() + interval;
    }
  }

  // On the deadline's thread (shared by every deadline of the process, so it must not wait
  // for the lock, which a write to a slow client may hold), or at once when the deadline had
  // passed already. A pinger started after Close sees `stop` and ends at once; Close waits for
  // this to return before it joins the pinger.
  void startPinger() { pinger = base::StackThread(kPingerStack, [this] { pingLoop(); }); }

  void close() {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      stop = true;
    }
    // Once unregistered, the deadline no longer starts the pinger, nor is it starting it now.
    pingDue.Reset();
    pingClock.Cancel();
    cv.notify_all();
    pinger.Join();
  }
};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    if (impl_) impl_->close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Stream::~Stream() {
  if (impl_) impl_->close();
}

void Stream::Raw(std::string_view bytes) {
  if (impl_) impl_->raw(bytes);
}
void Stream::Event(std::string_view name, const jsonx::Value& object) {
  if (impl_) impl_->event(name, object);
}
void Stream::Ping() {
  if (impl_) impl_->ping();
}
bool Stream::Failed() const {
  if (!impl_) return true;
  std::lock_guard lock(impl_->mu);
  return impl_->failed;
}
void Stream::Close() {
  if (impl_) impl_->close();
}

void Stream::End(std::string_view last) {
  if (!impl_) return;
  impl_->raw(last, Impl::Then::kEnd);
  impl_->close();
}

void Stream::Abort(std::string_view last) {
  if (!impl_) return;
  impl_->raw(last, Impl::Then::kAbort);
  impl_->close();
}

std::string EventText(std::string_view name, const jsonx::Value& object) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  jsonx::MarshalWithMemberTo(out, object, "type", jsonx::Value(name));
  out += "\n\n";
  return out;
}

Stream StartStream(ResponseWriter& w, int status, const Header& extra, base::Duration pingInterval, Pings pings) {
  Header& h = w.Header();
  addHeaders(h, extra);
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("X-Accel-Buffering", "no");
  w.WriteHeader(status);

  auto impl = std::make_unique<Stream::Impl>();
  impl->w = &w;
  impl->pings = pings;
  impl->interval = pingInterval;
  impl->last = Clock::now();
  if (w.Flush()) impl->failed = true;
  if (pingInterval > base::Duration::zero()) {
    Stream::Impl* p = impl.get();
    impl->pingClock = base::Context::WithTimeout(base::Context::Background(), pingInterval);
    impl->pingDue = impl->pingClock.OnDone([p] { p->startPinger(); });
  }
  return Stream(std::move(impl));
}

base::Error Relay(Stream& to, http::Body* from, std::string_view cut) {
  if (from == nullptr) return {};
  // Only what a read fills is ever written out, so the buffer is not cleared first (clearing
  // 32 KiB for every relayed reply also pushed the request's own data out of the cache).
  auto buf = std::make_unique_for_overwrite<char[]>(kRelayChunk);
  // The last two bytes relayed; nothing relayed counts as the end of an event.
  char tail[2] = {'\n', '\n'};
  while (!to.Failed()) {
    base::Result<size_t> n = from->Read(buf.get(), kRelayChunk);
    if (!n) {
      // An event relayed only in part would take the cut's event into itself: a blank line ends
      // it first. After a whole event none is needed.
      std::string last = tail[0] == '\n' && tail[1] == '\n' ? std::string() : std::string("\n\n");
      last += cut;
      to.Abort(last);
      return std::move(n.error());
    }
    if (*n == 0) return {};
    if (from->AtEnd()) {
      to.End(std::string_view(buf.get(), *n));
      return {};
    }
    to.Raw(std::string_view(buf.get(), *n));
    tail[0] = *n > 1 ? buf[*n - 2] : tail[1];
    tail[1] = buf[*n - 1];
  }
  return {};
}

}  // namespace mirefold::httpx
