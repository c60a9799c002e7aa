/*
 * Turns a launch context into the command line, environment and shell text that start one of two
 * coding tools against a gateway on 127.0.0.1. Build rejects a context without a usable model and
 * then fills a Command for the tool; Render and NewSession both go through Build and turn that
 * Command into POSIX shell text. The renderer indexes the arguments by position, so the builders
 * and the renderer must agree on their order. Values pass through TOML quoting first, where the
 * tool expects TOML, and through shell quoting last.
 */
#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "base/text.h"
#include "internal/launch/launch.h"

namespace mirefold::launch {

namespace {

constexpr std::string_view kProvider = "mirefold";

// The result points into ctx.Config and is null both when there is no config and when the id
// matches no configured model; callers then leave out the limits.
const config::Model* configured(const Context& ctx, std::string_view id) {
  return ctx.Config == nullptr ? nullptr : ctx.Config->Model(id);
}

// Reads ctx.Config without a null check when no model was chosen, so it must be reached through
// Build, which rejects a null config.
Command claudeCommand(const Context& ctx) {
  std::string main;
  std::string heavy;
  std::string small;
  // A chosen model replaces the roles completely: with Model "m" and no Heavy or Background, all
  // three are "m" even if the config has an Opus role. Without a chosen model, Heavy and
  // Background are ignored.
  if (!ctx.Model.empty()) {
    main = ctx.Model;
    heavy = ctx.Heavy.empty() ? ctx.Model : ctx.Heavy;
    small = ctx.Background.empty() ? ctx.Model : ctx.Background;
  } else {
    const config::Roles& roles = ctx.Config->Roles;
    main = roles.Main;
    heavy = roles.Opus.empty() ? main : roles.Opus;
    small = roles.Small.empty() ? main : roles.Small;
  }
  Command cmd;
  cmd.Env = {
      {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(ctx.Port)},
      {"ANTHROPIC_AUTH_TOKEN", ctx.Token},
      {"ANTHROPIC_MODEL", main},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", main},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL_NAME", main},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL", heavy},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL_NAME", heavy},
      {"ANTHROPIC_DEFAULT_FABLE_MODEL", heavy},
      {"ANTHROPIC_DEFAULT_FABLE_MODEL_NAME", heavy},
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", small},
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME", small},
      {"ANTHROPIC_SMALL_FAST_MODEL", small},
      // Auto mode's safety checks go to the engine, which answers them, instead of waiting on
      // a server check that cannot pass through a gateway.
      {"CLAUDE_CODE_AUTO_MODE_SERVER", "0"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"API_TIMEOUT_MS", "900000"},
  };
  // The limits come from the main model alone, even when the heavy or small model differs.
  if (const config::Model* m = configured(ctx, main)) {
    if (m->ContextWindow && *m->ContextWindow > 0) {
      cmd.Env.push_back({"CLAUDE_CODE_MAX_CONTEXT_TOKENS", std::to_string(*m->ContextWindow)});
    }
    // The threshold is tested apart from the window, so a model with no window but a threshold of
    // 5000 still gets this row.
    if (int64_t at = m->EffectiveAutoCompactAt(); at >= 1) {
      cmd.Env.push_back({"CLAUDE_CODE_AUTO_COMPACT_WINDOW", std::to_string(at)});
    }
  }
  cmd.Program = std::string(kClaudeCode);
  // renderPOSIX reads these four entries by index, and it quotes the mode at 1 and the path at 3.
  cmd.Args = {"--permission-mode", ctx.PermissionMode.empty() ? std::string("auto") : ctx.PermissionMode,
              "--settings", ctx.ClaudeSettingsPath};
  return cmd;
}

Command codexCommand(const Context& ctx) {
  const std::string model = Model(kCodex, ctx);
  const std::string key = "model_providers." + std::string(kProvider);
  std::vector<std::string> overrides = {
      "model=" + TOMLString(model),
      "model_provider=" + TOMLString(kProvider),
  };
  // A model without a configured entry or a positive window gets no override here, leaving six
  // overrides instead of seven.
  if (const config::Model* m = configured(ctx, model); m != nullptr && m->ContextWindow && *m->ContextWindow > 0) {
    overrides.push_back("model_context_window=" + std::to_string(*m->ContextWindow));
  }
  overrides.push_back(key + ".name=" + TOMLString(kProvider));
  overrides.push_back(key + ".base_url=" + TOMLString("http://127.0.0.1:" + std::to_string(ctx.Port) + "/v1"));
  overrides.push_back(key + ".wire_api=" + TOMLString("responses"));
  overrides.push_back(key + ".env_key=" + TOMLString("MIREFOLD_TOKEN"));
  Command cmd;
  cmd.Env = {{"MIREFOLD_TOKEN", ctx.Token}};
  cmd.Program = std::string(kCodex);
  cmd.Args = {"--approve-for-me"};
  // Each override becomes its own "-c" pair after the single leading flag, so the argument count
  // is 1 + 2 * overrides: 13 for six, 15 for seven. renderPOSIX walks the list on that basis.
  for (auto& o : overrides) {
    cmd.Args.push_back("-c");
    cmd.Args.push_back(std::move(o));
  }
  return cmd;
}

// Bytes outside ASCII fail all of these tests, so a value such as "é" gets quoted. The tilde is
// left out because a shell would expand it.
bool shellSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

}  // namespace

const std::vector<Choice>& PermissionModeChoices() {
  static const std::vector<Choice> kChoices = {
      {"auto", "Auto"},
      {"default", "Ask"},
      {"acceptEdits", "Accept edits"},
      {"plan", "Plan"},
      {"bypassPermissions", "Bypass permissions"},
  };
  return kChoices;
}

