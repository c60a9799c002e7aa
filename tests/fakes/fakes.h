// Scripted fake backends on 127.0.0.1 for cross-module tests.
//
// Server is a small HTTP/1.1 server (thread per connection, keep-alive) whose routes are
// scripted by the test. A handler gets the recorded request and a Writer that can answer at
// once, delay, drip a body in separate TCP writes, split an event stream anywhere, close or
// reset the connection at any point, or redirect. Every request is recorded in order; the
// server counts connections, requests in flight (and the most seen at once), and the times a
// client went away while a handler was still busy with it.
//
// On top of it: a chat-completions backend, an Anthropic Messages backend, the hosted
// gateway (chat completions plus capabilities), a forward proxy, builders for reply bodies
// and event streams, and a named table of backend error bodies.
//
// Everything starts in the constructor and stops in Stop() or the destructor, which close every
// socket and join every thread. Handlers must wait only through Writer::Pause or
// Writer::WaitClientGone, which wake when the server stops, so a test never hangs on a fake.
// Only the constructors throw, when no loopback listener can be opened. A handler that throws
// gets a 500 reply (or a closed connection when it had already started one).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirefold::fakes {

using Millis = std::chrono::milliseconds;

// Header lines in the order written or received; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it.
struct RecordedRequest {
  std::string method;   // "GET", "POST", ...
  std::string target;   // the request target as sent: path with query, or absolute-form for a proxy
  std::string path;     // target without the query ("?..." cut off)
  std::string query;    // text after the first "?", empty when none
  Headers headers;      // as received, in order, names as the client spelled them
  std::string body;
  int connection = 0;   // 1-based number of the accepted connection it came on
  int sequence = 0;     // 1-based position among all requests of this server

  // First value of the header (name compared in any letter case); empty when missing.
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// How a started reply frames its body.
enum class Framing {
  kChunked,        // Transfer-Encoding: chunked; every Send is one chunk (one TCP write)
  kContentLength,  // Content-Length announced in Start; Send writes raw bytes
  kUntilClose,     // neither header: the body ends when the connection closes
};

// A whole scripted reply, played by Writer::Play. The body is the concatenation of `pieces`;
// each piece goes out as its own TCP write (TCP_NODELAY is set), `piece_pause` before every
// piece but the first.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";  // empty: no Content-Type header
  Headers headers;                                 // extra headers, written after Content-Type
  std::vector<std::string> pieces;
  Framing framing = Framing::kContentLength;       // kContentLength announces the full length
  Millis header_delay{0};                          // wait before the status line
  Millis piece_pause{0};                           // wait before each piece after the first
  bool hang_up = false;                            // close before writing anything
  std::optional<std::size_t> close_after;          // close after this many pieces (0: right after
                                                   // the headers) instead of finishing the body
  bool reset = false;                              // close with a TCP reset instead of a FIN

  static Reply Json(int status, std::string body);
  static Reply Text(int status, std::string body,
                    std::string content_type = "text/plain; charset=utf-8");
  // 200 text/event-stream, chunked, one piece per write.
  static Reply Sse(std::vector<std::string> pieces);
  static Reply Redirect(int status, std::string location);  // 301, 302, 303, 307, 308, ...
  static Reply HangUp();                                    // connection closed, no reply

  Reply& Delay(Millis d) { header_delay = d; return *this; }
  Reply& Drip(Millis pause) { piece_pause = pause; return *this; }
  Reply& CloseAfter(std::size_t n) { close_after = n; return *this; }
  Reply& Reset() { reset = true; return *this; }
  Reply& Frame(Framing f) { framing = f; return *this; }
  Reply& Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  std::string Body() const;  // all pieces joined
};

class Server;

// The answer side of one request. Every operation returns false once the connection is gone
// (the client closed or reset it, the handler closed it, or the server is stopping); later
// writes are then dropped. When the handler returns, an unfinished chunked body is finished, a
// body shorter than its Content-Length or delimited by the close ends with the connection, and
// a handler that wrote nothing gets 500 "fake: handler gave no answer".
class Writer {
 public:
  // Status, headers and the whole body; Content-Length is added.
  bool Respond(int status, const Headers& headers, std::string_view body);
  bool Json(int status, std::string_view json, const Headers& extra = {});
  bool Redirect(int status, std::string_view location);

