#include "internal/core/probe.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/apierr/apierr.h"

namespace mirefold::core {

namespace {

constexpr int64_t kModelListLimit = 16LL << 20;
constexpr int64_t kCapabilitiesLimit = 64LL << 10;
constexpr int64_t kProbeReplyLimit = 4LL << 20;

constexpr size_t kProbedModels = 16;  // capability probes cover this many offered models
constexpr size_t kProbeTasks = 4;     // models probed at a time

constexpr base::Duration kListTimeout = std::chrono::seconds(15);
constexpr base::Duration kGatewayTimeout = std::chrono::seconds(10);
constexpr base::Duration kCapabilityTimeout = std::chrono::seconds(30);

// An 8x8 all-red PNG: the smallest image every vision model accepts.
constexpr const char* kProbeImage =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR42mP4z8CAFTEMLQkAKP8/"
    "wc53yE8AAAAASUVORK5CYII=";

// Models that cannot hold a chat: embeddings, rerankers, speech and OCR.
const re2::RE2& nonChatModel() {
  static const re2::RE2 re("(?i)(embed|rerank|whisper|transcri|tts|kokoro|speech|paddle|ocr)");
  return re;
}

std::string baseURL(const config::Backend& b) {
  std::string_view s = b.BaseURL;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool ok2xx(int status) { return status >= 200 && status <= 299; }

std::string nonEmptyString(const jsonx::Value* v) {
  std::optional<std::string_view> s = jsonx::StrOK(v);
  return s ? std::string(*s) : std::string();
}

std::optional<int64_t> statedWindow(const jsonx::Value& entry) {
  const jsonx::Value* candidates[] = {
      jsonx::Member(entry, "max_model_len"),
      jsonx::Member(entry, "context_length"),
      jsonx::Member(entry, "context_window"),
      jsonx::Member(entry, "max_input_tokens"),
      jsonx::Get(entry, {"meta", "n_ctx_train"}),
  };
  for (const jsonx::Value* v : candidates) {
    if (std::optional<int64_t> n = jsonx::Int(v); n && *n > 0) return n;
  }
  return std::nullopt;
}

// Sends a one-token probe and reads its reply: nullopt when it could not be sent or read.
struct ProbeReply {
  int status = 0;
  std::string body;
};
std::optional<ProbeReply> sendProbe(const base::Context& ctx, const upstream::Client& client,
                                    base::Duration headerTimeout, const routing::Target& target,
                                    const jsonx::Value& body) {
  base::Result<upstream::Response> resp =
      client.Send(ctx, target.ChatRequest(body, routing::Accept::kJSON), headerTimeout);
  if (!resp) return std::nullopt;
  const int status = resp->Status;
  base::Result<std::string> bytes = resp->Collect(kProbeReplyLimit);
  if (!bytes) return std::nullopt;
  return ProbeReply{status, std::move(*bytes)};
}

const jsonx::Value& logprobsBody() {
  static const jsonx::Value body = *jsonx::Parse(
      R"({"messages":[{"role":"user","content":"Hi"}],"max_tokens":1,"logprobs":true,"top_logprobs":2,"stream":false})");
  return body;
}

const jsonx::Value& visionBody() {
  static const jsonx::Value body = *jsonx::Parse(fmt::format(
      R"({{"messages":[{{"role":"user","content":[{{"type":"image_url","image_url":{{"url":"{}"}}}},{{"type":"text","text":"Hi"}}]}}],"max_tokens":1,"stream":false}})",
      kProbeImage));
  return body;
}

// Runs fn on a thread of its own when one can be had, else on this one.
class Task {
 public:
  explicit Task(std::function<void()> fn) {
    try {
      thread_ = std::jthread(fn);
    } catch (const std::system_error&) {
      fn();
    }
  }

 private:
  std::jthread thread_;
};

void probeCapabilities(const base::Context& ctx, const upstream::Client& client, const config::Backend& backend,
                       std::vector<ProbedModel>& models) {
  const size_t n = std::min(models.size(), kProbedModels);
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      ProbedModel& m = models[i];
      routing::Target target;
      target.Model.ID = m.Upstream;
      target.Model.Upstream = m.Upstream;
      target.Model.BackendID = backend.ID;
      target.Backend = backend;
      std::optional<bool> vision;
      {
        Task side([&] { vision = ProbeVision(ctx, client, kCapabilityTimeout, target); });
        m.Logprobs = ProbeLogprobs(ctx, client, kCapabilityTimeout, target);
      }
      m.Vision = vision;
    }
  };
  std::vector<Task> tasks;
  tasks.reserve(kProbeTasks);
  for (size_t i = 0; i < std::min(n, kProbeTasks); ++i) tasks.emplace_back(worker);
}

}  // namespace

