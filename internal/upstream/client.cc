/*
 * Sends HTTP requests with a time limit on the wait for the reply's headers and hands back the
 * body to be read whole or line by line. Send derives a cancellation scope from the caller's
 * context and shares it with the timer callback and the returned body, so a timeout, a cancel by
 * the caller and closing the body all end the same exchange. Send settles the race with its timer
 * before it hands out a reply. Closing or destroying a Response closes the body under a LineReader
 * made from it, so the Response has to live until reading is over.
 */
#include "internal/upstream/client.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/text.h"
#include "http/transport.h"
#include "http/url.h"

namespace mirefold::upstream {

namespace {

// One thread that runs the header timers of a client, earliest first.
class TimerThread {
 public:
  TimerThread() : thread_([this] { run(); }) {}
  // Timers still queued are dropped without firing, while a callback already running is waited
  // for. A stop function must not be called after this, as it holds a bare pointer to the object.
  ~TimerThread() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  // Queues fn to run once after d; zero or less is due at once. The returned function gives true
  // only if it kept fn from running; false means fn has started, has finished or was stopped
  // earlier.
  std::function<bool()> start(base::Duration d, std::function<void()> fn) {
    auto entry = std::make_shared<Entry>();
    entry->fn = std::move(fn);
    base::MonoTime now = std::chrono::steady_clock::now();
    base::MonoTime deadline = now;
    if (d > base::Duration::zero()) {
      // A timeout beyond what the clock can hold waits for ever instead of wrapping round.
      auto room = base::MonoTime::max() - now;
      deadline = d >= room ? base::MonoTime::max()
                           : now + std::chrono::duration_cast<base::MonoTime::duration>(d);
    }
    bool sooner = false;
    {
      std::lock_guard lk(mu_);
      entry->it = queue_.emplace(deadline, entry);
      // The thread sleeps until `planned_`; it need only be woken for an earlier deadline,
      // which keeps a steady stream of requests from waking it on every one.
      if (deadline < planned_) {
        planned_ = deadline;
        sooner = true;
      }
    }
    if (sooner) cv_.notify_all();
    return [this, entry] {
      std::lock_guard lk(mu_);
      if (entry->done) return false;
      entry->done = true;
      queue_.erase(entry->it);
      return true;
    };
  }

 private:
  struct Entry;
  using Queue = std::multimap<base::MonoTime, std::shared_ptr<Entry>>;
  struct Entry {
    std::function<void()> fn;
    Queue::iterator it;  // valid while !done
    bool done = false;   // fired or stopped
  };

  // Callbacks run one after another, so a slow one delays the rest. Each pass looks at the queue
  // afresh, which makes spurious wakes harmless.
  void run() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        planned_ = base::MonoTime::max();
        cv_.wait(lk);
        continue;
      }
      auto it = queue_.begin();
      base::MonoTime now = std::chrono::steady_clock::now();
      if (it->first > now) {
        // The cap keeps a deadline at the clock's maximum from overflowing inside wait_for. With
        // the first timer 3 hours off, the thread wakes after 1 hour and sleeps again; a new
        // 30-minute timer wakes it early, a new 2-hour one does not.
        auto wait = std::min<base::MonoTime::duration>(it->first - now, std::chrono::hours(1));
        planned_ = now + wait;
        cv_.wait_for(lk, wait);
        continue;
      }
      std::shared_ptr<Entry> e = it->second;
      queue_.erase(it);
      // Set before unlocking, so that a stop function neither erases the dead iterator nor claims
      // success while fn is running.
      e->done = true;
      lk.unlock();
      e->fn();
      // Frees what the callback captured now, since the stop function may keep the entry alive for
      // longer.
      e->fn = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;  // guards: queue_, planned_, stop_, each Entry's done
  std::condition_variable cv_;
  Queue queue_;
  base::MonoTime planned_ = base::MonoTime::max();  // when the thread wakes next by itself
  bool stop_ = false;
  std::thread thread_;  // last: starts after everything it uses
};

// Closed by the timer's callback once its work is complete.
struct FiredSignal {
  std::mutex mu;  // guards: closed
  std::condition_variable cv;
  bool closed = false;
  void close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
  // Has no time limit, and returns at once if close came first. Waiter and callback share
  // ownership of the signal because the waiter can move on before close has finished notifying.
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return closed; });
  }
};

// The network body and the request's cancellation scope: closing the body ends the scope.
class CancelBody final : public http::Body {
 public:
  CancelBody(std::unique_ptr<http::Body> body, base::Context scope)
      : body_(std::move(body)), scope_(std::move(scope)) {}
  ~CancelBody() override { (void)Close(); }  // nobody is left to hear how an abandoned body ended
  base::Result<size_t> Read(char* buf, size_t n) override { return body_->Read(buf, n); }
  bool AtEnd() const override { return body_->AtEnd(); }
  // Can run more than once, for example from Response::Close and again from the destructor; each
  // call reaches the inner body.
  base::Error Close() override {
    base::Error err = body_->Close();
    scope_.Cancel();
    return err;
  }

