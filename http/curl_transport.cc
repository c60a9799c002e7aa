#include "http/curl_transport.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/text.h"
#include "http/curl_init.h"
#include "http/outgoing.h"
#include "http/spin.h"

namespace mirefold::http {

namespace {

// How much of a body the transport holds for a reader that is behind; beyond it the
// connection is paused until the reader has taken half of it.
constexpr size_t kMaxBuffered = 256 * 1024;
constexpr size_t kResumeBelow = kMaxBuffered / 2;
// Spare easy handles kept for reuse.
constexpr size_t kMaxSpareHandles = 64;
// The transfer loop looks for more work this long before it sleeps in epoll_wait, while a
// reply head is awaited or right after a head or an end (CurlLoop::Await).
constexpr auto kLoopSpin = std::chrono::microseconds(100);

using base::TrimSpaceTab;

}  // namespace

namespace {

struct Transfer;

struct Command {
  enum Kind { kAdd, kAbort, kUnpause } kind;
  std::shared_ptr<Transfer> transfer;
  base::Error err;  // kAbort: the failure the exchange ends with
};

}  // namespace

struct CurlLoop {
  // guards: queue, stopping, sleeping, spare; multi is cleared and wakeFD written under it
  std::mutex mu;
  std::vector<Command> queue;
  std::atomic<bool> hasWork{false};  // queue is not empty (a hint for the spinning loop)
  bool stopping = false;
  bool sleeping = false;       // the loop is (about to be) in a blocking wait
  CURLM* multi = nullptr;      // set before the thread starts; cleared under mu at its end
  int wakeFD = -1;            // eventfd in the epoll set; written under mu while multi is set
  int epollFD = -1;           // curl's sockets and wakeFD
  std::vector<CURL*> spare;

  // Loop-thread state.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  // When libcurl wants curl_multi_socket_action(CURL_SOCKET_TIMEOUT); none: no timer.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  uint64_t timerCalls = 0;  // OnTimer calls so far
  // What makes the loop spin before it sleeps: transfers whose reply head has not come yet (a
  // nearby backend answers within the spin), and a head that came in or a transfer that ended
  // in this round (the body tends to follow the head at once, and the caller's next request
  // the end of the last).
  size_t awaitingHeads = 0;
  bool followUp = false;

  ~CurlLoop() {
    for (CURL* e : spare) curl_easy_cleanup(e);
    if (epollFD >= 0) ::close(epollFD);
    if (wakeFD >= 0) ::close(wakeFD);
  }

