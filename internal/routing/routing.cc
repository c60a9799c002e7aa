/*
 * Turns a requested model name into a configured model, joins it with its backend and shapes the
 * outgoing request. Control runs in a chain: Resolve yields a pointer into the settings,
 * Routing::Target copies that model with its backend, and the copy builds the URL, headers and
 * body. Lookups scan the settings in list order, so the first of several equal ids wins.
 */
#include "internal/routing/routing.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/text.h"

namespace mirefold::routing {

namespace {

// The result is a view into the argument's storage, so that must outlive it; URL copies it into a
// string at once. Text made only of slashes becomes empty.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

bool Target::IsAnthropic() const { return Backend.Kind == config::kKindAnthropic; }

std::string Target::URL(std::string_view path) const {
  std::string url(trimSlashes(Backend.BaseURL));
  url += path;
  return url;
}

upstream::Request Target::ChatRequest(const jsonx::Value& body, Accept accept) const {
  upstream::Request req;
  req.URL = URL("/chat/completions");
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Accept", accept == Accept::kEventStream ? "text/event-stream" : "application/json");
  if (!Backend.APIKey.empty()) req.Header.Set("Authorization", "Bearer " + Backend.APIKey);
  // Written with the model set, without a copy of the caller's tree.
  std::string out;
  jsonx::MarshalWithMemberTo(out, body, "model", jsonx::Value(Model.Upstream));
  req.Body = std::move(out);
  return req;
}

upstream::Request Target::AnthropicRequest(std::string_view path, std::string body,
                                           const http::Header& clientHeaders) const {
  upstream::Request req;
  req.URL = URL(path);
  req.Header.Set("Content-Type", "application/json");
  // An empty Accept counts as absent and is not sent. Content-Type is fixed above, whatever the
  // client sent.
  if (std::string accept = clientHeaders.Get("Accept"); !accept.empty()) req.Header.Set("Accept", accept);
  std::string version = clientHeaders.Get("anthropic-version");
  req.Header.Set("anthropic-version", version.empty() ? "2023-06-01" : version);
  if (std::string beta = clientHeaders.Get("anthropic-beta"); !beta.empty()) req.Header.Set("anthropic-beta", beta);
  // The key comes from the backend settings; credentials in clientHeaders are never copied.
  if (!Backend.APIKey.empty()) req.Header.Set("x-api-key", Backend.APIKey);
  req.Body = std::move(body);
  return req;
}

const config::Model* Routing::Model(std::string_view id) const {
  if (id.empty()) return nullptr;
  for (const config::Model& m : config_->Models) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

const config::Model* Routing::Main() const { return Model(config_->Roles.Main); }

const config::Model* Routing::role(std::string_view id) const {
  if (const config::Model* m = Model(id)) return m;
  return Main();
}

const config::Model* Routing::Resolve(std::string_view name) const {
  // The untouched name goes first, so a configured id that itself ends in brackets, such as
  // "x[a]", is found before the cut below could shorten it.
  if (const config::Model* m = Model(name)) return m;

  // Agents decorate names with a bracketed suffix (a context-size tag, say): cut it at the
  // last "[" once the name is trimmed.
  std::string_view cut = base::TrimSpace(name);
  if (!cut.empty() && cut.back() == ']') {
    // Only the last bracket goes: "x[a][b]" becomes "x[a]". A space before it stays, so "foo [1m]"
    // becomes "foo " and does not match "foo".
    if (size_t open = cut.rfind('['); open != std::string_view::npos) cut = cut.substr(0, open);
  }
  if (const config::Model* m = Model(cut)) return m;

  const std::string lower = base::ToLower(cut);
  // A name like "[1m]" is cut down to nothing; without this check it would match a model whose id
  // is empty.
  if (!lower.empty()) {
    for (const config::Model& m : config_->Models) {
      if (base::ToLower(m.ID) == lower) return &m;
    }
  }

  auto has = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
  // The order decides for names with several keywords: "opus-haiku-mix" takes the opus role.
  if (has("opus") || has("fable") || has("mythos")) return role(config_->Roles.Opus);
  if (has("haiku")) return role(config_->Roles.Small);
  return Main();
}

std::optional<routing::Target> Routing::Target(const config::Model& model) const {
  for (const config::Backend& b : config_->Backends) {
    // The type is qualified because inside this class plain Target means the member function.
    if (b.ID == model.BackendID) return routing::Target{model, b};
  }
  return std::nullopt;
}

bool Routing::HasAnthropicBackend() const {
  return std::any_of(config_->Backends.begin(), config_->Backends.end(),
                     [](const config::Backend& b) { return b.Kind == config::kKindAnthropic; });
}

std::vector<routing::Alias> Routing::Aliases() const {
  std::vector<routing::Alias> out;
  // With only the main role set, all three names map to its model; with no main model, "sonnet" is
  // left out and the others appear only if their own role names a model.
  if (const config::Model* m = Main()) out.push_back({"sonnet", *m});
  if (const config::Model* m = role(config_->Roles.Opus)) out.push_back({"opus", *m});
  if (const config::Model* m = role(config_->Roles.Small)) out.push_back({"haiku", *m});
  return out;
}

}  // namespace mirefold::routing
