#include "internal/messages/handler.h"

#include <utility>

#include "internal/apierr/anthropic.h"
#include "internal/httpx/httpx.h"
#include "internal/media/media.h"
#include "internal/completions/completions.h"
#include "internal/messages/call.h"
#include "internal/messages/estimate.h"
#include "internal/messages/request.h"
#include "internal/messages/stream.h"
#include "internal/messages/websearch.h"

namespace mirefold::messages {

using jsonx::Object;
using jsonx::Value;

namespace {

// An error that Handle writes itself, before anything else: only the request event.
void reject(const core::Env& env, http::ResponseWriter& w, std::string_view model, base::MonoTime started,
            int status, std::string_view type, std::string_view message) {
  completions::Record(env, kRoute, model, status, started);
  (void)httpx::WriteAnthropic(w, status, type, message);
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

// The last event of a relayed stream whose backend body broke off: the error a translated stream
// gives for a backend stream that ends early, before the reply is cut off.
const std::string& relayCut() {
  static const std::string bytes = httpx::EventText(
      "error", Value(Object{{"error", Value(Object{{"type", Value(kErrStreamEnded.Type)},
                                                   {"message", Value(kErrStreamEnded.Message)}})}}));
  return bytes;
}

}  // namespace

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
  auto event = [&](int status) { completions::Record(env, route, target.Model.ID, status, started); };

  base::Result<std::string> rewritten = setTopLevel(body, modelAt, "model", Value(target.Model.Upstream));
  if (!rewritten) {
    event(400);
    (void)httpx::WriteAnthropic(w, 400, "invalid_request_error", "invalid JSON request body");
    return;
  }

  base::Result<upstream::Response> sent =
      env.Client.Send(r.Ctx, target.AnthropicRequest(path, std::move(*rewritten), r.Header), env.HeaderTimeout());
  if (!sent) {
    const apierr::Anthropic err = apierr::Transport(sent.error());
    event(err.Status);
    (void)httpx::WriteAnthropic(w, err.Status, err.Type, err.Message, err.Header);
    return;
  }
  upstream::Response& response = *sent;
  struct Closer {
    upstream::Response& r;
    ~Closer() { (void)r.Close(); }
  } closeBody{response};

  const int status = response.Status;
  if (path == "/messages/count_tokens" && (status == 404 || status == 405 || status == 501)) {
    event(200);
    countEstimate(w, body);
    return;
  }
  if (status >= 400) {
    const std::string text = completions::ReadPrefix(response, completions::kErrorBodyLimit);
    const apierr::Anthropic err = apierr::FromUpstream(status, text, response.Header, apierr::BackendType::kKeep);
    event(err.Status);
    (void)httpx::WriteAnthropic(w, err.Status, err.Type, err.Message, err.Header);
    return;
  }

  http::Header pass = apierr::RetryHeaders(response.Header);
  if (std::string id = response.Header.Get("request-id"); !id.empty()) pass.Set("Request-Id", id);
  event(status);

  if (response.IsEventStream()) {
    httpx::Stream client = httpx::StartStream(w, status, pass, base::Duration::zero(), httpx::Pings::kEvent);
    base::Error cut = httpx::Relay(client, response.Body.get(), relayCut());
    client.Close();
    // A client that went away broke the relay itself: no backend failure to report.
    if (cut && !r.Ctx.Done()) env.Log->Record(hooks::ErrorEvent(target.Model.ID, kErrStreamEnded.Message));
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
    passthrough(env, w, r, body, modelAt, "/messages/count_tokens", completions::Now(), *target);
    return;
  }
  countEstimate(w, body);
}

void Handle(const std::shared_ptr<const core::Env>& envp, http::ResponseWriter& w, http::Request& r,
            const std::string& body) {
  const base::MonoTime started = completions::Now();
  const core::Env& env = *envp;
  const base::Context ctx = r.Ctx;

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
      completions::Record(env, kRoute, requested, 200, started);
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

  const std::optional<hooks::SearchLimits> search = findWebSearch(jsonx::Member(parsed, "tools"));
  const int64_t window = env.Facts ? env.Facts->ContextWindow(ctx, *target) : 0;
  Value chatReq = chatRequest(rewritten, target->Model, window, search ? &*search : nullptr);

  std::vector<std::string> stops;
  if (const jsonx::Array* list = jsonx::Arr(jsonx::Member(parsed, "stop_sequences"))) {
    for (const Value& s : *list) {
      if (const std::string* text = s.string()) stops.push_back(*text);
    }
  }

  const Call c{env, w, ctx, requested, std::move(*target), std::move(chatReq), std::move(stops), stream, started};
  if (search) {
    SearchLoop{c, *search}.run();
  } else {
    c.run();
  }
}

}  // namespace mirefold::messages