 private:
  std::unique_ptr<http::Body> body_;
  base::Context scope_;
};

// The checked address to pin a connection to: IPv4 first, as most hosts answer there.
std::string pinAddress(const std::vector<std::string>& addrs) {
  for (const std::string& a : addrs) {
    if (a.find(':') == std::string::npos) return a;
  }
  return addrs.empty() ? std::string() : addrs.front();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Client

struct Client::Impl {
  std::shared_ptr<http::Transport> transport;
  http::Client plain;
  http::Client guarded;
  std::unique_ptr<TimerThread> timers;  // when no StartTimer was given
  // May hold a bare pointer to the thread in timers, so it is declared after it and destroyed
  // before it.
  StartTimer startTimer;

  Impl(std::shared_ptr<http::Transport> t, Resolver resolver)
      : transport(t), plain(t), guarded(t, RedirectGuard(std::move(resolver))) {}
};

Client NewClient() { return NewClient(ClientOptions{}); }

const Client& DefaultClient() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static const Client* client = new Client(NewClient());
  return *client;
}

Client NewClient(ClientOptions options) {
  Resolver resolver = options.Resolver ? std::move(options.Resolver) : SystemResolver();
  auto impl = std::make_shared<Client::Impl>(std::make_shared<http::Transport>(), std::move(resolver));
  if (options.StartTimer) {
    impl->startTimer = std::move(options.StartTimer);
  } else {
    impl->timers = std::make_unique<TimerThread>();
    TimerThread* timers = impl->timers.get();
    impl->startTimer = [timers](base::Duration d, std::function<void()> fn) {
      return timers->start(d, std::move(fn));
    };
  }
  return Client(std::move(impl));
}

// The time limit covers the whole of Do, redirects included, but not the reading of the body,
// because the timer is stopped once the headers are in.
base::Result<Response> Client::Send(const base::Context& ctx, Request req,
                                    base::Duration headerTimeout) const {
  base::Context scope = base::Context::WithCancel(ctx);

  http::ClientRequest hr;
  hr.Method = req.Method.empty() ? std::string("POST") : std::move(req.Method);
  hr.URL = std::move(req.URL);
  hr.Header = std::move(req.Header);
  if (req.Body) hr.Body = std::make_shared<const std::string>(std::move(*req.Body));

  auto fired = std::make_shared<FiredSignal>();
  std::function<bool()> stop = impl_->startTimer(headerTimeout, [scope, fired] {
    scope.Cancel();
    fired->close();
  });

  const http::Client& client = req.RefusePrivateRedirects ? impl_->guarded : impl_->plain;
  base::Result<http::ClientResponse> res = client.Do(scope, std::move(hr));

  // True means the callback will never run and the scope is still live for the body. False leads
  // to an unlimited wait for the callback, so a StartTimer passed in the options may return false
  // only if its callback has run or is running.
  if (!stop()) {
    // The timer fired, perhaps at the very moment the headers came: the answer was too late.
    fired->wait();
    if (res) (void)res->Body->Close();  // the reply came too late and is dropped whole
    scope.Cancel();
    return base::Fail(base::Error(kErrNoAnswer));
  }
  if (res) {
    Response out;
    out.Status = res->Status;
    out.Header = std::move(res->Header);
    out.Body = std::make_shared<CancelBody>(std::move(res->Body), scope);
    return out;
  }
  scope.Cancel();
  // The timer was stopped above without firing, so a cancel seen here came from the caller's
  // context and is passed on as such, not as a transport error.
  if (res.error().Is(base::kCanceled)) return base::Fail(base::Error(base::kCanceled));
  return base::Fail(MakeTransportError(res.error()));
}

// ---------------------------------------------------------------------------------------------
// The redirect guard

http::RedirectPolicy RedirectGuard(Resolver resolver) {
  return [resolver = std::move(resolver)](http::ClientRequest& next,
                                          const std::vector<http::ClientRequest>& via) -> base::Error {
    // A via list of 4 requests passes; one of 5 is refused.
    if (via.size() > 4) return base::Error::New("too many redirects");
    std::string scheme = base::AsciiLower(http::URLScheme(next.URL));
    if (scheme != "http" && scheme != "https") {
      return base::Error::New("redirect to a non-http address refused");
    }
    base::Result<http::URLParts> parts = http::ParseURL(next.URL);
    if (!parts) return parts.error();
    HostCheck check = checkHost(parts->Host, resolver);
    if (check.isPrivate) return base::Error::New("redirect to a private address refused");
    // Connecting to an address that was just checked avoids a second lookup, which could give a
    // different one. A literal IP has no name to look up.
    if (!http::ParseIP(parts->Host)) next.ConnectAddress = pinAddress(check.addresses);
    return {};
  };
}

