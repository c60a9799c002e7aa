// A forward proxy for plain HTTP that only ever connects to loopback origins.
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <mutex>

#include "tests/fakes/fakes.h"

namespace mirefold::fakes {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Origin {
  std::string host;  // without brackets
  std::string port;
  std::string path;  // origin-form target
};

std::optional<Origin> ParseAbsolute(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || Lower(target.substr(0, kScheme.size())) != kScheme) {
    return std::nullopt;
  }
  std::string_view rest = target.substr(kScheme.size());
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  Origin o;
  o.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!o.path.empty() && o.path[0] == '?') o.path = "/" + o.path;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    o.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      o.port = std::string(authority.substr(close + 2));
    }
  } else {
    auto colon = authority.rfind(':');
    o.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) o.port = std::string(authority.substr(colon + 1));
  }
  if (o.port.empty()) o.port = "80";
  if (o.host.empty()) return std::nullopt;
  return o;
}

bool Loopback(const std::string& host) {
  std::string h = Lower(host);
  return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
}

bool HopByHop(std::string_view name) {
  std::string n = Lower(name);
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" ||
         n == "proxy-authorization" || n == "transfer-encoding" || n == "content-length" ||
         n == "te" || n == "upgrade";
}

void Refuse(Writer& w, int status, std::string_view text) {
  w.Respond(status, {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}}, text);
  w.Close();
}

}  // namespace

struct ForwardProxy::State {
  std::mutex mu;  // guards: forwarded
  std::vector<std::string> forwarded;

  void Forward(const RecordedRequest& req, Writer& w) {
    if (req.method == "CONNECT") return Refuse(w, 405, "fake proxy: CONNECT is not supported");
    auto origin = ParseAbsolute(req.target);
    if (!origin) return Refuse(w, 400, "fake proxy: not an absolute http URL");
    if (!Loopback(origin->host)) return Refuse(w, 502, "fake proxy: refusing a non-loopback origin");

    asio::io_context io;
    tcp::socket up(io);
    boost::system::error_code ec;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(origin->host == "localhost" ? "127.0.0.1" : origin->host,
                                      origin->port, ec);
    if (!ec) asio::connect(up, endpoints, ec);
    if (ec) return Refuse(w, 502, "fake proxy: origin unreachable");

    std::string head = req.method + " " + origin->path + " HTTP/1.1\r\n";
    for (const auto& [k, v] : req.headers) {
      if (!HopByHop(k)) head += k + ": " + v + "\r\n";
    }
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    asio::write(up, asio::buffer(head), ec);
    if (!ec && !req.body.empty()) asio::write(up, asio::buffer(req.body), ec);
    if (ec) return Refuse(w, 502, "fake proxy: origin write failed");
    {
      std::lock_guard lock(mu);
      forwarded.push_back(req.target);
    }

    // Relay the reply as it comes. The head is rewritten to close the client connection after
    // it, since the origin's end of body is the end of this connection.
    std::string pending;
    bool headSent = false;
    char buf[16384];
    for (;;) {
      pollfd p{up.native_handle(), POLLIN, 0};
      int n = ::poll(&p, 1, 20);
      if (!w.Pause(Millis(0))) return;  // the client went away or the proxy is stopping
      if (n == 0) continue;
      std::size_t got = up.read_some(asio::buffer(buf), ec);
      if (got > 0) {
        if (headSent) {
          if (!w.WriteRaw(std::string_view(buf, got))) return;
        } else {
          pending.append(buf, got);
          auto end = pending.find("\r\n\r\n");
          if (end != std::string::npos) {
            std::string out;
            std::size_t lineStart = 0;
            while (lineStart < end) {
              auto lineEnd = pending.find("\r\n", lineStart);
              std::string_view line(pending.data() + lineStart, lineEnd - lineStart);
              auto colon = line.find(':');
              bool drop = lineStart > 0 && colon != std::string_view::npos &&
                          (Lower(line.substr(0, colon)) == "connection" ||
                           Lower(line.substr(0, colon)) == "keep-alive");
              if (!drop) {
                out.append(line);
                out += "\r\n";
              }
              lineStart = lineEnd + 2;
            }
            out += "Connection: close\r\n\r\n";
            out.append(pending, end + 4);
            pending.clear();
            headSent = true;
            if (!w.WriteRaw(out)) return;
          }
        }
      }
      if (ec) break;
    }
    if (!headSent && !pending.empty()) w.WriteRaw(pending);
    if (!headSent && pending.empty()) {
      Refuse(w, 502, "fake proxy: origin closed without a reply");
      return;
    }
    w.Close();
  }
};

ForwardProxy::ForwardProxy() : state_(std::make_shared<State>()) {
  server_.Fallback([st = state_](const RecordedRequest& req, Writer& w) { st->Forward(req, w); });
}

ForwardProxy::~ForwardProxy() { server_.Stop(); }

std::vector<std::string> ForwardProxy::Forwarded() const {
  std::lock_guard lock(state_->mu);
  return state_->forwarded;
}

}  // namespace mirefold::fakes
