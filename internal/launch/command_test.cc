/*
 * Checks the launch commands from the outside: exact rendered text for both tools, then the model,
 * limit and permission choices behind it, then quoting and the settings file on disk. Most tests
 * build a config, wrap it in a context that points to it, and inspect the result of Build, Render
 * or NewSession. Because the context keeps a pointer, a later change to the config shows up in the
 * next call. The golden texts pin order as well as content, so adding or moving a variable or
 * override means updating them.
 */
#include <sys/stat.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/launch/launch.h"
#include "internal/launch/launch_test_util.h"

namespace mirefold::launch {
namespace {

using testing::TempDir;
using ::testing::ElementsAre;

// One configured model that is also the Main role, with a window of 200000 and no compact
// threshold of its own, so tests using it see the derived threshold.
config::Config settings() {
  config::Config c;
  c.Roles.Main = "main-model";
  config::Model m;
  m.ID = "main-model";
  m.BackendID = "b";
  m.Upstream = "up";
  m.ContextWindow = 200000;
  c.Models.push_back(m);
  return c;
}

// The context borrows the config, which must therefore outlive it. The token is made of characters
// that need no shell quoting, so it appears bare in the golden texts.
Context context(const config::Config& c) {
  Context ctx;
  ctx.Config = &c;
  ctx.Port = 18775;
  ctx.Token = "tok-EN_123";
  ctx.ClaudeSettingsPath = "/home/u/.config/Quenterra/mirefold/claude-settings.json";
  return ctx;
}

// A missing variable yields a marker instead of an empty string, so a test can tell a row that was
// left out from one set to nothing.
std::string valueOf(const std::vector<Var>& env, std::string_view name) {
  for (const auto& v : env) {
    if (v.Name == name) return v.Value;
  }
  return "<absent>";
}

std::vector<std::string> names(const std::vector<Var>& env) {
  std::vector<std::string> out;
  for (const auto& v : env) out.push_back(v.Name);
  return out;
}

// The settings path holds both an apostrophe and spaces, so the last line shows the quoting at
// work while the plain values stay bare. The compact window of 170000 is 85% of the 200000 window,
// since the model sets no threshold.
TEST(RenderTest, ClaudeCodeGolden) {
  config::Config c = settings();
  Context ctx = context(c);
  ctx.ClaudeSettingsPath = "/Users/o'neil/my settings/claude-settings.json";
  auto text = Render("claude", ctx, Shell::kPOSIX);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "export ANTHROPIC_BASE_URL=http://127.0.0.1:18775\n"
            "export ANTHROPIC_AUTH_TOKEN=tok-EN_123\n"
            "export ANTHROPIC_MODEL=main-model\n"
            "export ANTHROPIC_DEFAULT_SONNET_MODEL=main-model\n"
            "export ANTHROPIC_DEFAULT_SONNET_MODEL_NAME=main-model\n"
            "export ANTHROPIC_DEFAULT_OPUS_MODEL=main-model\n"
            "export ANTHROPIC_DEFAULT_OPUS_MODEL_NAME=main-model\n"
            "export ANTHROPIC_DEFAULT_FABLE_MODEL=main-model\n"
            "export ANTHROPIC_DEFAULT_FABLE_MODEL_NAME=main-model\n"
            "export ANTHROPIC_DEFAULT_HAIKU_MODEL=main-model\n"
            "export ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME=main-model\n"
            "export ANTHROPIC_SMALL_FAST_MODEL=main-model\n"
            "export CLAUDE_CODE_AUTO_MODE_SERVER=0\n"
            "export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1\n"
            "export API_TIMEOUT_MS=900000\n"
            "export CLAUDE_CODE_MAX_CONTEXT_TOKENS=200000\n"
            "export CLAUDE_CODE_AUTO_COMPACT_WINDOW=170000\n"
            "claude --permission-mode auto --settings '/Users/o'\"'\"'neil/my settings/claude-settings.json'");
}

// The Codex role names a model that is not in the config, so no context window override appears
// and six overrides remain. Each is wrapped twice: TOML double quotes inside, shell single quotes
// outside. The last line has no backslash.
TEST(RenderTest, CodexGolden) {
  config::Config c = settings();
  c.Roles.Codex = "org/model:v1";
  Context ctx = context(c);
  auto text = Render("codex", ctx, Shell::kPOSIX);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "export MIREFOLD_TOKEN=tok-EN_123\n"
            "codex --approve-for-me \\\n"
            "  -c 'model=\"org/model:v1\"' \\\n"
            "  -c 'model_provider=\"mirefold\"' \\\n"
            "  -c 'model_providers.mirefold.name=\"mirefold\"' \\\n"
            "  -c 'model_providers.mirefold.base_url=\"http://127.0.0.1:18775/v1\"' \\\n"
            "  -c 'model_providers.mirefold.wire_api=\"responses\"' \\\n"
            "  -c 'model_providers.mirefold.env_key=\"MIREFOLD_TOKEN\"'");