jsonx::Value ProbedModel::ToJSON() const {
  jsonx::Object o;
  o.emplace("upstream", jsonx::Value(Upstream));
  if (ContextWindow) o.emplace("contextWindow", jsonx::Value(*ContextWindow));
  if (Logprobs) o.emplace("logprobs", jsonx::Value(*Logprobs));
  if (Vision) o.emplace("vision", jsonx::Value(*Vision));
  return jsonx::Value(std::move(o));
}

jsonx::Value GatewayDefaults::ToJSON() const {
  jsonx::Object o;
  auto put = [&o](const char* key, const std::string& v) {
    if (!v.empty()) o.emplace(key, jsonx::Value(v));
  };
  put("main", Main);
  put("opus", Opus);
  put("small", Small);
  put("decision", Decision);
  put("vision", Vision);
  put("codex", Codex);
  return jsonx::Value(std::move(o));
}

jsonx::Value Gateway::ToJSON() const {
  jsonx::Object o;
  o.emplace("webSearch", jsonx::Value(WebSearch));
  o.emplace("documents", jsonx::Value(Documents));
  o.emplace("defaults", Defaults.ToJSON());
  if (Models && !Models->empty()) {
    jsonx::Array a;
    for (const std::string& m : *Models) a.emplace_back(m);
    o.emplace("models", jsonx::Value(std::move(a)));
  }
  return jsonx::Value(std::move(o));
}

jsonx::Value Probe::ToJSON() const {
  jsonx::Object o;
  o.emplace("reachable", jsonx::Value(Reachable));
  if (!Error.empty()) o.emplace("error", jsonx::Value(Error));
  jsonx::Array models;
  for (const ProbedModel& m : Models) models.push_back(m.ToJSON());
  o.emplace("models", jsonx::Value(std::move(models)));
  if (LatencyMS != 0) o.emplace("latencyMS", jsonx::Value(LatencyMS));
  if (Gateway) o.emplace("gateway", Gateway->ToJSON());
  return jsonx::Value(std::move(o));
}

base::Result<std::vector<ProbedModel>> ListModels(const base::Context& ctx, const upstream::Client& client,
                                                  const config::Backend& backend, base::Duration headerTimeout) {
  upstream::Request req;
  req.Method = "GET";
  req.URL = baseURL(backend) + "/models";
  req.Header.Set("Accept", "application/json");
  if (!backend.APIKey.empty()) {
    if (backend.Kind == config::kKindAnthropic) {
      req.Header.Set("x-api-key", backend.APIKey);
      req.Header.Set("anthropic-version", "2023-06-01");
    } else {
      req.Header.Set("Authorization", "Bearer " + backend.APIKey);
    }
  }
  base::Result<upstream::Response> resp = client.Send(ctx, std::move(req), headerTimeout);
  if (!resp) return base::Fail(resp.error());
  const int status = resp->Status;
  base::Result<std::string> body = resp->Collect(kModelListLimit);
  if (!body) return base::Fail(body.error());
  if (!ok2xx(status)) {
    return base::Fail(base::Error::New(
        fmt::format("HTTP {}: {}", status, apierr::Scrub(apierr::ParseUpstream(*body).Message))));
  }
  base::Result<jsonx::Value> doc = jsonx::Parse(*body);
  if (!doc) return base::Fail(base::Error::New("the model list is not JSON"));

  const jsonx::Array* entries = jsonx::Arr(jsonx::Member(*doc, "data"));
  if (entries == nullptr) entries = jsonx::Arr(jsonx::Member(*doc, "models"));
  if (entries == nullptr) entries = jsonx::Arr(*doc);

  std::vector<ProbedModel> out;
  if (entries == nullptr) return out;
  for (const jsonx::Value& entry : *entries) {
    std::string name = nonEmptyString(jsonx::Member(entry, "id"));
    if (name.empty()) name = nonEmptyString(jsonx::Member(entry, "name"));
    if (name.empty()) continue;
    out.push_back(ProbedModel{std::move(name), statedWindow(entry), std::nullopt, std::nullopt});
  }
  return out;
}

