#include "bench/load/wire.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

#include "base/text.h"

namespace mirefold::bench {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads more bytes into r.pending; empty on success.
base::Error fill(Reader& r, Clock::time_point deadline, std::string_view what) {
  char buf[16384];
  ssize_t k = r.sock->Recv(buf, sizeof buf, deadline);
  if (k > 0) {
    r.pending.append(buf, static_cast<size_t>(k));
    return {};
  }
  if (k == 0) return base::Error::New(fmt::format("connection closed {}", what));
  if (k == -2) return base::Error::New(fmt::format("timed out {}", what));
  return base::Error::New(fmt::format("connection reset {}", what));
}

// The line ending at the next "\r\n" of pending from pos, once it is there.
base::Result<std::string_view> line(Reader& r, size_t pos, Clock::time_point deadline) {
  for (;;) {
    size_t eol = r.pending.find("\r\n", pos);
    if (eol != std::string::npos) return std::string_view(r.pending).substr(pos, eol - pos);
    if (r.pending.size() - pos > 4096) return base::Fail(base::Error::New("chunk line too long"));
    if (base::Error e = fill(r, deadline, "in a chunk header")) return base::Fail(e);
  }
}

base::Error readChunked(Reader& r, Response& resp, Clock::time_point deadline) {
  size_t pos = 0;
  for (;;) {
    base::Result<std::string_view> size_line = line(r, pos, deadline);
    if (!size_line) return size_line.error();
    std::string_view hex = size_line->substr(0, size_line->find(';'));
    hex = trim(hex);
    if (hex.empty() || hex.size() > 15) return base::Error::New(fmt::format("bad chunk size {:?}", *size_line));
    uint64_t n = 0;
    for (char c : hex) {
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return base::Error::New(fmt::format("bad chunk size {:?}", *size_line));
      n = n * 16 + static_cast<uint64_t>(d);
    }
    pos += size_line->size() + 2;
    if (n == 0) {
      // Trailers, up to the empty line.
      for (;;) {
        base::Result<std::string_view> t = line(r, pos, deadline);
        if (!t) return t.error();
        pos += t->size() + 2;
        if (t->empty()) break;
      }
      r.pending.erase(0, pos);
      return {};
    }
    while (r.pending.size() < pos + n + 2) {
      if (base::Error e = fill(r, deadline, "in a chunk")) return e;
    }
    if (r.pending.compare(pos + n, 2, "\r\n") != 0) return base::Error::New("chunk not followed by CRLF");
    resp.body.append(r.pending, pos, n);
    pos += n + 2;
  }
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

base::Result<Socket> Socket::Connect(int port, int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Error::New(fmt::format("socket: {}", std::strerror(errno))));
  Socket s(fd);
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    return base::Fail(base::Error::New(fmt::format("connect 127.0.0.1:{}: {}", port, std::strerror(errno))));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

base::Error Socket::SendAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t k = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return base::Error::New(fmt::format("send: {}", std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(k));
  }
  return {};
}

ssize_t Socket::Recv(char* buf, size_t n, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (Clock::now() < deadline) continue;
      return -2;
    }
    ssize_t k = ::recv(fd_, buf, n, 0);
    if (k < 0 && errno == EINTR) continue;
    return k < 0 ? -1 : k;
  }
}

void Socket::Reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

void Socket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::AsciiEqualFold(k, name)) return v;
  }
  return {};
}

size_t HeadEnd(std::string_view bytes) {
  size_t at = bytes.find("\r\n\r\n");
  return at == std::string_view::npos ? at : at + 4;
}

