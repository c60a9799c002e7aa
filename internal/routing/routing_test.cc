/*
 * Checks name resolution, backend pairing, the alias list and request building against small
 * settings documents made in memory, without any network traffic. The helpers at the top build
 * models, roles and settings, and a later one builds a Target directly, so request tests need no
 * Routing. Each settings document is a named local that outlives the Routing reading it, because
 * Routing keeps only a pointer.
 */
#include "internal/routing/routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirefold::routing {
namespace {

config::Model model(std::string id, std::string backend = "b", std::string upstream = "") {
  config::Model m;
  m.ID = std::move(id);
  m.BackendID = std::move(backend);
  // Without an explicit upstream name the id is used. It is read from m.ID, since id has already
  // been moved from.
  m.Upstream = upstream.empty() ? m.ID : std::move(upstream);
  return m;
}

config::Roles roles(std::string main, std::string opus = "", std::string small = "") {
  config::Roles r;
  r.Main = std::move(main);
  r.Opus = std::move(opus);
  r.Small = std::move(small);
  return r;
}

config::Config settings(std::vector<config::Model> models, config::Roles roles) {
  config::Config c;
  // The single backend has the id "b", the default of model(), so models made without a backend
  // argument can be paired with it.
  c.Backends.push_back({"b", "openai", "http://127.0.0.1:1/v1", "", std::nullopt});
  c.Models = std::move(models);
  c.Roles = std::move(roles);
  return c;
}

std::string resolved(const Routing& r, std::string_view name) {
  const config::Model* m = r.Resolve(name);
  return m == nullptr ? "<none>" : m->ID;
}

struct ResolveCase {
  const char* name;
  const char* want;
};

TEST(ResolveTest, NamesWithAllRoles) {
  // "Foo" stands before "foo" on purpose: "foo" must skip it to reach the exact match, while "FOO"
  // has no exact match and takes the first one in list order. "claude-x" contains no keyword, so
  // it can only be found by its id.
  config::Config c = settings({model("Foo"), model("foo"), model("main-m"), model("big"), model("tiny"),
                               model("claude-x")},
                              roles("main-m", "big", "tiny"));
  Routing r(c);
  const ResolveCase cases[] = {
      {"foo", "foo"},                          // exact beats the case-insensitive match
      {"FOO", "Foo"},                          // first case-insensitive match in list order
      {"  foo \t", "foo"},                     // trimmed
      {"foo[1m]", "foo"},                      // bracketed suffix cut
      {" FOO[1m] ", "Foo"},                    // cut, then any case
      {"foo [1m]", "main-m"},                  // the space stays: no model, no keyword
      {"[1m]", "main-m"},                      // only a bracketed text
      {"", "main-m"},
      {"   ", "main-m"},
      {"claude-sonnet-4-5", "main-m"},         // sonnet family and anything unknown: main
      {"claude-opus-4-1", "big"},
      {"claude-3-5-haiku", "tiny"},
      {"opus-haiku-mix", "big"},               // opus is looked for first
      {"My-FABLE-model", "big"},
      {"MythoS", "big"},
      {"HAIKU", "tiny"},
      {"opus [x]", "big"},                     // keywords after the space-kept cut
      {"claude-x", "claude-x"},
      {"claude-x]", "main-m"},                 // "]" without "[" is no suffix
      {"foo]x[", "main-m"},                    // no trailing "]"
  };
  for (const ResolveCase& tc : cases) {
    // The quotes make blank and padded names visible in a failure message.
    EXPECT_EQ(resolved(r, tc.name), tc.want) << "name " << '"' << tc.name << '"';
  }
}

TEST(ResolveTest, CutAtLastBracketKeepsEarlierOnes) {
  config::Config c = settings({model("m"), model("x[a]")}, roles("m", "", ""));
  Routing r(c);
  // No id equals the full name, so the last bracket is cut and "x[a]" then matches exactly.
  EXPECT_EQ(resolved(r, "x[a][b]"), "x[a]");
  EXPECT_EQ(resolved(r, "x[a]"), "x[a]");  // exact first
  // The cut leaves "X[A]", which matches only once both sides are lowercased.
  EXPECT_EQ(resolved(r, "X[A][zz]"), "x[a]");
}

TEST(ResolveTest, RolesWithoutModelsFallBackToMain) {
  // The opus and small roles name nothing that exists.
  config::Config c = settings({model("m")}, roles("m", "gone", ""));
  // Two ways to miss are covered: "gone" is an id no model has, and the small role is empty. Both
  // go through role() to the main model.
  Routing r(c);
  EXPECT_EQ(resolved(r, "claude-opus-4"), "m");
  EXPECT_EQ(resolved(r, "claude-haiku"), "m");
  EXPECT_EQ(resolved(r, "whatever"), "m");
}

TEST(ResolveTest, NoMainModel) {
  // The main role names no model, so only names that reach it fail; opus and haiku names still
  // find their own roles.
  config::Config c = settings({model("big"), model("tiny")}, roles("missing", "big", "tiny"));
  Routing r(c);
  const ResolveCase cases[] = {
      {"claude-sonnet-4", "<none>"},
      {"", "<none>"},
      {"claude-opus-4", "big"},
      {"claude-haiku-3", "tiny"},
      {"TINY", "tiny"},  // a configured id still resolves
  };
  for (const ResolveCase& tc : cases) {
    EXPECT_EQ(resolved(r, tc.name), tc.want) << "name " << '"' << tc.name << '"';
  }
  EXPECT_EQ(r.Main(), nullptr);

  // A model exists, but no role points to it. The opus keyword leads to an empty role id, then to
  // an empty main id, and neither matches.
  config::Config none = settings({model("big")}, roles("", "", ""));
  EXPECT_EQ(resolved(Routing(none), "claude-opus-4"), "<none>");
}

TEST(RoutingTest, ModelLookupIsExact) {
  // The repeated "a" differs only in its backend, which shows which entry was returned. The model
  // with an empty id would match Model("") if empty ids were not rejected first.
  config::Config c = settings({model("a"), model("a", "other"), model("")}, roles("a", "", ""));
  Routing r(c);
  ASSERT_NE(r.Model("a"), nullptr);
  EXPECT_EQ(r.Model("a")->BackendID, "b");  // first in list order
  EXPECT_EQ(r.Model(""), nullptr);          // an empty id never matches, even a model without one
  EXPECT_EQ(r.Model("A"), nullptr);
  EXPECT_EQ(r.Model(" a"), nullptr);
  EXPECT_EQ(r.role("nope"), r.Main());
}

TEST(RoutingTest, TargetFindsFirstBackend) {
  config::Config c = settings({model("m", "b"), model("orphan", "nowhere")}, roles("m", "", ""));
  // A second backend with the same id; its different URL reveals which one Target picked.
  c.Backends.push_back({"b", "anthropic", "http://second", "", std::nullopt});
  Routing r(c);
  auto t = r.Target(*r.Model("m"));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Backend.BaseURL, "http://127.0.0.1:1/v1");
  EXPECT_EQ(t->Model.ID, "m");
  // An unknown backend id gives an empty optional, not a Target with a blank backend.
  EXPECT_FALSE(r.Target(*r.Model("orphan")).has_value());
}