// A chosen model wins for either tool; the Codex role counts for Codex only, and Main is the
// fallback. An empty result means nothing is configured.
std::string Model(std::string_view tool, const Context& ctx) {
  if (!ctx.Model.empty()) return ctx.Model;
  if (ctx.Config == nullptr) return {};
  if (tool == kCodex && !ctx.Config->Roles.Codex.empty()) return ctx.Config->Roles.Codex;
  return ctx.Config->Roles.Main;
}

// A Codex role alone is not enough: without a Main role or a chosen model this fails for both
// tools. A tool name other than kCodex gets the Claude command.
base::Result<Command> Build(std::string_view tool, const Context& ctx) {
  if (ctx.Config == nullptr || (ctx.Config->Roles.Main.empty() && ctx.Model.empty())) {
    return base::Fail(base::Error::New(std::string(kErrNoMainModel)));
  }
  return tool == kCodex ? codexCommand(ctx) : claudeCommand(ctx);
}

std::string QuoteIfNeeded(std::string_view value) {
  // Unquoted, an empty value would vanish as an argument, so it becomes ''.
  if (value.empty()) return Quote(value);
  for (char c : value) {
    if (!shellSafe(c)) return Quote(value);
  }
  return std::string(value);
}

std::string Quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      // A single-quoted string cannot contain its own quote, so this closes it, adds the quote
      // inside double quotes and opens it again: it's becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Works on decoded runes, not bytes, so multibyte text passes through intact and an invalid byte
// such as 0xFF comes out as the replacement character U+FFFD.
std::string TOMLString(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  while (!value.empty()) {
    base::DecodedRune d = base::DecodeRune(value);
    char32_t r = d.Rune;
    value.remove_prefix(d.Width);
    switch (r) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // TOML allows no other control character in a basic string, not even escaped as
        // itself, so each is written as its code point.
        if (r < 0x20 || r == 0x7F) {
          out += "\\u00";
          out += kHex[(r >> 4) & 0xF];
          out += kHex[r & 0xF];
        } else {
          base::AppendRune(out, r);
        }
    }
  }
  out += '"';
  return out;
}

// Exports come first so that the tool started on the last line inherits them. There is no trailing
// newline.
std::string renderPOSIX(std::string_view tool, const Command& cmd) {
  std::string out;
  for (const auto& v : cmd.Env) {
    out += "export " + v.Name + "=" + QuoteIfNeeded(v.Value) + "\n";
  }
  if (tool == kCodex) {
    out += cmd.Program + " " + cmd.Args[0] + " \\";
    // Starts after the lone flag and takes a pair at a time. The backslash is added only when
    // another pair follows, since one after the last pair would continue the command onto whatever
    // comes next.
    for (size_t i = 1; i + 1 < cmd.Args.size(); i += 2) {
      out += "\n  " + cmd.Args[i] + " " + Quote(cmd.Args[i + 1]);
      if (i + 2 < cmd.Args.size()) out += " \\";
    }
  } else {
    out += cmd.Program + " " + cmd.Args[0] + " " + QuoteIfNeeded(cmd.Args[1]) + " " + cmd.Args[2] + " " +
           Quote(cmd.Args[3]);
  }
  return out;
}

// The word "command" makes the shell skip this function and find the real program; without it the
// function would call itself forever. The function sets no environment, so it relies on
// MIREFOLD_TOKEN being exported already. "$@" passes on the user's own arguments, as in "codex
// resume --last".
std::string codexFunction(const Command& cmd) {
  std::string out = "codex() { command codex";
  for (const auto& a : cmd.Args) out += " " + QuoteIfNeeded(a);
  out += " \"$@\"; }";
  return out;
}

base::Result<std::string> Render(std::string_view tool, const Context& ctx, Shell /*shell*/) {
  auto cmd = Build(tool, ctx);
  if (!cmd) return base::Fail(cmd.error());
  return renderPOSIX(tool, *cmd);
}

// Command is the same text Render gives. Function is filled for Codex only, since its overrides
// live in arguments and would be lost on a later plain "codex"; the Claude endpoint and models
// stay in the exported variables.
base::Result<Session> NewSession(std::string_view tool, const Context& ctx, Shell /*shell*/) {
  auto cmd = Build(tool, ctx);
  if (!cmd) return base::Fail(cmd.error());
  Session s;
  s.Command = renderPOSIX(tool, *cmd);
  if (tool == kCodex) {
    s.After =
        "Codex has ended. This window is still connected to mirefold: run \"codex resume --last\" to pick up "
        "where you left off.";
    s.Function = codexFunction(*cmd);
  } else {
    s.After =
        "Claude Code has ended. This window is still connected to mirefold: run \"claude --continue\" to pick up "
        "where you left off.";
  }
  return s;
}

base::Result<std::string> EnsureClaudeSettings(const std::string& folder) {
  std::string path = folder.empty() ? std::string("claude-settings.json") : folder + "/claude-settings.json";
  // Compares exact bytes, so different spacing counts as a change. A failed read, including a
  // missing file, falls through to the write.
  if (auto have = base::ReadFile(path); have && *have == kClaudeSettings) return path;
  // The folder has to exist before the file can be written into it; a failure here returns before
  // anything is written.
  if (base::Error err = base::MkdirAll(folder, 0700)) return base::Fail(std::move(err));
  if (base::Error err = base::AtomicWriteFile(path, kClaudeSettings, 0600)) return base::Fail(std::move(err));
  return path;
}

}  // namespace mirefold::launch