  // Makes the multi handle and the epoll set; false when either could not be had, and the
  // transport then refuses every request that needs the loop.
  bool Init(const TransportOptions& options) {
    epollFD = ::epoll_create1(EPOLL_CLOEXEC);
    wakeFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epollFD < 0 || wakeFD < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakeFD;
    if (::epoll_ctl(epollFD, EPOLL_CTL_ADD, wakeFD, &ev) != 0) return false;
    CURLM* m = curl_multi_init();
    if (m == nullptr) return false;
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, options.MaxIdleConnections);
    curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, OnSocket);
    curl_multi_setopt(m, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, OnTimer);
    curl_multi_setopt(m, CURLMOPT_TIMERDATA, this);
    multi = m;
    return true;
  }

  // Hands a command to the loop thread and wakes it; false once the loop has stopped.
  bool Post(Command c) {
    std::lock_guard lk(mu);
    if (stopping || multi == nullptr) return false;
    queue.push_back(std::move(c));
    hasWork.store(true, std::memory_order_release);
    if (sleeping) {
      sleeping = false;  // one wake-up is enough
      Wake();
    }
    return true;
  }
  void Stop() {
    std::lock_guard lk(mu);
    stopping = true;
    if (multi != nullptr) Wake();
  }
  void Wake() {
    uint64_t one = 1;
    if (::write(wakeFD, &one, sizeof one) < 0) {
      // Only EAGAIN, when the counter is full: the loop is woken already.
    }
  }
  CURL* TakeEasy() {
    {
      std::lock_guard lk(mu);
      if (!spare.empty()) {
        CURL* e = spare.back();
        spare.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  void PutEasy(CURL* e) {
    curl_easy_reset(e);
    {
      std::lock_guard lk(mu);
      if (spare.size() < kMaxSpareHandles) {
        spare.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

  // libcurl's wishes for a socket (CURLMOPT_SOCKETFUNCTION) become the socket's entry in the
  // epoll set. A socket curl knows carries a non-null socketp; curl forgets it on REMOVE, so a
  // new socket that reuses the descriptor number is added afresh.
  static int OnSocket(CURL*, curl_socket_t s, int what, void* userp, void* socketp) {
    auto* loop = static_cast<CurlLoop*>(userp);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(loop->epollFD, EPOLL_CTL_DEL, s, nullptr);  // fails harmlessly once closed
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) != 0 ? static_cast<uint32_t>(EPOLLIN) : 0u) |
                ((what & CURL_POLL_OUT) != 0 ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    ev.data.fd = s;
    if (socketp == nullptr) {
      if (::epoll_ctl(loop->epollFD, EPOLL_CTL_ADD, s, &ev) != 0 && errno == EEXIST) {
        ::epoll_ctl(loop->epollFD, EPOLL_CTL_MOD, s, &ev);
      }
      curl_multi_assign(loop->multi, s, loop);
    } else if (::epoll_ctl(loop->epollFD, EPOLL_CTL_MOD, s, &ev) != 0 && errno == ENOENT) {
      ::epoll_ctl(loop->epollFD, EPOLL_CTL_ADD, s, &ev);  // closed and reopened unannounced
    }
    return 0;
  }
  // CURLMOPT_TIMERFUNCTION: curl may not be called back from here, so the wish is only noted.
  static int OnTimer(CURLM*, long timeoutMS, void* userp) {
    auto* loop = static_cast<CurlLoop*>(userp);
    ++loop->timerCalls;
    if (timeoutMS < 0) {
      loop->deadline.reset();
    } else {
      loop->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    }
    return 0;
  }

  void Run();
  void Handle(Command& c, bool& kick);
  void Act(curl_socket_t s, int events) {
    int running = 0;
    curl_multi_socket_action(multi, s, events, &running);
  }
  // Waits for ready sockets, a command or curl's timer, and gives curl the ready sockets.
  void Await();
  // Gives curl its timer once it is due.
  void RunTimer();
  // Ends the transfers that libcurl has finished.
  void ReapDone();
  // Ends a transfer. An abort (cancellation, close) drops what the reader has not taken yet so
  // that it sees the failure at once; a failure of the exchange itself comes after the data
  // that arrived before it.
  void Finish(const std::shared_ptr<Transfer>& t, base::Error err, bool dropBuffered = false);
};

namespace {

struct Transfer {
  // Set up by the sending thread before the transfer is handed over; then the loop's.
  std::shared_ptr<CurlLoop> loop;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  std::shared_ptr<const std::string> body;
  std::string method;
  std::string url;
  char errbuf[CURL_ERROR_SIZE] = {0};
  base::Context ctx;

  // Loop-thread only.
  bool inMulti = false;
  bool published = false;
  std::vector<std::pair<std::string, std::string>> block;  // header lines of the current block

  // Shared with the reader.
  std::mutex mu;  // guards: headersReady, status, header, buf, off, paused, resumePosted, finished, err, closed
  std::condition_variable cv;
  bool headersReady = false;
  int status = 0;
  Header header;
  std::string buf;
  size_t off = 0;
  bool paused = false;
  bool resumePosted = false;
  bool finished = false;
  base::Error err;
  bool closed = false;
  // Bumped under mu on every change above, so that a waiter can spin without the lock.
  std::atomic<uint32_t> events{0};

  size_t Buffered() const { return buf.size() - off; }
  void Changed() { events.fetch_add(1, std::memory_order_release); }

  // Waits under lk until pred holds: a short spin first, then the condition variable. The
  // spin is skipped when the previous wait of this transfer outlasted it (a stream whose events
  // come a millisecond apart would spin in vain every time) or when no spin slot is free.
  template <class Pred>
  void Wait(std::unique_lock<std::mutex>& lk, Pred pred) {
    if (pred()) return;
    const auto until = std::chrono::steady_clock::now() + kSpin;
    bool done = false;
    SpinSlot slot;  // counts this waiter until it is woken
    if (spinNext) {
      if (slot.taken()) {
        uint32_t seen = events.load(std::memory_order_acquire);
        lk.unlock();
        for (uint32_t i = 1;; ++i) {
          uint32_t now = events.load(std::memory_order_acquire);
          if (now != seen) {
            lk.lock();
            if (pred()) {
              done = true;
              break;
            }
            seen = events.load(std::memory_order_acquire);
            lk.unlock();
          }
          if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) {
            lk.lock();
            break;
          }
          CpuRelax();
        }
      }
    }
    if (!done) cv.wait(lk, pred);
    spinNext = std::chrono::steady_clock::now() < until;
  }
  // Whether the next Wait spins first. Guarded by mu.
  bool spinNext = true;

  ~Transfer() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (connectTo != nullptr) curl_slist_free_all(connectTo);
  }
};

// Loop thread: the final header block is complete.
void Publish(Transfer& t) {
  if (t.published) return;
  t.published = true;
  --t.loop->awaitingHeads;
  t.loop->followUp = true;
  long code = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
  Header h;
  for (auto& [k, v] : t.block) h.Add(k, v);
  t.block.clear();
  {
    std::lock_guard lk(t.mu);
    t.status = static_cast<int>(code);
    t.header = std::move(h);
    t.headersReady = true;
    t.Changed();
  }
  t.cv.notify_all();
}

size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->published) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->block.clear();
    return len;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) {
      t->block.clear();  // an interim reply; the real one follows
      return len;
    }
    Publish(*t);
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (!t->block.empty()) {
      std::string& v = t->block.back().second;
      std::string_view more = TrimSpaceTab(line);
      if (!v.empty() && !more.empty()) v += ' ';
      v += more;
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  t->block.emplace_back(std::string(line.substr(0, colon)),
                        std::string(TrimSpaceTab(line.substr(colon + 1))));
  return len;
}

size_t OnWrite(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (!t->published) Publish(*t);
  {
    std::lock_guard lk(t->mu);
    if (t->closed) return len;  // the abort is on its way
    if (t->Buffered() >= kMaxBuffered) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->off > 0 && t->off >= t->buf.size() / 2) {
      t->buf.erase(0, t->off);
      t->off = 0;
    }
    t->buf.append(data, len);
    t->Changed();
  }
  t->cv.notify_all();
  return len;
}

