// Ready-made backends: chat completions, the hosted gateway and Anthropic Messages.
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tests/fakes/fakes.h"

namespace mirefold::fakes {

using json = nlohmann::json;

namespace {

// Answers HTTP requests with scripted replies, so tests can run against chat completions, gateway
// and Anthropic endpoints without a real service. Every path is put under the backend's prefix and
// handed to one embedded server, which also records the requests. The two chat endpoints decide at
// request time: a queued reply goes first, then whatever the test has set, then a default built
// from the request's model and stream flag. That choice is made under a mutex, since tests change
// replies while the server is answering, and the reply is played after the lock is released.
json ParseBody(const RecordedRequest& req) { return json::parse(req.body, nullptr, false); }

std::string ModelOf(const json& body) {
  // A body that failed to parse is a discarded value, not an object, so it yields "" here and
  // false in Streams.
  if (body.is_object() && body.contains("model") && body["model"].is_string()) {
    return body["model"].get<std::string>();
  }
  return "";
}

bool Streams(const json& body) {
  return body.is_object() && body.contains("stream") && body["stream"].is_boolean() &&
         body["stream"].get<bool>();
}

// Each event of an SSE body as its own piece, so a default stream arrives event by event.
std::vector<std::string> EventPieces(const std::string& sse) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < sse.size()) {
    auto end = sse.find("\n\n", from);
    // The blank line stays with its event: "a\n\nb" gives "a\n\n" and "b". A tail without one
    // becomes the last piece, so the pieces always join to the input.
    end = end == std::string::npos ? sse.size() : end + 2;
    out.push_back(sse.substr(from, end - from));
    from = end;
  }
  return out;
}

}  // namespace

// ---- ScriptedBackend ----

ScriptedBackend::ScriptedBackend(std::string prefix) : prefix_(std::move(prefix)) {}

ScriptedBackend::~ScriptedBackend() { server_.Stop(); }

void ScriptedBackend::Set(std::string method, std::string path, Reply reply) {
  server_.Route(std::move(method), prefix_ + path, std::move(reply));
}

void ScriptedBackend::Queue(std::string method, std::string path, Reply reply) {
  server_.Queue(std::move(method), prefix_ + path, std::move(reply));
}

void ScriptedBackend::Handle(std::string method, std::string path, Handler handler) {
  server_.Route(std::move(method), prefix_ + path, std::move(handler));
}

std::vector<RecordedRequest> ScriptedBackend::Requests(std::string_view method,
                                                       std::string_view path) const {
  return server_.Requests(method, prefix_ + std::string(path));
}

// ---- Chat completions ----

ChatKind KindOf(const RecordedRequest& request) {
  // Logprobs is tested first, so a request with both logprobs and an image counts as kLogprobs.
  json body = ParseBody(request);
  if (!body.is_object()) return ChatKind::kPlain;
  if (body.contains("logprobs") && body["logprobs"] == true) return ChatKind::kLogprobs;
  if (body.contains("messages") && body["messages"].is_array()) {
    for (const auto& m : body["messages"]) {
      // Content given as a plain string cannot hold an image part; only the array form is
      // searched.
      if (!m.is_object() || !m.contains("content") || !m["content"].is_array()) continue;
      for (const auto& part : m["content"]) {
        if (part.is_object() && part.contains("type") && part["type"] == "image_url") {
          return ChatKind::kVision;
        }
      }
    }
  }
  return ChatKind::kPlain;
}

struct OpenAIBackend::State {
  std::mutex mu;  // guards: table, queue, custom
  // Keyed by kind and model; the model "" stands for any model without an entry of its own.
  std::map<std::pair<ChatKind, std::string>, Reply> table;
  std::deque<Reply> queue;
  Handler custom;

  void Answer(const RecordedRequest& req, Writer& w) {
    json body = ParseBody(req);
    std::string model = ModelOf(body);
    ChatKind kind = KindOf(req);
    std::optional<Reply> reply;
    // Copied so that the handler runs without the lock. It may stream for long or call the
    // setters, which take the same mutex.
    Handler customCopy;
    {
      std::lock_guard lock(mu);
      // A queued reply is used once, by whichever chat request comes next, whatever its kind or
      // model.
      if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      } else if (custom) {
        customCopy = custom;
      } else if (auto it = table.find({kind, model}); it != table.end()) {
        // Copied and not moved, since a table entry serves every later match. The exact model is
        // tried before the "" entry.
        reply = it->second;
      } else if (auto any = table.find({kind, ""}); any != table.end()) {
        reply = any->second;
      }
    }
    if (customCopy) {
      customCopy(req, w);
      return;
    }
    if (!reply) {
      // Comes before the stream test, so a logprobs request gets one JSON body even if it asks to
      // stream. The values are natural logarithms: -0.01 is about 99 %, -4.6 about 1 %.
      if (kind == ChatKind::kLogprobs) {
        reply = Reply::Json(200, LogprobsCompletion(model, "Yes", -0.01, {{"Yes", -0.01}, {"No", -4.6}}));
      } else if (Streams(body)) {
        reply = Reply::Sse(EventPieces(ChatStream(model, {"Hello", " from the fake."})));
      } else {
        reply = Reply::Json(200, ChatCompletion(model, "Hello from the fake."));
      }
    }
    w.Play(*reply);
  }
};

