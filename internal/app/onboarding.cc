/*
 * Tries providers, pasted keys, an OCR address and search keys, and turns the outcomes into JSON
 * and plain sentences for the settings page. ApplyKeys puts pasted keys into a draft, probes the
 * gateway's, lets KeyError judge the probe and SyncModels merge a good one, and saves only when no
 * key failed. SyncAll probes the providers of a settings snapshot with QuickProbe, refreshes the
 * cache probes_ under mu_, and then merges the offers into the live settings through commitSynced.
 * Network calls run before the lock is taken, so a slow provider does not hold up other users of
 * mu_.
 */
#include "internal/app/onboarding.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "http/url.h"
#include "internal/apierr/apierr.h"
#include "internal/app/app.h"
#include "internal/upstream/errors.h"

namespace mirefold::app {

namespace {

// How long QuickProbe's steps may wait for a reply's headers.
constexpr base::Duration kListLimit = std::chrono::seconds(15);
constexpr base::Duration kGatewayLimit = std::chrono::seconds(10);
constexpr base::Duration kModelTestLimit = std::chrono::seconds(30);
// Models already known count towards the sixteen: with twelve of the first sixteen known, four are
// tested and a seventeenth is left alone.
constexpr size_t kTestedModels = 16;  // of each provider's offer
constexpr size_t kModelTests = 4;     // at a time

// The start must come from the same monotonic clock, which a change of the wall clock does not
// disturb. Fractions are cut off, so 1.9 ms gives 1.
int64_t millisSince(base::MonoTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::Real().Monotonic() - start).count();
}

// The part of a probe error before its first colon ("HTTP 502"), the whole error without one.
std::string_view statusPart(std::string_view error) { return error.substr(0, error.find(':')); }

// Whether the probe was made of the provider as the settings now hold it.
bool sameProvider(const config::Backend& probed, const config::Backend& now) {
  // The id is not compared, because the caller has already looked the provider up by it. The key
  // must match exactly; a different key may be offered different models.
  return probed.Kind == now.Kind && probed.BaseURL == now.BaseURL && probed.APIKey == now.APIKey;
}

}  // namespace

jsonx::Value KeyNeed::ToJSON() const {
  jsonx::Object o;
  o.emplace("id", jsonx::Value(ID));
  o.emplace("kind", jsonx::Value(Kind));
  o.emplace("host", jsonx::Value(Host));
  o.emplace("joinURL", jsonx::Value(JoinURL));
  o.emplace("required", jsonx::Value(Required));
  return jsonx::Value(std::move(o));
}

jsonx::Value CheckResult::ToJSON() const {
  jsonx::Object o;
  o.emplace("ok", jsonx::Value(OK));
  o.emplace("detail", jsonx::Value(Detail));
  return jsonx::Value(std::move(o));
}

jsonx::Value KeysResult::ToJSON() const {
  jsonx::Object errors;
  for (const auto& [id, sentence] : Errors) errors.emplace(id, jsonx::Value(sentence));
  jsonx::Object o;
  o.emplace("ok", jsonx::Value(OK));
  o.emplace("errors", jsonx::Value(std::move(errors)));
  o.emplace("view", View.ToJSON());
  // JSON null tells the page that no save was tried, as opposed to one that failed.
  o.emplace("save", Save ? Save->ToJSON() : jsonx::Value());
  return jsonx::Value(std::move(o));
}

// ---- Key onboarding ----------------------------------------------------------------------

std::optional<config::Backend> KeyOnlySetup(const config::Config& settings) {
  if (settings.Configured()) return std::nullopt;
  if (settings.Backends.size() != 1) return std::nullopt;
  const config::Backend& b = settings.Backends.front();
  // A key of nothing but blanks counts as missing, as it does in SyncAll.
  if (b.Kind != config::kKindSkerry || !base::TrimSpace(b.APIKey).empty()) return std::nullopt;
  return b;
}

std::string Host(const config::Backend& backend) {
  const std::optional<http::URLSyntax> u = http::SplitURL(backend.BaseURL);
  // An address that cannot be split, or that has no host, still needs a name in the sentences, so
  // the id stands in.
  if (!u || u->Host.empty()) return backend.ID;
  return u->Host;
}

