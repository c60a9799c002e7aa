/*
 * Checks how settings map to features, mostly with tables whose cases edit a fresh Config and name
 * the expected outcome. Searchers are compared as text from describe, decision models by ID, and
 * the other hooks by their dynamic type. The document endpoint is observed from outside instead:
 * the last test starts two fake servers and looks at which of them received the request. Provider
 * and M build the backends and models that the cases put into their settings.
 */
#include "internal/features/features.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/automode/head.h"
#include "internal/documents/service.h"
#include "internal/images/images.h"
#include "internal/websearch/websearch.h"
#include "tests/fakes/fakes.h"

namespace mirefold::features {
namespace {

config::Backend Provider(std::string id, std::string kind, std::string baseURL, std::string key = "") {
  config::Backend b;
  b.ID = std::move(id);
  b.Kind = std::move(kind);
  b.BaseURL = std::move(baseURL);
  b.APIKey = std::move(key);
  return b;
}

config::Model M(std::string id, std::optional<bool> logprobs = std::nullopt) {
  config::Model m;
  m.ID = std::move(id);
  // No test here configures a backend called "local"; the models are only looked up by ID, never
  // called.
  m.BackendID = "local";
  m.Upstream = m.ID + "-up";
  m.Logprobs = logprobs;
  return m;
}

// What searcher chose, as one line: the kind, then the key and the address it will use.
std::string describe(const std::shared_ptr<hooks::WebSearcher>& s) {
  // A cast to the wrong type gives null, so the first match decides. A null searcher fails all
  // three casts and comes out as "none", which shows up as a plain mismatch.
  if (auto* t = dynamic_cast<websearch::Tavily*>(s.get())) return "tavily " + t->Key + " " + t->Endpoint;
  if (auto* b = dynamic_cast<websearch::Brave*>(s.get())) return "brave " + b->Key + " " + b->Endpoint;
  if (dynamic_cast<websearch::Unavailable*>(s.get())) return "unavailable";
  return "none";
}

TEST(Searcher, Table) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> set;
    const char* want;
  };
  const config::Backend gw = Provider("gw", "skerry", " https://gw.test:8443/v1 ", "gw-key");
  const Case cases[] = {
      {"nothing set up", [](config::Config&) {}, "unavailable"},
      {"gateway with a key", [&](config::Config& c) { c.Backends = {gw}; },
       "tavily gw-key https://gw.test:8443/v1/search"},
      {"gateway without a key", [&](config::Config& c) {
         c.Backends = {gw};
         // Backends holds a copy of gw, so clearing the key here leaves gw intact for the later
         // cases that capture it.
         c.Backends[0].APIKey.clear();
       }, "unavailable"},
      {"via a provider without a key", [&](config::Config& c) {
         // gw could serve the search with its key, yet the provider named by Via decides alone,
         // and without a key the result is unavailable.
         c.Backends = {gw, Provider("other", "openai", "http://o.test/v1")};
         c.WebSearch.Via = "other";
       }, "unavailable"},
      {"via a provider with an address of no host", [&](config::Config& c) {
         // The key "k" is present, so it is the address that must lead to unavailable.
         c.Backends = {Provider("odd", "openai", "no-scheme", "k")};
         c.WebSearch.Via = "odd";
       }, "unavailable"},
      {"tavily of the user's own", [](config::Config& c) {
         c.WebSearch.Provider = "tavily";
         c.WebSearch.APIKey = "  tk  ";
       }, "tavily tk http://tavily.fake/search"},
      {"brave of the user's own", [](config::Config& c) {
         c.WebSearch.Provider = "brave";
         c.WebSearch.APIKey = "bk";
       }, "brave bk http://brave.fake/res/v1/web/search"},
      {"provider compared exactly", [](config::Config& c) {
         c.WebSearch.Provider = "Tavily";
         c.WebSearch.APIKey = "tk";
       }, "unavailable"},
      {"a key of spaces", [](config::Config& c) {
         c.WebSearch.Provider = "brave";
         c.WebSearch.APIKey = "   ";
       }, "unavailable"},
      {"off wins over everything", [&](config::Config& c) {
         // Both a gateway and a user's own key are there to be refused. searcher looks at Off only
         // after the provider branch, so this case also needs SearchVia to return null when Off is
         // set.
         c.Backends = {gw};
         c.WebSearch.Provider = "tavily";
         c.WebSearch.APIKey = "tk";
         c.WebSearch.Off = true;
       }, "unavailable"},
      {"own service beside a gateway", [&](config::Config& c) {
         // The user's own service must win over a gateway that has a key. This rests on SearchVia
         // returning null here; otherwise searcher would return Tavily with gw-key.
         c.Backends = {gw};
         c.WebSearch.Provider = "brave";
         c.WebSearch.APIKey = "bk";
       }, "brave bk http://brave.fake/res/v1/web/search"},
  };
  for (const Case& c : cases) {
    config::Config s;
    c.set(s);
    EXPECT_EQ(describe(searcher(s, std::nullopt, "http://tavily.fake/search", "http://brave.fake/res/v1/web/search")),
              c.want)
        << c.name;
  }
}

