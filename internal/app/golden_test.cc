// The records the settings page receives, compared with the JSON files under tests/golden that
// the page's own tests read too, so that the page and the application cannot drift apart.
// MIREFOLD_UPDATE_GOLDEN=1 rewrites the files from what the application writes now.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "base/file.h"
#include "internal/app/app.h"
#include "internal/app/app_testing.h"

namespace mirefold::app {
namespace {

using namespace app::testing;

std::string pretty(const jsonx::Value& v) { return jsonx::Indent(jsonx::Marshal(v), "", "  ") + "\n"; }

// Settings with a gateway that recommends, a local provider, models with and without facts,
// and roles, documents and web search set.
constexpr const char* kSettings = R"({"port": 20002, "accessToken": "golden-token-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
  "backends": [
    {"id": "gw.example", "kind": "skerry", "baseURL": "https://gw.example/v1", "apiKey": "sk-golden",
     "recommended": {"main": "big", "decision": "small"}},
    {"id": "local", "kind": "openai", "baseURL": "http://127.0.0.1:8000/v1"}],
  "models": [
    {"id": "big", "backend": "gw.example", "upstream": "big", "contextWindow": 1048576, "logprobs": true, "vision": true},
    {"id": "small", "backend": "gw.example", "upstream": "small", "contextWindow": 131072, "logprobs": true},
    {"id": "qwen", "backend": "local", "upstream": "qwen3-coder"}],
  "roles": {"main": "big", "decision": "small", "vision": "qwen"},
  "documents": {"local": "ocr"},
  "webSearch": {"via": "gw.example"}})";

class GoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    put(path_, kSettings);
    app_ = New(path_, {});
    app_->LoginItem = std::make_shared<FakeLoginItem>();
    app_->EnsureClaudeSettings = [](const std::string& dir) -> base::Result<std::string> { return dir; };
  }

  // Compares the record with its file, or rewrites the file when asked to.
  void Check(const std::string& name, const jsonx::Value& record) {
    const std::string file = std::string(MIREFOLD_GOLDEN_DIR) + "/" + name + ".json";
    const std::string got = pretty(record);
    const char* update = std::getenv("MIREFOLD_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
      ASSERT_FALSE(base::WriteFile(file, got, 0644)) << file;
      return;
    }
    EXPECT_EQ(got, slurp(file)) << name << ": run with MIREFOLD_UPDATE_GOLDEN=1 after a deliberate change";
  }

  TempDir dir_;
  const std::string path_ = dir_.file("mirefold.json");
  std::unique_ptr<App> app_;
};

TEST_F(GoldenTest, View) {
  const View v = app_->EditRemoveBackend(app_->Config(), "local");
  Check("view", v.ToJSON());
  Check("view-empty", app_->Describe(config::Config{}).ToJSON());
}

TEST_F(GoldenTest, ChoiceGroup) {
  const std::vector<ChoiceGroup> groups = Groups(app_->Config());
  ASSERT_EQ(groups.size(), 2u);
  Check("choice-group", groups[0].ToJSON());
}

TEST_F(GoldenTest, SaveResult) {
  config::Config bad = app_->Config();
  bad.Port = 80;
  Check("save-result-refused", app_->Save(bad).ToJSON());
  config::Config none = app_->Config();
  none.Models.clear();  // saved, and nothing to run
  Check("save-result-saved", app_->Save(none).ToJSON());
}

TEST_F(GoldenTest, ProbeView) {
  core::Probe p;
  p.Reachable = true;
  p.LatencyMS = 42;
  p.Models = {core::ProbedModel{"big", 1048576, true, true}, core::ProbedModel{"embed", std::nullopt, false, std::nullopt}};
  p.Gateway = core::Gateway{};
  p.Gateway->WebSearch = true;
  p.Gateway->Defaults.Main = "big";
  Check("probe-view", ProbeView{p, app_->Describe(app_->Config())}.ToJSON());
}

TEST_F(GoldenTest, CheckResult) {
  Check("check-result", CheckResult{false, "Rate limited (the key is valid)"}.ToJSON());
}

TEST_F(GoldenTest, KeyNeedAndKeysResult) {
  config::Config s = app_->Config();
  s.Backends[0].APIKey.clear();
  jsonx::Array needs;
  for (const KeyNeed& n : Needs(s, {"gw.example", "local"})) needs.push_back(n.ToJSON());
  Check("key-needs", jsonx::Value(std::move(needs)));
  KeysResult r;
  r.Errors["gw.example"] = "That key wasn't accepted. Check that you pasted all of it.";
  r.View = app_->Describe(s);
  Check("keys-result", r.ToJSON());
}

TEST_F(GoldenTest, ImportPreviewAndResult) {
  const std::string bytes = R"({"format": "mirefold-settings", "version": 1,
  "providers": [{"id": "lab", "kind": "anthropic", "baseURL": "https://lab.example/v1"}],
  "models": [{"id": "opus", "backend": "lab", "upstream": "claude-opus"}],
  "roles": {"main": "opus", "opus": "opus"}})";
  base::Result<ImportPreview> preview = app_->PreviewImport(bytes);
  ASSERT_TRUE(preview.has_value());
  Check("import-preview", preview->ToJSON());
  base::Result<ImportResult> result = app_->ImportInto(app_->Config(), bytes);
  ASSERT_TRUE(result.has_value());
  Check("import-result", result->ToJSON());
}

}  // namespace
}  // namespace mirefold::app