// Works on the text of the probe's error, so the order of the prefix tests matters: the particular
// statuses come before the general "HTTP ", and what has no such prefix is taken for a connection
// failure. "HTTP 502: bad gateway" gives "isn't answering right now (HTTP 502)", while "HTTP 404"
// falls through to the advice about the address.
std::string KeyError(const config::Backend& backend, const core::Probe& probe) {
  const std::string name = Host(backend);
  // A reachable provider with an empty model list still counts as a failed key, since there would
  // be nothing to choose from.
  if (probe.Reachable) return probe.Models.empty() ? name + " has no models for this key." : "";
  const std::string_view error = probe.Error;
  if (error.starts_with("HTTP 401") || error.starts_with("HTTP 403")) {
    return "That key wasn't accepted. Check that you pasted all of it.";
  }
  if (error.starts_with("HTTP 5") || error.starts_with("HTTP 429")) {
    return fmt::format("{} isn't answering right now ({}). Try again in a moment.", name, statusPart(error));
  }
  if (error.starts_with("HTTP ")) {
    return fmt::format("{} answered {}. Check the provider's address.", name, statusPart(error));
  }
  return "Can't reach " + name + ". Check your internet connection and try again.";
}

std::vector<KeyNeed> Needs(const config::Config& settings, const std::vector<std::string>& ids) {
  std::vector<KeyNeed> out;
  for (const std::string& id : ids) {
    // An id that names no provider is skipped, so the result can be shorter than the list of ids.
    // An id given twice yields two entries.
    const config::Backend* b = settings.Backend(id);
    if (b == nullptr) continue;
    const bool gateway = b->Kind == config::kKindSkerry;
    out.push_back({b->ID, b->Kind, Host(*b), gateway ? config::GatewayURL(*b, "/join") : "", gateway});
  }
  return out;
}

// ---- Connection checks -------------------------------------------------------------------

std::string describeNetError(const base::Error& err) {
  // Tested before any unwrapping, and again at each level of the recursion, so a time-out gets its
  // plain sentence whether it is the error itself or the cause inside a failed request.
  if (err.Is(base::kDeadlineExceeded)) return "No answer within the time limit";
  // A failed request names its method and address; only what went wrong is shown.
  if (base::As<http::URLFailure>(err) != nullptr && err.cause()) return describeNetError(err.cause());
  return err.message();
}

CheckResult CheckOCR(const base::Context& ctx, const http::Client& client, std::string_view url,
                     const Checks& checks) {
  if (!ValidURL(url)) return {false, "The URL must be http:// or https://."};
  http::ClientRequest req;
  req.Method = "HEAD";
  req.URL = base::TrimSpace(url);
  // The limit is added to the caller's context, so a cancelled caller also ends the check early.
  const base::Context limited = base::Context::WithTimeout(ctx, checks.OCRLimit);
  const base::MonoTime start = base::Clock::Real().Monotonic();
  base::Result<http::ClientResponse> reply = client.Do(limited, std::move(req));
  if (!reply) return {false, describeNetError(reply.error())};
  // Taken as soon as Do returns, so that closing the body does not count towards the time shown.
  const int64_t ms = millisSince(start);
  (void)reply->Body->Close();  // nothing of the body is wanted
  // The status is shown but not judged: a server that answers 404 after 12 ms gives "Reachable
  // (HTTP 404, 12 ms)".
  return {true, fmt::format("Reachable (HTTP {}, {} ms)", reply->Status, ms)};
}

// Expects a key that is already trimmed, as CheckSearch passes it, because it goes into the header
// unchanged. Both forms ask for a single result to keep the test search small.
http::ClientRequest SearchRequest(std::string_view provider, std::string_view key, const Checks& checks) {
  http::ClientRequest req;
  if (provider == config::kSearchBrave) {
    req.Method = "GET";
    req.URL = checks.BraveURL + "/res/v1/web/search?count=1&q=test";
    req.Header.Set("X-Subscription-Token", key);
    req.Header.Set("Accept", "application/json");
    return req;
  }
  req.Method = "POST";
  req.URL = checks.TavilyURL + "/search";
  req.Body = std::make_shared<const std::string>(R"({"query":"test","max_results":1})");
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Authorization", "Bearer " + std::string(key));
  return req;
}