  // Status line and headers only. kChunked adds Transfer-Encoding, kContentLength adds
  // Content-Length: contentLength. `headers` should not carry either itself.
  bool Start(int status, const Headers& headers, Framing framing = Framing::kChunked,
             std::size_t contentLength = 0);
  // One TCP write of body bytes (one chunk under kChunked; an empty piece writes nothing).
  bool Send(std::string_view bytes);
  // The terminating chunk under kChunked; nothing otherwise.
  bool Finish();
  // Bytes straight onto the socket, no framing (for malformed replies); the connection is closed
  // after the handler returns.
  bool WriteRaw(std::string_view bytes);
  // Plays a scripted reply: delay, headers, pieces with pauses, early close or reset.
  bool Play(const Reply& reply);

  // Sleeps for d; false when the connection went away or the server is stopping first.
  bool Pause(Millis d);
  // Blocks until the client closes or resets the connection: true when it did within timeout.
  bool WaitClientGone(Millis timeout);
  // Whether the client has closed or reset the connection, checked now without blocking.
  bool ClientGone();

  // Ends the connection now: FIN after what was written (no keep-alive), or a TCP reset.
  void Close();
  void ResetConnection();

  bool started() const;   // the status line went out
  bool finished() const;  // the reply is complete (the connection may be kept alive)

  struct Conn;  // internal
  explicit Writer(Conn* conn) : conn_(conn) {}

 private:
  Conn* conn_;
};

using Handler = std::function<void(const RecordedRequest&, Writer&)>;

// Scripted HTTP/1.1 server on 127.0.0.1, port chosen by the system, running from construction.
class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"

  // Routes match the method and the path exactly (the query is ignored); a later Route for the
  // same pair replaces the earlier one. A method of "*" matches every method. Unmatched
  // requests go to the fallback, by default 404 "fake: no route for METHOD PATH".
  void Route(std::string method, std::string path, Handler handler);
  void Route(std::string method, std::string path, Reply reply);
  // Replies used once each, in order, before the route's own handler; for example a 503 and
  // then the route's normal answer.
  void Queue(std::string method, std::string path, Reply reply);
  void Fallback(Handler handler);

  // Every request read so far, in arrival order (recorded before its handler runs).
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view path) const;
  std::optional<RecordedRequest> LastRequest() const;
  std::size_t RequestCount() const;
  // Blocks until at least n requests were recorded; true when that happened within timeout.
  bool WaitRequests(std::size_t n, Millis timeout) const;
  void ClearRequests();

  int Connections() const;      // accepted so far
  int OpenConnections() const;  // accepted and not yet closed
  bool WaitOpenConnections(int n, Millis timeout) const;  // until exactly n are open

  int InFlight() const;     // requests read whose handler has not returned
  int MaxInFlight() const;  // the most in flight at one moment since start or ResetMaxInFlight
  void ResetMaxInFlight();

  // How often a client closed or reset its connection while a handler was busy with it (seen by
  // a write failing, Pause, WaitClientGone or ClientGone), and a wait for the count to reach n.
  int ClientsGone() const;
  bool WaitClientGone(Millis timeout, int n = 1) const;

  // Closes the listener and every connection, wakes every handler and joins every thread.
  // Idempotent; the destructor calls it.
  void Stop();

  struct Impl;  // internal

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- Event-stream and body builders ----

