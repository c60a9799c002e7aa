// The scripted backend every lane ends at: chat completions at any path ending in
// "/chat/completions" and Anthropic Messages at any path ending in "/messages", blocking or
// streamed (a body holding "stream":true); a chat request holding "logprobs":true gets one
// token with its candidates. Every reply is prepared once at start; a streamed
// reply sends its head and opening events at once and then kDeltas text deltas at a fixed pace,
// each carrying a stamp of the moment it was written, so the client can tell how long an event
// took to reach it. The body of a request is scanned for the stream flag and otherwise only
// counted, so the fake costs the same on every path.
//
// Each loop thread accepts on its own SO_REUSEPORT socket of the same port and keeps its own
// timers; nothing is shared between threads.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "bench/lanes/lanes.h"
#include "bench/lanes/wire.h"

namespace mirefold::lanes {

namespace {

// One prepared reply: bytes sent at once, then kDeltas copies of a delta (each with a fresh
// stamp at stamp_at) at the pace, then the closing bytes.
struct Script {
  std::string opening;
  std::string delta;
  size_t stamp_at = 0;
  std::string closing;
  bool streamed = false;
};

std::string chunk(std::string_view payload) { return fmt::format("{:x}\r\n{}\r\n", payload.size(), payload); }

// A reply text of some length, the same every time.
std::string replyText() {
  std::string t;
  static constexpr std::string_view kWords[] = {"the",   "gateway", "reads", "each",  "request", "and",   "writes",
                                                "a",     "reply",   "that",  "looks", "like",    "what",  "a",
                                                "model", "would",   "say",   "about", "this",    "code."};
  for (size_t i = 0; t.size() < 600; ++i) {
    t += kWords[i % std::size(kWords)];
    t += ' ';
  }
  return t;
}

std::string blocking(std::string_view json) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}", json.size(),
                     json);
}

constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n";

// Places a stamp ("~" + zero digits + "~") in the delta and remembers where its digits are.
void stampedDelta(Script* s, std::string_view before, std::string_view after) {
  std::string payload = std::string(before) + "~" + std::string(kStampDigits, '0') + "~" + std::string(after);
  std::string c = chunk(payload);
  s->stamp_at = c.find('~') + 1;
  s->delta = std::move(c);
}

struct Scripts {
  Script chat, chat_stream, chat_logprobs, anthropic, anthropic_stream;
};

Scripts makeScripts() {
  Scripts s;
  const std::string text = replyText();
  s.chat.opening = blocking(
      R"({"id":"chatcmpl-lanes000000000000000000","object":"chat.completion","created":1700000000,"model":"gpt-fake",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":")" +
      text + R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":512,"completion_tokens":128,"total_tokens":640}})");
  // One token and its candidates, as a decision model answers the auto-mode hook.
  s.chat_logprobs.opening = blocking(
      R"({"id":"chatcmpl-lanes000000000000000000","object":"chat.completion","created":1700000000,"model":"gpt-fake",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"yes"},"logprobs":{"content":[{"token":"yes",)"
      R"("logprob":-0.105,"top_logprobs":[{"token":"yes","logprob":-0.105},{"token":"no","logprob":-2.303}]}]},)"
      R"("finish_reason":"length"}],"usage":{"prompt_tokens":512,"completion_tokens":1,"total_tokens":513}})");
  s.anthropic.opening = blocking(
      R"({"id":"msg_lanes000000000000000000","type":"message","role":"assistant","model":"claude-fake",)"
      R"("content":[{"type":"text","text":")" +
      text + R"("}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":512,"output_tokens":128}})");

  constexpr std::string_view kChunkStart =
      R"(data: {"id":"chatcmpl-lanes000000000000000000","object":"chat.completion.chunk","created":1700000000,"model":"gpt-fake","choices":[{"index":0,"delta":)";
  Script& cs = s.chat_stream;
  cs.streamed = true;
  cs.opening = std::string(kStreamHead) +
               chunk(std::string(kChunkStart) + R"({"role":"assistant","content":""},"finish_reason":null}]})" + "\n\n");
  stampedDelta(&cs, std::string(kChunkStart) + R"({"content":")", R"( token "},"finish_reason":null}]})"
                                                                   "\n\n");
  cs.closing = chunk(std::string(kChunkStart) +
                     R"({},"finish_reason":"stop"}],"usage":{"prompt_tokens":512,"completion_tokens":64,"total_tokens":576}})"
                     "\n\n") +
               chunk("data: [DONE]\n\n") + "0\r\n\r\n";

  Script& as = s.anthropic_stream;
  as.streamed = true;
  as.opening =
      std::string(kStreamHead) +
      chunk("event: message_start\ndata: "
            R"({"type":"message_start","message":{"id":"msg_lanes000000000000000000","type":"message","role":"assistant",)"
            R"("model":"claude-fake","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":512,"output_tokens":1}}})"
            "\n\n") +
      chunk("event: content_block_start\ndata: "
            R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
            "\n\n");
  stampedDelta(&as,
               "event: content_block_delta\ndata: "
               R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")",
               R"( token "}})"
               "\n\n");
  as.closing = chunk("event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n") +
               chunk("event: message_delta\ndata: "
                     R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":64}})"
                     "\n\n") +
               chunk("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n") + "0\r\n\r\n";
  return s;
}

constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nno route\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Finds "MEMBER":true (with or without a space) in a body fed piece by piece.
class BodyFlag {
 public:
  explicit BodyFlag(std::string_view member)
      : tight_("\"" + std::string(member) + "\":true"), spaced_("\"" + std::string(member) + "\": true") {}
  void Feed(std::string_view bytes) {
    if (found_ || bytes.empty()) return;
    const size_t keep = spaced_.size();
    // Across the boundary: the kept tail and the first bytes of the new piece.
    std::string edge = tail_ + std::string(bytes.substr(0, std::min(bytes.size(), keep)));
    found_ = has(edge) || has(bytes);
    if (bytes.size() >= keep) {
      tail_.assign(bytes.substr(bytes.size() - keep));
    } else {
      tail_ += bytes;
      if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
    }
  }
  bool found() const { return found_; }
  void Reset() {
    found_ = false;
    tail_.clear();
  }

 private:
  bool has(std::string_view s) const {
    return s.find(tight_) != std::string_view::npos || s.find(spaced_) != std::string_view::npos;
  }
  std::string tight_;
  std::string spaced_;
  bool found_ = false;
  std::string tail_;
};

struct Conn {
  int fd = -1;
  uint64_t generation = 0;
  MessageReader request{MessageReader::Kind::kRequest};
  BodyFlag flag{"stream"};
  BodyFlag logprobs{"logprobs"};  // a decision-model request of the auto-mode hook
  bool continued = false;  // 100 Continue sent for this request
  std::string pending;     // bytes of a following request that arrived while a reply runs
  std::string out;         // reply bytes the socket did not take yet
  size_t out_at = 0;
  const Script* script = nullptr;  // the streamed reply in progress
  int deltas_sent = 0;
  int64_t started = 0;  // when the stream's opening went out
  bool close_after = false;
  bool want_out = false;
};

class Loop {
 public:
  Loop(int listen_fd, const Scripts& scripts, int64_t pace_ns, int64_t end_ns)
      : listen_(listen_fd), scripts_(scripts), pace_(pace_ns), end_(end_ns) {}