base::Error CurlFailure(const Transfer& t, CURLcode code) {
  std::string detail = t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  return URLError(t.method, t.url, base::Error::New(std::move(detail)));
}

class TransferBody final : public Body {
 public:
  TransferBody(std::shared_ptr<Transfer> t, base::Context::Registration reg)
      : t_(std::move(t)), reg_(std::move(reg)) {}
  ~TransferBody() override { (void)Close(); }  // nobody is left to hear how an abandoned body ended

  base::Result<size_t> Read(char* buf, size_t n) override {
    Transfer& t = *t_;
    bool resume = false;
    size_t got = 0;
    {
      std::unique_lock lk(t.mu);
      t.Wait(lk, [&] { return t.closed || t.Buffered() > 0 || t.finished; });
      if (t.closed) return base::Fail(base::Error::New("http: read on closed response body"));
      if (t.Buffered() == 0) {
        if (t.err) return base::Fail(t.err);
        return size_t{0};
      }
      got = std::min(n, t.Buffered());
      std::memcpy(buf, t.buf.data() + t.off, got);
      t.off += got;
      if (t.off == t.buf.size()) {
        t.buf.clear();
        t.off = 0;
      }
      if (t.paused && !t.resumePosted && t.Buffered() < kResumeBelow) {
        t.resumePosted = true;
        resume = true;
      }
    }
    if (resume) t.loop->Post(Command{Command::kUnpause, t_, {}});
    return got;
  }