  // With the main model's context window: seven overrides.
  c.Roles.Codex.clear();
  // Clearing the role above changes what ctx sees, as it points to c. The model falls back to
  // Main, which is configured, so the window override joins in third place: the flag at 0, model
  // at 1 and 2, provider at 3 and 4, window at 5 and 6. That makes 1 + 2 * 7 = 15 arguments.
  auto cmd = Build("codex", ctx);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Args.size(), 15u);
  EXPECT_EQ(cmd->Args[5], "-c");
  EXPECT_EQ(cmd->Args[6], "model_context_window=200000");
  EXPECT_EQ(cmd->Args[2], "model=\"main-model\"");
}

// Follows the three model slots through both sources. The last four fields of a row are the case's
// expectations plus its background choice; empty strings in the earlier ones mean "not set", which
// is what triggers each fallback.
TEST(BuildTest, ClaudeModelsPerRole) {
  struct Case {
    std::string name;
    std::string main, opus, small;  // the roles
    std::string model, heavy, background;
    std::string wantMain, wantHeavy, wantSmall;
  };
  // The first row has a Main role "r" that must not leak in once "m" is chosen. The last row sets
  // heavy "h" and background "b" without a chosen model: both are dropped, and small falls back to
  // Main "m" because no Small role is set.
  const std::vector<Case> cases = {
      {"chosen model alone fills every row", "r", "", "", "m", "", "", "m", "m", "m"},
      {"chosen models", "r", "ro", "", "m", "h", "b", "m", "h", "b"},
      {"roles without opus", "m", "", "s", "", "", "", "m", "m", "s"},
      {"roles ignore heavy and background choices", "m", "o", "", "", "h", "b", "m", "o", "m"},
  };
  for (const auto& c : cases) {
    config::Config s;
    s.Roles.Main = c.main;
    s.Roles.Opus = c.opus;
    s.Roles.Small = c.small;
    Context ctx = context(s);
    ctx.Model = c.model;
    ctx.Heavy = c.heavy;
    ctx.Background = c.background;
    auto cmd = Build("claude", ctx);
    ASSERT_TRUE(cmd) << c.name;
    for (auto n : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME"}) {
      EXPECT_EQ(valueOf(cmd->Env, n), c.wantMain) << c.name << " " << n;
    }
    for (auto n : {"ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME", "ANTHROPIC_DEFAULT_FABLE_MODEL",
                   "ANTHROPIC_DEFAULT_FABLE_MODEL_NAME"}) {
      EXPECT_EQ(valueOf(cmd->Env, n), c.wantHeavy) << c.name << " " << n;
    }
    for (auto n : {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME", "ANTHROPIC_SMALL_FAST_MODEL"}) {
      EXPECT_EQ(valueOf(cmd->Env, n), c.wantSmall) << c.name << " " << n;
    }
    // Model must agree with what Build puts in the main slot, since the two work out the choice
    // separately for Claude.
    EXPECT_EQ(Model("claude", ctx), c.wantMain) << c.name;
  }
}

// The window and the compact threshold are separate rows, each left out on its own terms. Both are
// looked up through the main model.
TEST(BuildTest, ContextWindowRows) {
  struct Case {
    std::string name;
    std::optional<int64_t> window, compactAt;
    bool configured;
    std::string wantMax, wantCompact;
  };
  // Without a threshold it is 85% of the window, rounded down: 100 gives 85, but 1 gives 0, which
  // is below the minimum of 1, so that row is dropped. An explicit 0 also drops it instead of
  // falling back to 85. An explicit 5000 stands even with no window.
  const std::vector<Case> cases = {
      {"window only", 100, std::nullopt, true, "100", "85"},
      {"window of one", 1, std::nullopt, true, "1", "<absent>"},
      {"compact at zero", 100, 0, true, "100", "<absent>"},
      {"compact only", std::nullopt, 5000, true, "<absent>", "5000"},
      {"window zero", 0, std::nullopt, true, "<absent>", "<absent>"},
      {"main names no configured model", 100, 50, false, "<absent>", "<absent>"},
  };
  for (const auto& c : cases) {
    config::Config s;
    // The model is always configured as "m"; pointing Main at "elsewhere" makes the lookup fail,
    // so neither row appears although the model has both limits.
    s.Roles.Main = c.configured ? "m" : "elsewhere";
    config::Model m;
    m.ID = "m";
    m.ContextWindow = c.window;
    m.AutoCompactAt = c.compactAt;
    s.Models.push_back(m);
    auto cmd = Build("claude", context(s));
    ASSERT_TRUE(cmd) << c.name;
    EXPECT_EQ(valueOf(cmd->Env, "CLAUDE_CODE_MAX_CONTEXT_TOKENS"), c.wantMax) << c.name;
    EXPECT_EQ(valueOf(cmd->Env, "CLAUDE_CODE_AUTO_COMPACT_WINDOW"), c.wantCompact) << c.name;
    // The optional rows always come last, after the fixed fifteen.
    EXPECT_EQ(names(cmd->Env)[14], "API_TIMEOUT_MS") << c.name;
  }
}

// Runs through the order chosen model, Codex role, Main role. None of these names is configured,
// so the window override is absent and the argument count stays at 13.
TEST(BuildTest, CodexModelChoiceAndPlainFields) {
  struct Case {
    std::string name, model, codexRole, main, want;
  };
  for (const auto& c : std::vector<Case>{{"chosen", "m", "c", "r", "m"},
                                         {"codex role", "", "c", "r", "c"},
                                         {"main role", "", "", "r", "r"}}) {
    config::Config s;
    s.Roles.Main = c.main;
    s.Roles.Codex = c.codexRole;
    Context ctx = context(s);
    ctx.Model = c.model;
    ctx.PermissionMode = "plan";  // Codex takes no permission mode
    auto cmd = Build("codex", ctx);
    ASSERT_TRUE(cmd) << c.name;
    EXPECT_EQ(cmd->Program, "codex");
    EXPECT_EQ(cmd->Args[2], "model=\"" + c.want + "\"") << c.name;
    EXPECT_EQ(cmd->Args.size(), 13u) << c.name;  // --approve-for-me and six pairs
    // Codex gets its endpoint and model through arguments, so the token is the only variable
    // exported.
    EXPECT_THAT(names(cmd->Env), ElementsAre("MIREFOLD_TOKEN"));
    EXPECT_EQ(Model("codex", ctx), c.want) << c.name;
  }
}

TEST(BuildTest, NoMainModel) {
  const std::string want = "no main model is configured. Add a provider and pick a model in Settings first";
  // The two failing contexts differ: this one has no config at all, while noRole has a config
  // whose Main role is empty. Both must give the same message through Build and NewSession for
  // either tool.
  Context none;
  config::Config empty;
  Context noRole = context(empty);
  for (const Context* ctx : {&none, &noRole}) {
    for (auto tool : {"claude", "codex"}) {
      auto cmd = Build(tool, *ctx);
      ASSERT_FALSE(cmd);
      EXPECT_EQ(cmd.error().message(), want);
      auto session = NewSession(tool, *ctx, Shell::kPOSIX);
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error().message(), want);
    }
  }
  // A chosen model is enough without a main role.
  noRole.Model = "m";
  // Still uses the empty config, so this also shows that the builder copes with a model that has
  // no configured entry.
  EXPECT_TRUE(Build("claude", noRole));
}