// "data: " + data + "\n\n".
std::string SseData(std::string_view data);
// "event: " + name + "\ndata: " + data + "\n\n".
std::string SseEvent(std::string_view name, std::string_view data);
// Whether a chat-completions stream ends with "data: [DONE]\n\n" (a stream cut short has none).
enum class DoneEvent { kSend, kOmit };
// Chat-completions stream: each JSON chunk as a data event, then the [DONE] event unless omitted.
std::string SseChunks(const std::vector<std::string>& jsonChunks, DoneEvent done = DoneEvent::kSend);
// Anthropic stream: each JSON event as "event: <its type>\ndata: <json>\n\n".
std::string SseEvents(const std::vector<std::string>& jsonEvents);
// Every "\n" not already preceded by "\r" becomes "\r\n".
std::string Crlf(std::string_view text);
// Cuts bytes into pieces: of n bytes each (the last may be shorter); at the given ascending
// offsets; or one byte each. Offsets may fall inside a line or a UTF-8 sequence.
std::vector<std::string> SplitEvery(std::string_view bytes, std::size_t n);
std::vector<std::string> SplitAt(std::string_view bytes, const std::vector<std::size_t>& offsets);
std::vector<std::string> SplitBytes(std::string_view bytes);

// Shapes of a model list.
enum class ModelListShape {
  kData,    // {"object":"list","data":[{"id":..,"object":"model"}...]}
  kModels,  // {"models":[{"id":..}...]}
  kBare,    // [{"id":..}...]
};
std::string ModelList(const std::vector<std::string>& ids, ModelListShape shape = ModelListShape::kData);
// Anthropic's list: {"data":[{"type":"model","id":..,"display_name":..}],"has_more":false,...}.
std::string AnthropicModelList(const std::vector<std::string>& ids);

// A blocking chat completion with one choice.
std::string ChatCompletion(std::string_view model, std::string_view text,
                           std::string_view finishReason = "stop", int promptTokens = 5,
                           int completionTokens = 3);
// A completion whose choice carries log-probabilities: the token with its logprob and
// top_logprobs from `top` (token, logprob) in order.
std::string LogprobsCompletion(std::string_view model, std::string_view token, double logprob,
                               const std::vector<std::pair<std::string, double>>& top);
// Stream chunks: a content delta; a finish chunk (empty delta); a usage-only chunk
// (empty choices).
std::string ChatTextChunk(std::string_view model, std::string_view text);
std::string ChatFinishChunk(std::string_view model, std::string_view finishReason);
std::string ChatUsageChunk(std::string_view model, int promptTokens, int completionTokens);
// A whole stream body: a chunk per text, a finish chunk, a usage chunk, "[DONE]".
std::string ChatStream(std::string_view model, const std::vector<std::string>& texts,
                       std::string_view finishReason = "stop");

// An Anthropic message with one text block.
std::string AnthropicMessage(std::string_view model, std::string_view text,
                             std::string_view stopReason = "end_turn", int inputTokens = 5,
                             int outputTokens = 3);
// The events of an Anthropic stream for one text block split into `texts` deltas:
// message_start, content_block_start, ping, deltas, content_block_stop, message_delta,
// message_stop.
std::vector<std::string> AnthropicStreamEvents(std::string_view model,
                                               const std::vector<std::string>& texts,
                                               std::string_view stopReason = "end_turn");
// SseEvents of AnthropicStreamEvents.
std::string AnthropicStream(std::string_view model, const std::vector<std::string>& texts,
                            std::string_view stopReason = "end_turn");

// The gateway's capabilities reply.
struct Capabilities {
  std::string service = "skerrygate";
  std::string web_search = "tavily";  // empty: member left out
  std::string documents = "paddleocr";
  std::map<std::string, std::string> defaults;     // role -> upstream model
  std::optional<std::vector<std::string>> models;  // absent: member left out
};
std::string CapabilitiesJson(const Capabilities& caps);

// ---- Backend error bodies ----