// By IsAnthropic's rule, over every backend.
TEST(RoutingTest, HasAnthropicBackend) {
  struct Case {
    std::vector<std::string> kinds;
    bool want;
  };
  const Case cases[] = {
      {{}, false}, {{"openai"}, false}, {{"openai", "Anthropic"}, false}, {{"openai", "anthropic"}, true}, {{"anthropic"}, true},
  };
  for (const Case& k : cases) {
    config::Config c;
    // The backends are added by hand because settings() always puts in an "openai" one, which
    // would make the case of no backends impossible.
    for (const std::string& kind : k.kinds) c.Backends.push_back({"b", kind, "http://h", "", std::nullopt});
    // The number printed on failure is how many backends the case had.
    EXPECT_EQ(Routing(c).HasAnthropicBackend(), k.want) << k.kinds.size();
  }
}

TEST(RoutingTest, Aliases) {
  // want is an ordered list, so the sequence sonnet, opus, haiku is checked along with the pairs.
  // In "only opus", haiku falls back to a main model that does not exist and drops out, as sonnet
  // does.
  struct Case {
    const char* label;
    config::Roles roles;
    std::vector<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"all roles", roles("m", "o", "s"), {{"sonnet", "m"}, {"opus", "o"}, {"haiku", "s"}}},
      {"only main", roles("m", "", ""), {{"sonnet", "m"}, {"opus", "m"}, {"haiku", "m"}}},
      {"only opus", roles("", "o", ""), {{"opus", "o"}}},
      {"main missing, small set", roles("zz", "", "s"), {{"haiku", "s"}}},
      {"nothing", roles(""), {}},
  };
  for (const Case& tc : cases) {
    config::Config c = settings({model("m"), model("o"), model("s")}, tc.roles);
    std::vector<std::pair<std::string, std::string>> got;
    // The temporary Routing is gone before the loop body runs; that is fine because the aliases
    // hold copies of their models.
    for (const Alias& a : Routing(c).Aliases()) got.emplace_back(a.Name, a.Model.ID);
    EXPECT_EQ(got, tc.want) << tc.label;
  }
}

Target target(std::string kind, std::string baseURL, std::string key) {
  Target t;
  // The upstream name differs from the id, so a body carrying "m" instead of "up-name" would fail.
  t.Model = model("m", "b", "up-name");
  t.Backend = {"b", std::move(kind), std::move(baseURL), std::move(key), std::nullopt};
  return t;
}

TEST(TargetTest, IsAnthropicAndURL) {
  EXPECT_TRUE(target("anthropic", "x", "").IsAnthropic());
  EXPECT_FALSE(target("openai", "x", "").IsAnthropic());
  EXPECT_FALSE(target("skerry", "x", "").IsAnthropic());
  EXPECT_FALSE(target("Anthropic", "x", "").IsAnthropic());  // exact
  EXPECT_EQ(target("openai", "http://h/v1///", "").URL("/models"), "http://h/v1/models");
  EXPECT_EQ(target("openai", "http://h/v1", "").URL("/models"), "http://h/v1/models");
}