TEST(DecisionModel, Table) {
  struct Case {
    const char* name;
    std::string decision;
    std::optional<bool> mainLogprobs;
    const char* want;  // "" for none
  };
  // The main model's logprobs are set against the expected result in the first two cases: false
  // while "judge" is wanted, true while nothing is wanted. Neither result can therefore come from
  // a fallback to the main model.
  const Case cases[] = {
      {"decision role", "judge", false, "judge"},
      {"decision role names a missing model", "ghost", true, ""},
      {"main model, logprobs open", "", std::nullopt, "main"},
      {"main model with logprobs", "", true, "main"},
      {"main model without logprobs", "", false, ""},
  };
  for (const Case& c : cases) {
    config::Config s;
    s.Models = {M("main", c.mainLogprobs), M("judge")};
    s.Roles.Main = "main";
    s.Roles.Decision = c.decision;
    std::optional<config::Model> got = DecisionModel(s);
    EXPECT_EQ(got ? got->ID : "", c.want) << c.name;
  }
}

TEST(Build, WhichHooksExist) {
  struct Case {
    const char* name;
    std::string vision;
    bool images;
  };
  const Case cases[] = {
      {"no vision role", "", false},
      {"vision role names a model", "eyes", true},
      {"vision role names no configured model", "ghost", false},
  };
  for (const Case& c : cases) {
    config::Config s;
    s.Models = {M("main"), M("eyes")};
    s.Roles.Main = "main";
    s.Roles.Vision = c.vision;
    // A null caller will do because the hooks are only built and inspected; build replaces the
    // null log itself.
    hooks::Hooks h = Factory(s, nullptr, nullptr);
    SCOPED_TRACE(c.name);
    EXPECT_NE(dynamic_cast<documents::Service*>(h.Documents.get()), nullptr);
    EXPECT_EQ(describe(h.WebSearch), "unavailable");
    // ASSERT rather than EXPECT, since the next line dereferences AutoMode.
    ASSERT_NE(dynamic_cast<automode::Head*>(h.AutoMode.get()), nullptr);
    EXPECT_EQ(h.AutoMode->DecisionModel()->ID, "main");
    // An unset Images hook casts to null too, so "ghost" and an empty role both count as no
    // describer.
    EXPECT_EQ(dynamic_cast<images::Describer*>(h.Images.get()) != nullptr, c.images);
  }
}

