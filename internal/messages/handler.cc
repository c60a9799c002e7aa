#include "internal/messages/handler.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/apierr/anthropic.h"
#include "internal/httpx/httpx.h"
#include "internal/media/media.h"
#include "internal/messages/estimate.h"
#include "internal/messages/request.h"
#include "internal/messages/response.h"
#include "internal/messages/stream.h"
#include "internal/messages/websearch.h"

namespace mirefold::messages {

using jsonx::Object;
using jsonx::Value;

namespace {

constexpr int64_t kErrorBodyLimit = 1 << 20;
constexpr size_t kRelayChunk = 32 * 1024;

base::MonoTime now() { return std::chrono::steady_clock::now(); }

void record(const core::Env& env, std::string_view route, std::string_view model, int status,
            base::MonoTime started) {
  env.Log->Record(hooks::RequestEvent(route, model, status, sinceMS(started)));
}

// An error that Handle writes itself, before anything else: only the request event.
void reject(const core::Env& env, http::ResponseWriter& w, std::string_view model, base::MonoTime started,
            int status, std::string_view type, std::string_view message) {
  record(env, kRoute, model, status, started);
  (void)httpx::WriteAnthropic(w, status, type, message);
}

// At most limit bytes of the body, then closed; whatever arrived before a read failure.
std::string readPrefix(upstream::Response& response, int64_t limit) {
  std::string out;
  if (response.Body) {
    char buf[kRelayChunk];
    while (static_cast<int64_t>(out.size()) < limit) {
      size_t want = std::min<size_t>(sizeof buf, static_cast<size_t>(limit) - out.size());
      base::Result<size_t> n = response.Body->Read(buf, want);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
  }
  (void)response.Close();
  return out;
}

// The requested name at the body's "model" member, or nullopt when the body is no JSON object
// or the member is missing, not a string or empty.
std::optional<std::string> modelName(std::string_view body, const jsonx::Located& at) {
  if (at.result != jsonx::Located::kFound) return std::nullopt;
  base::Result<Value> value = jsonx::Parse(body.substr(at.begin, at.end - at.begin));
  const std::string* name = value ? value->string() : nullptr;
  if (name == nullptr || name->empty()) return std::nullopt;
  return *name;
}

std::string unknownModel(std::string_view name) {
  return "unknown model: " + std::string(name) + " (no main model is configured)";
}

}  // namespace

int64_t sinceMS(base::MonoTime started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now() - started).count();
}

// ---- call ----

void call::log(int status) const { record(env, kRoute, target.Model.ID, status, started); }

void call::fail(int status, std::string_view type, std::string_view message, const apierr::Header& headers) const {
  log(status);
  if (status >= 500) env.Log->Record(hooks::ErrorEvent(target.Model.ID, message));
  (void)httpx::WriteAnthropic(w, status, type, message, headers);
}

sendResult call::send(const Value& body, bool streamFlag) const {
  sendResult out;
  base::Result<upstream::Response> sent = env.Client.Send(ctx, target.ChatRequest(body, streamFlag), env.HeaderTimeout());
  if (!sent) {
    out.error = apierr::Transport(sent.error());
    return out;
  }
  if (sent->Status < 400) {
    out.response = std::move(*sent);
    return out;
  }
  const std::string text = readPrefix(*sent, kErrorBodyLimit);
  out.error = apierr::FromUpstream(sent->Status, text, sent->Header, false);
  return out;
}

void call::run() const {
  sendResult sent = send(chatReq, stream);
  if (!sent.ok()) {
    fail(sent.error);
    return;
  }
  upstream::Response& response = *sent.response;

  if (!stream || !response.IsEventStream()) {
    base::Result<std::string> text = response.Collect(0);
    base::Result<Value> reply = text ? jsonx::Parse(*text) : base::Result<Value>(base::Fail(text.error()));
    if (!reply) {
      fail(502, "api_error", "the backend returned an invalid response");
      return;
    }
    if (std::optional<Value> message = translateMessage(*reply, requested, stopSequences)) {
      log(200);
      replyMessage(w, *message, stream);
      return;
    }
    if (const Value* error = jsonx::Member(*reply, "error")) {
      fail(inBandError(*error));
      return;
    }
    fail(502, "api_error", "the backend returned no choices");
    return;
  }

  httpx::Stream client = httpx::StartStream(w, 200, {}, env.Tuning.PingInterval, false);
  StreamSink sink(client);
  streamTranslator translator(sink, requested, stopSequences, false);
  translator.start();
  if (pump(response, translator)) {
    translator.finalize();
  } else if (!translator.done()) {
    translator.fail(kErrStreamEnded);
  }
  client.Close();
  log(translator.status());
}

// ---- replies ----

void replyMessage(http::ResponseWriter& w, const Value& message, bool stream) {
  if (!stream) {
    (void)httpx::WriteJSON(w, 200, message);
    return;
  }
  httpx::Stream client = httpx::StartStream(w, 200, {}, base::Duration::zero(), false);
  emitMessageAsSSE(message, client);
  client.Close();
}

void countEstimate(http::ResponseWriter& w, std::string_view body) {
  (void)httpx::WriteJSON(w, 200, Value(Object{{"input_tokens", Value(estimateTokens(body))}}));
}

// ---- the relay ----

base::Result<std::string> setTopLevel(std::string_view json, const jsonx::Located& at, std::string_view name,
                                      const Value& value) {
  static const base::Sentinel kNotObject{"not a JSON object"};
  static const base::Sentinel kMalformed{"invalid JSON text"};
  switch (at.result) {
    case jsonx::Located::kNotObject:
      return base::Fail(base::Error(kNotObject));
    case jsonx::Located::kMalformed:
      return base::Fail(base::Error(kMalformed));
    case jsonx::Located::kFound: {
      std::string out;
      const std::string replacement = jsonx::Marshal(value);
      out.reserve(json.size() - (at.end - at.begin) + replacement.size());
      out.append(json.substr(0, at.begin)).append(replacement).append(json.substr(at.end));
      return out;
    }
    case jsonx::Located::kAbsent:
      break;
  }
  Value object = jsonx::ParseObject(json);
  Object* members = object.mutableObject();
  if (members == nullptr) return base::Fail(base::Error(kNotObject));
  members->insert_or_assign(std::string(name), value);
  return jsonx::Marshal(object);
}

void passthrough(const core::Env& env, http::ResponseWriter& w, http::Request& r, std::string_view body,
                 const jsonx::Located& modelAt, std::string_view path, base::MonoTime started,
                 const routing::Target& target) {
  const std::string route = "/v1" + std::string(path);
  auto event = [&](int status) { record(env, route, target.Model.ID, status, started); };

  base::Result<std::string> rewritten = setTopLevel(body, modelAt, "model", Value(target.Model.Upstream));
  if (!rewritten) {
    event(400);
    (void)httpx::WriteAnthropic(w, 400, "invalid_request_error", "invalid JSON request body");
    return;
  }

  base::Result<upstream::Response> sent =
      env.Client.Send(r.ctx, target.AnthropicRequest(path, std::move(*rewritten), r.header), env.HeaderTimeout());
  if (!sent) {
    const apierr::Anthropic err = apierr::Transport(sent.error());
    event(err.Status);
    (void)httpx::WriteAnthropic(w, err.Status, err.Type, err.Message, err.Header);
    return;
  }
  upstream::Response& response = *sent;
  struct closer {
    upstream::Response& r;
    ~closer() { (void)r.Close(); }
  } closeBody{response};

  const int status = response.Status;
  if (path == "/messages/count_tokens" && (status == 404 || status == 405 || status == 501)) {
    event(200);
    countEstimate(w, body);
    return;
  }
  if (status >= 400) {
    const std::string text = readPrefix(response, kErrorBodyLimit);
    const apierr::Anthropic err = apierr::FromUpstream(status, text, response.Header, true);
    event(err.Status);
    (void)httpx::WriteAnthropic(w, err.Status, err.Type, err.Message, err.Header);
    return;
  }

  http::Header pass = apierr::RetryHeaders(response.Header);
  if (std::string id = response.Header.Get("request-id"); !id.empty()) pass.Set("Request-Id", id);
  event(status);

  if (response.IsEventStream()) {
    httpx::Stream client = httpx::StartStream(w, status, pass, base::Duration::zero(), false);
    httpx::Relay(client, response.Body.get());
    client.Close();
    return;
  }

  base::Result<std::string> whole = response.Collect(0);
  if (!whole) {
    (void)httpx::WriteAnthropic(w, 502, "api_error", "failed to read the backend's response");
    return;
  }
  http::Header& h = w.Header();
  std::string contentType = response.Header.Get("Content-Type");
  h.Set("Content-Type", contentType.empty() ? "application/json" : contentType);
  for (const auto& [key, values] : pass) {
    h.Del(key);
    for (const std::string& v : values) h.Add(key, v);
  }
  w.WriteHeader(status);
  (void)w.Write(*whole);
}

// ---- the handlers ----

void CountTokens(const std::shared_ptr<const core::Env>& envp, http::ResponseWriter& w, http::Request& r,
                 const std::string& body) {
  const core::Env& env = *envp;
  const jsonx::Located modelAt = jsonx::LocateMember(body, "model");
  std::optional<std::string> name = modelName(body, modelAt);
  if (!name) {
    (void)httpx::WriteAnthropic(w, 400, "invalid_request_error", "missing model field");
    return;
  }
  const config::Model* model = env.Routing.Resolve(*name);
  if (model == nullptr) {
    (void)httpx::WriteAnthropic(w, 404, "not_found_error", unknownModel(*name));
    return;
  }
  if (std::optional<routing::Target> target = env.Routing.Target(*model); target && target->IsAnthropic()) {
    passthrough(env, w, r, body, modelAt, "/messages/count_tokens", now(), *target);
    return;
  }
  countEstimate(w, body);
}

void Handle(const std::shared_ptr<const core::Env>& envp, http::ResponseWriter& w, http::Request& r,
            const std::string& body) {
  const base::MonoTime started = now();
  const core::Env& env = *envp;
  const base::Context ctx = r.ctx;

  // The body is checked once before it is used. A body relayed to an Anthropic backend goes on
  // as it came: a scan checks it as the parser would and finds the model, building nothing.
  // Every other request needs its tree, and the parse that builds it checks the body as well;
  // so where no backend is Anthropic's, and for the classifier's hook, the parse reads it alone.
  const std::shared_ptr<hooks::AutoMode>& autoMode = env.Hooks.AutoMode;
  Value parsed;
  bool stream = false;
  auto parse = [&] {
    if (!parsed.IsNull()) return true;
    parsed = jsonx::ParseObject(body);
    stream = jsonx::BoolOK(jsonx::Member(parsed, "stream")).value_or(false);
    if (!parsed.IsNull()) return true;
    reject(env, w, "", started, 400, "invalid_request_error", "invalid JSON request body");
    return false;
  };
  std::optional<jsonx::Located> modelAt;
  std::optional<std::string> name;
  if (autoMode || !env.Routing.HasAnthropicBackend()) {
    if (!parse()) return;
    if (std::string_view n = jsonx::Str(jsonx::Member(parsed, "model")); !n.empty()) name = std::string(n);
  } else {
    modelAt = jsonx::LocateMember(body, "model");
    if (modelAt->result == jsonx::Located::kNotObject || modelAt->result == jsonx::Located::kMalformed) {
      reject(env, w, "", started, 400, "invalid_request_error", "invalid JSON request body");
      return;
    }
    name = modelName(body, *modelAt);
  }
  if (!name) {
    reject(env, w, "", started, 400, "invalid_request_error", "missing model field");
    return;
  }
  const std::string requested = std::move(*name);

  // The model that serves the request: the decision model for a classifier request the hook
  // leaves to a model, else the routed one.
  std::optional<config::Model> decision;
  if (autoMode && autoMode->IsClassifierRequest(parsed)) {
    if (std::optional<Value> reply = autoMode->Respond(ctx, parsed)) {
      replyMessage(w, *reply, stream);
      record(env, kRoute, requested, 200, started);
      return;
    }
    decision = autoMode->DecisionModel();
  }
  const config::Model* model = decision ? &*decision : env.Routing.Resolve(requested);
  if (model == nullptr) {
    reject(env, w, requested, started, 404, "not_found_error", unknownModel(requested));
    return;
  }
  std::optional<routing::Target> target = env.Routing.Target(*model);
  if (!target) {
    reject(env, w, model->ID, started, 404, "not_found_error",
           "model " + model->ID + " has no configured backend (" + model->BackendID + ")");
    return;
  }
  if (target->IsAnthropic()) {
    if (!modelAt) modelAt = jsonx::LocateMember(body, "model");  // read by the parse, for the hook
    passthrough(env, w, r, body, *modelAt, "/messages", started, *target);
    return;
  }
  // The scan takes what the parser takes, so a body it passed is not expected to fail here.
  if (!parse()) return;

  media::Context mc;
  mc.Reader = env.Hooks.Documents;
  if (!env.Config.Roles.Vision.empty()) mc.Describer = env.Hooks.Images;
  mc.ModelHasVision = env.Facts && env.Facts->HasVision(ctx, *target, parsed);
  mc.ModelID = target->Model.ID;
  mc.Fetcher = env.Client;
  mc.Log = env.Log;
  const Value rewritten = media::ProcessMessages(ctx, parsed, mc);
  if (ctx.Done()) {
    reject(env, w, target->Model.ID, started, 499, "api_error", "cancelled");
    return;
  }

  const std::optional<webSearchTool> search = findWebSearch(jsonx::Member(parsed, "tools"));
  const int64_t window = env.Facts ? env.Facts->ContextWindow(ctx, *target) : 0;
  Value chatReq = chatRequest(rewritten, target->Model, window, search ? &*search : nullptr);

  std::vector<std::string> stops;
  if (const jsonx::Array* list = jsonx::Arr(jsonx::Member(parsed, "stop_sequences"))) {
    for (const Value& s : *list) {
      if (const std::string* text = s.string()) stops.push_back(*text);
    }
  }

  const call c{env, w, ctx, requested, std::move(*target), std::move(chatReq), std::move(stops), stream, started};
  if (search) {
    searchLoop{c, *search}.run();
  } else {
    c.run();
  }
}

}  // namespace mirefold::messages