  void Run() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenKey;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, listen_, &ev);
    std::vector<epoll_event> events(512);
    while (NowNs() < end_) {
      int64_t wait_ns = std::min<int64_t>(end_ - NowNs(), 500'000'000);
      if (!timers_.empty()) wait_ns = std::max<int64_t>(0, std::min(wait_ns, timers_.top().due - NowNs()));
      timespec ts{static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
      int n = ::epoll_pwait2(ep_, events.data(), static_cast<int>(events.size()), &ts, nullptr);
      if (n < 0 && errno != EINTR) break;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kListenKey) {
          accept();
          continue;
        }
        handle(static_cast<int>(events[i].data.u64), events[i].events);
      }
      fireTimers();
    }
  }

 private:
  static constexpr uint64_t kListenKey = ~uint64_t{0};
  struct Timer {
    int64_t due;
    int fd;
    uint64_t generation;
    bool operator>(const Timer& o) const { return due > o.due; }
  };

  void accept() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->generation = ++generation_;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = static_cast<uint64_t>(fd);
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
      conns_[fd] = std::move(c);
    }
  }

  void drop(Conn& c) {
    ::close(c.fd);  // also leaves the epoll set
    conns_.erase(c.fd);
  }

  void handle(int fd, uint32_t events) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) return;
    Conn& c = *it->second;
    if (events & EPOLLOUT) {
      if (!flush(c)) return drop(c);
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      for (;;) {
        ssize_t k = ::recv(fd, buf_, sizeof buf_, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (k <= 0) return drop(c);
        if (!take(c, std::string_view(buf_, static_cast<size_t>(k)))) return drop(c);
      }
    }
  }

  // Request bytes; false when the connection must go.
  bool take(Conn& c, std::string_view data) {
    if (c.script != nullptr || !c.pending.empty()) {
      // A reply is still running: keep what came for later.
      c.pending.append(data);
      return c.pending.size() < (64 << 20);
    }
    while (!data.empty()) {
      size_t used = c.request.Feed(data, [&](std::string_view body) {
        c.flag.Feed(body);
        c.logprobs.Feed(body);
      });
      data.remove_prefix(used);
      if (c.request.failed()) return false;
      if (c.request.head_done() && !c.request.done() && c.request.expect_continue() && !c.continued) {
        c.continued = true;
        if (!send(c, kContinue)) return false;
      }
      if (!c.request.done()) break;
      if (!answer(c)) return false;
      if (c.script != nullptr) {
        c.pending.assign(data);
        break;
      }
    }
    return true;
  }

  bool answer(Conn& c) {
    std::string_view path = c.request.path();
    if (size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    const bool streamed = c.flag.found();
    const bool logprobs = c.logprobs.found();
    c.close_after = !c.request.keep_alive();
    c.request.Reset();
    c.flag.Reset();
    c.logprobs.Reset();
    c.continued = false;
    const Script* s = nullptr;
    if (path.ends_with("/chat/completions")) s = streamed ? &scripts_.chat_stream : logprobs ? &scripts_.chat_logprobs : &scripts_.chat;
    if (path.ends_with("/messages")) s = streamed ? &scripts_.anthropic_stream : &scripts_.anthropic;
    if (s == nullptr) return send(c, kNotFound) && !c.close_after;
    if (!send(c, s->opening)) return false;
    if (!s->streamed) return !c.close_after;
    c.script = s;
    c.deltas_sent = 0;
    c.started = NowNs();
    timers_.push(Timer{c.started + pace_, c.fd, c.generation});
    return true;
  }

  void fireTimers() {
    const int64_t now = NowNs();
    while (!timers_.empty() && timers_.top().due <= now) {
      Timer t = timers_.top();
      timers_.pop();
      auto it = conns_.find(t.fd);
      if (it == conns_.end() || it->second->generation != t.generation) continue;
      Conn& c = *it->second;
      if (!delta(c)) drop(c);
    }
  }

  // The next paced delta of the running stream, and the closing bytes after the last one.
  bool delta(Conn& c) {
    const Script& s = *c.script;
    scratch_.assign(s.delta);
    WriteStampDigits(scratch_.data() + s.stamp_at, NowNs());
    ++c.deltas_sent;
    if (c.deltas_sent == kDeltas) scratch_ += s.closing;
    if (!send(c, scratch_)) return false;
    if (c.deltas_sent < kDeltas) {
      // On a fixed schedule from the opening, so a late timer does not push later deltas back.
      timers_.push(Timer{c.started + (c.deltas_sent + 1) * pace_, c.fd, c.generation});
      return true;
    }
    c.script = nullptr;
    if (c.close_after) return false;
    std::string rest = std::move(c.pending);
    c.pending.clear();
    return rest.empty() || take(c, rest);
  }

  // Writes now what the socket takes and keeps the rest for EPOLLOUT.
  bool send(Conn& c, std::string_view bytes) {
    if (c.out_at < c.out.size()) {
      c.out.append(bytes);
      return true;
    }
    while (!bytes.empty()) {
      ssize_t k = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (k < 0) return false;
      bytes.remove_prefix(static_cast<size_t>(k));
    }
    if (bytes.empty()) return true;
    c.out.assign(bytes);
    c.out_at = 0;
    watchOut(c, true);
    return true;
  }

  bool flush(Conn& c) {
    while (c.out_at < c.out.size()) {
      ssize_t k = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (k < 0) return false;
      c.out_at += static_cast<size_t>(k);
    }
    c.out.clear();
    c.out_at = 0;
    watchOut(c, false);
    return true;
  }

  void watchOut(Conn& c, bool on) {
    if (c.want_out == on) return;
    c.want_out = on;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
    ev.data.u64 = static_cast<uint64_t>(c.fd);
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
  }

  int listen_;
  const Scripts& scripts_;
  int64_t pace_;
  int64_t end_;
  int ep_ = -1;
  uint64_t generation_ = 0;
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::string scratch_;
  char buf_[256 * 1024];
};

}  // namespace

int RunFake(const FakeOptions& o) {
  ::signal(SIGPIPE, SIG_IGN);
  const Scripts scripts = makeScripts();
  const int64_t end = NowNs() + o.max_seconds * 1'000'000'000;
  std::vector<int> fds;
  int port = o.port;
  for (int i = 0; i < o.threads; ++i) {
    int fd = ListenLoopback(port);
    if (fd < 0) {
      fmt::print(stderr, "lanes fake: cannot listen on 127.0.0.1:{}: {}\n", port, std::strerror(errno));
      return 1;
    }
    port = LocalPort(fd);
    fds.push_back(fd);
  }
  fmt::print("{}\n", port);
  std::fflush(stdout);
  // The loops outlive the threads that run them (members are destroyed in reverse order).
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::jthread> threads;
  for (int fd : fds) loops.push_back(std::make_unique<Loop>(fd, scripts, o.pace_us * 1000, end));
  for (auto& l : loops) threads.emplace_back([&l] { l->Run(); });
  return 0;
}

}  // namespace mirefold::lanes
