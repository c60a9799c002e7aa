// What the application's tests share: a temporary folder, file helpers, loopback ports held
// by the test, and a counter of OnChange calls. Test-only.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "internal/app/app.h"

namespace mirefold::app::testing {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "mirefold-app-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::string& path) {
  auto got = base::ReadFile(path);
  return got ? *got : "<unreadable>";
}

inline void put(const std::string& path, const std::string& bytes) { ASSERT_FALSE(base::WriteFile(path, bytes, 0600)); }

// Holds a loopback port while it lives; ok() is false when the port was taken already.
class Held {
 public:
  explicit Held(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Held() { ::close(fd_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

// A port the system gave out, with the next one free as well (checked, not promised).
inline int portWithFreeSuccessor() {
  for (;;) {
    Held h(0);
    if (h.port() < 65535 && portFree(h.port() + 1)) return h.port();
  }
}

// Eleven consecutive loopback ports held by this test.
class HeldRange {
 public:
  HeldRange() {
    std::mt19937 rng(std::random_device{}());
    for (;;) {
      first_ = std::uniform_int_distribution<int>(20000, 60000)(rng);
      held_.clear();
      bool all = true;
      for (int p = first_; p <= first_ + 10 && all; ++p) {
        held_.push_back(std::make_unique<Held>(p));
        all = held_.back()->ok();
      }
      if (all) return;
    }
  }
  int first() const { return first_; }

 private:
  int first_ = 0;
  std::vector<std::unique_ptr<Held>> held_;
};

// Counts OnChange calls; a wait for a count.
class Changes {
 public:
  void Hit() {
    std::lock_guard lk(mu_);
    ++n_;
    cv_.notify_all();
  }
  // Bounded so that a missing call fails the test instead of hanging it.
  bool WaitFor(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return n_ >= n; });
  }
  int Count() {
    std::lock_guard lk(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A provider and a model of a settings draft.
inline config::Backend provider(std::string id, std::string kind = "openai", std::string key = "",
                                std::string url = "http://127.0.0.1:9/v1") {
  return {std::move(id), std::move(kind), std::move(url), std::move(key), std::nullopt};
}

inline config::Model model(std::string id, std::string backend, std::string upstream) {
  config::Model m;
  m.ID = std::move(id);
  m.BackendID = std::move(backend);
  m.Upstream = std::move(upstream);
  return m;
}

// Records what the application asked of the open-at-login file.
class FakeLoginItem final : public app::LoginItem {
 public:
  base::Error Disable() override {
    calls.push_back("disable");
    return {};
  }
  base::Error Enable(const std::string& exe) override {
    calls.push_back("enable " + exe);
    return {};
  }
  bool Enabled() override { return false; }
  std::vector<std::string> calls;
};

}  // namespace mirefold::app::testing
