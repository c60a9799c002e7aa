/*
 * Checks the HTTP helpers by what a client or handler can observe: which token a request presents,
 * the exact bytes and headers of whole replies, the limits on request bodies, and the life of an
 * event stream. Many tests run a helper against http::ResponseRecorder and then compare status,
 * body, sent headers and flushes. Small fake bodies end cleanly or break on cue, and SyncWriter
 * replaces the recorder where pings are written alongside the test's own writes. Tests of
 * connection reuse and chunk framing run a real server on loopback, with curl as the client.
 */
#include "internal/httpx/httpx.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/testing.h"
#include "tests/fakes/curl.h"

namespace mirefold::httpx {
namespace {

using namespace std::chrono_literals;

// The expected error bodies are compared byte for byte, so key order counts: error before type,
// and message before the inner type.
constexpr std::string_view k401 =
    R"({"error":{"message":"invalid or missing access token","type":"authentication_error"},"type":"error"})";
constexpr std::string_view k413 =
    R"({"error":{"message":"request body too large","type":"request_too_large"},"type":"error"})";
constexpr std::string_view k400Body =
    R"({"error":{"message":"request body is malformed or incomplete","type":"invalid_request_error"},"type":"error"})";

Request RequestWith(std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
  Request r;
  r.Method = "POST";
  r.Path = "/v1/messages";
  r.Header = Header(headers);
  return r;
}

// ---- access token ----

TEST(Token, WhatTheRequestPresents) {
  struct Case {
    std::string name;
    std::vector<std::string> authorization;
    std::string apiKey;  // empty: no x-api-key header
    std::string want;
  };
  // The scheme matches in any case and ends at the first space. Spaces around the rest are
  // dropped, so "BEARER   abc  " gives "abc", while the space inside "a b" stays. Once the scheme
  // is bearer, x-api-key no longer counts: "Bearer " with key "k" gives an empty token, but
  // "Bearer" without a space falls back to "k".
  const Case cases[] = {
      {"bearer", {"Bearer abc"}, "", "abc"},
      {"scheme in capitals, spaces around", {"BEARER   abc  "}, "", "abc"},
      {"other scheme falls back to x-api-key", {"Basic abc"}, "k", "k"},
      {"bare scheme without a space", {"Bearer"}, "k", "k"},
      {"bearer with nothing after it is an empty token", {"Bearer "}, "k", ""},
      {"empty authorization", {""}, "k", "k"},
      {"only x-api-key, kept as it stands", {}, " k ", " k "},
      {"nothing", {}, "", ""},
      {"first authorization value counts", {"bearer one", "Bearer two"}, "", "one"},
      {"token with inner space", {"Bearer a b"}, "", "a b"},
      {"scheme split at the first space", {"Bearerx abc"}, "k", "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    // Add keeps repeated values, where Set would leave one; the case with two authorization values
    // needs both present.
    for (const auto& a : c.authorization) r.Header.Add("authorization", a);
    if (!c.apiKey.empty()) r.Header.Add("x-api-key", c.apiKey);
    EXPECT_EQ(Token(r), c.want);
  }
}

TEST(RequireToken, PassesOnlyTheConfiguredToken) {
  struct Case {
    std::string name;
    std::string configured;
    Request request;
    bool passes;
  };
  // "tokk" and "to" catch a comparison that stops at the shorter length. The last two cases matter
  // because a request without a token also reads as an empty one, so plain equality with an empty
  // configured token would let everybody in.
  const Case cases[] = {
      {"bearer", "tok", RequestWith({{"Authorization", "Bearer tok"}}), true},
      {"x-api-key", "tok", RequestWith({{"X-Api-Key", "tok"}}), true},
      {"wrong token", "tok", RequestWith({{"Authorization", "Bearer tox"}}), false},
      {"longer token", "tok", RequestWith({{"Authorization", "Bearer tokk"}}), false},
      {"prefix of the token", "tok", RequestWith({{"Authorization", "Bearer to"}}), false},
      {"empty bearer hides a right x-api-key", "tok", RequestWith({{"Authorization", "Bearer "}, {"X-Api-Key", "tok"}}),
       false},
      {"none presented", "tok", RequestWith({}), false},
      {"empty configured token refuses everything", "", RequestWith({}), false},
      {"empty configured token refuses an empty bearer", "", RequestWith({{"Authorization", "Bearer "}}), false},
  };
  // Copied because the array is const while the handler takes its request by non-const reference.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // Status alone would not show an inner handler that ran although the request was refused, so
    // the call itself is recorded.
    bool called = false;
    http::Handler h = RequireToken(c.configured, [&](ResponseWriter& w, Request&) {
      called = true;
      w.WriteHeader(204);
    });
    http::ResponseRecorder w;
    h(w, c.request);
    EXPECT_EQ(called, c.passes);
    if (c.passes) {
      EXPECT_EQ(w.Status(), 204);
    } else {
      EXPECT_EQ(w.Status(), 401);
      EXPECT_EQ(w.Body(), k401);
      EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
    }
  }
}

// ---- whole replies ----

TEST(WriteJSON, HeadersStatusAndBody) {
  http::ResponseRecorder w;
  w.Header().Set("X-Before", "1");
  Header extra;
  extra.Add("Retry-After", "3");
  // The caller's content type must lose to the JSON one, and the lower-case name shows that the
  // match ignores case.
  extra.Add("content-type", "text/plain");
  extra.Add("X-Multi", "a");
  extra.Add("X-Multi", "b");
  jsonx::Object o{{"z", jsonx::Value(1)}, {"a", jsonx::Value("<&>")}};
  // The returned error converts to false when the write succeeded.
  EXPECT_FALSE(WriteJSON(w, 429, jsonx::Value(o), extra));
  EXPECT_EQ(w.Status(), 429);
  EXPECT_EQ(w.Body(), R"({"a":"<&>","z":1})");
  EXPECT_EQ(*w.SentHeader().Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(w.SentHeader().Get("Retry-After"), "3");
  EXPECT_EQ(*w.SentHeader().Values("X-Multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(w.SentHeader().Get("X-Before"), "1");
  EXPECT_EQ(w.Flushes(), 0);

  http::ResponseRecorder failing;
  // The argument is the zero-based number of the first write to fail, so 0 makes even the first
  // one fail.
  failing.FailWritesFrom(0);
  EXPECT_TRUE(WriteJSON(failing, 200, jsonx::Value(o)));
}

// The message is escaped as a JSON string: the quotes around the word now must arrive as \" in the
// body.
TEST(WriteAnthropic, Envelope) {
  http::ResponseRecorder w;
  Header extra{{"Retry-After", "9"}};
  (void)WriteAnthropic(w, 529, "overloaded_error", "busy \"now\"", extra);
  EXPECT_EQ(w.Status(), 529);
  EXPECT_EQ(w.Body(), R"({"error":{"message":"busy \"now\"","type":"overloaded_error"},"type":"error"})");
  EXPECT_EQ(w.SentHeader().Get("Retry-After"), "9");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
}

TEST(WriteReply, CopiesTheOpenAIReply) {
  apierr::OpenAI::Reply reply;
  reply.Status = 504;
  reply.Header.Set("Retry-After", "2");
  reply.Header.Set("Content-Type", "application/json");
  reply.Body = R"({"error":{"code":"upstream_timeout"}})";
  http::ResponseRecorder w;
  // A content type already set on the writer must be replaced by the reply's own; appending would
  // leave two values and fail the comparison below.
  w.Header().Set("Content-Type", "text/html");
  (void)WriteReply(w, reply);
  EXPECT_EQ(w.Status(), 504);
  EXPECT_EQ(w.Body(), reply.Body);
  EXPECT_EQ(*w.SentHeader().Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(w.SentHeader().Get("Retry-After"), "2");
}

// ---- request bodies ----

// A body that fails after giving its bytes, or records that it was read at all.
class FakeBody final : public http::BodyReader {
 public:
  // What a read after the last byte gives: the end of the body, or a broken connection.
  enum class End { kClean, kBroken };
  FakeBody(std::string data, End end) : data_(std::move(data)), fail_(end == End::kBroken) {}
  // Hands out at most n bytes from pos_ on, and 0 once the data is used up, which means a clean
  // end. A broken body fails only on the read after its last byte, so "abc" is delivered before
  // the error. The counter goes up first, so that a failing read is counted too.
  base::Result<size_t> Read(char* buf, size_t n) override {
    ++reads;
    if (pos_ == data_.size() && fail_) return base::Fail(base::Error::New("unexpected EOF"));
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  int reads = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
  bool fail_;
};

TEST(ReadBody, Limits) {
  struct Case {
    std::string name;
    int64_t limit;
    std::string body;
    int64_t declared;  // content_length the request states; -1 unknown
    FakeBody::End end;
    int status;        // 0: the body is read
  };
  const std::string big(300 * 1024, 'b');
  // Too many bytes give 413, while a failed read or an early end gives 400: "abc" declared as 5
  // bytes stops 2 short. A negative limit acts like 0, so an empty body still passes and a single
  // byte does not.
  const Case cases[] = {
      {"exactly the limit", 5, "12345", 5, FakeBody::End::kClean, 0},
      {"exactly the limit, length unknown", 5, "12345", -1, FakeBody::End::kClean, 0},
      {"one byte over", 5, "123456", -1, FakeBody::End::kClean, 413},
      {"one byte over, declared", 5, "123456", 6, FakeBody::End::kClean, 413},
      {"empty", 0, "", 0, FakeBody::End::kClean, 0},
      {"negative limit, empty body", -1, "", -1, FakeBody::End::kClean, 0},
      {"negative limit, one byte", -1, "x", -1, FakeBody::End::kClean, 413},
      {"large body read in many pieces", static_cast<int64_t>(big.size()), big, -1, FakeBody::End::kClean, 0},
      {"connection fails mid-body", 100, "abc", -1, FakeBody::End::kBroken, 400},
      {"connection fails mid-body, declared", 100, "abc", 5, FakeBody::End::kBroken, 400},
      {"ends before the declared length", 100, "abc", 5, FakeBody::End::kClean, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBody body(c.body, c.end);
    Request r;
    r.ContentLength = c.declared;
    r.Body = &body;
    http::ResponseRecorder w;
    auto got = ReadBody(w, r, c.limit);
    if (c.status == 0) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.body);
      // Status 0 means that nothing was sent: after a successful read the reply is still the
      // caller's to write.
      EXPECT_EQ(w.Status(), 0);
      EXPECT_FALSE(w.ClosesAfterReply());
    } else {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(w.Status(), c.status);
      EXPECT_EQ(w.Body(), c.status == 413 ? k413 : k400Body);
      // Bytes of the refused body may still be on their way, and on a kept connection they would
      // be taken for the start of the next request.
      EXPECT_TRUE(w.ClosesAfterReply());
    }
  }

  // A declared length over the limit is refused without reading (no 100 Continue either).
  FakeBody body("123456", FakeBody::End::kClean);
  Request r;
  r.ContentLength = 6;
  r.Body = &body;
  http::ResponseRecorder w;
  EXPECT_FALSE(ReadBody(w, r, 5).has_value());
  EXPECT_EQ(body.reads, 0);
}

// curl passes s * n bytes with no terminating zero, and aborts the transfer when the callback
// returns a different count. The body and header callbacks have the same shape, so one function
// serves both.
size_t collect(char* p, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(p, s * n);
  return s * n;
}

// The bytes of one upload and how far curl has taken them; it must outlive the transfer that reads
// from it.
struct Upload {
  std::string data;
  size_t pos = 0;
};
// Read callback for curl. Once pos reaches the end of the data, k is 0, which tells curl that the
// upload is complete.
size_t feed(char* buf, size_t s, size_t n, void* u) {
  auto* up = static_cast<Upload*>(u);
  size_t k = std::min(s * n, up->data.size() - up->pos);
  std::memcpy(buf, up->data.data() + up->pos, k);
  up->pos += k;
  return k;
}

// One curl handle runs all the steps, because a handle keeps its connection open for the next
// transfer. The number of new connections then tells whether the server closed the previous one.
TEST(ReadBody, OverTheLimitClosesTheConnection) {
  http::Server server([](ResponseWriter& w, Request& r) {
    auto body = ReadBody(w, r, 10);
    // When ReadBody fails it has already written the error reply, so the handler adds something
    // only on success.
    if (body) (void)w.Write("read " + std::to_string(body->size()));
  });
  // Port 0 lets the system pick a free port, so tests running side by side do not collide; the
  // chosen one comes back in the result.
  auto port = server.Listen(0);
  ASSERT_TRUE(port);
  server.Start();
  std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/";

  CURL* curl = curl_easy_init();
  std::string got, head;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
  struct Step {
    std::string name;
    std::string body;
    bool chunked;
    long status;
    std::string reply;
    long newConnections;
  };
  // The order matters, as each newConnections value depends on the step before. The 413 itself
  // arrives on the reused connection and counts 0; the request after it has to connect again and
  // counts 1.
  const Step steps[] = {
      {"at the limit", "0123456789", false, 200, "read 10", 1},
      {"at the limit again, same connection", "0123456789", false, 200, "read 10", 0},
      {"one byte over", "0123456789x", false, 413, std::string(k413), 0},
      {"after the 413 a new connection", "0123456789", false, 200, "read 10", 1},
      {"one byte over, chunked", "0123456789x", true, 413, std::string(k413), 0},
      {"after the chunked 413 a new connection", "01234", false, 200, "read 5", 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    // collect only appends, so text left from the previous step would spoil the comparison.
    got.clear();
    head.clear();
    Upload up{s.body};
    curl_slist* hs = nullptr;
    if (s.chunked) {
      hs = curl_slist_append(hs, "Transfer-Encoding: chunked");
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // The fields pointer set by an earlier step would win over the read callback, so it is
      // cleared to make curl ask feed for the bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, feed);
      curl_easy_setopt(curl, CURLOPT_READDATA, &up);
    } else {
      // curl keeps this pointer without copying the bytes; that works because steps outlives every
      // transfer. Setting the fields also makes the request a POST.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, s.body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(s.body.size()));
    }
    // For a step that is not chunked hs is null, which puts curl's default headers back.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hs);
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    // curl writes both values through a pointer to long, so a narrower type would be overrun. The
    // -1 cannot be mistaken for a real count.
    long status = 0, connects = -1;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    EXPECT_EQ(status, s.status);
    EXPECT_EQ(got, s.reply);
    EXPECT_EQ(connects, s.newConnections);
    if (s.status == 413) {
      EXPECT_THAT(head, ::testing::HasSubstr("Connection: close\r\n"));
    }
    // The handle holds only a pointer to the list, so it is detached before the list is freed.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(hs);
  }
  curl_easy_cleanup(curl);
  EXPECT_FALSE(server.Shutdown(5s));
}

// ---- event streams ----

TEST(Stream, ExactBytesAndOneFlushPerWrite) {
  http::ResponseRecorder w;
  Header extra;
  extra.Add("X-Request-Id", "r1");
  extra.Add("Content-Type", "text/plain");
  // Content-Type and Cache-Control given by the caller must lose to the stream's own values, while
  // X-Request-Id passes through.
  extra.Add("Cache-Control", "max-age=5");
  // With an interval of 0 no timed ping is expected, so the list of flushes below can be compared
  // exactly.
  Stream s = StartStream(w, 200, extra, 0s, Pings::kEvent);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(*w.SentHeader().Values("Content-Type"), std::vector<std::string>{"text/event-stream"});
  EXPECT_EQ(*w.SentHeader().Values("Cache-Control"), std::vector<std::string>{"no-cache"});
  EXPECT_EQ(w.SentHeader().Get("X-Accel-Buffering"), "no");
  EXPECT_EQ(w.SentHeader().Get("X-Request-Id"), "r1");
  EXPECT_EQ(w.Flushed(), std::vector<std::string>{""});  // the head goes out at once

  // The payload's own type, "other", must give way to the event's name in the output.
  jsonx::Object delta{{"type", jsonx::Value("other")},
                      {"delta", jsonx::Value(jsonx::Object{{"stop_reason", jsonx::Value("end_turn")}})}};
  jsonx::Value given(delta);
  s.Event("message_delta", given);
  s.Event("message_stop");
  // A payload that is not an object has no place for a type, so the array is dropped and the data
  // holds the type alone.
  s.Event("odd", jsonx::Value(jsonx::Array{jsonx::Value(1)}));
  s.Ping();
  s.Raw("data: [DONE]\n\n");
  s.Close();

  const std::vector<std::string> writes = {
      "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"end_turn\"},\"type\":\"message_delta\"}\n\n",
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
      "event: odd\ndata: {\"type\":\"odd\"}\n\n",
      "event: ping\ndata: {\"type\":\"ping\"}\n\n",
      "data: [DONE]\n\n",
  };
  // Each entry of Flushed() is the whole body up to that flush, so the expected list is made of
  // growing prefixes. It starts with the empty body of the flushed head, and five writes make six
  // entries.
  std::vector<std::string> want = {""};
  std::string soFar;
  // The assignment extends soFar and then yields it, so a copy of the longer prefix is pushed each
  // time round.
  for (const auto& x : writes) want.push_back(soFar += x);
  EXPECT_EQ(w.Flushed(), want);
  EXPECT_EQ(jsonx::Str(jsonx::Member(given, "type")), "other");  // the caller's object is not changed
}

TEST(Stream, CommentPing) {
  http::ResponseRecorder w;
  Stream s = StartStream(w, 200, {}, 0s, Pings::kComment);
  s.Ping();
  EXPECT_EQ(w.Body(), ": keepalive\n\n");
  // ": keepalive" is 11 characters, and the two newlines make 13.
  EXPECT_EQ(w.Body().size(), 13u);
}

// Calls after Close are dropped silently: they leave no bytes and do not count as a failed write,
// and a second Close is allowed.
TEST(Stream, NothingAfterClose) {
  http::ResponseRecorder w;
  Stream s = StartStream(w, 200, {}, 0s, Pings::kEvent);
  s.Raw("a");
  s.Close();
  s.Raw("b");
  s.Event("message_stop");
  s.Ping();
  s.Close();
  EXPECT_EQ(w.Body(), "a");
  EXPECT_FALSE(s.Failed());
}

// End's bytes go out with the reply's end and close the stream; a failed end is a failed write.
TEST(Stream, EndWritesTheLastBytesWithTheReplysEnd) {
  struct Case {
    const char* name;
    int failFrom;  // -1: no write fails
    std::string body;
    bool failed;
  };
  // Write 0 is "a" and write 1 is the "b" of End. Failing from 1 therefore loses only the last
  // bytes and leaves "a" as the body.
  const std::vector<Case> cases = {
      {"written", -1, "ab", false},
      {"the last write fails", 1, "a", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ResponseRecorder w;
    w.FailWritesFrom(c.failFrom);
    Stream s = StartStream(w, 200, {}, 0s, Pings::kComment);
    s.Raw("a");
    s.End("b");
    EXPECT_EQ(s.Failed(), c.failed);
    EXPECT_EQ(w.Ended(), !c.failed);
    // End has closed the stream in both cases, so neither this text nor the ping may show up in
    // the body.
    s.Raw("c");
    s.Ping();
    s.Close();
    EXPECT_EQ(w.Body(), c.body);
  }
}

// A backend body read piece by piece (one piece per Read), then its end or a broken read.
class PiecesBody final : public http::Body {
 public:
  // The two ways of ending differ in when the end is known: by a further read that gives 0 bytes,
  // or already with the last piece.
  enum class Then { kEnd, kEndKnownWithTheLastPiece, kBreak };
  PiecesBody(std::vector<std::string> pieces, Then then) : pieces_(std::move(pieces)), then_(then) {}
  // One whole piece per call lets a test decide exactly where the text is split between reads.
  // When the pieces are used up, every further call gives the same break or the same end.
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (next_ < pieces_.size()) {
      const std::string& p = pieces_[next_++];
      EXPECT_LE(p.size(), n);
      std::memcpy(buf, p.data(), p.size());
      return p.size();
    }
    if (then_ == Then::kBreak) return base::Fail(base::Error::New("unexpected EOF"));
    return size_t{0};
  }
  base::Error Close() override { return {}; }
  // Turns true as soon as the last piece is handed out, so Relay can send those bytes together
  // with the reply's end. In kEnd mode it stays false, and the end shows only as an empty read.
  bool AtEnd() const override { return then_ == Then::kEndKnownWithTheLastPiece && next_ == pieces_.size(); }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  Then then_;
};

constexpr std::string_view kCut = "event: error\ndata: {\"type\":\"error\"}\n\n";

// A broken backend body cuts the reply off after the route's event, which always starts an
// event of its own; a body that ends ends the reply as usual.
TEST(Relay, ABrokenBodyCutsTheReplyOffAfterTheCutEvent) {
  using Then = PiecesBody::Then;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Then then;
    std::string body;  // what the client got
    bool cut;          // the reply was cut off and Relay gave the read's failure
    bool ended;        // the reply's end went out with the last bytes
  };
  const std::string event = "event: a\ndata: {}\n\n";
  // What goes before the cut event depends on how the bytes so far end. After a blank line, or
  // before any byte, nothing is added; otherwise two newlines are, so "data: x\n" ends up with
  // three in a row. The split case shows that the line ends must be followed across reads: "data:
  // x\n" and then "\n" already make a whole event.
  const std::vector<Case> cases = {
      {"breaks after a whole event", {event}, Then::kBreak, event + std::string(kCut), true, false},
      {"breaks inside a line", {event, "event: b\nda"}, Then::kBreak,
       event + "event: b\nda\n\n" + std::string(kCut), true, false},
      {"breaks after a line, before the blank one", {"data: x\n"}, Then::kBreak, "data: x\n\n\n" + std::string(kCut),
       true, false},
      {"blank line split over two reads", {"data: x\n", "\n"}, Then::kBreak, "data: x\n\n" + std::string(kCut), true,
       false},
      {"breaks before any byte", {}, Then::kBreak, std::string(kCut), true, false},
      {"ends", {event, "data: y\n\n"}, Then::kEnd, event + "data: y\n\n", false, false},
      {"ends, known with the last bytes", {event}, Then::kEndKnownWithTheLastPiece, event, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ResponseRecorder w;
    Stream s = StartStream(w, 200, {}, 0s, Pings::kEvent);
    PiecesBody body(c.pieces, c.then);
    base::Error err = Relay(s, &body, kCut);
    // Close follows in every case and must neither add bytes after a cut nor turn a cut into a
    // normal end.
    s.Close();
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(static_cast<bool>(err), c.cut);
    EXPECT_EQ(w.Aborted(), c.cut);
    EXPECT_EQ(w.Ended(), c.ended);
    // A broken backend body is not a failed write: the client still received everything sent to
    // it.
    EXPECT_FALSE(s.Failed());
  }
}

// A client that is gone stops the relay: nothing is cut, nothing reported.
TEST(Relay, StopsWhenTheClientIsGone) {
  http::ResponseRecorder w;
  w.FailWritesFrom(1);
  Stream s = StartStream(w, 200, {}, 0s, Pings::kEvent);
  // "a" is written and "b" fails. The break placed after "c" would surface as an error if the
  // relay went on reading regardless.
  PiecesBody body({"a", "b", "c"}, PiecesBody::Then::kBreak);
  EXPECT_FALSE(Relay(s, &body, kCut));
  EXPECT_EQ(w.Body(), "a");
  EXPECT_FALSE(w.Aborted());
}

// The failed write "b" is not flushed, and nothing after it is tried, so the body stays "a".
TEST(Stream, NothingAfterAFailedWrite) {
  http::ResponseRecorder w;
  w.FailWritesFrom(1);
  Stream s = StartStream(w, 200, {}, 0s, Pings::kEvent);
  s.Raw("a");
  EXPECT_FALSE(s.Failed());
  s.Raw("b");
  EXPECT_TRUE(s.Failed());
  s.Event("message_stop");
  s.Ping();
  EXPECT_EQ(w.Body(), "a");
  EXPECT_EQ(w.Flushes(), 2);  // the head and "a"
}

// A writer that several threads may use, recording each write; Write can be made to block.
class SyncWriter final : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  // The status and flushes are ignored, since tests using this writer look only at the order and
  // content of writes.
  void WriteHeader(int) override {}
  // While stall_ is set, a write announces itself to WaitStalled and then sleeps. The wait gives
  // up mu_, so Release can still take the lock and end it. The bytes are recorded only after the
  // stall, and the second notify wakes WaitFor.
  base::Error Write(std::string_view b) override {
    std::unique_lock lock(mu_);
    if (stall_) {
      stalled_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !stall_; });
    }
    writes_.emplace_back(b);
    cv_.notify_all();
    return {};
  }
  base::Error Flush() override { return {}; }
  void CloseAfterReply() override {}

  // Takes effect for writes that begin afterwards; one already recorded is not touched.
  void Stall() {
    std::lock_guard lock(mu_);
    stall_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    stall_ = false;
    cv_.notify_all();
  }
  // stalled_ is never reset, so this tells that some write has been held up, not that one is held
  // up now. The 10 s bound keeps a broken test from hanging.
  bool WaitStalled() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [this] { return stalled_; });
  }
  // True once n writes equal to `what` arrived (bounded so a broken test ends).
  bool WaitFor(const std::string& what, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return std::count(writes_.begin(), writes_.end(), what) >= n; });
  }
  // Returns a copy made under the lock, so a test can look through it while pings are still being
  // added.
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  http::Header header_;
  std::mutex mu_;  // guards: stall_, stalled_, writes_
  std::condition_variable cv_;
  bool stall_ = false;
  bool stalled_ = false;
  std::vector<std::string> writes_;
};

