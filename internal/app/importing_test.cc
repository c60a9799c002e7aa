#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/app/app.h"
#include "internal/app/app_testing.h"

namespace mirefold::app {
namespace {

using namespace app::testing;

// Live settings with keys everywhere, a gateway with a key and a local provider.
struct ShareFixture {
  ShareFixture() {
    put(path, R"({"port": 20001, "accessToken": "CANARY-TOKEN-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
      "backends": [{"id": "gw", "kind": "skerry", "baseURL": "https://gw.example/v1", "apiKey": "CANARY-GW"},
                   {"id": "local", "kind": "openai", "baseURL": "http://me:CANARY-PASS@127.0.0.1:8000/v1", "apiKey": "CANARY-LOCAL"}],
      "models": [{"id": "q", "backend": "local", "upstream": "qwen"}],
      "roles": {"main": "q"},
      "webSearch": {"provider": "tavily", "apiKey": "CANARY-SEARCH"}})");
    app = New(path, {});
  }
  TempDir dir;
  const std::string path = dir.file("mirefold.json");
  std::unique_ptr<App> app;
};

TEST(ExportToTest, WritesTheLiveSettingsWithoutSecrets) {
  ShareFixture f;
  const std::string out = f.dir.file("setup.mirefold");
  ASSERT_FALSE(f.app->ExportTo(out));
  const std::string text = slurp(out);
  EXPECT_EQ(text.find("CANARY"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("baseURL": "http://127.0.0.1:8000/v1")"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }());
  ASSERT_FALSE(f.app->ExportTo(out));  // an existing file is overwritten
  EXPECT_EQ(slurp(out), text);
  EXPECT_TRUE(f.app->ExportTo(f.dir.file("no/such/folder/x.mirefold")));
}

TEST(ImportTest, PreviewListsWhatTheFileHolds) {
  ShareFixture f;
  const std::string bytes = R"({"format": "mirefold-settings", "providers": [{"id": "p", "baseURL": "http://h/v1"}],
    "models": [{"id": "m", "backend": "p", "upstream": "u"}], "roles": {"main": "m"}})";
  base::Result<ImportPreview> p = f.app->PreviewImport(bytes);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Providers, (std::vector<std::string>{"p (OpenAI-compatible)"}));
  EXPECT_EQ(p->Models, (std::vector<std::string>{"m on p"}));
  EXPECT_EQ(p->Roles, (std::vector<std::string>{"Main: m"}));
  EXPECT_EQ(p->Data, bytes);

  base::Result<ImportPreview> bad = f.app->PreviewImport(R"({"format": "mirefold-settings", "version": 7})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "this settings file is from a newer mirefold (version 7); update mirefold first");
}

TEST(ImportTest, MergesIntoTheDraftAndSavesNothing) {
  ShareFixture f;
  const std::string before = slurp(f.path);
  const config::Config draft = f.app->Config();
  // Two file providers on one new server, one on the gateway that has a key, and the local
  // server under another name; the main model differs from what the merged draft recommends.
  const std::string bytes = R"({"format": "mirefold-settings", "version": 1,
    "providers": [{"id": "new", "baseURL": "http://other:9000/v1"}, {"id": "again", "baseURL": "http://other:9000/v1/"},
                  {"id": "gateway", "kind": "skerry", "baseURL": "https://gw.example/v1/"},
                  {"id": "mine", "baseURL": "http://me:CANARY-PASS@127.0.0.1:8000/v1"}],
    "models": [{"id": "big", "backend": "new", "upstream": "big"}, {"id": "q", "backend": "gateway", "upstream": "qwen"}],
    "roles": {"main": "q"},
    "webSearch": {"provider": "brave"}})";
  base::Result<ImportResult> r = f.app->ImportInto(draft, bytes);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const config::Config& merged = r->View.Draft;
  ASSERT_EQ(merged.Backends.size(), 3u);
  EXPECT_EQ(merged.Backends[2].ID, "new");
  // "mine" is the local server as written, so it adds nothing.
  ASSERT_EQ(r->Needs.size(), 1u);  // the new server, asked for once
  EXPECT_EQ(r->Needs[0].ID, "new");
  EXPECT_FALSE(r->Needs[0].Required);
  EXPECT_EQ(merged.Roles.Main, "q 2");
  EXPECT_EQ(merged.Launch.DefaultModel, "q 2");  // differs from the recommendation, the first model
  EXPECT_EQ(merged.WebSearch.APIKey, "");
  // Nothing is live or written until a save, which then asks for the search key.
  EXPECT_EQ(slurp(f.path), before);
  EXPECT_EQ(mustJSON(f.app->Config()), mustJSON(draft));
  const SaveResult saved = f.app->Save(merged);
  ASSERT_TRUE(saved.Problems);
  EXPECT_EQ(*saved.Problems, (std::vector<std::string>{"Web search needs an API key (or turn it off)."}));
}

TEST(ImportTest, AMainRoleThatIsTheRecommendationLeavesTheDefaultModel) {
  ShareFixture f;
  config::Config draft = f.app->Config();
  draft.Launch.DefaultModel = "earlier";
  base::Result<ImportResult> r = f.app->ImportInto(
      draft, R"({"format": "mirefold-settings", "providers": [{"id": "local", "baseURL": "http://me:CANARY-PASS@127.0.0.1:8000/v1"}],
                 "models": [{"id": "q", "backend": "local", "upstream": "qwen"}], "roles": {"main": "q"}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->View.Draft.Launch.DefaultModel, "earlier");
  EXPECT_EQ(r->View.Draft.Roles.Main, "q");

  base::Result<ImportResult> bad = f.app->ImportInto(draft, "{not json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "this isn't a mirefold settings file");
}

}  // namespace
}  // namespace mirefold::app