OpenAIBackend::OpenAIBackend(std::string prefix)
    : ScriptedBackend(std::move(prefix)), state_(std::make_shared<State>()) {
  SetModelIds({"gpt-fake"});
  // Without a capabilities record the endpoint answers 404; GatewayBackend puts a record in its
  // place.
  Set("GET", "/capabilities",
      Reply::Json(404, R"({"error":{"message":"not found","type":"invalid_request_error"}})"));
  // The handler holds its own shared_ptr, so State lives as long as the route does.
  Handle("POST", "/chat/completions",
         [st = state_](const RecordedRequest& req, Writer& w) { st->Answer(req, w); });
}

// Stops the server before this class's members go. The base destructor calls Stop again, so Stop
// must allow repeated calls.
OpenAIBackend::~OpenAIBackend() { server_.Stop(); }

void OpenAIBackend::SetModels(Reply reply) { Set("GET", "/models", std::move(reply)); }

void OpenAIBackend::SetModelIds(const std::vector<std::string>& ids, ModelListShape shape) {
  SetModels(Reply::Json(200, ModelList(ids, shape)));
}

void OpenAIBackend::SetCapabilities(Reply reply) { Set("GET", "/capabilities", std::move(reply)); }

void OpenAIBackend::SetChat(ChatKind kind, std::string model, Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->table[{kind, std::move(model)}] = std::move(reply);
}

void OpenAIBackend::QueueChat(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(reply));
}

// Takes precedence over the table for every kind and model, but not over queued replies. An empty
// handler brings the table back.
void OpenAIBackend::SetChatHandler(Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->custom = std::move(handler);
}

std::vector<RecordedRequest> OpenAIBackend::ChatRequests() const {
  return Requests("POST", "/chat/completions");
}

void AddGatewayServices(Server& server, const std::string& prefix);  // services.cc

GatewayBackend::GatewayBackend(Capabilities caps, std::string prefix)
    : OpenAIBackend(std::move(prefix)) {
  // Runs after the base constructor, so this record takes over from the 404 set there.
  SetCapabilitiesRecord(caps);
  AddGatewayServices(server_, prefix_);
}

void GatewayBackend::SetCapabilitiesRecord(const Capabilities& caps) {
  SetCapabilities(Reply::Json(200, CapabilitiesJson(caps)));
}

// ---- Anthropic Messages ----

struct AnthropicBackend::State {
  std::mutex mu;  // guards: messages, queue
  // Unset until SetMessages; from then on it answers every request that finds the queue empty,
  // streaming or not.
  std::optional<Reply> messages;
  std::deque<Reply> queue;

  void Answer(const RecordedRequest& req, Writer& w) {
    std::optional<Reply> reply;
    {
      std::lock_guard lock(mu);
      if (!queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      } else if (messages) {
        reply = messages;
      }
    }
    if (!reply) {
      // The body is parsed only for the default; queued and set replies do not depend on it.
      json body = ParseBody(req);
      std::string model = ModelOf(body);
      if (Streams(body)) {
        reply = Reply::Sse(EventPieces(AnthropicStream(model, {"Hello", " from the fake."})));
      } else {
        reply = Reply::Json(200, AnthropicMessage(model, "Hello from the fake."));
      }
    }
    w.Play(*reply);
  }
};

AnthropicBackend::AnthropicBackend(std::string prefix)
    : ScriptedBackend(std::move(prefix)), state_(std::make_shared<State>()) {
  SetModelIds({"claude-fake"});
  // A fixed count of 7, whatever the request holds, until a test sets another reply.
  SetCountTokens(Reply::Json(200, R"({"input_tokens":7})"));
  Handle("POST", "/messages",
         [st = state_](const RecordedRequest& req, Writer& w) { st->Answer(req, w); });
}

AnthropicBackend::~AnthropicBackend() { server_.Stop(); }

void AnthropicBackend::SetModels(Reply reply) { Set("GET", "/models", std::move(reply)); }

void AnthropicBackend::SetModelIds(const std::vector<std::string>& ids) {
  SetModels(Reply::Json(200, AnthropicModelList(ids)));
}

void AnthropicBackend::SetMessages(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->messages = std::move(reply);
}

void AnthropicBackend::QueueMessages(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(reply));
}

void AnthropicBackend::SetCountTokens(Reply reply) {
  Set("POST", "/messages/count_tokens", std::move(reply));
}

std::vector<RecordedRequest> AnthropicBackend::MessagesRequests() const {
  return Requests("POST", "/messages");
}

}  // namespace mirefold::fakes