// SyncWriter's counts compare entire writes, so a ping is found only if it arrives as exactly one
// write with these bytes.
const std::string kEventPing = "event: ping\ndata: {\"type\":\"ping\"}\n\n";
const std::string kCommentPing = ": keepalive\n\n";

TEST(Stream, NoPingsWhileWritesComeOften) {
  SyncWriter w;
  Stream s = StartStream(w, 200, {}, 400ms, Pings::kEvent);
  // Together the writes span more than one interval, but no gap between them is that long.
  for (int i = 0; i < 30; ++i) {
    // Thirty rounds of at least 20 ms take 600 ms or more, well over the 400 ms interval, so a
    // pinger that ignored writes would show up.
    s.Raw("x");
    std::this_thread::sleep_for(20ms);
  }
  s.Close();
  auto writes = w.writes();
  EXPECT_EQ(std::count(writes.begin(), writes.end(), kEventPing), 0);
  EXPECT_EQ(writes.size(), 30u);
}

TEST(Stream, SilentStreamPingsEveryInterval) {
  for (Pings pings : {Pings::kEvent, Pings::kComment}) {
    const bool comment = pings == Pings::kComment;
    SCOPED_TRACE(comment ? "comment pings" : "event pings");
    const std::string& ping = comment ? kCommentPing : kEventPing;
    SyncWriter w;
    Stream s = StartStream(w, 200, {}, 30ms, pings);
    s.Raw("first");
    // Three pings show that the pinger repeats and does not fire just once.
    ASSERT_TRUE(w.WaitFor(ping, 3));
    s.Raw("second");
    // The count runs from the start of the stream, so 4 asks for one ping beyond the three already
    // awaited.
    ASSERT_TRUE(w.WaitFor(ping, 4));
    // Closing before the list is read keeps further pings from arriving between the copy and the
    // checks.
    s.Close();
    auto writes = w.writes();
    // Two data writes and at least four pings make six.
    ASSERT_GE(writes.size(), 6u);
    EXPECT_EQ(writes[0], "first");
    auto second = std::find(writes.begin(), writes.end(), "second");
    ASSERT_NE(second, writes.end());
    EXPECT_GE(std::count(writes.begin() + 1, second, ping), 3);
    EXPECT_GE(std::count(second + 1, writes.end(), ping), 1);
    // Everything except "first" and "second" must be a ping, which rules out partial or stray
    // writes.
    EXPECT_EQ(std::count(writes.begin(), writes.end(), ping), static_cast<long>(writes.size()) - 2);
  }
}

