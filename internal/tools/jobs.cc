// Install and update jobs: one per tool at a time, each bounded by the job limit, each ending
// with nothing or one Error whose sentence the user reads.
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "internal/tools/tools.h"
#include "internal/tools/tools_internal.h"

namespace mirefold::tools {

namespace {

// Gives back either the caller's own callback or the static no-op, both by reference, so nothing
// is copied and the result must not outlive the argument. Calling an empty std::function throws,
// so this is what lets the jobs report progress without checking for null.
const Progress& OrNothing(const Progress& progress) {
  static const Progress kNothing = [](const std::string&) {};
  return progress ? progress : kNothing;
}

// A value for the POSIX shell inside single quotes; a single quote inside becomes '"'"'.
std::string SingleQuoted(std::string_view s) {
  // For example, it's becomes 'it'"'"'s': the quoted run is closed, a double-quoted quote is
  // added, and a new run is opened. An empty value still yields '' and so stays one word in the
  // shell.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Shell commands run in the user's login shell, which reads their start-up files. A plain sh
// (dash on Debian) has no pipefail and would stop at its first line, so bash runs them there.
Cmd ShellCmd(const std::string& shell, std::string script, std::vector<std::string> env = {}) {
  std::string_view base = shell;
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  // /bin/sh is cut down to sh and replaced by bash, while /bin/zsh is kept whole. The bare name
  // has no slash, so the runner looks it up on PATH instead of treating it as a file path.
  return Cmd{base == "sh" ? "bash" : shell, {"-lc", std::move(script)}, std::move(env)};
}

// An unset or empty HOME falls back to the password database entry of the real user. When that
// fails too the result is empty, so callers can't count on a folder.
std::string HomeFolder() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

// The names the Codex builds are published under.
std::pair<std::string, std::string> SystemAndProcessor() {
  utsname u{};
  if (::uname(&u) != 0) return {"linux", ""};
  std::string os = base::AsciiLower(u.sysname);
  std::string arch = u.machine;
  // Only these two names are translated, so x86_64 becomes amd64 and a name such as riscv64 passes
  // through as uname gives it.
  if (arch == "x86_64") arch = "amd64";
  if (arch == "aarch64") arch = "arm64";
  return {os, arch};
}

}  // namespace

// Claims the tool, runs the job on this thread under the time limit, and rewrites the error when
// the context ended. A second call for the same tool is turned away at once and doesn't wait.
Error Manager::exclusive(const base::Context& ctx, std::string_view tool, std::string_view verb,
                         const Progress& progress, const Job& job) {
  {
    // The check and the claim share one lock, so two callers can't both find the tool free. The
    // lock is dropped before the job starts, which lets the other tool's job run meanwhile.
    std::lock_guard lk(mu_);
    if (busy_.contains(tool)) {
      return Error{std::string(DisplayName(tool)) + " is already being installed or updated.", {}, {}};
    }
    busy_.emplace(tool);
  }
  // The destructor gives up the claim on each way out, a thrown exception included. It takes the
  // lock itself, so it must be created after the block above has released it. The name is a copy
  // of its own.
  struct Release {
    Manager& m;
    std::string tool;
    ~Release() {
      std::lock_guard lk(m.mu_);
      m.busy_.erase(tool);
    }
  } release{*this, std::string(tool)};

  base::Context jobCtx = base::Context::WithTimeout(ctx, Tuning.JobLimit);
  Error err = job(jobCtx, OrNothing(progress));
  // This has to be read before Cancel, which would otherwise make an ordinary failure look like a
  // cancelled job.
  base::Error end = jobCtx.Err();
  jobCtx.Cancel();
  // Both must hold: a job that succeeded just as the limit passed stays a success. The output tail
  // is kept, but the cause becomes the context's error in place of the killed command's exit.
  if (err && end) {
    std::string message = end.Is(base::kDeadlineExceeded)
                              ? fmt::format("{} {} took too long and was stopped.", verb, DisplayName(tool))
                              : fmt::format("{} {} was cancelled.", verb, DisplayName(tool));
    return Error{std::move(message), std::move(err.Tail), end};
  }
  return err;
}

Error Manager::Install(const base::Context& ctx, std::string_view tool, const Progress& progress) {
  // A tool that is already present takes the update path, with its wording and its refusals: a
  // shell alias is reported, not installed over.
  if (Find(tool)) return Update(ctx, tool, progress);
  return exclusive(ctx, tool, "Installing", progress, [this, tool](const base::Context& c, const Progress& p) {
    if (tool == kCodex) return installCodexRelease(c, "", p);
    return installClaude(c, p);
  });
}

Error Manager::Update(const base::Context& ctx, std::string_view tool, const Progress& progress) {
  std::optional<Found> found = Find(tool);
  if (!found) return Error{std::string(DisplayName(tool)) + " isn't installed.", {}, {}};
  if (found->Path.empty()) {
    return Error{std::string(DisplayName(tool)) +
                     " was found as a shell alias or function; update it the way you installed it.",
                 {}, {}};
  }
  // Finding and detecting happen before the tool is claimed, so a missing tool or an alias is
  // reported as such even while another job for it is running.
  Detected d = detect(tool, found->Path);
  return exclusive(ctx, tool, "Updating", progress, [this, tool, d](const base::Context& c, const Progress& p) {
    if (tool == kCodex) return updateCodex(c, d, p);
    return updateClaude(c, d, p);
  });
}

Error Manager::installClaude(const base::Context& ctx, const Progress& progress) {
  progress("Running Anthropic's Claude Code installer…");
  // bash, not sh: pipefail is what makes a failed download fail the pipeline, and dash has none.
  RunResult r = Run(ctx, ShellCmd(Env.Shell, "set -o pipefail; curl -fsSL " + SingleQuoted(Sources.ClaudeInstallSh) + " | bash"),
                    progress);
  if (r.Err) return failed("The Claude Code installer failed", std::move(r.Lines), r.Err);
  return confirm(ctx, kClaudeCode, "The Claude Code installer finished, but claude can't be found", r.Lines, progress);
}

Error Manager::updateClaude(const base::Context& ctx, const Detected& found, const Progress& progress) {
  // The found program updates itself and is started directly, without a shell, so its path needs
  // no quoting.
  if (found.Method == "native") {
    progress("Running claude update…");
    RunResult r = Run(ctx, Cmd{found.Path, {"update"}, {}}, progress);
    if (r.Err) return failed("`claude update` failed", std::move(r.Lines), r.Err);
    return confirm(ctx, kClaudeCode, "", r.Lines, progress);
  }
  if (found.Method == "npm" || found.Method == "brew") {
    if (Error err = updateWithPackageManager(ctx, kClaudeCode, found, progress)) return err;
    return confirm(ctx, kClaudeCode, "", {}, progress);
  }
  return Error{fmt::format("mirefold doesn't know how {} at {} was installed, so it can't update it. Update it the "
                           "way you installed it.",
                           DisplayName(kClaudeCode), found.Path),
               {}, {}};
}

Error Manager::updateCodex(const base::Context& ctx, const Detected& found, const Progress& progress) {
  if (found.Method == "github") {
    // A failed version probe doesn't stop the update; the release install is then simply given no
    // installed version.
    base::Result<std::string> installed = Version(ctx, found.Path);
    return installCodexRelease(ctx, installed ? *installed : "", progress);
  }
  if (found.Method == "standalone") {
    progress("Running OpenAI's Codex installer…");
    RunResult r = Run(ctx,
                      ShellCmd(Env.Shell, "set -o pipefail; curl -fsSL " + SingleQuoted(Sources.CodexInstallSh) + " | bash",
                               {"CODEX_NON_INTERACTIVE=1"}),
                      progress);
    if (r.Err) return failed("OpenAI's Codex installer failed", std::move(r.Lines), r.Err);
    return confirm(ctx, kCodex, "", r.Lines, progress);
  }
  if (found.Method == "npm" || found.Method == "brew") {
    if (Error err = updateWithPackageManager(ctx, kCodex, found, progress)) return err;
    return confirm(ctx, kCodex, "", {}, progress);
  }
  return Error{fmt::format("mirefold doesn't know how {} at {} was installed, so it can't update it. Update it the "
                           "way you installed it.",
                           DisplayName(kCodex), found.Path),
               {}, {}};
}

Error Manager::updateWithPackageManager(const base::Context& ctx, std::string_view tool, const Detected& found,
                                        const Progress& progress) {
  progress(fmt::format("Updating {} with {}…", DisplayName(tool), found.Method));
  if (found.Method == "npm") {
    // The tool's own folder goes first on PATH, so an npm beside it wins over others. The export
    // runs inside the script, after the login shell's start-up files, so they can't put another
    // folder ahead. "$PATH" stays outside the single quotes to be expanded.
    std::string script = "export PATH=" + SingleQuoted(Env.dir(found.Path)) + ":\"$PATH\"; npm install -g " +
                         std::string(npmPackage(tool)) + "@latest";
    RunResult r = Run(ctx, ShellCmd(Env.Shell, std::move(script)), progress);
    if (r.Err) return failed(fmt::format("Updating {} with npm failed", DisplayName(tool)), std::move(r.Lines), r.Err);
    return {};
  }
  // Both callers pass only npm or brew, so whatever isn't npm is Homebrew here.
  RunResult r = Run(ctx, Cmd{found.Brew, {"upgrade", found.Formula}, {"HOMEBREW_NO_ENV_HINTS=1", "NONINTERACTIVE=1"}},
                    progress);
  if (r.Err) return failed(fmt::format("Homebrew couldn't update {}", found.Formula), std::move(r.Lines), r.Err);
  return {};
}

Error Manager::confirm(const base::Context& ctx, std::string_view tool, std::string_view missing,
                       const std::vector<std::string>& lines, const Progress& progress) {
  // Looks the tool up afresh, since the command may have put it somewhere else than before. A
  // version that can't be read only costs the closing progress line; the job still succeeds.
  std::optional<Found> found = Find(tool);
  if (found && !found->Path.empty()) {
    if (base::Result<std::string> v = Version(ctx, found->Path)) {
      progress(fmt::format("{} {} is installed.", DisplayName(tool), *v));
    }
    return {};
  }
  // Absence is an error only when the caller gave a sentence for it, as the Claude Code install
  // does. An alias, found but without a path, also passes.
  if (found || missing.empty()) return {};
  return Error{std::string(missing) + ".", lines, {}};
}

// ---- Making managers ----------------------------------------------------------------------------

std::unique_ptr<Manager> New() {
  auto m = std::make_unique<Manager>();
  auto [os, arch] = SystemAndProcessor();
  m->Env.OS = os;
  m->Env.Arch = arch;
  m->Env.Home = HomeFolder();
  // Must be set before the login shell is chosen, because it is handed to that call below.
  m->Exists = exists;
  m->Env.Shell = launch::LoginShell(
      [](std::string_view name) {
        // A string_view needn't end in a null byte, which getenv requires, hence the temporary
        // string.
        const char* v = std::getenv(std::string(name).c_str());
        return std::string(v != nullptr ? v : "");
      },
      m->Exists);
  m->Sources = DefaultSources();
  m->HTTP = NewHTTPClient();
  m->Find = launch::Find;
  m->Run = runCmd;
  m->Version = readVersion;
  m->Link = linkDir;
  m->FreshPath = launch::FreshPath;
  return m;
}

// These free functions share one manager, built on first use, so the home folder and login shell
// are read from the environment once and later changes to it go unnoticed.
Info Status(const base::Context& ctx, std::string_view tool) { return Default().Status(ctx, tool); }
Error Install(const base::Context& ctx, std::string_view tool, const Progress& progress) {
  return Default().Install(ctx, tool, progress);
}
Error Update(const base::Context& ctx, std::string_view tool, const Progress& progress) {
  return Default().Update(ctx, tool, progress);
}

}  // namespace mirefold::tools
