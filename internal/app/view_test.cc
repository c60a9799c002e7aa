/*
 * Checks how a config::Config is read as settings choices, how it changes when a choice is made,
 * and how model roles follow from its providers and models. The tests mostly walk a table: a case
 * fills a fresh config, one function under test runs on it, and the result is compared with the
 * case's expectation. Setters are judged by reading the choice back through the matching reader,
 * so the two must agree on which field wins. SyncModels is judged by the order of model ids it
 * leaves and by the roles derived from them. The roles depend on that merge, because they name
 * models of the merged list.
 */
#include "internal/app/view.h"
#include "internal/app/app_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mirefold::app {
namespace {

using namespace app::testing;

// Sets three of the recommendation's fields; Opus, Small and Vision keep their defaults. The
// values are upstream model names, not the ids a config gives its models.
config::Recommended recommends(std::string main, std::string decision = "", std::string codex = "") {
  config::Recommended r;
  r.Main = std::move(main);
  r.Decision = std::move(decision);
  r.Codex = std::move(codex);
  return r;
}

// Folds an option list into "value=label" texts, so that one comparison covers values, labels,
// order and length.
std::vector<std::string> values(const std::vector<Option>& options) {
  std::vector<std::string> out;
  for (const Option& o : options) out.push_back(o.Value + "=" + o.Label);
  return out;
}

// Keeps the list order, which lets the SyncModels tests check where a model ends up and not just
// whether it is there.
std::vector<std::string> ids(const config::Config& c) {
  std::vector<std::string> out;
  for (const config::Model& m : c.Models) out.push_back(m.ID);
  return out;
}

// ---- Web search and documents ------------------------------------------------------------

TEST(SearchChoiceTest, ReadsAndListsTheChoice) {
  struct Case {
    const char* name;
    // A plain function pointer, so the case lambdas must capture nothing.
    void (*set)(config::Config&);
    std::string choice;
    std::vector<std::string> options;
  };
  // The list when no gateway with a key and no Via is set. The cases with either one expect an
  // extra entry in front of these three.
  const std::vector<std::string> plain = {"tavily=Tavily", "brave=Brave", "off=Off"};
  const Case cases[] = {
      {"nothing", [](config::Config&) {}, "off", plain},
      {"gateway",
       [](config::Config& c) { c.Backends.push_back(provider("gw", "skerry", "k")); },
       "auto",
       {"auto=Automatic, through gw", "tavily=Tavily", "brave=Brave", "off=Off"}},
      {"gateway_without_key", [](config::Config& c) { c.Backends.push_back(provider("gw", "skerry", " ")); }, "off",
       plain},
      {"off_wins",
       [](config::Config& c) {
         // Off and Via are both set to show that Off wins: the choice is "off" and the list has no
         // entry for "p".
         c.WebSearch.Off = true;
         c.WebSearch.Via = "p";
       },
       "off", plain},
      {"via",
       [](config::Config& c) {
         // Via wins over Provider. No provider "p" is configured here, yet the choice is still
         // listed as "through p".
         c.WebSearch.Via = "p";
         c.WebSearch.Provider = "brave";
       },
       "via:p",
       {"via:p=Through p", "tavily=Tavily", "brave=Brave", "off=Off"}},
      {"provider_as_stored", [](config::Config& c) { c.WebSearch.Provider = "Brave"; }, "Brave", plain},
  };
  for (const Case& c : cases) {
    config::Config d;
    c.set(d);
    // The stored provider comes back as written: "Brave" is returned although the list offers
    // "brave", so a caller can't count on finding the choice among the options.
    EXPECT_EQ(SearchChoice(d), c.choice) << c.name;
    EXPECT_EQ(values(SearchOptions(d)), c.options) << c.name;
  }
}

TEST(SearchChoiceTest, SettingAChoiceClearsTheOthersAndKeepsTheKey) {
  struct Case {
    std::string value;
    bool gateway;
    std::string readsBack;
  };
  // The read-back depends on the gateway. "auto" without one reads "off", because nothing is left
  // to search with. "Tavily" is not a known value (case matters), so it just clears the old
  // choice, which reads "auto" with a gateway.
  for (const Case& c : {Case{"tavily", false, "tavily"}, Case{"brave", true, "brave"}, Case{"off", true, "off"},
                        Case{"via:gw", true, "via:gw"}, Case{"auto", false, "off"}, Case{"auto", true, "auto"},
                        Case{"Tavily", true, "auto"}, Case{"", false, "off"}}) {
    config::Config d;
    if (c.gateway) d.Backends.push_back(provider("gw", "skerry", "k"));
    // The old choices are filled in and Off is true, so a setter that leaves one behind is caught:
    // with Off still true, "via:gw" would read back as "off".
    d.WebSearch = {"old", "brave", "the-key", true};
    SetSearchChoice(d, c.value);
    EXPECT_EQ(SearchChoice(d), c.readsBack) << c.value;
    // The key outlives a change of choice, "off" included, so switching back does not lose it.
    EXPECT_EQ(d.WebSearch.APIKey, "the-key") << c.value;
  }
}

TEST(DocumentsChoiceTest, ReadsAndListsTheChoice) {
  struct Case {
    const char* name;
    void (*set)(config::Config&);
    std::string choice;
    std::vector<std::string> options;
  };
  // Unlike web search there is no "off" here; "local" is what remains when nothing else is set.
  const std::vector<std::string> plain = {"paddle=A PaddleOCR server", "local=On this computer only"};
  const Case cases[] = {
      {"nothing", [](config::Config&) {}, "local", plain},
      {"gateway",
       [](config::Config& c) { c.Backends.push_back(provider("gw", "skerry", "k")); },
       "auto",
       {"auto=Automatic, through gw", "paddle=A PaddleOCR server", "local=On this computer only"}},
      {"local_only_wins",
       [](config::Config& c) {
         // LocalOnly wins over Via, and the list then has no entry for "p" either.
         c.Documents.LocalOnly = true;
         c.Documents.Via = "p";
       },
       "local", plain},
      {"via", [](config::Config& c) { c.Documents.Via = "p"; }, "via:p",
       {"via:p=Through p", "paddle=A PaddleOCR server", "local=On this computer only"}},
      {"paddle", [](config::Config& c) { c.Documents.PaddleOCR = "http://ocr"; }, "paddle", plain},
      {"blank_paddle", [](config::Config& c) { c.Documents.PaddleOCR = "  "; }, "local", plain},
  };
  for (const Case& c : cases) {
    config::Config d;
    c.set(d);
    // An address of blanks counts as no PaddleOCR server, so "blank_paddle" reads "local".
    EXPECT_EQ(DocumentsChoice(d), c.choice) << c.name;
    EXPECT_EQ(values(DocumentsOptions(d)), c.options) << c.name;
  }
}

TEST(DocumentsChoiceTest, SettingAChoice) {
  struct Case {
    std::string value;
    std::string paddleBefore;
    std::string paddleAfter;
    std::string readsBack;
  };
  for (const Case& c : {Case{"paddle", "", "http://", "paddle"}, Case{"paddle", "http://mine:8080", "http://mine:8080", "paddle"},
                        Case{"via:p", "http://mine", "http://mine", "via:p"}, Case{"local", "http://mine", "", "local"},
                        Case{"auto", "http://mine", "", "local"}}) {
    config::Config d;
    // LocalOnly starts out true, so choosing "paddle" or "via:p" has to reset it or the read-back
    // would be "local".
    d.Documents = {"old", c.paddleBefore, "text", true};
    SetDocumentsChoice(d, c.value);
    EXPECT_EQ(d.Documents.PaddleOCR, c.paddleAfter) << c.value;
    EXPECT_EQ(DocumentsChoice(d), c.readsBack) << c.value;
    EXPECT_EQ(d.Documents.Local, "text") << c.value;  // the local extraction mode is never changed here
  }
}

// ---- Role derivation ---------------------------------------------------------------------

TEST(ApplyRolesTest, TheRoleRuleForEachProviderMix) {
  struct Case {
    const char* name;
    std::vector<config::Backend> backends;
    std::vector<config::Model> models;
    std::string defaultModel;
    config::Roles roles;
  };
  // Takes the provider by value and returns the changed copy, which lets a case build it inline.
  auto withRec = [](config::Backend b, config::Recommended r) {
    b.Recommended = r;
    return b;
  };
  // Names a model for six roles, Codex included. ApplyRoles must still leave Codex empty, so this
  // value is there to be ignored.
  config::Recommended full;
  full.Main = "um";
  full.Opus = "uo";
  full.Small = "us";
  full.Decision = "ud";
  full.Vision = "uv";
  full.Codex = "um";
  // Recommendations hold upstream names and roles hold ids: "uo" becomes "o" through model("o",
  // "g", "uo"). The provider order decides, not the model order: in "earlier_provider_wins" the
  // decision role is "y" from provider a, although "x" stands first in the list. A name that its
  // own provider has no model for is passed over, so "missing" gives way to "db" of the next
  // provider.
  const Case cases[] = {
      {"no_models", {provider("a")}, {}, "", {"", "", "", "", "", ""}},
      {"first_model", {provider("a")}, {model("x", "a", "ux"), model("y", "a", "uy")}, "", {"x", "", "", "", "", ""}},
      {"default_model_wins",
       {withRec(provider("g", "skerry", "k"), full)},
       {model("m", "g", "um"), model("mine", "g", "other")},
       "mine",
       {"mine", "", "", "", "", ""}},
      {"unknown_default_falls_back",
       {provider("a"), withRec(provider("g", "skerry", "k"), recommends("um"))},
       {model("x", "a", "ux"), model("m", "g", "um")},
       "ghost",
       {"m", "", "", "", "", ""}},
      {"gateway_recommends_every_role",
       {withRec(provider("g", "skerry", "k"), full)},
       {model("m", "g", "um"), model("o", "g", "uo"), model("s", "g", "us"), model("d", "g", "ud"),
        model("v", "g", "uv")},
       "",
       {"m", "o", "s", "d", "v", ""}},
      {"earlier_provider_wins",
       {withRec(provider("a"), recommends("", "da")), withRec(provider("b"), recommends("", "db"))},
       {model("x", "b", "db"), model("y", "a", "da")},
       "",
       {"x", "", "", "y", "", ""}},
      {"unconfigured_recommendation_passes_on",
       {withRec(provider("a"), recommends("", "missing")), withRec(provider("b"), recommends("", "db"))},
       {model("x", "b", "db")},
       "",
       {"x", "", "", "x", "", ""}},
      {"recommendation_of_another_provider_does_not_count",
       {withRec(provider("a"), recommends("shared")), provider("b")},
       {model("first", "b", "zzz"), model("onb", "b", "shared")},
       "",
       {"first", "", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    config::Config d;
    d.Backends = c.backends;
    d.Models = c.models;
    d.Launch.DefaultModel = c.defaultModel;
    // Old values in each role show that ApplyRoles also empties the roles it finds no model for,
    // rather than leaving them as they were.
    d.Roles = {"stale", "stale", "stale", "stale", "stale", "codex-stays-empty"};
    ApplyRoles(d);
    EXPECT_EQ(d.Roles.Main, c.roles.Main) << c.name;
    EXPECT_EQ(d.Roles.Opus, c.roles.Opus) << c.name;
    EXPECT_EQ(d.Roles.Small, c.roles.Small) << c.name;
    EXPECT_EQ(d.Roles.Decision, c.roles.Decision) << c.name;
    EXPECT_EQ(d.Roles.Vision, c.roles.Vision) << c.name;
    // Compared with the empty text directly, also for the cases whose provider recommends a Codex
    // model.
    EXPECT_EQ(d.Roles.Codex, "") << c.name;
    EXPECT_EQ(d.Launch.DefaultModel, c.defaultModel) << c.name;  // only read
  }
}

TEST(RecommendationTest, RecommendedMainElseTheFirstModel) {
  config::Config d;
  EXPECT_EQ(Recommendation(d), "");
  d.Backends = {provider("a"), provider("g", "skerry", "k")};
  // "um" is recommended but no model has that upstream name yet, so the answer is the first model,
  // "x". Adding "m" below turns it into "m".
  d.Backends[1].Recommended = recommends("um");
  d.Models = {model("x", "a", "ux")};
  EXPECT_EQ(Recommendation(d), "x");
  d.Models.push_back(model("m", "g", "um"));
  EXPECT_EQ(Recommendation(d), "m");
  EXPECT_EQ(recommended(d, "main"), "m");
  // Falling back to the first model is for the main role; a role without a recommendation stays
  // empty.
  EXPECT_EQ(recommended(d, "decision"), "");
  d.Launch.DefaultModel = "x";
  EXPECT_EQ(DefaultModel(d), "x");
  // A default model that is not in the list counts as unset, and the recommendation takes its
  // place.
  d.Launch.DefaultModel = "gone";
  EXPECT_EQ(DefaultModel(d), "m");
}

// ---- SyncModels --------------------------------------------------------------------------

core::ProbedModel offered(std::string upstream) {
  core::ProbedModel m;
  m.Upstream = std::move(upstream);
  return m;
}

// Reachable has to be set: without it SyncModels ignores the model list altogether.
core::Probe reachable(std::vector<core::ProbedModel> models) {
  core::Probe p;
  p.Reachable = true;
  p.Models = std::move(models);
  return p;
}

TEST(SyncModelsTest, AnUnreachableProbeChangesNothing) {
  config::Config d;
  d.Backends = {provider("a")};
  d.Models = {model("x", "a", "ux")};
  d.Roles.Main = "stale";  // roles are not derived either
  core::Probe p;
  p.Error = "HTTP 502: down";
  SyncModels(d, "a", p);
  EXPECT_EQ(ids(d), (std::vector<std::string>{"x"}));
  EXPECT_EQ(d.Roles.Main, "stale");
}

TEST(SyncModelsTest, MergesTheOfferAndKeepsWhatLaunchesName) {
  config::Config d;
  d.Backends = {provider("a"), provider("b")};
  // Set so that the test can see it go: the probe below brings no gateway answer.
  d.Backends[0].Recommended = recommends("gone");
  // Matched by provider and upstream name "uk", not by id. The entry keeps its id "known" while
  // the probe updates its facts one by one.
  config::Model known = model("known", "a", "uk");
  known.ContextWindow = 4096;
  known.Vision = true;
  known.Logprobs = false;
  // "dropped" goes because the offer lacks "ud" and no launch names it. "uk" belongs to provider
  // b, so a probe of a leaves it alone. The model with the empty id goes as well: the empty fields
  // in the launches below must not count as naming it.
  d.Models = {known,
              model("dropped", "a", "ud"),
              model("default", "a", "u1"),
              model("heavy", "a", "u2"),
              model("bg", "a", "u3"),
              model("model", "a", "u4"),
              model("uk", "b", "uk"),
              model("", "a", "unnamed")};
  d.Launch.DefaultModel = "default";
  // The launches name models in different fields, and each named model survives although the offer
  // lacks it.
  d.Launch.Last["claude"] = {"model", "heavy", "", "/x"};
  d.Launch.Last["codex"] = {"", "", "bg", ""};
  SyncModels(d, "a",
             reachable({core::ProbedModel{"uk", 131072, true, std::nullopt},
                        core::ProbedModel{"new", 8000, std::nullopt, false}}));
  // Models that stay keep their places and new ones go to the end, with the upstream name as the
  // id.
  EXPECT_EQ(ids(d), (std::vector<std::string>{"known", "default", "heavy", "bg", "model", "uk", "new"}));
  const config::Model& k = d.Models[0];
  EXPECT_EQ(k.ContextWindow, 131072);  // the probe's fact replaces
  EXPECT_EQ(k.Logprobs, true);
  EXPECT_EQ(k.Vision, true);  // not reported: kept
  const config::Model& added = d.Models.back();
  EXPECT_EQ(added.Upstream, "new");
  EXPECT_EQ(added.ContextWindow, 8000);
  EXPECT_EQ(added.Vision, false);
  EXPECT_FALSE(d.Backends[0].Recommended);  // no gateway answer: dropped
  // Roles are derived after the merge, from the launch default that the merge kept.
  EXPECT_EQ(d.Roles.Main, "default");
}

TEST(SyncModelsTest, AnEmptyOfferKeepsOnlyTheLaunchModels) {
  config::Config d;
  d.Backends = {provider("a")};
  d.Models = {model("x", "a", "ux"), model("keep", "a", "uk")};
  d.Launch.Last["claude"].Background = "keep";
  // A provider that answers with no models is not the same as one that is down: "x" is removed
  // here, while an unreachable probe would have kept it.
  SyncModels(d, "a", reachable({}));
  EXPECT_EQ(ids(d), (std::vector<std::string>{"keep"}));
}

TEST(SyncModelsTest, TheGatewayAnswerSetsRecommendationsAndRoles) {
  struct Case {
    const char* name;
    std::optional<core::Gateway> gateway;
    bool recommended;
    std::string main, decision;
  };
  core::Gateway withDefaults;
  withDefaults.Defaults.Main = "big";
  withDefaults.Defaults.Decision = "small";
  withDefaults.Defaults.Codex = "big";
  const Case cases[] = {
      {"defaults", withDefaults, true, "b", "s"},
      {"empty_defaults", core::Gateway{}, false, "s", ""},
      {"no_gateway", std::nullopt, false, "s", ""},
  };
  for (const Case& c : cases) {
    config::Config d;
    // Two providers share the id, so both must get the recommendation, while the models are still
    // added just once.
    d.Backends = {provider("g", "skerry", "k"), provider("g", "skerry", "k2")};
    // "small" comes first, so the fallback to the first model gives a different main role from the
    // recommended "big".
    core::Probe p = reachable({offered("small"), offered("big")});
    p.Gateway = c.gateway;
    SyncModels(d, "g", p);
    for (const config::Backend& b : d.Backends) {
      EXPECT_EQ(b.Recommended.has_value(), c.recommended) << c.name;  // every provider of that id
      if (c.recommended) {
        EXPECT_EQ(b.Recommended->Main, "big") << c.name;
        EXPECT_EQ(b.Recommended->Codex, "big") << c.name;
      }
    }
    EXPECT_EQ(ids(d), (std::vector<std::string>{"small", "big"})) << c.name;
    // After the merge id and upstream name are equal. Renaming the ids shows that ApplyRoles looks
    // up "big" by upstream name and returns the id "b".
    d.Models[0].ID = "s";
    d.Models[1].ID = "b";
    ApplyRoles(d);
    EXPECT_EQ(d.Roles.Main, c.main) << c.name;
    EXPECT_EQ(d.Roles.Decision, c.decision) << c.name;
    EXPECT_EQ(d.Roles.Codex, "") << c.name;
  }
}

TEST(SyncModelsTest, ALongOfferAgainstALongList) {
  config::Config d;
  d.Backends = {provider("a"), provider("b")};
  std::vector<core::ProbedModel> offer;
  // Long enough that comparing each offered model with each listed one would take 100 million
  // steps. Provider b already holds the ids, so those of a get " (a)" added.
  for (int i = 0; i < 10000; ++i) {
    d.Models.push_back(model("m" + std::to_string(i), "b", "m" + std::to_string(i)));
    offer.push_back(offered("m" + std::to_string(i)));
  }
  SyncModels(d, "a", reachable(offer));
  ASSERT_EQ(d.Models.size(), 20000u);
  EXPECT_EQ(d.Models[10000].ID, "m0 (a)");
  EXPECT_EQ(d.Models.back().ID, "m9999 (a)");
}

TEST(ViewTest, JSONWritesEveryKeyAndEmptyLists) {
  View v;
  // A default View must still write its empty lists as [] and its empty texts as "", so a reader
  // finds each key without checking for it.
  const std::string json = jsonx::Marshal(v.ToJSON());
  for (const char* key : {R"("draft":{)", R"("backends":[])", R"("models":[])", R"("groups":[])", R"("decision":"")",
                          R"("warning":"")", R"("search":[])", R"("searchValue":"")", R"("documents":[])",
                          R"("documentsValue":"")", R"("recommendation":"")"}) {
    EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
  }
}

}  // namespace
}  // namespace mirefold::app