std::optional<Gateway> ProbeGateway(const base::Context& ctx, const upstream::Client& client,
                                    const config::Backend& backend, base::Duration headerTimeout) {
  upstream::Request req;
  req.Method = "GET";
  req.URL = baseURL(backend) + "/capabilities";
  req.Header.Set("Accept", "application/json");
  if (!backend.APIKey.empty()) req.Header.Set("Authorization", "Bearer " + backend.APIKey);
  base::Result<upstream::Response> resp = client.Send(ctx, std::move(req), headerTimeout);
  if (!resp) return std::nullopt;
  const int status = resp->Status;
  base::Result<std::string> body = resp->Collect(kCapabilitiesLimit);
  if (!body || status != 200) return std::nullopt;

  const jsonx::Value caps = jsonx::ParseObject(*body);  // null (so every member absent) unless an object
  if (jsonx::Str(jsonx::Member(caps, "service")) != "skerrygate") return std::nullopt;

  Gateway g;
  g.WebSearch = !jsonx::Str(jsonx::Member(caps, "web_search")).empty();
  g.Documents = !jsonx::Str(jsonx::Member(caps, "documents")).empty();
  if (const jsonx::Value* d = jsonx::Member(caps, "defaults")) {
    auto role = [d](std::string_view key) { return std::string(jsonx::Str(jsonx::Member(*d, key))); };
    g.Defaults = {role("main"), role("opus"), role("small"), role("decision"), role("vision"), role("codex")};
  }
  if (const jsonx::Array* models = jsonx::Arr(jsonx::Member(caps, "models"))) {
    g.Models.emplace();
    for (const jsonx::Value& m : *models) {
      if (std::string name = nonEmptyString(&m); !name.empty()) g.Models->push_back(std::move(name));
    }
  }
  return g;
}

std::vector<ProbedModel> OfferedModels(const std::vector<ProbedModel>& listed, const std::optional<Gateway>& gateway) {
  std::vector<ProbedModel> out;
  if (gateway && gateway->Models) {
    for (const std::string& name : *gateway->Models) {
      for (const ProbedModel& m : listed) {
        if (m.Upstream == name) out.push_back(m);
      }
    }
    return out;
  }
  for (const ProbedModel& m : listed) {
    if (!re2::RE2::PartialMatch(m.Upstream, nonChatModel())) out.push_back(m);
  }
  return out;
}

std::optional<bool> ProbeLogprobs(const base::Context& ctx, const upstream::Client& client,
                                  base::Duration headerTimeout, const routing::Target& target) {
  std::optional<ProbeReply> reply = sendProbe(ctx, client, headerTimeout, target, logprobsBody());
  if (!reply) return std::nullopt;
  if (!ok2xx(reply->status)) return false;
  base::Result<jsonx::Value> doc = jsonx::Parse(reply->body);
  if (!doc) return false;
  const jsonx::Value* first = jsonx::Get(*doc, {"choices", int64_t{0}, "logprobs", "content", int64_t{0}});
  if (first == nullptr) return false;
  if (const jsonx::Array* top = jsonx::Arr(jsonx::Member(*first, "top_logprobs")); top != nullptr && !top->empty()) {
    return true;
  }
  return jsonx::Member(*first, "logprob") != nullptr;
}

std::optional<bool> ProbeVision(const base::Context& ctx, const upstream::Client& client,
                                base::Duration headerTimeout, const routing::Target& target) {
  std::optional<ProbeReply> reply = sendProbe(ctx, client, headerTimeout, target, visionBody());
  if (!reply) return std::nullopt;
  if (reply->status == 429 || reply->status >= 500) return std::nullopt;
  return ok2xx(reply->status);
}

Probe ProbeBackend(const base::Context& ctx, const upstream::Client& client, const config::Backend& backend) {
  return ProbeBackend(ctx, client, backend, base::Clock::Real());
}

Probe ProbeBackend(const base::Context& ctx, const upstream::Client& client, const config::Backend& backend,
                   const base::Clock& clock) {
  const base::MonoTime start = clock.Monotonic();
  base::Result<std::vector<ProbedModel>> listed = ListModels(ctx, client, backend, kListTimeout);
  Probe p;
  if (!listed) {
    p.Error = apierr::Scrub(upstream::Describe(listed.error()));
    return p;
  }
  p.Reachable = true;
  p.Models = std::move(*listed);
  p.LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - start).count();
  if (!config::ChatCompletions(backend.Kind)) return p;

  p.Gateway = ProbeGateway(ctx, client, backend, kGatewayTimeout);
  p.Models = OfferedModels(p.Models, p.Gateway);
  probeCapabilities(ctx, client, backend, p.Models);
  return p;
}

}  // namespace mirefold::core