// An empty permission mode falls back to "auto", and a set one is passed through unchanged.
// Arguments are compared before rendering, so the settings path carries no shell quotes here.
TEST(BuildTest, PermissionModeAndArguments) {
  config::Config s = settings();
  Context ctx = context(s);
  auto cmd = Build("claude", ctx);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(cmd->Program, "claude");
  EXPECT_THAT(cmd->Args, ElementsAre("--permission-mode", "auto", "--settings", ctx.ClaudeSettingsPath));
  ctx.PermissionMode = "bypassPermissions";
  EXPECT_EQ(Build("claude", ctx)->Args[1], "bypassPermissions");
  // The first choice, "auto", is also the fallback mode. The order is pinned because the list is
  // read by position here.
  EXPECT_EQ(PermissionModeChoices().size(), 5u);
  EXPECT_EQ(PermissionModeChoices()[1].Value, "default");
  EXPECT_EQ(PermissionModeChoices()[1].Label, "Ask");
}

// The role "it's" has an apostrophe to run through both layers: TOML leaves it alone inside double
// quotes, and the shell layer then has to break out of its single quotes for it.
TEST(SessionTest, AfterTextsAndCodexFunction) {
  config::Config s = settings();
  s.Roles.Codex = "it's";
  Context ctx = context(s);
  auto claude = NewSession("claude", ctx, Shell::kPOSIX);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->After,
            "Claude Code has ended. This window is still connected to mirefold: run \"claude --continue\" to pick up "
            "where you left off.");
  // Claude gets no shell function; its settings are carried by the exports in Command.
  EXPECT_EQ(claude->Function, "");
  EXPECT_EQ(claude->Command, *Render("claude", ctx, Shell::kPOSIX));
  auto codex = NewSession("codex", ctx, Shell::kPOSIX);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->After,
            "Codex has ended. This window is still connected to mirefold: run \"codex resume --last\" to pick up "
            "where you left off.");
  // The function holds the same overrides as the command, on one line. The flag and each "-c" stay
  // bare because they contain only characters that need no quoting, while the TOML double quotes
  // force the values to be quoted.
  EXPECT_EQ(codex->Function,
            "codex() { command codex --approve-for-me -c 'model=\"it'\"'\"'s\"' -c 'model_provider=\"mirefold\"'"
            " -c 'model_providers.mirefold.name=\"mirefold\"'"
            " -c 'model_providers.mirefold.base_url=\"http://127.0.0.1:18775/v1\"'"
            " -c 'model_providers.mirefold.wire_api=\"responses\"'"
            " -c 'model_providers.mirefold.env_key=\"MIREFOLD_TOKEN\"' \"$@\"; }");
}

