#include "internal/share/share.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/jsonx/jsonx.h"

namespace mirefold::share {
namespace {

config::Backend backend(std::string id, std::string kind, std::string url, std::string key = "") {
  return {std::move(id), std::move(kind), std::move(url), std::move(key), std::nullopt};
}

config::Model model(std::string id, std::string backend, std::string upstream) {
  config::Model m;
  m.ID = std::move(id);
  m.BackendID = std::move(backend);
  m.Upstream = std::move(upstream);
  return m;
}

// A file with one provider and one model, with the given members replaced.
std::string fileWith(const std::string& providers, const std::string& models = "[]", const std::string& extra = "") {
  return R"({"format": "mirefold-settings", "version": 1, "providers": )" + providers + R"(, "models": )" + models +
         extra + "}";
}

TEST(MarshalTest, AnEmptyExport) {
  EXPECT_EQ(Marshal(Export(config::Config{})), R"({
  "format": "mirefold-settings",
  "version": 1,
  "providers": [],
  "models": [],
  "roles": {
    "main": ""
  },
  "documents": {},
  "webSearch": {}
}
)");
}

TEST(MarshalTest, KeysInTheFilesOrderAndOnlyWhenSet) {
  config::Config c;
  c.Backends = {backend("gw", "skerry", "https://gw.example/v1", "sk-gateway")};
  c.Backends[0].Recommended = config::Recommended{"big", "", "", "", "", ""};
  config::Model m = model("big <b>&", "gw", "big");
  m.ContextWindow = 131072;
  m.Logprobs = false;
  m.ThinkingOff.emplace("zeta", jsonx::Value(1));
  m.ThinkingOff.emplace("alpha", jsonx::Value(true));
  c.Models = {m, model("plain", "gw", "p")};
  c.Roles.Main = "plain";
  c.Roles.Decision = "big <b>&";
  c.Documents = {"gw", "", "text", true};
  c.WebSearch = {"", "brave", "brave-key", true};
  c.Port = 20000;
  c.AccessToken = "token";
  c.Launch.DefaultModel = "plain";
  c.HeaderTimeoutSeconds = 30;
  EXPECT_EQ(Marshal(Export(c)), R"({
  "format": "mirefold-settings",
  "version": 1,
  "providers": [
    {
      "id": "gw",
      "kind": "skerry",
      "baseURL": "https://gw.example/v1"
    }
  ],
  "models": [
    {
      "id": "big \u003cb\u003e\u0026",
      "backend": "gw",
      "upstream": "big",
      "contextWindow": 131072,
      "logprobs": false,
      "thinkingOff": {
        "alpha": true,
        "zeta": 1
      }
    },
    {
      "id": "plain",
      "backend": "gw",
      "upstream": "p"
    }
  ],
  "roles": {
    "main": "plain",
    "decision": "big \u003cb\u003e\u0026"
  },
  "documents": {
    "via": "gw",
    "local": "text",
    "localOnly": true
  },
  "webSearch": {
    "provider": "brave",
    "off": true
  }
}
)");
}

TEST(ExportTest, NoSecretEverReachesTheFile) {
  config::Config c;
  c.AccessToken = "CANARY-TOKEN";
  c.Backends = {backend("a", "openai", "http://user:CANARY-PASS@10.1.2.3:8000/v1?api_key=CANARY-Q&x=1#f", "CANARY-KEY-A"),
                backend("b", "anthropic", "https://CANARY-USER@api.example/v1?token=CANARY-T", "CANARY-KEY-B"),
                backend("c", "skerry", "https://gw.example/v1?Secret=CANARY-S&sig=ok&AUTH=CANARY-AU", "CANARY-KEY-C")};
  c.Backends[2].Recommended = config::Recommended{"CANARY-REC", "", "", "", "", ""};
  c.WebSearch = {"", "tavily", "CANARY-SEARCH", false};
  c.Documents.PaddleOCR = "http://ocr:CANARY-OCR@127.0.0.1:8080/?access_token=CANARY-OT";
  const std::string text = Marshal(Export(c));
  EXPECT_EQ(text.find("CANARY"), std::string::npos) << text;
  const File f = Export(c);
  EXPECT_EQ(f.Providers[0].BaseURL, "http://10.1.2.3:8000/v1?x=1#f");
  EXPECT_EQ(f.Providers[1].BaseURL, "https://api.example/v1");
  EXPECT_EQ(f.Providers[2].BaseURL, "https://gw.example/v1?sig=ok");
  EXPECT_EQ(f.Documents.PaddleOCR, "http://127.0.0.1:8080/");
  // Still a file the reader takes.
  EXPECT_TRUE(Parse(text).has_value());
}