  base::Error Close() override {
    bool abort = false;
    {
      std::lock_guard lk(t_->mu);
      if (t_->closed) return {};
      t_->closed = true;
      t_->buf.clear();
      t_->off = 0;
      t_->Changed();
      abort = !t_->finished;
    }
    t_->cv.notify_all();
    if (abort) {
      t_->loop->Post(Command{Command::kAbort, t_, base::Error::New("http: response body closed")});
    }
    reg_.Reset();
    return {};
  }

 private:
  std::shared_ptr<Transfer> t_;
  base::Context::Registration reg_;
};

}  // namespace

void CurlLoop::Finish(const std::shared_ptr<Transfer>& t, base::Error err, bool dropBuffered) {
  // The connection goes back to the pool before the reader learns of the end, so that its
  // next request finds it.
  if (t->inMulti) {
    curl_multi_remove_handle(multi, t->easy);
    t->inMulti = false;
    active.erase(t->easy);
    if (!t->published) --awaitingHeads;
    followUp = true;
  }
  if (t->easy != nullptr) PutEasy(std::exchange(t->easy, nullptr));
  {
    std::lock_guard lk(t->mu);
    if (!t->finished) {
      t->finished = true;
      t->err = std::move(err);
      if (dropBuffered) {
        t->buf.clear();
        t->off = 0;
      }
      t->Changed();
    }
  }
  t->cv.notify_all();
}

void CurlLoop::Handle(Command& c, bool& kick) {
  const std::shared_ptr<Transfer>& t = c.transfer;
  switch (c.kind) {
    case Command::kAdd: {
      CURLMcode rc = curl_multi_add_handle(multi, t->easy);
      if (rc != CURLM_OK) {
        Finish(t, URLError(t->method, t->url, base::Error::New(curl_multi_strerror(rc))));
        return;
      }
      t->inMulti = true;
      ++awaitingHeads;
      active.emplace(t->easy, t);
      return;
    }
    case Command::kAbort:
      if (t->easy == nullptr) return;  // already over
      Finish(t, std::move(c.err), /*dropBuffered=*/true);
      return;
    case Command::kUnpause: {
      {
        std::lock_guard lk(t->mu);
        t->paused = false;
        t->resumePosted = false;
      }
      if (t->inMulti) {
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
        // What curl read before the pause may be waiting inside it, with nothing on the socket
        // to say so: the transfer must be run now.
        kick = true;
      }
      return;
    }
  }
}

void CurlLoop::Await() {
  constexpr int kMaxEvents = 256;
  epoll_event events[kMaxEvents];
  auto now = std::chrono::steady_clock::now();
  int n = 0;
  // A short spin first: an answer or a command that comes within it costs no wake-up. Streams
  // whose heads are in are not waited for so: their next event comes when it comes, and many
  // of them would keep the loop spinning all the time.
  bool spin = awaitingHeads > 0 || followUp;
  followUp = false;
  auto until = now + kLoopSpin;
  if (deadline && *deadline < until) until = *deadline;
  if (spin && now < until) {
    while (true) {
      if (hasWork.load(std::memory_order_acquire)) return;
      n = ::epoll_wait(epollFD, events, kMaxEvents, 0);
      if (n != 0) break;
      now = std::chrono::steady_clock::now();
      if (now >= until) break;
      CpuRelax();
    }
  }
  if (n == 0) {
    int timeoutMS = -1;
    if (deadline) {
      // Rounded up: woken early, curl would find nothing due and might not set its timer again.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      timeoutMS = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    } else if (!active.empty()) {
      timeoutMS = 1000;  // a lost timer costs at most this much
    }
    if (timeoutMS != 0) {
      std::lock_guard lk(mu);
      if (!queue.empty() || stopping) return;
      sleeping = true;
    }
    n = ::epoll_wait(epollFD, events, kMaxEvents, timeoutMS);
    if (timeoutMS != 0) {
      std::lock_guard lk(mu);
      sleeping = false;
    }
    if (n == 0 && !deadline && !active.empty()) deadline = std::chrono::steady_clock::now();
  }
  for (int i = 0; i < n; ++i) {
    const epoll_event& ev = events[i];
    if (ev.data.fd == wakeFD) {
      uint64_t count = 0;
      if (::read(wakeFD, &count, sizeof count) < 0) {
        // EAGAIN: another wake-up took it already.
      }
      continue;
    }
    int what = 0;
    if (ev.events & (EPOLLIN | EPOLLHUP)) what |= CURL_CSELECT_IN;
    if (ev.events & EPOLLOUT) what |= CURL_CSELECT_OUT;
    if (ev.events & EPOLLERR) what |= CURL_CSELECT_ERR;
    Act(ev.data.fd, what);
  }
}