// Covers both sides of the test for plain characters. A leading dash does not cause quoting, so
// "-rf" stays as it is. Substitutions, globs, the tilde, spaces and newlines do, and a newline is
// kept literally inside the quotes.
TEST(QuoteTest, QuoteIfNeeded) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "''"},
           {"abc-XYZ_09", "abc-XYZ_09"},
           {"org/model:v1.5@x%y+z=w,", "org/model:v1.5@x%y+z=w,"},
           {"-rf", "-rf"},
           {"a b", "'a b'"},
           {"it's", "'it'\"'\"'s'"},
           {"$(id)", "'$(id)'"},
           {"`id`", "'`id`'"},
           {"a\nb", "'a\nb'"},
           {"~", "'~'"},
           {"*", "'*'"},
           {"é", "'é'"},
       }) {
    EXPECT_EQ(QuoteIfNeeded(c.in), c.want) << c.in;
  }
  // Quote wraps even a plain word, unlike QuoteIfNeeded. Two apostrophes give two full break-outs
  // in a row, between the opening and closing quotes.
  EXPECT_EQ(Quote("plain"), "'plain'");
  EXPECT_EQ(Quote("''"), "''\"'\"''\"'\"''");
}

TEST(QuoteTest, TOMLString) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"", "\"\""},
           {"gpt-5", "\"gpt-5\""},
           {"say \"hi\"", "\"say \\\"hi\\\"\""},
           {"back\\slash", "\"back\\\\slash\""},
           {"tab\tnl\n", "\"tab\\tnl\\n\""},
           {std::string("nul\0x", 5), "\"nul\\u0000x\""},
           {"cr\r bell\a esc\x1b del\x7f", "\"cr\\u000D bell\\u0007 esc\\u001B del\\u007F\""},
           {"bad\xff", "\"bad\xEF\xBF\xBD\""},
           {"ü €", "\"ü €\""},
       }) {
    EXPECT_EQ(TOMLString(c.in), c.want) << c.in;
  }
}

// Goes through three states of the file in order: missing, identical and different. Each step
// starts from what the one before left on disk.
TEST(ClaudeSettingsTest, WrittenOnlyWhenDifferent) {
  TempDir t;
  // Two levels that do not exist yet, so the call has to create the parent folder as well.
  const std::string folder = t / "conf/nested";
  auto path = EnsureClaudeSettings(folder);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, folder + "/claude-settings.json");
  EXPECT_EQ(testing::readFile(*path), "{\"attribution\":{\"commit\":\"\",\"pr\":\"\"}}\n");
  EXPECT_EQ(kClaudeSettings.size(), 38u);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // Masking with 0777 drops the file type bits, leaving just the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same bytes: left alone (a rewrite would replace the file).
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The inode number identifies the file itself, so it would reveal a replacement even when the
  // content is the same.
  const ino_t before = st.st_ino;
  ASSERT_TRUE(EnsureClaudeSettings(folder));
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, before);

  // The same object spelled differently: rewritten to the exact bytes.
  testing::writeFile(*path, "{\"attribution\": {\"commit\":\"\",\"pr\":\"\"}}\n", 0644);
  // The added space makes the bytes differ although the JSON means the same. The file was also put
  // down with mode 0644, so the check below shows that the rewrite brings back 0600.
  ASSERT_TRUE(EnsureClaudeSettings(folder));
  EXPECT_EQ(testing::readFile(*path), kClaudeSettings);
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A regular file stands where a parent folder is needed. Reading the settings fails first, which
// is not reported; the error that comes back is the one from creating the folder.
TEST(ClaudeSettingsTest, FolderThatCannotBeMade) {
  TempDir t;
  testing::writeFile(t / "file", "x");
  auto path = EnsureClaudeSettings(t / "file/sub");
  ASSERT_FALSE(path);
  EXPECT_THAT(path.error().message(), ::testing::HasSubstr("not a directory"));
}

}  // namespace
}  // namespace mirefold::launch