base::Result<Response> ReadResponse(Reader& r, Clock::time_point deadline) {
  for (;;) {
    size_t end;
    while ((end = HeadEnd(r.pending)) == std::string::npos) {
      if (r.pending.size() > 64 * 1024) return base::Fail(base::Error::New("reply head over 64 KiB"));
      if (base::Error e = fill(r, deadline, r.pending.empty() ? "before the reply" : "in the reply head")) {
        return base::Fail(e);
      }
    }
    std::string_view head = std::string_view(r.pending).substr(0, end - 4);
    Response resp;
    size_t eol = head.find("\r\n");
    std::string_view status_line = head.substr(0, eol);
    if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
      return base::Fail(base::Error::New(fmt::format("bad status line {:?}", status_line)));
    }
    const bool http10 = status_line[7] == '0';
    for (size_t i = 9; i < 12; ++i) {
      char c = status_line[i];
      if (c < '0' || c > '9') return base::Fail(base::Error::New(fmt::format("bad status line {:?}", status_line)));
      resp.status = resp.status * 10 + (c - '0');
    }
    std::string_view rest = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view h = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      size_t colon = h.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return base::Fail(base::Error::New(fmt::format("bad header line {:?}", h)));
      }
      resp.headers.emplace_back(std::string(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
    }
    r.pending.erase(0, end);
    if (resp.status >= 100 && resp.status < 200) continue;  // interim replies carry nothing

    std::string connection = resp.Header("Connection");
    resp.close = base::AsciiEqualFold(connection, "close") || (http10 && !base::AsciiEqualFold(connection, "keep-alive"));
    if (resp.status == 204 || resp.status == 304) return resp;

    if (base::AsciiEqualFold(resp.Header("Transfer-Encoding"), "chunked")) {
      if (base::Error e = readChunked(r, resp, deadline)) return base::Fail(e);
      return resp;
    }
    std::string cl = resp.Header("Content-Length");
    if (!cl.empty()) {
      uint64_t n = 0;
      for (char c : cl) {
        if (c < '0' || c > '9' || n > (uint64_t{1} << 40)) {
          return base::Fail(base::Error::New(fmt::format("bad Content-Length {:?}", cl)));
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      while (r.pending.size() < n) {
        if (base::Error e = fill(r, deadline, "in the reply body")) return base::Fail(e);
      }
      resp.body.assign(r.pending, 0, n);
      r.pending.erase(0, n);
      return resp;
    }
    // Delimited by the close.
    resp.close = true;
    for (;;) {
      char buf[16384];
      ssize_t k = r.sock->Recv(buf, sizeof buf, deadline);
      if (k == 0) break;
      if (k < 0)
        return base::Fail(
            base::Error::New(k == -2 ? "timed out in the reply body" : "connection reset in the reply body"));
      r.pending.append(buf, static_cast<size_t>(k));
    }
    resp.body = std::move(r.pending);
    r.pending.clear();
    return resp;
  }
}

ProcStat ReadProcStat(pid_t pid) {
  const std::string base = pid == 0 ? std::string("/proc/self") : fmt::format("/proc/{}", pid);
  ProcStat st;
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) st.threads = std::atoi(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) st.rss_kib = std::atoll(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) st.hwm_kib = std::atoll(line.c_str() + 6);
  }
  if (DIR* d = ::opendir((base + "/fd").c_str())) {
    int n = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    // The directory being listed holds one descriptor of its own while we read it.
    st.fds = n - 1;
  }
  return st;
}

std::vector<RssPart> ReadRssParts(int64_t min_mappings) {
  std::map<std::string, RssPart> by;
  std::map<int64_t, RssPart> anon;  // by size in KiB
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  RssPart* cur = nullptr;
  int64_t cur_size = 0;
  while (std::getline(smaps, line)) {
    // A mapping's first line: "start-end perms offset dev inode [path]".
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      unsigned long long from = 0, to = 0;
      char perms[8] = {};
      unsigned long long inode = 0;
      int path_at = 0;
      std::sscanf(line.c_str(), "%llx-%llx %7s %*s %*s %llu %n", &from, &to, perms, &inode, &path_at);
      std::string path =
          path_at > 0 && static_cast<size_t>(path_at) <= line.size() ? line.substr(static_cast<size_t>(path_at)) : "";
      cur_size = static_cast<int64_t>((to - from) / 1024);
      if (path == "[heap]") {
        cur = &by["heap"];
        cur->kind = "heap";
      } else if (inode != 0 || (!path.empty() && path[0] == '/')) {
        cur = &by["files"];
        cur->kind = "files";
      } else if (perms[0] == 'r' && perms[1] == 'w' && path.empty()) {
        cur = &anon[cur_size];
        cur->kind = fmt::format("anonymous {} KiB", cur_size);
      } else {
        cur = &by["other"];
        cur->kind = "other";
      }
      ++cur->mappings;
      continue;
    }
    if (cur != nullptr && line.starts_with("Rss:")) cur->rss_kib += std::atoll(line.c_str() + 4);
  }
  std::vector<RssPart> out;
  RssPart rest{"anonymous, other sizes", 0, 0};
  for (auto& [size, part] : anon) {
    if (part.mappings >= min_mappings) {
      out.push_back(part);
    } else {
      rest.mappings += part.mappings;
      rest.rss_kib += part.rss_kib;
    }
  }
  out.push_back(rest);
  for (auto& [k, part] : by) out.push_back(part);
  return out;
}

int64_t RaiseFileLimit(int64_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (static_cast<int64_t>(lim.rlim_cur) >= want) return static_cast<int64_t>(lim.rlim_cur);
  if (static_cast<int64_t>(lim.rlim_max) < want) {
    rlimit raised{static_cast<rlim_t>(want), static_cast<rlim_t>(want)};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return want;  // permitted for root
  }
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(want));
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<int64_t>(lim.rlim_cur);
}

int64_t Percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

}  // namespace mirefold::bench