// Keeps a request with no body apart from one whose body is empty.
std::string bodyText(const upstream::Request& req) { return req.Body ? std::string(*req.Body) : "<absent>"; }

TEST(TargetTest, ChatRequest) {
  // The members are deliberately out of alphabetical order and 1.50 has a trailing zero: the
  // expected text below has sorted keys, but the number exactly as written.
  jsonx::Value body = *jsonx::Parse(R"({"model":"client-name","messages":[{"role":"user","content":"hi"}],"z":1.50})");
  // Taken before the call, to prove later that ChatRequest did not alter its input.
  const std::string before = jsonx::Marshal(body);

  upstream::Request req = target("openai", "http://h/v1//", "sk-1").ChatRequest(body, Accept::kEventStream);
  EXPECT_EQ(req.URL, "http://h/v1/chat/completions");
  EXPECT_EQ(req.Method, "");
  EXPECT_FALSE(req.RefusePrivateRedirects);
  EXPECT_EQ(req.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.Header.Get("Accept"), "text/event-stream");
  EXPECT_EQ(req.Header.Get("Authorization"), "Bearer sk-1");
  EXPECT_EQ(bodyText(req), R"({"messages":[{"content":"hi","role":"user"}],"model":"up-name","z":1.50})");
  EXPECT_EQ(jsonx::Marshal(body), before);  // the caller's object is untouched

  upstream::Request plain = target("skerry", "http://h/v1", "").ChatRequest(body, Accept::kJSON);
  EXPECT_EQ(plain.Header.Get("Accept"), "application/json");
  EXPECT_FALSE(plain.Header.Has("Authorization"));
  // Exactly Content-Type and Accept: the count catches any header the checks by name would miss.
  EXPECT_EQ(plain.Header.size(), 2u);

  // A member with the model's name is replaced; a body that is no object yields the model alone.
  const routing::Target openai = target("openai", "http://h/v1", "");
  EXPECT_EQ(bodyText(openai.ChatRequest(*jsonx::Parse(R"({"a":[],"model":null})"), Accept::kJSON)),
            R"({"a":[],"model":"up-name"})");
  // A default Value is not an object, so nothing is carried over and only the model member is
  // written.
  EXPECT_EQ(bodyText(openai.ChatRequest(jsonx::Value(), Accept::kJSON)), R"({"model":"up-name"})");
}

TEST(TargetTest, AnthropicRequest) {
  struct Case {
    const char* label;
    http::Header client;
    std::string key;
    http::Header want;
  };
  // Built with Add because the case needs two values under one name. Its credentials and
  // User-Agent are there to be dropped.
  http::Header twoBetas;
  twoBetas.Add("anthropic-beta", "first");
  twoBetas.Add("anthropic-beta", "second");
  twoBetas.Add("Authorization", "Bearer client-token");
  twoBetas.Add("X-Api-Key", "client-key");
  twoBetas.Add("User-Agent", "agent/1");
  const Case cases[] = {
      {"defaults", {}, "", {{"Content-Type", "application/json"}, {"Anthropic-Version", "2023-06-01"}}},
      {"client values",
       {{"accept", "text/event-stream"}, {"anthropic-version", "2024-10-22"}, {"content-type", "text/plain"}},
       "ak",
       {{"Content-Type", "application/json"},
        {"Accept", "text/event-stream"},
        {"Anthropic-Version", "2024-10-22"},
        {"X-Api-Key", "ak"}}},
      {"empty values count as absent",
       {{"Accept", ""}, {"anthropic-version", ""}, {"anthropic-beta", ""}},
       "",
       {{"Content-Type", "application/json"}, {"Anthropic-Version", "2023-06-01"}}},
      {"first beta only, client credentials dropped",
       twoBetas,
       "backend-key",
       {{"Content-Type", "application/json"},
        {"Anthropic-Version", "2023-06-01"},
        {"Anthropic-Beta", "first"},
        {"X-Api-Key", "backend-key"}}},
  };
  for (const Case& tc : cases) {
    // The base URL ends in a slash, so the URL check below also covers trimming on this path.
    upstream::Request req = target("anthropic", "http://a/v1/", tc.key).AnthropicRequest("/messages/count_tokens",
                                                                                         R"({"model":"x"})", tc.client);
    // Comparing the whole header catches extra entries as well as missing ones. The expected names
    // are capitalised differently from those the code sets, so equality must not depend on the
    // case of names.
    EXPECT_EQ(req.Header, tc.want) << tc.label;
    EXPECT_EQ(req.URL, "http://a/v1/messages/count_tokens") << tc.label;
    EXPECT_EQ(bodyText(req), R"({"model":"x"})") << tc.label;  // bytes unchanged
    EXPECT_EQ(req.Method, "") << tc.label;
  }
}

}  // namespace
}  // namespace mirefold::routing