// Statuses without a sentence of their own are shown as a number, so 500 gives "HTTP 500" and does
// not blame the key.
CheckResult SearchResult(int status) {
  if (status >= 200 && status <= 299) return {true, "Key accepted"};
  if (status == 401 || status == 403) return {false, "Key rejected"};
  if (status == 429) return {false, "Rate limited (the key is valid)"};
  return {false, fmt::format("HTTP {}", status)};
}

CheckResult CheckSearch(const base::Context& ctx, const http::Client& client, std::string_view provider,
                        std::string_view key, const Checks& checks) {
  const std::string_view trimmed = base::TrimSpace(key);
  // Refused before any request is built, so an empty field costs no network call.
  if (trimmed.empty()) return {false, "Enter an API key first."};
  const base::Context limited = base::Context::WithTimeout(ctx, checks.SearchLimit);
  base::Result<http::ClientResponse> reply = client.Do(limited, SearchRequest(provider, trimmed, checks));
  if (!reply) return {false, describeNetError(reply.error())};
  (void)reply->Body->Close();  // the status says it all
  return SearchResult(reply->Status);
}

CheckResult App::CheckOCR(const base::Context& ctx, const std::string& url) const {
  // The namespace must be spelled out: inside the class the plain name finds this method, which
  // hides the free function.
  return app::CheckOCR(ctx, http_, url, Checks);
}

CheckResult App::CheckSearch(const base::Context& ctx, const std::string& provider, const std::string& key) const {
  return app::CheckSearch(ctx, http_, provider, key, Checks);
}

// ---- Probing -----------------------------------------------------------------------------

core::Probe App::QuickProbe(const base::Context& ctx, const config::Backend& backend, const config::Config& settings) {
  // The latency covers the model listing alone; it is read before the gateway question and the
  // model tests, which would make it much longer.
  const base::MonoTime start = base::Clock::Real().Monotonic();
  base::Result<std::vector<core::ProbedModel>> listed = core::ListModels(ctx, client_, backend, kListLimit);
  core::Probe p;
  if (!listed) {
    // Shown on the page: no address, host or key of the provider's reply may reach it.
    p.Error = apierr::Scrub(upstream::Describe(listed.error()));
    return p;
  }
  p.LatencyMS = millisSince(start);
  p.Models = std::move(*listed);
  p.Reachable = true;
  // For the other kinds the probe ends with the plain list: no gateway question and no model
  // tests.
  if (!config::ChatCompletions(backend.Kind)) return p;

  p.Gateway = core::ProbeGateway(ctx, client_, backend, kGatewayLimit);
  p.Models = core::OfferedModels(p.Models, p.Gateway);
  // Holds pointers into p.Models, so that list must not grow, shrink or be replaced from here
  // until the workers have ended. This is why OfferedModels runs first.
  std::vector<core::ProbedModel*> untested;
  for (size_t i = 0; i < std::min(p.Models.size(), kTestedModels); ++i) {
    core::ProbedModel& m = p.Models[i];
    // Both facts must be on record for the test to be skipped. What they say does not matter: a
    // model known to lack vision is not asked again.
    const bool known = std::any_of(settings.Models.begin(), settings.Models.end(), [&](const config::Model& c) {
      return c.BackendID == backend.ID && c.Upstream == m.Upstream && c.Logprobs && c.Vision;
    });
    if (!known) untested.push_back(&m);
  }
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The shared counter hands out each index once, so no two workers write to the same model and
    // the results need no lock. A worker ends when its index passes the end of the list.
    for (size_t i = next.fetch_add(1); i < untested.size(); i = next.fetch_add(1)) {
      core::ProbedModel& m = *untested[i];
      routing::Target target;
      target.Model.ID = m.Upstream;
      target.Model.Upstream = m.Upstream;
      target.Model.BackendID = backend.ID;
      target.Backend = backend;
      m.Logprobs = core::ProbeLogprobs(ctx, client_, kModelTestLimit, target);
      m.Vision = core::ProbeVision(ctx, client_, kModelTestLimit, target);
    }
  };
  {
    // Leaving this block joins the threads, which must happen before p is returned and while next
    // and untested, used by reference, still exist. Two untested models start two threads, none
    // start none.
    std::vector<std::jthread> tasks;
    for (size_t i = 0; i < std::min(untested.size(), kModelTests); ++i) tasks.emplace_back(worker);
  }  // joined: every test has ended
  return p;
}