void CurlLoop::RunTimer() {
  if (!deadline || std::chrono::steady_clock::now() < *deadline) return;
  deadline.reset();
  uint64_t calls = timerCalls;
  Act(CURL_SOCKET_TIMEOUT, 0);
  // curl sets its timer again only when its next expiry changed; ask it when it did not.
  if (timerCalls == calls) {
    long ms = -1;
    if (curl_multi_timeout(multi, &ms) == CURLM_OK && ms >= 0) {
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
  }
}

void CurlLoop::ReapDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active.find(msg->easy_handle);
    if (it == active.end()) continue;
    std::shared_ptr<Transfer> t = it->second;
    CURLcode code = msg->data.result;
    base::Error err;
    if (code != CURLE_OK) {
      err = CurlFailure(*t, code);
    } else if (!t->published) {
      Publish(*t);
    }
    Finish(t, std::move(err));
  }
}

void CurlLoop::Run() {
  pthread_setname_np(pthread_self(), "http-transfers");
  std::vector<Command> batch;
  bool stop = false;
  while (!stop) {
    Await();
    RunTimer();
    {
      std::lock_guard lk(mu);
      batch.swap(queue);
      hasWork.store(false, std::memory_order_relaxed);
      stop = stopping;
    }
    bool kick = false;
    for (Command& c : batch) {
      if (stop && c.kind == Command::kAdd) {
        Finish(c.transfer, URLError(c.transfer->method, c.transfer->url,
                                    base::Error::New("http: transport closed")));
        continue;
      }
      Handle(c, kick);
    }
    batch.clear();
    if (stop) break;
    if (kick) deadline = std::chrono::steady_clock::now();
    RunTimer();  // a new transfer starts here, not a round later
    ReapDone();
  }

  std::vector<std::shared_ptr<Transfer>> leftOver;
  for (auto& [easy, t] : active) leftOver.push_back(t);
  for (auto& t : leftOver) {
    Finish(t, URLError(t->method, t->url, base::Error::New("http: transport closed")));
  }
  {
    std::lock_guard lk(mu);
    for (Command& c : queue) {
      if (c.kind == Command::kAdd) batch.push_back(std::move(c));
    }
    queue.clear();
  }
  for (Command& c : batch) {
    Finish(c.transfer, URLError(c.transfer->method, c.transfer->url,
                                base::Error::New("http: transport closed")));
  }
  curl_multi_cleanup(multi);
  std::lock_guard lk(mu);
  multi = nullptr;
}

CurlTransport::CurlTransport(TransportOptions options) : options_(options), loop_(std::make_shared<CurlLoop>()) {
  InitCurlOnce();
  if (loop_->Init(options_)) thread_ = std::thread([loop = loop_] { loop->Run(); });
}

CurlTransport::~CurlTransport() {
  loop_->Stop();
  if (thread_.joinable()) thread_.join();
}