TEST(ParseTest, RoundTrip) {
  config::Config c;
  c.Backends = {backend("local", "openai", "http://localhost:8000/v1"), backend("gw", "skerry", "https://gw/v1")};
  config::Model m = model("q", "local", "qwen");
  m.AutoCompactAt = 1000;
  m.Vision = true;
  m.ThinkingOff.emplace("chat_template_kwargs", jsonx::ParseObject(R"({"enable_thinking":false})"));
  c.Models = {m, model("g", "gw", "big")};
  c.Roles = {"q", "g", "q", "g", "q", "g"};
  c.Documents = {"gw", "http://ocr:8080", "off", false};
  c.WebSearch = {"gw", "tavily", "", true};
  const std::string text = Marshal(Export(c));
  base::Result<File> back = Parse(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(Marshal(*back), text);
}

TEST(ParseTest, FailuresAreTheirPhrases) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string phrase;
  };
  const std::string ok = R"({"id": "p", "kind": "openai", "baseURL": "http://h/v1"})";
  const std::string notSettings = "this isn't a mirefold settings file";
  const std::vector<Case> cases = {
      {"not_json", "{format", notSettings},
      {"empty", "", notSettings},
      {"array", "[]", notSettings},
      {"other_format", R"({"format": "other", "version": 1})", notSettings},
      {"no_format", R"({"version": 1})", notSettings},
      {"format_not_text", R"({"format": 1})", notSettings},
      {"wrong_shape", R"({"format": "mirefold-settings", "providers": {}})", notSettings},
      {"version_text", R"({"format": "mirefold-settings", "version": "1"})", notSettings},
      {"newer", R"({"format": "mirefold-settings", "version": 2})",
       "this settings file is from a newer mirefold (version 2); update mirefold first"},
      {"unknown_kind", fileWith(R"([{"id": "p\"q", "kind": "vertex", "baseURL": "http://h/v1"}])"),
       R"(provider "p\"q" has an unknown kind "vertex")"},
      {"duplicate", fileWith("[" + ok + "," + ok + "]"), "the providers need unique names"},
      {"blank_id", fileWith(R"([{"id": "  ", "baseURL": "http://h/v1"}])"), "the providers need unique names"},
      {"leading_blank_url", fileWith(R"([{"id": "p", "baseURL": " http://h/v1"}])"), R"(provider "p" has no usable URL)"},
      {"no_scheme", fileWith(R"([{"id": "p", "baseURL": "h:8000/v1"}])"), R"(provider "p" has no usable URL)"},
      {"ftp", fileWith(R"([{"id": "p", "baseURL": "ftp://h/v1"}])"), R"(provider "p" has no usable URL)"},
      {"javascript", fileWith(R"js([{"id": "p", "baseURL": "javascript:alert(1)"}])js"), R"(provider "p" has no usable URL)"},
      {"space_inside", fileWith(R"([{"id": "p", "baseURL": "http://h/v 1"}])"), R"(provider "p" has no usable URL)"},
      {"control_id", fileWith(R"([{"id": "p\u0001", "baseURL": "nope"}])"), R"(provider "p\x01" has no usable URL)"},
      {"model_other_provider", fileWith("[" + ok + "]", R"([{"id": "m", "backend": "x", "upstream": "u"}])"),
       R"(model "m" doesn't fit the providers in the file)"},
      {"model_no_upstream", fileWith("[" + ok + "]", R"([{"id": "m", "backend": "p", "upstream": ""}])"),
       R"(model "m" doesn't fit the providers in the file)"},
      {"model_repeated",
       fileWith("[" + ok + "]", R"([{"id": "m", "backend": "p", "upstream": "u"}, {"id": "m", "backend": "p", "upstream": "v"}])"),
       R"(model "m" doesn't fit the providers in the file)"},
      {"model_no_id", fileWith("[" + ok + "]", R"([{"backend": "p", "upstream": "u"}])"),
       R"(model "" doesn't fit the providers in the file)"},
      {"nested_deep", R"({"format": "mirefold-settings", "x": )" + std::string(10000, '[') + std::string(10000, ']') + "}",
       notSettings},
      {"huge_garbage", std::string(50 << 20, '{'), notSettings},
  };
  for (const Case& c : cases) {
    base::Result<File> got = Parse(c.bytes);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.phrase) << c.name;
  }
}

TEST(ParseTest, WhatItAccepts) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string huge = R"({"format": "mirefold-settings", "note": ")" + std::string(50 << 20, 'x') + R"("})";
  for (const Case& c : {Case{"no_version", R"({"format": "mirefold-settings"})"},
                        Case{"negative_version", R"({"format": "mirefold-settings", "version": -3})"},
                        Case{"unknown_keys_and_case", R"({"Format": "mirefold-settings", "PROVIDERS": [], "extra": {"a": 1}})"},
                        Case{"fifty_megabytes", huge},
                        Case{"roles_unchecked", fileWith("[]", "[]", R"(, "roles": {"main": "nothing"})")}}) {
    base::Result<File> got = Parse(c.bytes);
    EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error().message());
  }
  base::Result<File> f = Parse(fileWith(R"([{"id": "p", "baseURL": "http://h/v1", "apiKey": "smuggled"}])"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Providers[0].Kind, "openai");
  EXPECT_EQ(Marshal(*f).find("smuggled"), std::string::npos);
}

TEST(SummarizeTest, OneLineEach) {
  base::Result<File> f = Parse(fileWith(
      R"([{"id": "p", "baseURL": "http://h/v1"}, {"id": "gw", "kind": "skerry", "baseURL": "https://gw/v1"},
          {"id": "a", "kind": "anthropic", "baseURL": "https://a/v1"}])",
      R"([{"id": "m", "backend": "p", "upstream": "u"}])", R"(, "roles": {"main": "m", "small": "m", "codex": "x"})"));
  ASSERT_TRUE(f.has_value());
  const Preview p = Summarize(*f);
  EXPECT_EQ(p.Providers, (std::vector<std::string>{"p (OpenAI-compatible)", "gw (Skerrygate)", "a (Anthropic)"}));
  EXPECT_EQ(p.Models, (std::vector<std::string>{"m on p"}));
  EXPECT_EQ(p.Roles, (std::vector<std::string>{"Main: m", "Haiku: m", "Codex: x"}));
  EXPECT_EQ(KindLabel("anything"), "OpenAI-compatible");
  const Preview empty = Summarize(File{});
  EXPECT_TRUE(empty.Providers.empty() && empty.Models.empty() && empty.Roles.empty());
}

TEST(SameServerTest, Table) {
  struct Case {
    std::string a, b;
    bool same;
  };
  for (const Case& c : {Case{"http://h/v1", "http://h/v1///", true}, Case{" http://h/v1 ", "http://h/v1/", true},
                        Case{"http://h/v1", "http://H/v1", false}, Case{"http://h/v1", "https://h/v1", false},
                        Case{"", " / ", true}}) {
    EXPECT_EQ(sameServer(c.a, c.b), c.same) << c.a << " | " << c.b;
  }
}

TEST(UniqueTest, Table) {
  const std::vector<std::string> taken = {"local", "local 2", "x"};
  auto isTaken = [&](const std::string& n) { return std::find(taken.begin(), taken.end(), n) != taken.end(); };
  EXPECT_EQ(unique("free", isTaken), "free");
  EXPECT_EQ(unique("local", isTaken), "local 3");
  EXPECT_EQ(unique("x", isTaken), "x 2");
}

// ---- Merge -------------------------------------------------------------------------------

File parsed(const std::string& bytes) {
  base::Result<File> f = Parse(bytes);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  return f ? *f : File{};
}

TEST(MergeTest, TheSameServerIsReusedWithItsKey) {
  config::Config s;
  s.Port = 20000;
  s.AccessToken = "tok";
  s.Launch.Terminal = "xterm";
  s.Backends = {backend("mine", "openai", " http://h:8000/v1 ", "k")};
  const File f = parsed(fileWith(R"([{"id": "theirs", "baseURL": "http://h:8000/v1//"},
                                     {"id": "anth", "kind": "anthropic", "baseURL": "http://h:8000/v1"}])"));
  const Merged m = Merge(s, f);
  ASSERT_EQ(m.Settings.Backends.size(), 2u);
  EXPECT_EQ(m.Providers.at("theirs"), "mine");
  EXPECT_EQ(m.Providers.at("anth"), "anth");
  EXPECT_EQ(m.Settings.Backends[0].APIKey, "k");
  EXPECT_EQ(m.Settings.Backends[1].Kind, "anthropic");
  EXPECT_EQ(m.NeedKeys, (std::vector<std::string>{"anth"}));
  EXPECT_EQ(m.Settings.Port, 20000);
  EXPECT_EQ(m.Settings.AccessToken, "tok");
  EXPECT_EQ(m.Settings.Launch.Terminal, "xterm");
  EXPECT_EQ(s.Backends.size(), 1u);  // the given settings are not changed
}

TEST(MergeTest, CollidingNamesGetNumbersAndReferencesFollow) {
  config::Config s;
  s.Backends = {backend("local", "openai", "http://other/v1")};
  s.Models = {model("q", "local", "q-up")};
  const File f = parsed(fileWith(
      R"([{"id": "local", "baseURL": "http://one/v1"}, {"id": "local 2", "baseURL": "http://two/v1"}])",
      R"([{"id": "q", "backend": "local", "upstream": "q-up"}, {"id": "r", "backend": "local 2", "upstream": "r-up"}])",
      R"(, "roles": {"main": "q", "vision": "r", "opus": "ghost"}, "documents": {"via": "local 2"},
         "webSearch": {"via": "local"})"));
  const Merged m = Merge(s, f);
  std::vector<std::string> ids;
  for (const config::Backend& b : m.Settings.Backends) ids.push_back(b.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"local", "local 2", "local 2 2"}));
  ASSERT_EQ(m.Settings.Models.size(), 3u);
  EXPECT_EQ(m.Settings.Models[1].ID, "q 2");
  EXPECT_EQ(m.Settings.Models[1].BackendID, "local 2");
  EXPECT_EQ(m.Settings.Models[2].BackendID, "local 2 2");
  EXPECT_EQ(m.Settings.Roles.Main, "q 2");
  EXPECT_EQ(m.Settings.Roles.Vision, "r");
  EXPECT_EQ(m.Settings.Roles.Opus, "");  // names nothing in the file
  EXPECT_EQ(m.Settings.Documents.Via, "local 2 2");
  EXPECT_EQ(m.Settings.Documents.Local, "ocr");
  EXPECT_EQ(m.Settings.WebSearch.Via, "local 2");
}

TEST(MergeTest, AConfiguredModelIsReusedAndAnEmptyMainLeavesTheRoles) {
  config::Config s;
  s.Backends = {backend("p", "openai", "http://h/v1", "k")};
  s.Models = {model("mine", "p", "u")};
  s.Roles = {"mine", "", "", "mine", "", ""};
  File f = parsed(fileWith(R"([{"id": "p", "baseURL": "http://h/v1"}])", R"([{"id": "theirs", "backend": "p", "upstream": "u"}])",
                           R"(, "roles": {"main": "theirs"})"));
  Merged m = Merge(s, f);
  EXPECT_EQ(m.Settings.Models.size(), 1u);
  EXPECT_EQ(m.Models.at("theirs"), "mine");
  EXPECT_EQ(m.Settings.Roles.Main, "mine");
  EXPECT_EQ(m.Settings.Roles.Decision, "");  // all six replaced
  EXPECT_TRUE(m.NeedKeys.empty());

  f.Roles = {"", "theirs", "theirs", "theirs", "", ""};
  m = Merge(s, f);
  EXPECT_EQ(m.Settings.Roles.Main, "mine");
  EXPECT_EQ(m.Settings.Roles.Decision, "mine");
  EXPECT_EQ(m.Settings.Roles.Opus, "");
}

TEST(MergeTest, TheSearchKeyStaysOnlyWithTheSameService) {
  struct Case {
    std::string fileProvider;
    std::string key;
  };
  for (const Case& c : {Case{"tavily", "keep-me"}, Case{"brave", ""}, Case{"", ""}}) {
    config::Config s;
    s.WebSearch = {"", "tavily", "keep-me", true};
    File f;
    f.WebSearch.Provider = c.fileProvider;
    const Merged m = Merge(s, f);
    EXPECT_EQ(m.Settings.WebSearch.APIKey, c.key) << c.fileProvider;
    EXPECT_EQ(m.Settings.WebSearch.Provider, c.fileProvider);
    EXPECT_FALSE(m.Settings.WebSearch.Off);
  }
}

TEST(MergeTest, TwoFileProvidersOnOneServerAskTwice) {
  config::Config s;
  s.Backends = {backend("p", "openai", "http://h/v1")};
  const Merged m = Merge(s, parsed(fileWith(R"([{"id": "a", "baseURL": "http://h/v1"}, {"id": "b", "baseURL": "http://h/v1/"}])")));
  EXPECT_EQ(m.NeedKeys, (std::vector<std::string>{"p", "p"}));
  EXPECT_EQ(m.Settings.Backends.size(), 1u);
}

}  // namespace
}  // namespace mirefold::share