// The pinger starts only once the stream has been open for an interval; a write just before
// that still counts, so the first ping comes a whole interval after the write.
TEST(Stream, AWriteJustBeforeTheFirstIntervalEndsPutsTheFirstPingOff) {
  SyncWriter w;
  Stream s = StartStream(w, 200, {}, 400ms, Pings::kComment);
  std::this_thread::sleep_for(300ms);
  // This write comes about 300 ms in, so the first ping moves from 400 ms to about 700 ms. The
  // check below runs at about 500 ms, between the two.
  s.Raw("late");
  std::this_thread::sleep_for(200ms);  // past the first interval, 200 ms before a ping is due
  {
    auto before = w.writes();
    EXPECT_EQ(std::count(before.begin(), before.end(), kCommentPing), 0);
  }
  ASSERT_TRUE(w.WaitFor(kCommentPing, 1));
  s.Close();
  auto writes = w.writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0], "late");
}

// Streams that end before a ping is ever due close at once and leave nothing running.
TEST(Stream, ManyShortStreamsCloseWithoutPings) {
  SyncWriter w;
  // No stream is closed explicitly; each ends by going out of scope. With an interval of one hour,
  // a destructor that waited for the next ping would hang the loop.
  for (int i = 0; i < 200; ++i) {
    Stream s = StartStream(w, 200, {}, 1h, Pings::kEvent);
    s.Raw("x");
  }
  auto writes = w.writes();
  EXPECT_EQ(writes.size(), 200u);
  EXPECT_EQ(std::count(writes.begin(), writes.end(), kEventPing), 0);
}

