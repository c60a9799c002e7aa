#include "internal/gui/test_bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "tests/fakes/curl.h"

namespace mirefold::gui {
namespace {

using fakes::FetchOnce;
using fakes::FetchOptions;

std::unique_ptr<TestBridge> start(std::vector<std::string>* calls = nullptr) {
  CallHandler call = [calls](const base::Context&, std::string_view method,
                             std::string_view args) -> base::Result<std::string> {
    if (calls != nullptr) calls->push_back(std::string(method) + " " + std::string(args));
    if (method == "Fail") return std::unexpected(base::Error::New("That went wrong."));
    return std::string(R"({"ok":true})");
  };
  Assets files = [](std::string_view address) -> std::optional<Asset> {
    if (address == "/" || address == "/index.html") return Asset{"index.html", "text/html; charset=utf-8", "<p>page</p>"};
    return std::nullopt;
  };
  base::Result<std::unique_ptr<TestBridge>> b = TestBridge::Start(call, files);
  EXPECT_TRUE(b) << b.error().message();
  return b ? std::move(*b) : nullptr;
}

std::string callURL(const TestBridge& b) { return fakes::LoopbackURL(b.Port(), "/bridge/call"); }

TEST(TestBridgeTest, ServesThePageAndAnswersCallsWithTheToken) {
  std::vector<std::string> calls;
  auto b = start(&calls);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Token().size(), 43u);
  EXPECT_EQ(b->URL(), "http://127.0.0.1:" + std::to_string(b->Port()) + "/?bridge=" + b->Token());

  fakes::Fetched page = FetchOnce(fakes::LoopbackURL(b->Port(), "/"));
  EXPECT_EQ(page.Answered(), 200);
  EXPECT_EQ(page.body, "<p>page</p>");
  EXPECT_EQ(FetchOnce(fakes::LoopbackURL(b->Port(), "/../etc/passwd")).Answered(), 404);

  const std::string token = "X-Bridge-Token: " + b->Token();
  fakes::Fetched ok =
      FetchOnce(callURL(*b), FetchOptions().Body(R"({"method":"Load","args":[1,"two"]})").Header(token));
  EXPECT_EQ(ok.Answered(), 200);
  EXPECT_EQ(ok.body, R"({"result":{"ok":true}})");
  fakes::Fetched failed = FetchOnce(callURL(*b), FetchOptions().Body(R"({"method":"Fail","args":[]})").Header(token));
  EXPECT_EQ(failed.body, R"({"error":"That went wrong."})");
  EXPECT_EQ(calls, (std::vector<std::string>{R"(Load [1,"two"])", "Fail []"}));
}

struct Refused {
  std::string name;
  std::string path;
  std::string header;  // "" for none
};

class TestBridgeRefusalTest : public testing::TestWithParam<Refused> {};

TEST_P(TestBridgeRefusalTest, AMissingOrWrongTokenGets403AndRunsNothing) {
  std::vector<std::string> calls;
  auto b = start(&calls);
  ASSERT_TRUE(b);
  const Refused& c = GetParam();
  FetchOptions o;
  if (c.path == "/bridge/call") o.Body(R"({"method":"Load","args":[]})");
  if (!c.header.empty()) o.Header(c.header);
  EXPECT_EQ(FetchOnce(fakes::LoopbackURL(b->Port(), c.path), o).Answered(), 403);
  EXPECT_TRUE(calls.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, TestBridgeRefusalTest,
    testing::Values(Refused{"CallWithoutToken", "/bridge/call", ""},
                    Refused{"CallWithWrongToken", "/bridge/call", "X-Bridge-Token: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
                    Refused{"CallWithEmptyToken", "/bridge/call", "X-Bridge-Token;"},
                    Refused{"EventsWithoutToken", "/bridge/events", ""},
                    Refused{"EventsWithWrongToken", "/bridge/events?token=nope", ""},
                    Refused{"EventsWithTokenElsewhere", "/bridge/events?tokens=x", ""}),
    [](const auto& info) { return info.param.name; });

TEST(TestBridgeTest, ListensOnLoopbackOnly) {
  auto b = start();
  ASSERT_TRUE(b);
  // The listener's port, read from the system's table of sockets: bound to 127.0.0.1.
  std::ifstream tcp("/proc/net/tcp");
  char hex[16];
  std::snprintf(hex, sizeof hex, ":%04X", b->Port());
  std::string line;
  bool found = false;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (state != "0A" || !local.ends_with(hex)) continue;  // listening sockets on our port
    found = true;
    EXPECT_EQ(local.substr(0, 8), "0100007F") << line;
  }
  EXPECT_TRUE(found);
}

TEST(TestBridgeTest, TooLargeACallIsAJSONErrorAndNothingRuns) {
  std::vector<std::string> calls;
  auto b = start(&calls);
  ASSERT_TRUE(b);
  std::string body = R"({"method":"Load","args":[")" + std::string(50u << 20, 'a') + "\"]}";
  fakes::Fetched f = FetchOnce(callURL(*b), FetchOptions().Body(body).Header("X-Bridge-Token: " + b->Token()));
  EXPECT_EQ(f.status, 413);
  EXPECT_EQ(f.body, R"({"error":"The call is too large (at most 8388608 bytes)."})");
  EXPECT_TRUE(calls.empty());
}

// Reads the event stream on a raw socket until the wanted text has arrived.
std::string readUntil(int fd, const std::string& want) {
  std::string got;
  char buf[4096];
  while (got.find(want) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(TestBridgeTest, EventsReachEveryOpenStream) {
  auto b = start();
  ASSERT_TRUE(b);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(b->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET /bridge/events?token=" + b->Token() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::string head = readUntil(fd, ": open\n\n");
  EXPECT_NE(head.find("200"), std::string::npos);
  EXPECT_NE(head.find("text/event-stream"), std::string::npos);
  b->Emit("status", R"({"kind":"running"})");
  std::string ev = readUntil(fd, "\n\n");
  EXPECT_NE(ev.find("event: status\ndata: {\"kind\":\"running\"}\n\n"), std::string::npos) << ev;
  b.reset();  // ends the stream
  std::string rest = readUntil(fd, "never");
  (void)rest;
  ::close(fd);
}

}  // namespace
}  // namespace mirefold::gui
