/*
 * Checks the draft edits, the validity checks and the user-facing texts of the settings editor.
 * Many tests are tables whose rows run against a draft built anew inside the loop, so one row's
 * edit cannot leak into the next. The provider and model helpers from app_testing.h build the
 * entries, with model taking the id, the provider id and the upstream name in that order.
 * Sentences are compared in full and in order, so a change of wording or of the order of checks in
 * the editor has to be made here as well.
 */
#include "internal/app/editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/jsonx/jsonx.h"
#include "internal/app/app_testing.h"

namespace mirefold::app {
namespace {

using namespace app::testing;

// A draft that Problems accepts, to which each case adds its fault.
config::Config clean() {
  // The references form a closed chain: the main role names "m", and "m" names "local". Breaking
  // any link of it makes Problems report something, so a row's expected list comes from its own
  // fault alone.
  config::Config c;
  c.Port = 18775;
  c.Backends = {provider("local")};
  c.Models = {model("m", "local", "up")};
  c.Roles.Main = "m";
  return c;
}

// Keeps the draft's order, so a comparison checks the position of the models as well as which ones
// are left.
std::vector<std::string> ids(const config::Config& c) {
  std::vector<std::string> out;
  for (const config::Model& m : c.Models) out.push_back(m.ID);
  return out;
}

// The pointer to member names the field a slot must reach without going through RoleOf, so a wrong
// mapping cannot hide behind itself.
TEST(SlotTest, LabelsAndRoleFields) {
  struct Case {
    std::string slot;
    std::string label;
    std::string config::Roles::*field;
  };
  // The last three rows cover the fallback to main: "haiku" is only a label and not a slot, the
  // empty text matches nothing, and "Opus" differs from the slot in case.
  for (const Case& c : {Case{"main", "Main", &config::Roles::Main}, Case{"opus", "Opus", &config::Roles::Opus},
                        Case{"small", "Haiku", &config::Roles::Small},
                        Case{"decision", "Decision", &config::Roles::Decision},
                        Case{"vision", "Vision", &config::Roles::Vision}, Case{"codex", "Codex", &config::Roles::Codex},
                        Case{"haiku", "Main", &config::Roles::Main}, Case{"", "Main", &config::Roles::Main},
                        Case{"Opus", "Main", &config::Roles::Main}}) {
    EXPECT_EQ(Label(c.slot), c.label) << c.slot;
    config::Roles roles;
    // Writing through the reference and then reading the named field shows that RoleOf gives the
    // field itself and not a copy.
    RoleOf(roles, c.slot) = "x";
    EXPECT_EQ(roles.*c.field, "x") << c.slot;
  }
}

TEST(TagTest, BuildsAndSplitsAtTheFirstSeparator) {
  struct Case {
    std::string text;
    bool isTag;
    std::string backend, upstream;
  };
  // The literals are cut after \x01 where a hex digit follows, because a hex escape takes in as
  // many hex digits as it finds: "\x01b" would be one byte 0x1b. The second row shows that a later
  // separator stays in the upstream part, and the rest leave one or both parts empty.
  for (const Case& c : {Case{"plain", false, "", ""}, Case{std::string("a\x01" "b\x01" "c"), true, "a", "b\x01" "c"},
                        Case{"\x01", true, "", ""}, Case{"p\x01", true, "p", ""}, Case{"\x01u", true, "", "u"}}) {
    // The parts are compared even when IsTag is false, since text without a separator must give
    // empty ones.
    const ParsedTag t = ParseTag(c.text);
    EXPECT_EQ(t.IsTag, c.isTag) << c.text;
    EXPECT_EQ(t.Backend, c.backend) << c.text;
    EXPECT_EQ(t.Upstream, c.upstream) << c.text;
  }
  EXPECT_EQ(Tag("b", "qwen"), std::string("b\x01qwen"));
  // JSON carries the separator as an escape.
  EXPECT_NE(jsonx::Marshal(item("b", "qwen", "", std::nullopt, std::nullopt, std::nullopt).ToJSON()).find(R"("b\u0001qwen")"),
            std::string::npos);
}

// The rows add taken ids one by one to push the search further. In three_taken, "qwen", "qwen (c)"
// and "qwen (c 2)" are all in use, so the fourth candidate "qwen (c 3)" wins. In empty_upstream
// the search is skipped, and the empty id is given although another model has it.
TEST(EnsureModelTest, NamesNewModelsAfterTheFirstFreeCandidate) {
  struct Case {
    const char* name;
    std::vector<config::Model> models;
    std::string backend, upstream;
    std::string id;
  };
  for (const Case& c : {
           Case{"free", {}, "b", "qwen", "qwen"},
           Case{"taken_by_another_provider", {model("qwen", "a", "qwen")}, "b", "qwen", "qwen (b)"},
           Case{"two_taken", {model("qwen", "a", "qwen"), model("qwen (c)", "x", "y")}, "c", "qwen", "qwen (c 2)"},
           Case{"three_taken",
                {model("qwen", "a", "qwen"), model("qwen (c)", "x", "y"), model("qwen (c 2)", "x", "z")},
                "c",
                "qwen",
                "qwen (c 3)"},
           Case{"empty_upstream", {model("", "a", "x")}, "b", "", ""},
           Case{"existing", {model("mine", "b", "qwen")}, "b", "qwen", "mine"},
       }) {
    config::Config d;
    d.Models = c.models;
    const size_t before = d.Models.size();
    EXPECT_EQ(EnsureModel(d, c.backend, c.upstream, nullptr), c.id) << c.name;
    // The name is turned into a std::string because comparing two const char pointers would
    // compare addresses. Only this row finds its model already there, so only there must the count
    // stay the same.
    const bool added = std::string(c.name) != "existing";
    EXPECT_EQ(d.Models.size(), before + (added ? 1 : 0)) << c.name;
    // The last model is the right one to look at in the existing row too, since that draft holds a
    // single model.
    EXPECT_EQ(d.Models.back().BackendID, c.backend) << c.name;
    EXPECT_EQ(d.Models.back().Upstream, c.upstream) << c.name;
  }
}

TEST(EnsureModelTest, FactsFromTheProbeFillOnlyWhatIsMissing) {
  config::Config d;
  config::Model m = model("q", "b", "qwen");
  // This value differs from the probe's 131072, so an overwrite would show. The other two facts
  // are left unset and have to be filled.
  m.ContextWindow = 4096;
  d.Models = {m};
  core::ProbedModel probed{"qwen", 131072, true, true};
  EXPECT_EQ(EnsureModel(d, "b", "qwen", &probed), "q");
  EXPECT_EQ(d.Models[0].ContextWindow, 4096);
  EXPECT_EQ(d.Models[0].Vision, true);
  EXPECT_EQ(d.Models[0].Logprobs, true);

  // The same probe with an unknown upstream name takes the other path, where a new model gets all
  // the probe's facts. The settings a probe says nothing about stay at their defaults.
  EXPECT_EQ(EnsureModel(d, "b", "new", &probed), "new");
  EXPECT_EQ(d.Models[1].ContextWindow, 131072);
  EXPECT_FALSE(d.Models[1].AutoCompactAt);
  EXPECT_TRUE(d.Models[1].ThinkingOff.empty());
}

// The draft starts with one model held by main. A count of 2 shows that the choice was added, and
// a count of 1 in the clearing rows shows that an incomplete choice leaves no model behind.
TEST(SetRoleTest, ChoicesAndSlots) {
  struct Case {
    const char* name;
    std::string slot;
    std::optional<Choice> choice;
    std::string main, small;
    size_t models;
  };
  for (const Case& c : {
           Case{"small", "small", Choice{"b", "qwen"}, "old", "qwen", 2},
           Case{"unknown_slot_is_main", "nonsense", Choice{"b", "qwen"}, "qwen", "", 2},
           Case{"empty_upstream_clears", "main", Choice{"b", ""}, "", "", 1},
           Case{"empty_provider_clears", "main", Choice{"", "qwen"}, "", "", 1},
           Case{"none_clears", "main", std::nullopt, "", "", 1},
       }) {
    config::Config d;
    d.Models = {model("old", "b", "o")};
    d.Roles.Main = "old";
    // With "nonsense" as the slot, main changes from "old" to "qwen" and small stays empty, so
    // unknown text is not ignored but edits main.
    SetRole(d, c.slot, c.choice, nullptr);
    EXPECT_EQ(d.Roles.Main, c.main) << c.name;
    EXPECT_EQ(d.Roles.Small, c.small) << c.name;
    EXPECT_EQ(d.Models.size(), c.models) << c.name;
  }
}

TEST(SetEnabledTest, TurningOffClearsRolesInRoleOrder) {
  config::Config d;
  d.Models = {model("a", "p", "ua"), model("x", "p", "ux"), model("z", "p", "uz")};
  // Decision is set before main on purpose: the result must list main first, which shows that the
  // order comes from kSlots.
  d.Roles.Decision = "x";
  d.Roles.Main = "x";
  d.Roles.Small = "a";
  EXPECT_EQ(SetEnabled(d, "p", "ux", Turn::kOff, nullptr), (std::vector<Slot>{"main", "decision"}));
  // Removing the middle model must keep the order of its neighbours.
  EXPECT_EQ(ids(d), (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(d.Roles.Main, "");
  EXPECT_EQ(d.Roles.Decision, "");
  EXPECT_EQ(d.Roles.Small, "a");

  // A model that is not configured: nothing changes.
  EXPECT_TRUE(SetEnabled(d, "p", "nothing", Turn::kOff, nullptr).empty());
  // The upstream name "ua" exists, but under provider "p". A match needs both parts, so nothing is
  // removed.
  EXPECT_TRUE(SetEnabled(d, "other", "ua", Turn::kOff, nullptr).empty());
  EXPECT_EQ(ids(d), (std::vector<std::string>{"a", "z"}));

  // Switching the model on again is not an undo. It is appended at the end under its upstream name
  // "ux" instead of the old id "x", and the roles cleared before stay empty.
  EXPECT_TRUE(SetEnabled(d, "p", "ux", Turn::kOn, nullptr).empty());
  EXPECT_EQ(ids(d), (std::vector<std::string>{"a", "z", "ux"}));
}

// In the rows that must fail, the expected id is still "m" for the model and for both roles, which
// shows that a refused rename changes nothing halfway.
TEST(RenameModelTest, Table) {
  struct Case {
    const char* name;
    std::string oldID, newID;
    bool changed;
    std::string main;
  };
  // The "blanks" row trims down to an empty id, while "missing" passes the checks on the new id
  // and fails only because no model has the old one.
  for (const Case& c : {
           Case{"trimmed", "m", " x ", true, "x"},
           Case{"taken", "m", "other", false, "m"},
           Case{"blanks", "m", "   ", false, "m"},
           Case{"same", "m", "m", false, "m"},
           Case{"missing", "nobody", "y", false, "m"},
       }) {
    config::Config d;
    d.Models = {model("m", "p", "u"), model("other", "p", "v")};
    // Two roles name the model, so a rename that stopped at the first match would leave vision
    // behind.
    d.Roles.Main = "m";
    d.Roles.Vision = "m";
    d.Launch.DefaultModel = "m";
    d.Launch.Last["claude"].Model = "m";
    EXPECT_EQ(RenameModel(d, c.oldID, c.newID), c.changed) << c.name;
    EXPECT_EQ(d.Models[0].ID, c.main) << c.name;
    EXPECT_EQ(d.Roles.Main, c.main) << c.name;
    EXPECT_EQ(d.Roles.Vision, c.main) << c.name;
    // Launch settings keep the old id.
    EXPECT_EQ(d.Launch.DefaultModel, "m") << c.name;
    EXPECT_EQ(d.Launch.Last["claude"].Model, "m") << c.name;
  }
}

// Both models have the upstream name "u", so only the provider id can tell them apart, and the one
// under "b" must keep its provider in all rows.
TEST(RenameBackendTest, ModelsAndRoutesFollow) {
  struct Case {
    const char* name;
    std::string oldID, newID;
    bool changed;
    std::string now;
  };
  for (const Case& c : {
           Case{"trimmed", "a", " c ", true, "c"},
           Case{"taken", "a", "b", false, "a"},
           Case{"empty", "a", " ", false, "a"},
           Case{"same", "a", "a", false, "a"},
           Case{"missing", "zz", "c", false, "a"},
       }) {
    config::Config d;
    d.Backends = {provider("a"), provider("b")};
    d.Models = {model("m", "a", "u"), model("n", "b", "u")};
    // Both routes start at the provider being renamed. A rename that forgot them would leave ids
    // that Problems reports as no longer a provider.
    d.WebSearch.Via = "a";
    d.Documents.Via = "a";
    EXPECT_EQ(RenameBackend(d, c.oldID, c.newID), c.changed) << c.name;
    EXPECT_EQ(d.Backends[0].ID, c.now) << c.name;
    EXPECT_EQ(d.Models[0].BackendID, c.now) << c.name;
    EXPECT_EQ(d.Models[1].BackendID, "b") << c.name;
    EXPECT_EQ(d.WebSearch.Via, c.now) << c.name;
    EXPECT_EQ(d.Documents.Via, c.now) << c.name;
  }
}

// Numbers start at the count plus one, not at the lowest free one. A lone "provider-2" makes the
// search start at 2 and move on to 3, while "x" and "y" give "provider-3" although 1 and 2 are
// free.
TEST(AddBackendTest, TheFirstFreeNumberFromTheCountOn) {
  struct Case {
    std::vector<std::string> existing;
    std::string id;
  };
  for (const Case& c : {Case{{}, "provider-1"}, Case{{"provider-2"}, "provider-3"},
                        Case{{"x", "provider-3", "provider-4"}, "provider-5"}, Case{{"x", "y"}, "provider-3"}}) {
    config::Config d;
    for (const std::string& id : c.existing) d.Backends.push_back(provider(id));
    EXPECT_EQ(AddBackend(d), c.id);
    const config::Backend& b = d.Backends.back();
    EXPECT_EQ(b.ID, c.id);
    EXPECT_EQ(b.Kind, "openai");
    EXPECT_EQ(b.BaseURL, "http://localhost:8000/v1");
    EXPECT_EQ(b.APIKey, "");
    EXPECT_FALSE(b.Recommended);
  }
}

TEST(RemoveBackendTest, ClearsOnlyTheRolesItServed) {
  config::Config d;
  // Two providers share the id "local", and both have to go: one left over would still carry the
  // removed name.
  d.Backends = {provider("local"), provider("other"), provider("local")};
  d.Models = {model("a", "local", "ua"), model("b", "other", "ub"), model("c", "local", "uc")};
  d.Roles.Main = "a";
  d.Roles.Decision = "c";
  d.Roles.Opus = "b";
  d.Roles.Vision = "gone";  // names no model: stays, and Problems reports it
  d.WebSearch.Via = "local";
  d.Documents.Via = "other";
  // Decision and main are cleared through different models, "c" and "a", since what counts is the
  // provider behind the model.
  EXPECT_EQ(RemoveBackend(d, "local"), (std::vector<Slot>{"main", "decision"}));
  // ASSERT stops the test here, as the next line would index into an empty vector if the removal
  // took too much.
  ASSERT_EQ(d.Backends.size(), 1u);
  EXPECT_EQ(d.Backends[0].ID, "other");
  EXPECT_EQ(ids(d), (std::vector<std::string>{"b"}));
  EXPECT_EQ(d.Roles.Opus, "b");
  EXPECT_EQ(d.Roles.Vision, "gone");
  EXPECT_EQ(d.WebSearch.Via, "");
  EXPECT_EQ(d.Documents.Via, "other");
  // Passes the same slots on to the sentence the user sees after such a removal.
  EXPECT_EQ(ClearedWarning({"main", "decision"}, "provider local was removed"),
            "Main, Decision have no model now: provider local was removed. Pick another.");
}

TEST(ValidURLTest, Table) {
  struct Case {
    std::string url;
    bool valid;
  };
  for (const Case& c : {Case{"http://localhost:8000/v1", true}, Case{"https://api.example.com", true},
                        Case{"HTTPS://API.EXAMPLE.COM/v1", true}, Case{"  http://h/v1\t", true},
                        Case{"http://[::1]:8080/", true}, Case{"ftp://h/x", false}, Case{"localhost:8000/v1", false},
                        Case{"example.com/v1", false}, Case{"javascript:alert(1)", false}, Case{"http:///v1", false},
                        Case{"http://", false}, Case{"", false}, Case{"http://exa mple.com", false},
                        Case{"http://h/v 1", false}, Case{"http://h/\x01", false},
                        Case{"http://h/\x7f", false}}) {
    EXPECT_EQ(ValidURL(c.url), c.valid) << c.url;
  }
}

TEST(ProblemsTest, EverySentenceInItsOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas below capture nothing and convert to
    // it.
    void (*fault)(config::Config&);
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"clean", [](config::Config&) {}, {}},
      {"blank_id", [](config::Config& c) { c.Backends.push_back(provider("   ")); }, {"Every provider needs a name."}},
      {"two_empty_ids",
       [](config::Config& c) {
         // One empty id would break only the first rule. The second one also makes the empty name
         // a duplicate, so both sentences appear.
         c.Backends.push_back(provider(""));
         c.Backends.push_back(provider(""));
       },
       {"Every provider needs a name.", "Provider names must be unique."}},
      {"duplicate",
       [](config::Config& c) {
         // Together with the provider from the clean draft this makes three of the same name, yet
         // the sentence must appear once.
         c.Backends.push_back(provider("local"));
         c.Backends.push_back(provider("local"));
       },
       {"Provider names must be unique."}},
      {"leading_blank_is_another_name", [](config::Config& c) { c.Backends.push_back(provider(" local")); }, {}},
      {"port_1023", [](config::Config& c) { c.Port = 1023; }, {"The port must be between 1024 and 65535."}},
      {"port_65536", [](config::Config& c) { c.Port = 65536; }, {"The port must be between 1024 and 65535."}},
      {"port_1024", [](config::Config& c) { c.Port = 1024; }, {}},
      {"port_65535", [](config::Config& c) { c.Port = 65535; }, {}},
      {"bad_urls",
       [](config::Config& c) {
         // Both addresses lack the http or https scheme. The sentences follow the providers' order
         // and name the provider at fault.
         c.Backends[0].BaseURL = "localhost:8000";
         c.Backends.push_back(provider("js"));
         c.Backends.back().BaseURL = "javascript:alert(1)";
       },
       {"Provider local: the base URL must be http:// or https://.",
        "Provider js: the base URL must be http:// or https://."}},
      {"orphan_model",
       [](config::Config& c) { c.Models.push_back(model("lost", "gone", "u")); },
       {"Model lost refers to a provider that no longer exists."}},
      {"missing_roles",
       [](config::Config& c) {
         // The roles are set out of order, but the sentences follow kSlots: main, small, codex.
         // The small role is called "haiku" there, as the text uses its label in lower case.
         c.Roles.Small = "s";
         c.Roles.Main = "x";
         c.Roles.Codex = "c";
       },
       {"The main model (x) is not available on any provider.", "The haiku model (s) is not available on any provider.",
        "The codex model (c) is not available on any provider."}},
      {"paddle_ftp", [](config::Config& c) { c.Documents.PaddleOCR = "ftp://ocr"; },
       {"The PaddleOCR URL must be http:// or https://."}},
      {"paddle_ftp_via_provider",
       [](config::Config& c) {
         // With a route set, the bad address is not looked at. The key is needed to keep the list
         // empty, since a route through a provider without one is itself a problem.
         c.Documents.PaddleOCR = "ftp://ocr";
         c.Documents.Via = "local";
         c.Backends[0].APIKey = "k";
       },
       {}},
      {"paddle_ftp_local_only",
       [](config::Config& c) {
         // LocalOnly alone also keeps the address from being checked, with no route set.
         c.Documents.PaddleOCR = "ftp://ocr";
         c.Documents.LocalOnly = true;
       },
       {}},
      {"paddle_unfinished", [](config::Config& c) { c.Documents.PaddleOCR = "http://"; },
       {"The PaddleOCR URL must be http:// or https://."}},
      {"search_via_blank_key_openai",
       [](config::Config& c) {
         // A key of blanks counts as none, because it is trimmed before the check.
         c.WebSearch.Via = "local";
         c.Backends[0].APIKey = "  ";
       },
       {"Web search goes through local, which has no API key."}},
      {"routes_to_nowhere",
       [](config::Config& c) {
         // Neither id belongs to a provider, so the sentence about the missing provider is used,
         // and the key is not asked about.
         c.WebSearch.Via = "gone";
         c.Documents.Via = "also";
       },
       {"Web search goes through gone, which isn't a provider any more.",
        "Documents goes through also, which isn't a provider any more."}},
      {"documents_via_blank_key", [](config::Config& c) { c.Documents.Via = "local"; },
       {"Documents goes through local, which has no API key."}},
      {"search_key_missing", [](config::Config& c) { c.WebSearch.Provider = "tavily"; },
       {"Web search needs an API key (or turn it off)."}},
      {"search_key_missing_but_off",
       [](config::Config& c) {
         // The same provider without a key as in the row before, but switched off, so the missing
         // key no longer matters.
         c.WebSearch.Provider = "tavily";
         c.WebSearch.Off = true;
       },
       {}},
      {"search_key_given",
       [](config::Config& c) {
         c.WebSearch.Provider = "brave";
         c.WebSearch.APIKey = "k";
       },
       {}},
      {"all_at_once",
       [](config::Config& c) {
         // One fault for several of the checks at once pins the order of the sentences across
         // them. The new provider has an empty id, which is why its address sentence reads
         // "Provider :" with nothing between.
         c.Port = 80;
         c.Backends.push_back(provider(""));
         c.Backends.back().BaseURL = "nope";
         c.Models.push_back(model("lost", "gone", "u"));
         c.Roles.Opus = "o";
         c.WebSearch.Provider = "brave";
       },
       {"Every provider needs a name.", "The port must be between 1024 and 65535.",
        "Provider : the base URL must be http:// or https://.", "Model lost refers to a provider that no longer exists.",
        "The opus model (o) is not available on any provider.", "Web search needs an API key (or turn it off)."}},
  };
  for (const Case& c : cases) {
    // A new clean draft for each row, since the fault edits it in place.
    config::Config d = clean();
    c.fault(d);
    EXPECT_EQ(Problems(d), c.problems) << c.name;
  }
}

TEST(ProblemsTest, HostileDraftsGiveSentencesNotCrashes) {
  config::Config d = clean();
  for (int i = 0; i < 10000; ++i) {
    // Odd numbers go to "local" and even ones to an id no provider has, 5000 of each. The upstream
    // names begin with "u", so none of them equals a model id.
    d.Models.push_back(model("m\x01" + std::to_string(i), i % 2 ? "local" : "gone\x01\n", "u\x01" + std::to_string(i)));
  }
  d.Backends.push_back(provider("ctl\x01\x7f"));
  // The line break sits inside the address, where trimming does not reach it, so ValidURL refuses
  // it.
  d.Backends.back().BaseURL = "http://h/\n/v1";
  const std::vector<std::string> problems = Problems(d);
  // One sentence for the bad address and one for each of the 5000 models without a provider. Roles
  // and routes add none.
  ASSERT_EQ(problems.size(), 1u + 5000u);
  EXPECT_EQ(problems.front(), "Provider ctl\x01\x7f: the base URL must be http:// or https://.");
  // The last even number below 10000 is 9998. The literal is cut after \x01 so that the digits are
  // not read as part of the escape.
  EXPECT_EQ(problems.back(), "Model m\x01" "9998 refers to a provider that no longer exists.");
  const std::vector<ChoiceGroup> groups = Groups(d);
  ASSERT_EQ(groups.size(), 1u);  // models of the provider that does not exist stay out
  // The 5000 odd models plus "m" from the clean draft, all under "local". The control-byte
  // provider has no models and so gets no group.
  EXPECT_EQ(groups[0].Items.size(), 1u + 5000u);
  // A new model's id is found in one pass however many there are.
  EXPECT_EQ(EnsureModel(d, "local", "m\x01" "1", nullptr), "m\x01" "1 (local)");
}

// The rows sit on both sides of the limits: 999 and 1000, 999,999 and 1,000,000, 1,499,999 and
// 1,500,000. The largest int64_t divides to 9223372036854 with a remainder of 775,807, which
// rounds up to 9223372036855 without overflowing. Negative numbers are printed as they are.
TEST(ShortContextTest, Table) {
  struct Case {
    int64_t n;
    std::string text;
  };
  for (const Case& c : {Case{0, "0"}, Case{999, "999"}, Case{1000, "1k"}, Case{131072, "131k"}, Case{999999, "999k"},
                        Case{1000000, "1M"}, Case{1048576, "1M"}, Case{1499999, "1M"}, Case{1500000, "2M"},
                        Case{2500000, "3M"}, Case{-5, "-5"},
                        Case{INT64_MAX, "9223372036855M"}}) {
    EXPECT_EQ(ShortContext(c.n), c.text) << c.n;
  }
}

// A false fact and an unknown one give the same text, and the separator appears only between
// parts, so a single fact stands alone.
TEST(FactsTest, JoinsWhatIsKnownAndTrue) {
  struct Case {
    std::optional<int64_t> window;
    std::optional<bool> logprobs, vision;
    std::string facts;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt, std::nullopt, ""}, Case{131072, true, true, "131k · logprobs · vision"},
                        Case{std::nullopt, false, true, "vision"}, Case{8000, false, false, "8k"},
                        Case{std::nullopt, true, std::nullopt, "logprobs"}}) {
    const ChoiceItem i = item("p", "u", "", c.window, c.logprobs, c.vision);
    EXPECT_EQ(i.Facts, c.facts);
    // Calling Facts again on the finished item must give the stored text, as it does not read the
    // Facts field itself.
    EXPECT_EQ(Facts(i), c.facts);
  }
}