void App::SyncAll(const base::Context& ctx) {
  // Probing works on this copy, since it can take long and the live settings may change meanwhile.
  const config::Config snapshot = Config();
  // Keeps the provider as it was when probed, for sameProvider to compare with the live one.
  struct Probed {
    config::Backend backend;
    core::Probe probe;
  };
  std::vector<Probed> reachable;
  for (const config::Backend& b : snapshot.Backends) {
    if (b.Kind == config::kKindSkerry && base::TrimSpace(b.APIKey).empty()) continue;
    core::Probe p = QuickProbe(ctx, b, snapshot);
    if (!p.Reachable) continue;  // an unreachable provider changes nothing, its cached probe included
    {
      std::lock_guard lk(mu_);
      if (auto cached = probes_.find(b.ID); cached != probes_.end()) {
        // What earlier tests learnt is kept for the models this probe did not test.
        std::unordered_map<std::string_view, const core::ProbedModel*> before;
        // The names and pointers refer to the cached probe itself, so they may be used only until
        // the entry is overwritten below, under the same lock.
        for (const core::ProbedModel& m : cached->second.Models) before.try_emplace(m.Upstream, &m);
        for (core::ProbedModel& m : p.Models) {
          auto it = before.find(m.Upstream);
          if (it == before.end()) continue;
          // Only gaps are filled: a fresh test result wins over the older one.
          if (!m.Logprobs) m.Logprobs = it->second->Logprobs;
          if (!m.Vision) m.Vision = it->second->Vision;
        }
      }
      // Copied, not moved, because the same probe is still needed for the settings merge.
      probes_[b.ID] = p;
    }
    reachable.push_back({b, std::move(p)});
  }
  if (reachable.empty()) return;
  // The offers go into the settings as they are now, so that a save made while the probes ran
  // keeps all of its changes. A provider that was removed or pointed elsewhere meanwhile takes
  // nothing from a probe of what it was.
  commitSynced([&reachable](config::Config& live) {
    // Comparing the whole document before and after tells whether the merge changed anything,
    // without SyncModels having to report it.
    const std::string before = mustJSON(live);
    for (const Probed& r : reachable) {
      const config::Backend* now = live.Backend(r.backend.ID);
      if (now == nullptr || !sameProvider(r.backend, *now)) continue;
      SyncModels(live, r.backend.ID, r.probe);
    }
    return mustJSON(live) != before;
  });
}

KeysResult App::ApplyKeys(const base::Context& ctx, config::Config draft,
                          const std::map<std::string, std::string>& keys, KeysSave save) {
  KeysResult r;
  for (size_t i = 0; i < draft.Backends.size(); ++i) {
    auto key = keys.find(draft.Backends[i].ID);
    if (key == keys.end()) continue;
    // Stored trimmed, before the kind is looked at, so the probe and the save use the same key.
    // For other kinds an empty entry clears the stored key.
    draft.Backends[i].APIKey = base::TrimSpace(key->second);
    const config::Backend b = draft.Backends[i];  // SyncModels below may change the list's entries
    if (b.Kind != config::kKindSkerry) continue;  // other providers' keys are stored untried
    if (b.APIKey.empty()) {
      // The loop goes on after a bad key, so the page gets a sentence for each failing provider at
      // once.
      r.Errors[b.ID] = "Paste your API key.";
      continue;
    }
    const core::Probe p = Probe(ctx, b);
    if (std::string sentence = KeyError(b, p); !sentence.empty()) {
      r.Errors[b.ID] = std::move(sentence);
    } else {
      // Merged into the draft only, so the next provider's merge builds on this one and the live
      // settings stay untouched until Save.
      SyncModels(draft, b.ID, p);
    }
  }
  r.OK = r.Errors.empty();
  // One failed key stops the whole save, the accepted keys included. With no matching key at all
  // there are no errors, and the draft is saved as it came.
  if (r.OK && save == KeysSave::kSave) {
    r.Save = Save(draft);
    r.OK = r.Save->OK;
    // Shows what was really stored after a successful save. After a failed one the draft comes
    // back, so the user's entries are not lost.
    r.View = Describe(r.Save->OK ? r.Save->Saved : std::move(draft));
    return r;
  }
  r.View = Describe(std::move(draft));
  return r;
}

}  // namespace mirefold::app
