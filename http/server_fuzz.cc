// libFuzzer target for the request side of the server. The input is everything a client sends
// on one connection before it stops sending; the connection is served as the server serves it
// (parser, framing checks, body reader, reply writer, keep-alive) over a socket pair, with a
// handler that reads bodies and answers in the server's different reply shapes.
// Nothing may crash, hang or draw a sanitizer report, and the bytes sent back must be well-formed
// replies: one per handled request, in order, ending the stream after a reply that says it
// closes, with at most one answer of the server's own (an error, always closing) at the end.
// A request whose Transfer-Encoding is not exactly chunked, or an HTTP/1.1 one without Host,
// never reaches the handler.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "http/connection.h"
#include "http/watcher.h"

namespace {

using namespace mirefold;

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Per path: how the handler answers. Every reply it gives is well framed, so any malformed
// output is the server's fault.
void handle(http::ResponseWriter& w, http::Request& r, std::vector<std::string>& methods) {
  methods.push_back(r.Method);
  if (const auto* te = r.Header.Values("Transfer-Encoding")) {
    // The codings of every line, as a list: empty elements count for nothing.
    std::vector<std::string_view> codings;
    for (const std::string& line : *te) {
      std::string_view rest = line;
      for (size_t comma = 0; comma != std::string_view::npos;) {
        comma = rest.find(',');
        std::string_view item = base::TrimSpaceTab(rest.substr(0, comma));
        if (!item.empty()) codings.push_back(item);
        if (comma != std::string_view::npos) rest.remove_prefix(comma + 1);
      }
    }
    if (codings.size() != 1 || !base::AsciiEqualFold(codings[0], "chunked")) fail("a Transfer-Encoding got through", (*te)[0]);
    // Whatever the handler is shown, the parser must frame the body the same way.
    if (r.ContentLength != -1) fail("a chunked request read as not chunked", (*te)[0]);
  }
  if (r.Version >= 11 && r.Method != "CONNECT" && !r.Header.Has("Host")) fail("a request without Host got through", r.Target);
  std::string body;
  if (!r.Path.starts_with("/noread")) {
    char buf[4096];
    for (;;) {
      auto n = r.Body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (body.size() < (1 << 20)) body.append(buf, *n);
    }
  }
  if (r.Path.starts_with("/flush")) {
    (void)w.Write("first");  // a failed write only means the output is cut; the checks see it
    (void)w.Flush();
    (void)w.Write(body);
    return;
  }
  if (r.Path.starts_with("/empty")) {
    w.WriteHeader(204);
    return;
  }
  if (r.Path.starts_with("/length")) {
    w.Header().Set("Content-Length", std::to_string(body.size() + 3));
    (void)w.Write("ok:");
    (void)w.Write(body);
    return;
  }
  if (r.Path.starts_with("/end")) {
    (void)w.Write("ended");
    (void)w.End();
    return;
  }
  if (r.Path.starts_with("/close")) w.CloseAfterReply();
  (void)w.Write("ok:" + std::to_string(body.size()));
}

// Sends the input, then the end of the stream, while it collects what the server sends back.
// Both directions at once: a server blocked on a full socket must still get its input.
std::string converse(int fd, std::string_view in) {
  std::string out;
  size_t sent = 0;
  bool sending = true;
  if (in.empty()) {
    ::shutdown(fd, SHUT_WR);
    sending = false;
  }
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0) continue;
    if (sending && (p.revents & POLLOUT)) {
      ssize_t k = ::send(fd, in.data() + sent, in.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) sent += static_cast<size_t>(k);
      if (k < 0 && errno != EAGAIN && errno != EINTR) sent = in.size();  // the server closed first
      if (sent == in.size()) {
        ::shutdown(fd, SHUT_WR);
        sending = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      ssize_t k = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (k > 0) {
        out.append(buf, static_cast<size_t>(k));
      } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
        return out;
      }
    }
  }
}

size_t headerEnd(std::string_view s) { return s.find("\r\n\r\n"); }

// The value of a header line in a reply head (names as the server writes them), or npos.
std::string_view field(std::string_view head, std::string_view name) {
  std::string key = "\r\n" + std::string(name) + ": ";
  size_t at = head.find(key);
  if (at == std::string_view::npos) return {};
  size_t from = at + key.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

// Checks the replies against the requests the handler saw.
void check(std::string_view out, const std::vector<std::string>& methods) {
  size_t replies = 0;
  while (!out.empty()) {
    if (!out.starts_with("HTTP/1.1 ") && !out.starts_with("HTTP/1.0 ")) fail("not a reply", out);
    size_t end = headerEnd(out);
    if (end == std::string_view::npos) fail("a reply head without its end", out);
    std::string_view head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);
    int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    if (status == 100) continue;
    const bool own = replies >= methods.size();  // past the handled ones: the server's own answer
    if (own && status != 400 && status != 431 && status != 501) fail("an answer nobody asked for", head);
    const bool closes = field(head, "Connection") == "close";
    if (own && !closes) fail("the server's own answer keeps the connection", head);
    const bool head_request = !own && methods[replies] == "HEAD";
    ++replies;
    std::string_view length = field(head, "Content-Length");
    if (field(head, "Transfer-Encoding") == "chunked") {
      for (;;) {
        size_t eol = out.find("\r\n");
        if (eol == std::string_view::npos) fail("a chunk size line is cut", out);
        size_t n = std::strtoul(std::string(out.substr(0, eol)).c_str(), nullptr, 16);
        if (out.size() < eol + 2 + n + 2) fail("a chunk is cut", out);
        out.remove_prefix(eol + 2 + n + 2);
        if (n == 0) break;
      }
    } else if (!length.empty()) {
      size_t n = std::strtoul(std::string(length).c_str(), nullptr, 10);
      if (!head_request) {
        if (out.size() < n) fail("a body is shorter than its length", out);
        out.remove_prefix(n);
      }
    } else if (status != 204 && status != 304 && !head_request) {
      if (!closes) fail("a body without length on a kept connection", head);
      out = {};
    }
    if (closes && !out.empty()) fail("bytes after a closing reply", out);
  }
  if (replies < methods.size()) {
    // The last handled request may lose its reply only when a write failed, which a peer that
    // reads everything never causes.
    fail("a handled request got no reply", std::to_string(replies) + " of " + std::to_string(methods.size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static http::DisconnectWatcher* watcher = new http::DisconnectWatcher();  // for the process
  static http::ServerOptions options = [] {
    http::ServerOptions o;
    o.Linger = std::chrono::milliseconds(0);
    o.MaxHeaderBytes = 8192;
    return o;
  }();
  static const std::atomic<bool> draining{false};
  static const base::Context root;

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string out;
  std::thread client([&] { out = converse(sv[1], in); });

  std::vector<std::string> methods;
  http::Handler handler = [&](http::ResponseWriter& w, http::Request& r) { handle(w, r, methods); };
  http::Connection c;
  c.fd = sv[0];
  c.local = "local";
  c.remote = "remote";
  c.accepted = std::chrono::steady_clock::now();
  const http::ConnectionSettings settings{&handler, &options, &draining, &root, watcher};
  http::ServeConnection(c, settings);  // closes sv[0]
  client.join();
  ::close(sv[1]);
  check(out, methods);
  return 0;
}