TEST(GroupsTest, ProvidersInOrderWithTheirModels) {
  config::Config d;
  // The providers are listed in another order than their models appear, so the groups can only get
  // "b" before "a" by following the providers. "empty" has no models and must not show up.
  d.Backends = {provider("empty"), provider("b"), provider("a")};
  // An empty model id makes item treat the model as not configured, so its title falls back to
  // "raw" and it is not enabled.
  config::Model known = model("", "a", "raw");
  known.Vision = false;
  d.Models = {model("x", "a", "ux"), model("y", "b", "uy"), model("lost", "gone", "u"), known};
  const std::vector<ChoiceGroup> groups = Groups(d);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Backend, "b");
  EXPECT_EQ(groups[1].Backend, "a");
  ASSERT_EQ(groups[1].Items.size(), 2u);
  const ChoiceItem& unnamed = groups[1].Items[1];
  EXPECT_EQ(unnamed.Title, "raw");
  EXPECT_FALSE(unnamed.Enabled);
  // A known false must arrive as false and not as unset, since the page gets the two as different
  // values.
  EXPECT_EQ(unnamed.Vision, false);
  EXPECT_EQ(groups[1].Items[0].Title, "x");
  EXPECT_TRUE(groups[1].Items[0].Enabled);
  // An empty draft is valid input and gives no groups.
  EXPECT_TRUE(Groups(config::Config{}).empty());
}