// ---------------------------------------------------------------------------------------------
// Response

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    (void)Close();  // the body being replaced is abandoned
    Status = other.Status;
    Header = std::move(other.Header);
    // The move leaves the other Body null, so the other's destructor does not close the body taken
    // over here.
    Body = std::move(other.Body);
  }
  return *this;
}

Response::~Response() { (void)Close(); }  // nobody is left to hear how an abandoned body ended

base::Error Response::Close() {
  if (Body == nullptr) return {};
  return Body->Close();
}

base::Result<std::string> Response::Collect(int64_t limit) {
  if (limit <= 0) limit = kDefaultCollectLimit;
  std::string out;
  if (Body == nullptr) return out;
  // One byte beyond the limit tells a full body from an oversized one: with a limit of 10, a
  // 10-byte body is returned and an 11th byte gives kErrResponseTooLarge. Converting before adding
  // keeps the largest int64_t from overflowing.
  const uint64_t cap = static_cast<uint64_t>(limit) + 1;
  base::Error failure;
  char chunk[16 << 10];
  while (out.size() < cap) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(cap - out.size(), sizeof chunk));
    base::Result<size_t> r = Body->Read(chunk, want);
    if (!r) {
      failure = r.error();
      break;
    }
    if (*r == 0) break;
    out.append(chunk, *r);
  }
  (void)Close();  // a failed read is reported below; closing after it adds nothing
  if (failure) {
    std::string text = failure.message();
    // The bytes read before the failure travel with the error.
    return base::Fail(base::Error::WithPayload(PartialBody{std::move(out)}, std::move(text), failure));
  }
  if (out.size() > static_cast<uint64_t>(limit)) return base::Fail(base::Error(kErrResponseTooLarge));
  return out;
}

bool Response::IsEventStream() const {
  return base::AsciiLower(Header.Get("Content-Type")).find("text/event-stream") != std::string::npos;
}

LineReader Response::Lines() { return NewLineReader(Body); }

// ---------------------------------------------------------------------------------------------
// Lines

LineReader::LineReader(std::shared_ptr<http::Body> body) : body_(std::move(body)) {
  buf_.reserve(kLineBufferStart);
}

LineReader NewLineReader(std::shared_ptr<http::Body> body) { return LineReader(std::move(body)); }

// Gives the next line without its line end. For "a\r\nb" the calls give "a", then "b", then a
// false Line with no error; after a failure every later call repeats that error.
Line LineReader::Next() {
  if (done_) return Line{"", false, err_};
  while (true) {
    // Bytes before scanned_ are known to hold no newline, so a long line arriving in many reads is
    // not searched from its start each time.
    size_t from = std::max(start_, scanned_);
    const char* nl = from < buf_.size()
                         ? static_cast<const char*>(std::memchr(buf_.data() + from, '\n', buf_.size() - from))
                         : nullptr;
    if (nl != nullptr) {
      size_t pos = static_cast<size_t>(nl - buf_.data());
      size_t end = pos;
      if (end > start_ && buf_[end - 1] == '\r') --end;
      std::string line = buf_.substr(start_, end - start_);
      start_ = pos + 1;
      scanned_ = start_;
      return Line{std::move(line), true, {}};
    }
    scanned_ = buf_.size();
    if (eof_) {
      // An unterminated last line still counts, and keeps a trailing '\r'. A body ending in a
      // newline yields no extra empty line.
      if (start_ < buf_.size()) {
        std::string line = buf_.substr(start_);
        start_ = buf_.size();
        return Line{std::move(line), true, {}};
      }
      done_ = true;
      return Line{"", false, {}};
    }
    size_t held = buf_.size() - start_;
    // The limit includes the line end: a newline must turn up within the first kMaxLineBytes bytes
    // of a line.
    if (held >= kMaxLineBytes) {
      done_ = true;
      err_ = kErrLineTooLong;
      buf_.clear();
      buf_.shrink_to_fit();
      return Line{"", false, err_};
    }
    // Used lines are removed only when more data is needed, so several lines from one read do not
    // each shift the buffer.
    if (start_ > 0) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    if (body_ == nullptr) {
      eof_ = true;
      continue;
    }
    size_t want = std::min(kLineBufferStart, kMaxLineBytes - held);
    size_t old = buf_.size();
    base::Result<size_t> r = size_t{0};
    // Reads straight into the string without zeroing it first; a failed read restores the old
    // size.
    buf_.resize_and_overwrite(old + want, [&](char* p, size_t) {
      r = body_->Read(p + old, want);
      return old + (r ? *r : 0);
    });
    // An incomplete line still in the buffer is not returned when the read fails.
    if (!r) {
      done_ = true;
      err_ = r.error();
      return Line{"", false, err_};
    }
    if (*r == 0) eof_ = true;
  }
}

}  // namespace mirefold::upstream