// A stream's first ping falls due while a write to its stalled client holds the stream's
// lock: other deadlines of the process still pass on time.
TEST(Stream, APingDueBehindAStalledWriteHoldsUpNoOtherDeadline) {
  SyncWriter slow;
  Stream s = StartStream(slow, 200, {}, 50ms, Pings::kComment);
  // The stall is set before the writer thread starts, so its write is certain to be held.
  slow.Stall();
  std::jthread writer([&] { s.Raw("stuck"); });
  ASSERT_TRUE(slow.WaitStalled());
  std::this_thread::sleep_for(100ms);  // the ping is due now
  // If the due ping waited for the stream's lock on a thread that also serves other deadlines,
  // this 10 ms timeout would not pass and the 5 s wait would run out.
  base::Context later = base::Context::WithTimeout(base::Context::Background(), 10ms);
  EXPECT_TRUE(later.WaitFor(5s));
  // The writer thread sits inside Write until this call, so joining it first would never return.
  slow.Release();
  writer.join();
  s.Close();
}

TEST(Stream, StalledClientDoesNotDelayAnotherStreamsPings) {
  SyncWriter slow, fast;
  Stream a = StartStream(slow, 200, {}, 20ms, Pings::kComment);
  slow.Stall();
  // Nothing is written to stream a by the test, so the write caught here can only be a ping.
  ASSERT_TRUE(slow.WaitStalled());  // a's pinger is now stuck in a write
  Stream b = StartStream(fast, 200, {}, 20ms, Pings::kComment);
  EXPECT_TRUE(fast.WaitFor(kCommentPing, 3));
  // The release comes before a.Close(), because a's ping is still inside Write until then.
  slow.Release();
  a.Close();
  b.Close();
}