// In unknown_id, main names a model that exists, but the note stays empty because main is used
// only when the decision role is empty. In configured_wins, the configured false beats the probe's
// true.
TEST(DecisionNoteTest, FromTheModelOrItsProbe) {
  struct Case {
    const char* name;
    std::string decision, main;
    std::optional<bool> configured, probed;
    std::string note;
  };
  for (const Case& c : {
           Case{"none", "", "", std::nullopt, std::nullopt, ""},
           Case{"unknown_id", "ghost", "m", std::nullopt, std::nullopt, ""},
           Case{"true", "m", "", true, std::nullopt,
                "m returns logprobs, so auto mode approves actions with a single-token decision."},
           Case{"false_from_main", "", "m", false, std::nullopt,
                "m has no logprobs, so auto mode approvals use slower generated answers."},
           Case{"from_probe", "m", "", std::nullopt, true,
                "m returns logprobs, so auto mode approves actions with a single-token decision."},
           Case{"configured_wins", "m", "", false, true,
                "m has no logprobs, so auto mode approvals use slower generated answers."},
           Case{"unchecked", "m", "", std::nullopt, std::nullopt,
                "Not checked yet whether m returns logprobs. Test its provider to find out."},
       }) {
    config::Config d;
    d.Models = {model("m", "p", "up")};
    d.Models[0].Logprobs = c.configured;
    d.Roles.Decision = c.decision;
    d.Roles.Main = c.main;
    std::map<std::string, core::Probe> probes;
    // The first entry says false for another upstream name. Taking the first entry instead of the
    // matching one would give the wrong sentence in from_probe and unchecked.
    probes["p"].Models = {core::ProbedModel{"other", std::nullopt, false, std::nullopt},
                          core::ProbedModel{"up", std::nullopt, c.probed, std::nullopt}};
    EXPECT_EQ(DecisionNote(d, probes), c.note) << c.name;
  }
}

// No slots must give no text at all, not a sentence without a subject. The other rows show "has"
// for one slot and "have" for several, with labels in place of slot names.
TEST(ClearedWarningTest, Table) {
  EXPECT_EQ(ClearedWarning({}, "x was turned off"), "");
  EXPECT_EQ(ClearedWarning({"small"}, "x was turned off"), "Haiku has no model now: x was turned off. Pick another.");
  EXPECT_EQ(ClearedWarning({"main", "opus", "vision"}, "r"), "Main, Opus, Vision have no model now: r. Pick another.");
}

}  // namespace
}  // namespace mirefold::app
