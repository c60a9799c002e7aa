#include "http/drive.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/pieces_body.h"

namespace mirefold::http {
namespace {

using namespace std::chrono_literals;

// What one driven body gave: its bytes, the failure that ended it, how many steps it took and
// on which threads they ran.
struct Driven {
  std::string body;
  std::string error;
  int steps = 0;
  bool off_caller = false;
};

// Reads `body` through Drive in pieces of `read_size` bytes, the way a stream relay does.
Driven DriveAll(Body* body, size_t read_size = 5) {
  Driven d;
  const std::thread::id caller = std::this_thread::get_id();
  std::string buf(read_size, '\0');
  Drive(body, [&] {
    ++d.steps;
    if (std::this_thread::get_id() != caller) d.off_caller = true;
    for (;;) {
      base::Result<size_t> n = body->Read(buf.data(), buf.size());
      if (!n && n.error().Is(kErrWouldBlock)) return false;
      if (!n) {
        d.error = n.error().message();
        return true;
      }
      if (*n == 0) return true;
      d.body.append(buf.data(), *n);
    }
  });
  return d;
}

class DriveTest : public ::testing::Test {
 protected:
  DriveTest() {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
      unsetenv(n);
    }
  }
  ~DriveTest() override {
    for (const auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
  }
  static ClientRequest Get(std::string url) {
    ClientRequest r;
    r.url = std::move(url);
    return r;
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A paced stream is read whole and in order, its waits spent on the read loops rather than on
// the calling thread, and its connection serves the next request afterwards.
TEST_F(DriveTest, APacedStreamIsReadWholeAndItsConnectionKept) {
  fakes::Server server;
  server.Route("GET", "/stream", [](const fakes::RecordedRequest&, fakes::Writer& w) {
    w.Start(200, {{"Content-Type", "text/event-stream"}});
    for (int i = 0; i < 5; ++i) {
      if (!w.Send("data: " + std::to_string(i) + "\n\n") || !w.Pause(10ms)) return;
    }
    w.Finish();
  });
  server.Route("GET", "/after", [](const fakes::RecordedRequest&, fakes::Writer& w) { w.Respond(200, {}, "ok"); });
  Transport t;
  base::Result<ClientResponse> res = t.RoundTrip(base::Context::Background(), Get(server.url() + "/stream"));
  ASSERT_TRUE(res.has_value()) << res.error().message();
  Driven d = DriveAll(res->body.get());
  EXPECT_EQ(d.body, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");
  EXPECT_EQ(d.error, "");
  EXPECT_GT(d.steps, 1);
  EXPECT_TRUE(d.off_caller);
  res->body->Close();

  base::Result<ClientResponse> next = t.RoundTrip(base::Context::Background(), Get(server.url() + "/after"));
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(DriveAll(next->body.get()).body, "ok");
  EXPECT_EQ(server.Connections(), 1);
}

// Whatever ends a stream while its step waits on a loop (a Close from another thread, the
// request's context, the transport going) ends the Drive too, with the read's own failure,
// and the connection is let go.
TEST_F(DriveTest, AStreamEndedWhileWaitingEndsTheDrive) {
  enum class How { kClose, kCancel, kTransport };
  struct Case {
    const char* name;
    How how;
    std::string error;
  };
  fakes::Server server;
  server.Route("GET", "/stream", [](const fakes::RecordedRequest&, fakes::Writer& w) {
    w.Start(200, {{"Content-Type", "text/event-stream"}});
    w.Send("data: first\n\n");
    w.Pause(20000ms);
  });
  const std::string url = server.url() + "/stream";
  const Case cases[] = {
      {"close", How::kClose, "http: read on closed response body"},
      {"cancel", How::kCancel, "Get \"" + url + "\": context canceled"},
      {"transport", How::kTransport, "Get \"" + url + "\": http: transport closed"},
  };
  int gone = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_unique<Transport>();
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    base::Result<ClientResponse> res = t->RoundTrip(ctx, Get(url));
    ASSERT_TRUE(res.has_value()) << res.error().message();
    std::jthread ender([&] {
      std::this_thread::sleep_for(50ms);
      switch (c.how) {
        case How::kClose:
          res->body->Close();
          break;
        case How::kCancel:
          ctx.Cancel();
          break;
        case How::kTransport:
          t.reset();
          break;
      }
    });
    Driven d = DriveAll(res->body.get());
    ender.join();
    EXPECT_EQ(d.body, "data: first\n\n");
    EXPECT_EQ(d.error, c.error);
    EXPECT_TRUE(server.WaitClientGone(5000ms, ++gone));
    res->body->Close();
  }
}

// A body without a socket of its own, or none at all, is stepped on the calling thread with
// reads that block, once.
TEST_F(DriveTest, ABodyThatCannotBeWatchedIsReadHere) {
  fakes::PiecesBody pieces({"one ", "two"});
  Driven d = DriveAll(&pieces);
  EXPECT_EQ(d.body, "one two");
  EXPECT_EQ(d.steps, 1);
  EXPECT_FALSE(d.off_caller);

  int steps = 0;
  Drive(nullptr, [&] { return ++steps == 1; });
  EXPECT_EQ(steps, 1);
}

// Many streams at once, more than there are loops: each one whole and in order.
TEST_F(DriveTest, ManyStreamsAtOnceEachInOrder) {
  constexpr int kStreams = 48, kEvents = 20;
  fakes::Server server;
  server.Route("GET", "/stream", [](const fakes::RecordedRequest&, fakes::Writer& w) {
    w.Start(200, {{"Content-Type", "text/event-stream"}});
    for (int i = 0; i < kEvents; ++i) {
      if (!w.Send("data: " + std::to_string(i) + "\n\n") || !w.Pause(2ms)) return;
    }
    w.Finish();
  });
  std::string want;
  for (int i = 0; i < kEvents; ++i) want += "data: " + std::to_string(i) + "\n\n";
  Transport t;
  std::vector<Driven> got(kStreams);
  std::vector<std::string> failures(kStreams);
  {
    std::vector<std::jthread> readers;
    for (int s = 0; s < kStreams; ++s) {
      readers.emplace_back([&, s] {
        base::Result<ClientResponse> res = t.RoundTrip(base::Context::Background(), Get(server.url() + "/stream"));
        if (!res) {
          failures[s] = res.error().message();
          return;
        }
        got[s] = DriveAll(res->body.get(), 3);
        res->body->Close();
      });
    }
  }
  for (int s = 0; s < kStreams; ++s) {
    EXPECT_EQ(failures[s], "") << s;
    EXPECT_EQ(got[s].body, want) << s;
    EXPECT_EQ(got[s].error, "") << s;
  }
}

}  // namespace
}  // namespace mirefold::http
