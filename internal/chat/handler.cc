#include "internal/chat/handler.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "internal/apierr/apierr.h"
#include "internal/chat/stream.h"
#include "internal/chat/translate.h"
#include "internal/hooks/hooks.h"
#include "internal/httpx/httpx.h"
#include "internal/jsonx/jsonx.h"
#include "internal/media/media.h"
#include "internal/routing/routing.h"
#include "internal/upstream/client.h"

namespace mirefold::chat {

namespace {

using jsonx::Value;
using Clock = std::chrono::steady_clock;

constexpr int64_t kErrorBodyLimit = 1 << 20;

int64_t ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void recordRequest(const core::Env& env, std::string_view model, int status, Clock::time_point start) {
  env.Log->Record(hooks::RequestEvent(kRoute, model, status, ms(start)));
}

// Every caller records the request first, so a reply that cannot be written (the client has
// gone) leaves nothing more to report.
void writeError(http::ResponseWriter& w, const apierr::OpenAI& err) { (void)httpx::WriteReply(w, err.Wire()); }

// An error reply's body, read to at most 1 MiB: a longer one counts as empty, a broken read
// gives what arrived before it.
std::string readErrorBody(upstream::Response& resp) {
  base::Result<std::string> body = resp.Collect(kErrorBodyLimit);
  if (body) return std::move(*body);
  if (const upstream::PartialBody* partial = base::As<upstream::PartialBody>(body.error())) return partial->Bytes;
  return {};
}

std::string httpStatusText(int status) { return "backend returned HTTP " + std::to_string(status); }

// A backend error reply that reports a context-window overflow, in any wording we know. OpenAI
// clients get every such overflow as 400 "context_length_exceeded", whichever road it came by.
bool isOverflow(int status, std::string_view body) {
  if (status < 400 || status >= 500 || status == 401 || status == 403 || status == 429) return false;
  if (apierr::hasContextMarker(body)) return true;
  apierr::UpstreamError up = apierr::ParseUpstream(body);
  return !apierr::RewriteContextLength(up.Message, up.Type, up.PromptTokens, up.ContextSize).empty();
}

apierr::OpenAI overflowError(std::string message) {
  return apierr::OpenAI{400, "invalid_request_error", "context_length_exceeded", std::move(message), ""};
}

// One request, once its model and backend are known.
class Call {
 public:
  Call(const core::Env& env, http::ResponseWriter& w, http::Request& r, std::string asked, routing::Target target,
       bool stream, UsageChunk withUsage, Clock::time_point start)
      : env_(env),
        w_(w),
        r_(r),
        asked_(std::move(asked)),
        target_(std::move(target)),
        stream_(stream),
        withUsage_(withUsage),
        start_(start) {}

  void forward(const Value& body);
  void anthropic(const Value& body);

 private:
  void log(int status) { recordRequest(env_, target_.Model.ID, status, start_); }
  void logError(std::string_view text) { env_.Log->Record(hooks::ErrorEvent(target_.Model.ID, text)); }
  void fail(const apierr::OpenAI& err) {
    log(err.Status);
    if (err.Status >= 500) logError(err.Message);
    writeError(w_, err);
  }
  base::Result<upstream::Response> send(upstream::Request req) {
    return env_.Client.Send(r_.Ctx, std::move(req), env_.HeaderTimeout());
  }
  void upstreamError(int status, const std::string& body, const http::Header& reply);