TEST(Stream, OverTheWire) {
  http::Server server([](ResponseWriter& w, Request&) {
    Stream s = StartStream(w, 200, {}, 0s, Pings::kEvent);
    // The payload has no type of its own; the expected bytes show the event's name added to it.
    s.Event("message_start", jsonx::Value(jsonx::Object{{"message", jsonx::Value(jsonx::Object{})}}));
    s.Ping();
    s.Raw("data: [DONE]\n\n");
    s.Close();
  });
  auto port = server.Listen(0);
  ASSERT_TRUE(port);
  server.Start();
  std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/";
  CURL* curl = curl_easy_init();
  std::string got, head;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &head);
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_cleanup(curl);
  EXPECT_EQ(got,
            "event: message_start\ndata: {\"message\":{},\"type\":\"message_start\"}\n\n"
            "event: ping\ndata: {\"type\":\"ping\"}\n\n"
            "data: [DONE]\n\n");
  EXPECT_THAT(head, ::testing::HasSubstr("Content-Type: text/event-stream\r\n"));
  EXPECT_THAT(head, ::testing::HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_FALSE(server.Shutdown(5s));
}

// A reply that is cut off reaches the client as the chunks written so far with no last chunk,
// and the connection closes: curl reports the transfer incomplete.
TEST(Stream, ACutReplyOverTheWireEndsWithoutItsLastChunk) {
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&)> handler;
    std::string body;
    bool headSaysClose;  // the cut came before the head went out
  };
  // StartStream flushes the head at once, so a later cut can no longer add a header to it. In the
  // second case "partial" is still held back with the head when Abort is called, so the head can
  // announce the close.
  const std::vector<Case> cases = {
      {"a stream",
       [](ResponseWriter& w) {
         Stream s = StartStream(w, 200, {}, 0s, Pings::kEvent);
         s.Raw("data: 1\n\n");
         s.Abort(kCut);
       },
       "data: 1\n\n" + std::string(kCut), false},
      {"a reply whose head had not gone out",
       [](ResponseWriter& w) {
         (void)w.Write("partial");
         (void)w.Abort();
         // After an abort a write must report an error, and its bytes must not reach the client.
         EXPECT_TRUE(w.Write("more"));
       },
       "partial", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to c, which outlives the server because the server is created anew inside
    // the loop.
    http::Server server([&](ResponseWriter& w, Request&) { c.handler(w); });
    auto port = server.Listen(0);
    ASSERT_TRUE(port);
    server.Start();
    fakes::Fetched f = fakes::FetchOnce(fakes::LoopbackURL(*port, "/"));
    EXPECT_EQ(f.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(f.body, c.body);
    EXPECT_THAT(f.head, ::testing::HasSubstr("Transfer-Encoding: chunked\r\n"));
    // Compared in both directions: the header must be present in the one case and absent in the
    // other.
    EXPECT_EQ(f.head.find("Connection: close\r\n") != std::string::npos, c.headSaysClose);
    EXPECT_FALSE(server.Shutdown(5s));
  }
}

}  // namespace
}  // namespace mirefold::httpx