namespace {

// Method and body: curl's defaults are bent to send exactly what the request says.
void SetMethod(CURL* e, const std::string& method, const std::shared_ptr<const std::string>& body) {
  static const std::string kEmpty;
  bool wantsLength = method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    return;
  }
  if (method != "GET" && method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body != nullptr || wantsLength) {
    const std::string& b = body != nullptr ? *body : kEmpty;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, b.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

}  // namespace

base::Result<ClientResponse> CurlTransport::RoundTrip(const base::Context& ctx, const ClientRequest& req) {
  base::Result<CheckedRequest> checked = CheckRequestAndProxy(ctx, req);
  if (!checked) return base::Fail(checked.error());
  return Send(ctx, req, checked->method, checked->parts, checked->proxy);
}

base::Result<ClientResponse> CurlTransport::Send(const base::Context& ctx, const ClientRequest& req,
                                                 std::string_view method, const URLParts& parts,
                                                 const std::string& proxy) {
  auto fail = [&](base::Error e) { return base::Fail(URLError(method, req.URL, std::move(e))); };
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  bool hasAccept = false, hasType = false, hasExpect = false;
  bool hasAgent = ForEachHeaderLine(req.Header, [&](std::string_view key, std::string_view v) {
    hasAccept |= base::AsciiEqualFold(key, "Accept");
    hasType |= base::AsciiEqualFold(key, "Content-Type");
    hasExpect |= base::AsciiEqualFold(key, "Expect");
    if (v.empty()) {
      add(std::string(key) + ";");
    } else {
      add(std::string(key) + ": " + std::string(v));
    }
  });
  // curl's own defaults that the request did not ask for.
  if (!hasAccept) add("Accept:");
  if (!hasType) add("Content-Type:");
  if (!hasExpect) add("Expect:");
  if (!hasAgent) add(std::string("User-Agent: ").append(kUserAgent));

  auto t = std::make_shared<Transfer>();
  t->loop = loop_;
  t->method = method;
  t->url = req.URL;
  t->body = req.Body;
  t->headers = list;
  t->ctx = ctx;
  if (!req.ConnectAddress.empty()) {
    std::string addr = req.ConnectAddress;
    if (addr.find(':') != std::string::npos) addr = "[" + addr + "]";
    t->connectTo = curl_slist_append(nullptr, ("::" + addr + ":").c_str());
  }
  CURL* e = loop_->TakeEasy();
  if (e == nullptr) return fail(base::Error::New("out of memory"));
  t->easy = e;

  curl_easy_setopt(e, CURLOPT_URL, parts.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.ConnectTimeout).count()));
  long keep = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options_.KeepAlive).count());
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, keep);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, keep);
  curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN,
                   static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options_.IdleLifetime).count()));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // The proxy is always ours: an empty one turns libcurl's own environment reading off.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (!options_.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.CAFile.c_str());
  if (t->connectTo != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connectTo);
  SetMethod(e, t->method, t->body);

  if (!loop_->Post(Command{Command::kAdd, t, {}})) {
    loop_->PutEasy(e);
    t->easy = nullptr;
    return fail(base::Error::New("http: transport closed"));
  }
  // After the add, so that an abort always follows it in the loop's queue.
  std::weak_ptr<Transfer> weak = t;
  base::Context::Registration reg = ctx.OnDone([weak] {
    if (std::shared_ptr<Transfer> tr = weak.lock()) {
      tr->loop->Post(Command{Command::kAbort, tr, URLError(tr->method, tr->url, tr->ctx.Err())});
    }
  });

  ClientResponse resp;
  {
    std::unique_lock lk(t->mu);
    t->Wait(lk, [&] { return t->headersReady || t->finished; });
    if (!t->headersReady) {
      base::Error err = t->err;
      lk.unlock();
      return base::Fail(std::move(err));
    }
    resp.Status = t->status;
    resp.Header = std::move(t->header);
  }
  resp.URL = req.URL;
  resp.Body = std::make_unique<TransferBody>(t, std::move(reg));
  return resp;
}

}  // namespace mirefold::http