struct ErrorCase {
  std::string_view name;
  int status;
  std::string_view content_type;  // empty: no Content-Type
  std::string_view body;
  Headers headers;                // e.g. Retry-After on rate limits
};
// The table, in a fixed order. Names:
//   openai_invalid, openai_auth, openai_rate_limit, openai_server, openai_overloaded,
//   openai_context_code, context_a, context_b, context_c, context_d, context_e,
//   llamacpp_n_ctx, exceed_context_type, context_generic,
//   anthropic_invalid, anthropic_prompt_too_long, anthropic_auth, anthropic_not_found,
//   anthropic_rate_limit, anthropic_overloaded, anthropic_too_large,
//   error_string, detail_string, detail_list, message_top, error_detail,
//   secrets, plain_text, html, empty, invalid_json
// See errors.cc for each body; a test that depends on the exact wording should read `body`.
const std::vector<ErrorCase>& ErrorZoo();
// The case of that name; aborts the test program for an unknown name.
const ErrorCase& ZooError(std::string_view name);
Reply ErrorReply(const ErrorCase& c);
Reply ErrorReply(std::string_view name);

// ---- Ready-made backends ----

// Common base: a Server whose scripted paths sit under a prefix ("/v1" by default), so that
// BaseURL() is what a backend's baseURL setting holds.
class ScriptedBackend {
 public:
  explicit ScriptedBackend(std::string prefix = "/v1");
  virtual ~ScriptedBackend();
  ScriptedBackend(const ScriptedBackend&) = delete;
  ScriptedBackend& operator=(const ScriptedBackend&) = delete;

  Server& server() { return server_; }
  const Server& server() const { return server_; }
  std::string url() const { return server_.url(); }
  std::string BaseURL() const { return server_.url() + prefix_; }
  const std::string& prefix() const { return prefix_; }

  // `path` is under the prefix: Set("POST", "/chat/completions", ...).
  void Set(std::string method, std::string path, Reply reply);
  void Queue(std::string method, std::string path, Reply reply);
  void Handle(std::string method, std::string path, Handler handler);
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view path) const;

 protected:
  Server server_;
  std::string prefix_;
};

// Which probe or call a chat-completions request is.
enum class ChatKind {
  kPlain,     // anything else
  kLogprobs,  // "logprobs": true
  kVision,    // a message content part of type "image_url"
};
ChatKind KindOf(const RecordedRequest& request);  // from the JSON body; kPlain when not JSON

// OpenAI-compatible chat completions under the prefix:
//   GET  /models            ModelList(SetModelIds ids), by default {"gpt-fake"}
//   POST /chat/completions  per request, the first that applies: a Queue'd reply; the reply
//                           set for (model, kind); for ("", kind); the default: kLogprobs ->
//                           LogprobsCompletion; kPlain and kVision -> ChatCompletion, or
//                           ChatStream when the body has "stream": true.
//   GET  /capabilities      404 until SetCapabilities (the gateway sets it).
class OpenAIBackend : public ScriptedBackend {
 public:
  explicit OpenAIBackend(std::string prefix = "/v1");
  ~OpenAIBackend() override;

  void SetModels(Reply reply);
  void SetModelIds(const std::vector<std::string>& ids, ModelListShape shape = ModelListShape::kData);
  void SetCapabilities(Reply reply);
  // model "" applies to every model without a reply of its own.
  void SetChat(ChatKind kind, std::string model, Reply reply);
  void QueueChat(Reply reply);
  // Replaces the whole chat-completions answer logic.
  void SetChatHandler(Handler handler);

  std::vector<RecordedRequest> ChatRequests() const;

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

// The hosted gateway: an OpenAIBackend whose /capabilities answers CapabilitiesJson of the
// given record (by default service "skerrygate", web search and documents on, no defaults,
// no model list), with the gateway's own services: POST <prefix>/search answers like
// TavilyServer, and "/layout-parsing" at the origin like PaddleOCRServer.
class GatewayBackend : public OpenAIBackend {
 public:
  explicit GatewayBackend(Capabilities caps = {}, std::string prefix = "/v1");
  void SetCapabilitiesRecord(const Capabilities& caps);
};

// Anthropic Messages under the prefix:
//   GET  /models                 AnthropicModelList, by default {"claude-fake"}
//   POST /messages               a Queue'd reply; the reply of SetMessages; the default:
//                                AnthropicMessage, or AnthropicStream with "stream": true
//   POST /messages/count_tokens  by default {"inputTokens": 7}
class AnthropicBackend : public ScriptedBackend {
 public:
  explicit AnthropicBackend(std::string prefix = "/v1");
  ~AnthropicBackend() override;