TEST(Build, EveryCallMakesNewObjects) {
  config::Config s;
  s.Models = {M("main"), M("eyes")};
  s.Roles.Main = "main";
  s.Roles.Vision = "eyes";
  // Both sets stay alive until the end of the test, so differing pointers do mean distinct
  // objects. The vision role is set because two unset Images hooks would compare equal.
  hooks::Hooks a = Factory(s, nullptr, nullptr);
  hooks::Hooks b = Factory(s, nullptr, nullptr);
  EXPECT_NE(a.Documents, b.Documents);
  EXPECT_NE(a.Images, b.Images);
  EXPECT_NE(a.WebSearch, b.WebSearch);
  EXPECT_NE(a.AutoMode, b.AutoMode);
}

// Which PaddleOCR server the document reader asks, and with which key, seen from the servers:
// an image goes to the server the settings lead to, or nowhere.
TEST(Build, DocumentReaderEndpoint) {
  struct Case {
    const char* name;
    std::function<void(config::Config&, const std::string& gateway, const std::string& own)> set;
    const char* want;  // "gateway", "own" or "none"
    const char* auth;
  };
  const Case cases[] = {
      {"gateway with a key", [](config::Config& c, const std::string& gw, const std::string&) {
         // The gateway's address ends in /v1, while the request is looked for at
         // "/layout-parsing": the path must be replaced, not extended.
         c.Backends = {Provider("gw", "skerry", gw + "/v1", "gw-key")};
       }, "gateway", "Bearer gw-key"},
      {"own server, no key", [](config::Config& c, const std::string& gw, const std::string& own) {
         // The gateway and its key are configured, but the user's own address wins, and the empty
         // Authorization shows that gw-key is not sent there.
         c.Backends = {Provider("gw", "skerry", gw + "/v1", "gw-key")};
         c.Documents.PaddleOCR = own;
       }, "own", ""},
      {"via names a provider", [](config::Config& c, const std::string& gw, const std::string& own) {
         c.Backends = {Provider("p", "openai", gw + "/v1", "p-key")};
         // With Via set the order turns round: the named provider is asked although an own address
         // is stored.
         c.Documents.Via = "p";
         c.Documents.PaddleOCR = own;
       }, "gateway", "Bearer p-key"},
      {"local only keeps the stored address", [](config::Config& c, const std::string& gw, const std::string& own) {
         c.Backends = {Provider("gw", "skerry", gw + "/v1", "gw-key")};
         c.Documents.LocalOnly = true;
         // build passes the address on with its spaces, so the document service has to cope with
         // them for the request to arrive.
         c.Documents.PaddleOCR = "  " + own + "  ";
       }, "own", ""},
      {"local only without an address", [](config::Config& c, const std::string& gw, const std::string&) {
         c.Backends = {Provider("gw", "skerry", gw + "/v1", "gw-key")};
         // A usable gateway is present, yet the image must reach neither server.
         c.Documents.LocalOnly = true;
       }, "none", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New servers for each case, so the recorded requests can only come from this one.
    fakes::GatewayBackend gateway;
    fakes::PaddleOCRServer own;
    config::Config s;
    s.Documents.Local = "ocr";
    c.set(s, gateway.url(), own.Endpoint());
    hooks::Hooks h = build(s, nullptr, nullptr, upstream::NewClient(), "", "");
    hooks::DocumentOutput out = h.Documents->Read(base::Context::Background(), {"\x89PNG", "image/png", ""});
    auto gw = gateway.server().Requests("POST", "/layout-parsing");
    auto mine = own.Parses();
    std::string went = !gw.empty() ? "gateway" : !mine.empty() ? "own" : "none";
    EXPECT_EQ(went, c.want);
    // With no request recorded there is no element [0] to read below, so this case checks the
    // error text and moves on.
    if (went == "none") {
      EXPECT_EQ(out.Error, "images need OCR (PaddleOCR; this platform has no OCR yet)");
      continue;
    }
    EXPECT_EQ(out.Text, "Fake OCR text.");
    EXPECT_EQ((went == "gateway" ? gw : mine)[0].Header("Authorization"), c.auth);
  }
}

}  // namespace
}  // namespace mirefold::features