  const core::Env& env_;
  http::ResponseWriter& w_;
  http::Request& r_;
  std::string asked_;
  routing::Target target_;
  bool stream_;
  UsageChunk withUsage_;
  Clock::time_point start_;
};

void Call::forward(const Value& body) {
  const routing::Accept accept = stream_ ? routing::Accept::kEventStream : routing::Accept::kJSON;
  base::Result<upstream::Response> sent = send(target_.ChatRequest(body, accept));
  if (!sent) return fail(apierr::OAITransport(sent.error()));
  upstream::Response& resp = *sent;

  if (resp.Status >= 400) {
    std::string errBody = readErrorBody(resp);
    return upstreamError(resp.Status, errBody, resp.Header);
  }
  // The request event of a relayed answer precedes every relayed byte.
  log(resp.Status);

  if (resp.IsEventStream()) {
    httpx::Stream out = httpx::StartStream(w_, resp.Status, {}, base::Duration{0}, httpx::Pings::kComment);
    // A broken body ends with the error line and no "[DONE]", which would make the cut reply
    // look complete.
    static const std::string cutLine = errorLine(kStreamEnded);
    base::Error cut = httpx::Relay(out, resp.Body.get(), cutLine);
    out.Close();
    (void)resp.Close();  // the relay has read the body to its end or stopped at its failure
    // A client that went away broke the relay itself: no backend failure to report.
    if (cut && !r_.Ctx.Done()) logError(kStreamEnded);
    return;
  }

  std::string contentType = resp.Header.Get("Content-Type");
  std::string requestID = resp.Header.Get("X-Request-Id");
  int status = resp.Status;
  base::Result<std::string> whole = resp.Collect(0);
  if (!whole) return fail(apierr::OAIServer(502, "upstream_error", "failed to read the backend's response"));
  w_.Header().Set("Content-Type", contentType.empty() ? "application/json" : contentType);
  if (!requestID.empty()) w_.Header().Set("X-Request-Id", requestID);
  w_.WriteHeader(status);
  (void)w_.Write(*whole);  // the request is recorded; a client gone by now is told nothing more
}

void Call::upstreamError(int status, const std::string& body, const http::Header& reply) {
  log(status);
  if (status >= 500) logError(httpStatusText(status));

  // A backend that refuses our credentials must never show the client its own error text.
  if (status == 401 || status == 403) return writeError(w_, apierr::OAIFromUpstream(status, body, reply));

  Value parsed = jsonx::ParseObject(body);
  if (const jsonx::Object* o = parsed.object(); o != nullptr && o->contains("error")) {
    if (std::string retry = reply.Get("Retry-After"); !retry.empty()) w_.Header().Set("Retry-After", retry);
    w_.Header().Set("Content-Type", "application/json");
    w_.WriteHeader(status);
    (void)w_.Write(body);  // the request is recorded; a client gone by now is told nothing more
    return;
  }

  apierr::UpstreamError up = apierr::ParseUpstream(body);
  std::string message = apierr::Scrub(up.Message);
  if (message.empty()) message = httpStatusText(status);
  if (isOverflow(status, body)) return writeError(w_, overflowError(std::move(message)));
  writeError(w_, apierr::OpenAI{status, status < 500 ? "invalid_request_error" : "server_error", "", message,
                                reply.Get("Retry-After")});
}

void Call::anthropic(const Value& body) {
  std::optional<Value> request = toAnthropic(body, target_.Model.Upstream);
  if (!request) return fail(apierr::OAIInvalid("at least one user or assistant message is required"));

  http::Header accept{{"Accept", stream_ ? "text/event-stream" : "application/json"}};
  base::Result<upstream::Response> sent =
      send(target_.AnthropicRequest("/messages", jsonx::Marshal(*request), accept));
  if (!sent) return fail(apierr::OAITransport(sent.error()));
  upstream::Response& resp = *sent;

  if (resp.Status >= 400) {
    std::string errBody = readErrorBody(resp);
    apierr::Anthropic a = apierr::FromUpstream(resp.Status, errBody, resp.Header, apierr::BackendType::kKeep);
    if (isOverflow(resp.Status, errBody)) return fail(overflowError(std::move(a.Message)));
    return fail(apierr::OAIFromAnthropic(a.Status, a.Type, std::move(a.Message), resp.Header));
  }

  if (stream_ && resp.IsEventStream()) {
    httpx::Stream out = httpx::StartStream(w_, 200, {}, env_.Tuning.PingInterval, httpx::Pings::kComment);
    AnthropicStream bridge([&out](std::string_view bytes) { out.Raw(bytes); }, asked_, withUsage_);
    upstream::LineReader lines = resp.Lines();
    for (;;) {
      upstream::Line l = lines.Next();
      if (!l.More) break;
      if (!bridge.line(l.Text)) break;
    }
    bridge.finish();
    out.Close();
    (void)resp.Close();  // the bridge has read what it needs; a broken body shows in bridge.failed()
    log(bridge.failed() ? 502 : 200);
    return;
  }

  base::Result<std::string> whole = resp.Collect(0);
  std::optional<Value> completion;
  if (whole) {
    Value reply = jsonx::ParseObject(*whole);
    if (!reply.IsNull()) completion = fromAnthropic(reply, asked_);
  }
  if (!completion) return fail(apierr::OAIServer(502, "upstream_error", "the backend returned an invalid response"));
  log(200);
  if (stream_) {
    httpx::Stream out = httpx::StartStream(w_, 200, {}, base::Duration{0}, httpx::Pings::kComment);
    replay(*completion, [&out](std::string_view bytes) { out.Raw(bytes); }, withUsage_);
    out.Close();
    return;
  }
  (void)httpx::WriteJSON(w_, 200, *completion);  // the request is recorded; a client gone is told nothing more
}

}  // namespace

void Handle(const std::shared_ptr<const core::Env>& envPtr, http::ResponseWriter& w, http::Request& r,
            const std::string& raw) {
  const Clock::time_point start = Clock::now();
  const core::Env& env = *envPtr;
  const base::Context& ctx = r.Ctx;
  // Failures found before the call exists: one request event with the given model text and no
  // error event.
  auto reject = [&](const apierr::OpenAI& err, std::string model) {
    recordRequest(env, model, err.Status, start);
    writeError(w, err);
  };

  Value body = jsonx::ParseObject(raw);
  if (body.IsNull()) return reject(apierr::OAIInvalid("invalid JSON request body"), "");
  std::string_view model = jsonx::Str(jsonx::Member(body, "model"));
  if (model.empty()) return reject(apierr::OAIInvalid("missing model field in request"), "");
  const jsonx::Array* messages = jsonx::Arr(jsonx::Member(body, "messages"));
  if (messages == nullptr || messages->empty()) {
    return reject(apierr::OAIInvalid("messages must be a non-empty array"), std::string(model));
  }

  const config::Model* resolved = env.Routing.Resolve(model);
  if (resolved == nullptr) {
    return reject(apierr::OAINotFound("unknown model: " + std::string(model) + " (no main model is configured)"),
                  std::string(model));
  }
  std::optional<routing::Target> target = env.Routing.Target(*resolved);
  if (!target) {
    return reject(apierr::OAINotFound("model " + resolved->ID + " has no configured backend (" +
                                      resolved->BackendID + ")"),
                  resolved->ID);
  }

  media::Context mc;
  mc.Reader = env.Hooks.Documents;
  if (!env.Config.Roles.Vision.empty()) mc.Describer = env.Hooks.Images;
  mc.ModelHasVision = env.Facts ? env.Facts->HasVision(ctx, *target, body) : target->IsAnthropic();
  mc.ModelID = resolved->ID;
  mc.Fetcher = env.Client;
  mc.Log = env.Log;
  mc.MaxFetchBytes = 0;

  // The parsed body stays as it came; the copy shares every member but "messages".
  jsonx::Object copy = *body.object();
  copy.insert_or_assign("messages", Value(media::ProcessChatMessages(ctx, *messages, mc)));
  Value forwarded(std::move(copy));

  if (ctx.Done()) return reject(apierr::OAIServer(499, "cancelled", "cancelled"), resolved->ID);

  bool stream = jsonx::BoolOK(jsonx::Member(body, "stream")).value_or(false);
  const bool includeUsage = jsonx::BoolOK(jsonx::Get(body, {"stream_options", "include_usage"})).value_or(false);
  const UsageChunk withUsage = includeUsage ? UsageChunk::kInclude : UsageChunk::kOmit;

  const bool bridged = target->IsAnthropic();
  Call c(env, w, r, std::string(model), std::move(*target), stream, withUsage, start);
  if (bridged) {
    c.anthropic(forwarded);
  } else {
    c.forward(forwarded);
  }
}

}  // namespace mirefold::chat