  void SetModels(Reply reply);
  void SetModelIds(const std::vector<std::string>& ids);
  void SetMessages(Reply reply);
  void QueueMessages(Reply reply);
  void SetCountTokens(Reply reply);

  std::vector<RecordedRequest> MessagesRequests() const;

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

// A forward HTTP proxy for plain-HTTP absolute-form requests ("GET http://127.0.0.1:P/x").
// It forwards only to loopback origins (anything else gets 502 and is not connected to),
// sends the request in origin form with "Connection: close", relays the reply bytes as they
// come (so streams stay streams) and closes the client connection after each reply. CONNECT
// gets 405. Every request it received is in server().Requests() with its absolute target.
class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  Server& server() { return server_; }
  std::string url() const { return server_.url(); }
  // Absolute targets of the requests it forwarded to an origin, in order.
  std::vector<std::string> Forwarded() const;

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
  Server server_;
};

// ---- Feature services: PaddleOCR, Tavily, Brave ----

// One search result as a fake service returns it.
struct FakeHit {
  std::string title;
  std::string url;
  std::string snippet;
  std::string age;  // empty: member left out
};
// Tavily's reply: {"results":[{"title","url","content","published_date"}...]}.
std::string TavilyResults(const std::vector<FakeHit>& hits);
// Brave's reply: {"web":{"results":[{"title","url","description","age"}...]}}.
std::string BraveResults(const std::vector<FakeHit>& hits);
// A layout-parsing reply: {"errorCode":0,"result":{"layoutParsingResults":[{"markdown":
// {"text":page}}...]}}.
std::string LayoutParsing(const std::vector<std::string>& pages);

// The Tavily search API (also what the gateway's "/v1/search" speaks):
//   POST /search  a Queue'd reply, else the SetSearch reply, by default TavilyResults of one hit
//                 titled "Fake result" at https://example.test/fake.
class TavilyServer : public ScriptedBackend {
 public:
  TavilyServer();
  std::string Endpoint() const { return url() + "/search"; }
  void SetSearch(Reply reply) { Set("POST", "/search", std::move(reply)); }
  void QueueSearch(Reply reply) { Queue("POST", "/search", std::move(reply)); }
  std::vector<RecordedRequest> SearchRequests() const { return Requests("POST", "/search"); }
};

// The Brave web-search API:
//   GET /res/v1/web/search  as TavilyServer, with BraveResults.
class BraveServer : public ScriptedBackend {
 public:
  BraveServer();
  std::string Endpoint() const { return BaseURL() + "/search"; }
  void SetSearch(Reply reply) { Set("GET", "/search", std::move(reply)); }
  void QueueSearch(Reply reply) { Queue("GET", "/search", std::move(reply)); }
  std::vector<RecordedRequest> SearchRequests() const { return Requests("GET", "/search"); }
};

// A PaddleOCR layout-parsing server at "/layout-parsing":
//   GET   the probe, by default 200 "ok"
//   POST  the exchange, by default LayoutParsing({"Fake OCR text."})
class PaddleOCRServer : public ScriptedBackend {
 public:
  PaddleOCRServer();
  std::string Endpoint() const { return url() + "/layout-parsing"; }
  void SetProbe(Reply reply) { Set("GET", "/layout-parsing", std::move(reply)); }
  void SetParse(Reply reply) { Set("POST", "/layout-parsing", std::move(reply)); }
  void QueueParse(Reply reply) { Queue("POST", "/layout-parsing", std::move(reply)); }
  std::vector<RecordedRequest> Probes() const { return Requests("GET", "/layout-parsing"); }
  std::vector<RecordedRequest> Parses() const { return Requests("POST", "/layout-parsing"); }
};

}  // namespace mirefold::fakes
