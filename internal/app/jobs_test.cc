// Tool status, the page's and the tray's records of a tool, and install and update jobs: a
// scripted tool manager feeds progress from several threads, and the real one runs a real
// command that is cancelled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "internal/app/app.h"
#include "internal/app/app_testing.h"

namespace mirefold::app {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Bounded so that a missing call fails the test instead of hanging it.
constexpr auto kPatience = 60s;

// A gate the test opens; a job waits at it.
class Gate {
 public:
  // Sets the flag under the mutex that Wait tests it under, so a job can't read false, miss the
  // notify and sleep on. Nothing sets it back to false: a job that arrives after Open passes
  // straight through.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Has no time limit and doesn't look at the job's context, so cancelling a job held here doesn't
  // release it; only Open does.
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A tool manager whose installs and updates run what the test gives, and whose status is a
// table the test fills.
class ScriptedTools final : public app::Tools {
 public:
  using Script = std::function<base::Error(const base::Context&, const Tool&, const Progress&)>;

  base::Error Install(const base::Context& ctx, const Tool& tool, Progress progress) override {
    return run("install", ctx, tool, progress);
  }
  base::Error Update(const base::Context& ctx, const Tool& tool, Progress progress) override {
    return run("update", ctx, tool, progress);
  }
  // Counts the read and wakes WaitStatusReads before returning. A tool the test gave no entry gets
  // a default Info through operator[], which the tests use as "not installed".
  Info Status(const base::Context&, const Tool& tool) override {
    std::lock_guard lk(mu_);
    ++statusReads_[tool];
    cv_.notify_all();
    Info info = status_[tool];
    // The tool's key is written into the returned copy, so a test can fill the table with a record
    // from installed(), which names no tool.
    info.Tool = tool;
    return info;
  }

  void SetStatus(const Tool& tool, Info info) {
    std::lock_guard lk(mu_);
    status_[tool] = std::move(info);
  }
  void SetScript(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  int StatusReads(const Tool& tool) {
    std::lock_guard lk(mu_);
    return statusReads_[tool];
  }
  // True means that Status was entered n times, not that the application has stored the n-th
  // result yet: the count rises before the Info is returned. A tool not read so far counts as 0.
  bool WaitStatusReads(const Tool& tool, int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return statusReads_[tool] >= n; });
  }
  // Waits until that many operations have begun.
  bool WaitStarted(size_t n) {
    // Counts installs and updates of both tools together. A call is logged before its script runs,
    // so a job that is blocked inside its script already counts as begun.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return calls_.size() >= n; });
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  // Logs the call, such as "install claude", and copies the script under the lock, but runs it
  // outside. A script may block at a Gate or on its context; with mu_ held, that would also stop
  // the other tool's job, Status and the waits. With no script set, the operation succeeds at once
  // and prints nothing.
  base::Error run(const std::string& verb, const base::Context& ctx, const Tool& tool, const Progress& progress) {
    Script s;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(verb + " " + tool);
      cv_.notify_all();
      s = script_;
    }
    return s ? s(ctx, tool, progress) : base::Error{};
  }

  std::mutex mu_;  // guards: status_, statusReads_, calls_, script_
  std::condition_variable cv_;
  std::map<Tool, Info> status_;
  std::map<Tool, int> statusReads_;
  std::vector<std::string> calls_;
  Script script_;
};

// What OnJob was given: every copy passes through `check`, the last one of each tool is kept.
class JobViews {
 public:
  // Read without the lock, on whichever thread delivers the view, so it must be set before the
  // first job starts. It does its own locking.
  std::function<void(const JobView&)> check;

  // The check runs before the copy is stored, so when WaitDone returns, whatever the check
  // recorded already includes the closing copy.
  void Add(const JobView& v) {
    if (check) check(v);
    std::lock_guard lk(mu_);
    ++count_[v.Tool];
    last_[v.Tool] = v;
    cv_.notify_all();
  }
  // Testing contains first keeps the predicate from inserting an empty view through operator[].
  // Only the last copy is kept, so the opening view of a later job of the same tool hides an
  // earlier Done.
  bool WaitDone(const Tool& tool) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return last_.contains(tool) && last_[tool].Done; });
  }
  // Waits for a copy that satisfies the test.
  bool WaitFor(const Tool& tool, const std::function<bool(const JobView&)>& test) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return last_.contains(tool) && test(last_[tool]); });
  }
  JobView Last(const Tool& tool) {
    std::lock_guard lk(mu_);
    return last_[tool];
  }
  int Count(const Tool& tool) {
    std::lock_guard lk(mu_);
    return count_[tool];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Tool, JobView> last_;
  std::map<Tool, int> count_;
};

// Gives each test an App on a settings file in its own temporary directory, with the scripted
// manager in place of the real one and both callbacks recorded. Tests that need a fresh App for
// each case replace it and must set Tools and OnJob again.
class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = New(dir.file("mirefold.json"), {});
    app->Tools = tools;
    app->OnJob = [this](const JobView& v) { views.Add(v); };
    app->OnChange = [this] {
      std::lock_guard lk(mu);
      ++changes;
    };
  }

  TempDir dir;
  std::shared_ptr<ScriptedTools> tools = std::make_shared<ScriptedTools>();
  JobViews views;
  // Declared after tools and views, so it is destroyed before them and a job that ends during
  // destruction can still deliver its closing view.
  std::unique_ptr<App> app;
  std::mutex mu;
  int changes = 0;  // guarded by mu
};

Info installed(std::string version, std::string latest = "", bool canUpdate = false) {
  Info info;
  info.Installed = true;
  info.Path = "/usr/local/bin/x";
  info.Version = std::move(version);
  info.Latest = std::move(latest);
  // Reads the fields, because the parameters have been moved from by now. "2.0.1" with latest
  // "2.1.0" gives true; equal versions or an empty latest give false. Whether the update can be
  // carried out is the separate CanUpdate.
  info.UpdateAvailable = !info.Latest.empty() && info.Latest != info.Version;
  info.CanUpdate = canUpdate;
  info.Method = "npm";
  return info;
}

TEST(ToolMenu, ItemsAndLabels) {
  // The first two cases share this record and differ only in `checked`, so the install item must
  // depend on the status having been read, not on Installed alone.
  Info missing;
  missing.Error = "not found";
  struct Case {
    const char* name;
    Tool tool;
    Info info;
    bool checked;
    std::vector<std::pair<std::string, std::string>> want;  // action, label
  };
  const Case cases[] = {
      {"never checked", "claude", missing, false, {{"launch", "Launch Claude Code\u2026"}}},
      {"not installed", "codex", missing, true,
       {{"launch", "Launch Codex\u2026"}, {"install", "Install Codex\u2026"}}},
      {"installed, current", "claude", installed("2.0.1", "2.0.1", true), true,
       {{"launch", "Launch Claude Code\u2026"}}},
      {"update possible", "claude", installed("2.0.1", "2.1.0", true), true,
       {{"launch", "Launch Claude Code\u2026"}, {"update", "Update Claude Code (2.0.1 \u2192 2.1.0)"}}},
      {"update not possible", "codex", installed("0.40.0", "0.46.0", false), true, {{"launch", "Launch Codex\u2026"}}},
      {"any other tool is Claude Code", "other", missing, true,
       {{"launch", "Launch Claude Code\u2026"}, {"install", "Install Claude Code\u2026"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const MenuItem& m : ToolMenu(c.tool, c.info, c.checked)) {
      // The item carries the key it was asked for: for "other" it stays "other", although the
      // label says Claude Code.
      EXPECT_EQ(m.Tool, c.tool) << c.name;
      got.emplace_back(m.Action, m.Label);
    }
    // Comparing whole lists also fixes the order, launch item first, and rules out extra items.
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(JobsTest, ToolViewFollowsTheStoredStatus) {
  Info broken;
  broken.Error = "The npm registry didn't answer.";
  struct Case {
    const char* name;
    std::optional<Info> status;  // none: never read
    bool checked;
    bool installedWant;
    std::string action;
    std::string problem;
  };
  const Case cases[] = {
      {"never read, though installed", std::nullopt, false, false, "", ""},
      {"not installed", broken, true, false, "install", "The npm registry didn't answer."},
      {"current", installed("2.0.1", "2.0.1", true), true, true, "", ""},
      {"update possible", installed("2.0.1", "2.1.0", true), true, true, "update", ""},
      {"update not possible", installed("2.0.1", "2.1.0", false), true, true, "", ""},
  };
  for (const Case& c : cases) {
    // The old App is gone before the next one is made, so two never live side by side, and no
    // stored status carries over between cases.
    app.reset();
    app = New(dir.file(std::string(c.name) + ".json"), {});
    auto scripted = std::make_shared<ScriptedTools>();
    app->Tools = scripted;
    // The manager would report 9.9.9 as installed, but the first case does no refresh. Its view
    // must still say unchecked and not installed, which shows that ToolView uses the stored status
    // and doesn't ask the manager.
    scripted->SetStatus("claude", installed("9.9.9"));
    if (c.status) {
      scripted->SetStatus("claude", *c.status);
      app->refreshTool(base::Context::Background(), "claude");
    }
    // The qualified name works although the fixture has a member called app: a name before :: is
    // looked up among namespaces and types only.
    const app::ToolView v = app->ToolView("claude");
    EXPECT_EQ(v.Tool, "claude") << c.name;
    EXPECT_EQ(v.Name, "Claude Code") << c.name;
    EXPECT_EQ(v.Checked, c.checked) << c.name;
    EXPECT_EQ(v.Installed, c.installedWant) << c.name;
    EXPECT_EQ(v.Action, c.action) << c.name;
    EXPECT_EQ(v.Problem, c.problem) << c.name;
    EXPECT_EQ(v.InstallURL, launch::InstallURL("claude")) << c.name;
    EXPECT_FALSE(v.Busy) << c.name;
    if (c.status) {
      EXPECT_EQ(v.Version, c.status->Version) << c.name;
      EXPECT_EQ(v.Latest, c.status->Latest) << c.name;
    }
  }
}

TEST_F(JobsTest, RefreshStoresEachToolAndCallsOnChange) {
  EXPECT_FALSE(app->ToolInfo("claude").has_value());
  tools->SetStatus("claude", installed("2.0.1"));
  app->RefreshTools(base::Context::Background());
  EXPECT_EQ(tools->StatusReads("claude"), 1);
  EXPECT_EQ(tools->StatusReads("codex"), 1);
  ASSERT_TRUE(app->ToolInfo("claude").has_value());
  EXPECT_EQ(app->ToolInfo("claude")->Version, "2.0.1");
  EXPECT_EQ(app->ToolInfo("claude")->Tool, "claude");
  ASSERT_TRUE(app->ToolInfo("codex").has_value());
  // The table has no entry for codex, so a default record is stored. "Read and not installed" is
  // thus a different state from "not read", where ToolInfo is empty.
  EXPECT_FALSE(app->ToolInfo("codex")->Installed);
  std::lock_guard lk(mu);
  // One call for each tool, and both have been made by the time RefreshTools returns.
  EXPECT_EQ(changes, 2);
}

TEST_F(JobsTest, WatchToolsRefreshesOnEveryTickOnly) {
  std::mutex m;
  std::condition_variable cv;
  std::vector<base::Context> timers;
  std::vector<base::Duration> asked;
  // Replaces the timer with contexts the test ends by hand, so six hours pass at once. The test
  // depends on copies of a Context sharing one cancellation: it cancels the copy kept in the list,
  // and the watcher sees its own end.
  app->After = [&](base::Duration d) {
    base::Context t = base::Context::WithCancel(base::Context::Background());
    std::lock_guard lk(m);
    timers.push_back(t);
    asked.push_back(d);
    cv.notify_all();
    return t;
  };
  auto waitTimers = [&](size_t n) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, kPatience, [&] { return timers.size() >= n; });
  };
  auto timer = [&](size_t i) {
    std::lock_guard lk(m);
    return timers[i];
  };
  base::Context life = base::Context::WithCancel(base::Context::Background());
  std::jthread watcher([&] { app->WatchTools(life, 6h); });
  ASSERT_TRUE(waitTimers(1));
  EXPECT_EQ(tools->StatusReads("claude"), 0);  // the shell refreshes at start itself
  timer(0).Cancel();                           // six hours pass
  // Waits on codex and then checks claude without waiting, so the test relies on claude being read
  // before codex within a refresh.
  ASSERT_TRUE(tools->WaitStatusReads("codex", 1));
  EXPECT_EQ(tools->StatusReads("claude"), 1);
  // A second timer shows that the refresh is over and the watcher is waiting again. Without this
  // wait, timer(1) could index past the end of the list.
  ASSERT_TRUE(waitTimers(2));
  timer(1).Cancel();
  ASSERT_TRUE(tools->WaitStatusReads("codex", 2));
  // With the third timer handed out, the watcher is past its second refresh when its life ends.
  // The count must then stay at 2, so the end of life isn't taken for a tick.
  ASSERT_TRUE(waitTimers(3));
  life.Cancel();
  watcher.join();
  EXPECT_EQ(tools->StatusReads("claude"), 2);
  std::lock_guard lk(m);
  for (base::Duration d : asked) EXPECT_EQ(d, 6h);
}

TEST_F(JobsTest, JobForAToolThatNeverHadOne) {
  // Even without a job the view names its tool. The expected text has its keys in alphabetical
  // order, not in the order of the struct's fields, and both empty lists written as [].
  const JobView v = app->Job("codex");
  EXPECT_EQ(jsonx::Marshal(v.ToJSON()),
            R"({"done":false,"lines":[],"message":"","name":"Codex","ok":false,"running":false,"tail":[],)"
            R"("tool":"codex","verb":"","version":""})");
  app->CancelJob("codex");  // nothing runs: nothing happens
  EXPECT_FALSE(app->Job("codex").Running);
  EXPECT_TRUE(tools->Calls().empty());
}

TEST_F(JobsTest, ActionsAndOutcomes) {
  struct Case {
    const char* name;
    Tool tool;
    MenuAction action;
    base::Error result;
    std::string version;  // what the status read after the job says
    std::string call;
    std::string verb;
    bool ok;
    std::string message;
    std::vector<std::string> tail;
  };
  // Travels as the payload of the returned error. Its message must become the view's Message and
  // its two output lines the Tail; the inner "exit status 6" must not appear in the view.
  const tools::Error failure{"The Claude Code installer failed.", {"curl: (6) Could not resolve host", "exit 6"},
                             base::Error::New("exit status 6")};
  // Both "launch" and an empty action must run an install. The manager's failure case has a status
  // of 2.1.0, yet the view's Version has to stay empty, because it is filled only for a job that
  // succeeded.
  const Case cases[] = {
      {"install", "claude", "install", {}, "2.1.0", "install claude", "install", true, "Claude Code 2.1.0 is ready.", {}},
      {"update", "codex", "update", {}, "0.46.0", "update codex", "update", true, "Codex 0.46.0 is ready.", {}},
      {"launch installs", "codex", "launch", {}, "", "install codex", "install", true, "Codex is ready.", {}},
      {"unknown action installs", "claude", "", {}, "", "install claude", "install", true, "Claude Code is ready.", {}},
      {"the manager's failure", "claude", "install",
       base::Error::WithPayload(failure, failure.Message, failure.Err), "2.1.0", "install claude", "install", false,
       "The Claude Code installer failed.", failure.Tail},
      {"any other failure", "codex", "update", base::Error::New("no network here"), "", "update codex", "update", false,
       "no network here", {}},
  };
  for (const Case& c : cases) {
    app.reset();
    app = New(dir.file(std::string(c.name) + ".json"), {});
    auto scripted = std::make_shared<ScriptedTools>();
    JobViews seen;
    app->Tools = scripted;
    app->OnJob = [&](const JobView& v) { seen.Add(v); };
    // An empty version stands for a CLI that is installed but reports none. The closing sentence
    // then leaves it out: "Codex is ready." instead of "Codex 0.46.0 is ready."
    Info after = c.version.empty() ? Info{} : installed(c.version);
    if (c.version.empty()) after.Installed = true;
    scripted->SetStatus(c.tool, after);
    scripted->SetScript([&](const base::Context&, const Tool&, const Progress& p) {
      p("working");
      return c.result;
    });

    // The returned view is the job's opening state, so it must say Running even if the script has
    // ended on its own thread by now.
    const JobView first = app->StartJob(c.tool, c.action);
    EXPECT_TRUE(first.Running) << c.name;
    EXPECT_FALSE(first.Done) << c.name;
    EXPECT_EQ(first.Verb, c.verb) << c.name;
    EXPECT_EQ(first.Name, launch::DisplayName(c.tool)) << c.name;
    ASSERT_TRUE(seen.WaitDone(c.tool)) << c.name;

    const JobView end = app->Job(c.tool);
    EXPECT_EQ(scripted->Calls(), std::vector<std::string>{c.call}) << c.name;
    // Checked without waiting: the read has to come before the closing view is delivered, since
    // that view carries the version.
    EXPECT_EQ(scripted->StatusReads(c.tool), 1) << c.name << ": the status is read again after the job";
    EXPECT_FALSE(end.Running) << c.name;
    EXPECT_TRUE(end.Done) << c.name;
    EXPECT_EQ(end.OK, c.ok) << c.name;
    EXPECT_EQ(end.Verb, c.verb) << c.name;
    EXPECT_EQ(end.Message, c.message) << c.name;
    EXPECT_EQ(end.Tail, c.tail) << c.name;
    EXPECT_EQ(end.Version, c.ok ? c.version : "") << c.name;
    EXPECT_EQ(end.Lines, std::vector<std::string>{"working"}) << c.name;
    EXPECT_EQ(seen.Last(c.tool).Message, c.message) << c.name;
    // The new status is stored after a failed job too, as the two failure cases show.
    ASSERT_TRUE(app->ToolInfo(c.tool).has_value()) << c.name;
  }
}

TEST_F(JobsTest, TheNewestFourHundredLinesAreKept) {
  tools->SetScript([](const base::Context&, const Tool&, const Progress& p) {
    // One line more than the bound: 401 lines go in, "1" is dropped, and "2" to "401" remain.
    for (int i = 1; i <= 401; ++i) p(std::to_string(i));
    return base::Error{};
  });
  (void)app->StartJob("claude", "install");
  ASSERT_TRUE(views.WaitDone("claude"));
  const JobView v = app->Job("claude");
  ASSERT_EQ(v.Lines.size(), 400u);
  EXPECT_EQ(v.Lines.front(), "2");
  EXPECT_EQ(v.Lines.back(), "401");
}

// Two threads of the manager print at once; every copy handed to OnJob holds, for each thread,
// an unbroken run of its lines that never goes back, and the view never grows past its bound.
TEST_F(JobsTest, ProgressFromTwoThreads) {
  constexpr int kEach = 5000;
  std::mutex m;
  std::map<char, int> newest;  // thread tag -> newest line number seen in a copy
  // Problems are gathered under m and compared once at the end, so a failure lists all of them and
  // the callback itself asserts nothing.
  std::vector<std::string> faults;
  views.check = [&](const JobView& v) {
    std::lock_guard lk(m);
    if (v.Lines.size() > kJobLines) faults.push_back("too many lines");
    std::map<char, int> last;
    for (const std::string& line : v.Lines) {
      const char tag = line[0];
      const int n = std::stoi(line.substr(1));
      // A line such as "b17" is thread b's 17th. Lines of the other thread may stand between, but
      // within one copy each thread's numbers must rise by exactly one.
      if (last.contains(tag) && n != last[tag] + 1) faults.push_back("gap before " + line);
      last[tag] = n;
    }
    for (auto [tag, n] : last) {
      // Compares with earlier copies: if a copy ending in a20 came after one ending in a21, views
      // were delivered out of order. A thread whose lines have all been pushed out isn't in `last`
      // and is skipped.
      if (n < newest[tag]) faults.push_back("went back to " + std::string(1, tag) + std::to_string(n));
      newest[tag] = n;
    }
  };
  tools->SetStatus("codex", installed("0.46.0"));
  tools->SetScript([](const base::Context&, const Tool&, const Progress& p) {
    // The thread is joined when the script leaves its scope, so the job can't end before line
    // b5000 has been handed over.
    std::jthread reader([&] {
      for (int i = 1; i <= kEach; ++i) p("b" + std::to_string(i));
    });
    for (int i = 1; i <= kEach; ++i) p("a" + std::to_string(i));
    return base::Error{};
  });
  (void)app->StartJob("codex", "update");
  ASSERT_TRUE(views.WaitDone("codex"));
  const JobView end = views.Last("codex");
  EXPECT_EQ(end.Message, "Codex 0.46.0 is ready.");
  ASSERT_EQ(end.Lines.size(), kJobLines);
  // The view is the newest lines added: a thread whose lines are in it has its last one there.
  std::map<char, int> ends;
  for (const std::string& line : end.Lines) ends[line[0]] = std::max(ends[line[0]], std::stoi(line.substr(1)));
  for (auto [tag, n] : ends) EXPECT_EQ(n, kEach) << tag;
  std::lock_guard lk(m);
  EXPECT_EQ(faults, std::vector<std::string>{});
}

// A command that prints 100 MB, one line of it 10 MB long: the view keeps its bounds.
TEST_F(JobsTest, HugeOutputKeepsTheViewBounded) {
  std::mutex m;
  size_t widest = 0;
  size_t most = 0;
  views.check = [&](const JobView& v) {
    std::lock_guard lk(m);
    most = std::max(most, v.Lines.size());
    for (const std::string& line : v.Lines) widest = std::max(widest, line.size());
  };
  tools->SetScript([](const base::Context&, const Tool&, const Progress& p) {
    // 50,000 and 45,000 lines of 1,000 bytes make 95 MB; the single long line adds 10 MiB.
    const std::string line(1000, 'x');
    std::jthread other([&] {
      for (int i = 0; i < 50'000; ++i) p(line);
    });
    for (int i = 0; i < 45'000; ++i) p(line);
    // Joined here and not at the end of the scope, so that the next two lines are certainly the
    // newest and their places in the view are known.
    other.join();
    p(std::string(10 << 20, 'y'));
    // 4,095 bytes of z and a two-byte letter make 4,097, one over the bound. A cut at 4,096 would
    // split the letter, so the cut falls back to 4,095.
    p(std::string(kJobLineBytes - 1, 'z') + "\u00e9");
    return base::Error{};
  });
  (void)app->StartJob("claude", "install");
  ASSERT_TRUE(views.WaitDone("claude"));
  const JobView end = app->Job("claude");
  ASSERT_EQ(end.Lines.size(), kJobLines);
  // Cut within the bound at a character boundary: the two-byte letter that would straddle it goes.
  EXPECT_TRUE(end.Lines.back() == std::string(kJobLineBytes - 1, 'z') + "\u2026");
  // The line before the last. EXPECT_TRUE on a comparison keeps a failure from printing thousands
  // of characters.
  EXPECT_TRUE(end.Lines[kJobLines - 2] == std::string(kJobLineBytes, 'y') + "\u2026");
  std::lock_guard lk(m);
  EXPECT_LE(most, kJobLines);
  // The bound applies to the text before the ellipsis, which takes three bytes in UTF-8, so a line
  // may reach 4,099 bytes.
  EXPECT_LE(widest, kJobLineBytes + std::string_view("\u2026").size());
}

TEST_F(JobsTest, OneJobPerToolAndBothToolsAtOnce) {
  Gate gate;
  tools->SetScript([&](const base::Context&, const Tool&, const Progress&) {
    gate.Wait();
    return base::Error{};
  });
  const JobView first = app->StartJob("claude", "install");
  const JobView codex = app->StartJob("codex", "update");
  ASSERT_TRUE(tools->WaitStarted(2));  // both run at once
  // The script prints nothing and is held at the gate, so the opening view is the only one
  // delivered so far.
  EXPECT_EQ(views.Count("claude"), 1);
  // Asking for an update while an install runs must return the running job's view, with its verb
  // "install". The two calls counted below confirm that no third operation began.
  const JobView again = app->StartJob("claude", "update");
  EXPECT_EQ(again.Verb, "install");
  EXPECT_TRUE(again.Running);
  EXPECT_EQ(views.Count("claude"), 1) << "no OnJob for a job that was not started";
  EXPECT_TRUE(app->ToolView("claude").Busy);
  EXPECT_EQ(app->ToolView("claude").Action, "") << "never checked";
  gate.Open();
  ASSERT_TRUE(views.WaitDone("claude"));
  ASSERT_TRUE(views.WaitDone("codex"));
  EXPECT_EQ(tools->Calls().size(), 2u);
  // Busy must already be false once the closing view has been delivered, with no further wait.
  EXPECT_FALSE(app->ToolView("claude").Busy);

  // An ended job is replaced by the next one.
  tools->SetScript({});
  const JobView next = app->StartJob("claude", "update");
  EXPECT_EQ(next.Verb, "update");
  EXPECT_TRUE(next.Lines.empty());
  EXPECT_TRUE(next.Message.empty());
}

TEST_F(JobsTest, NotInstalledToolOffersInstallWhileItsInstallRuns) {
  Gate gate;
  tools->SetScript([&](const base::Context&, const Tool&, const Progress&) {
    gate.Wait();
    return base::Error{};
  });
  // Stores "not installed" first. Without a status read the Action would be empty, as in the test
  // before; with one it stays "install" during the job, so a caller has to look at Busy as well.
  app->RefreshTools(base::Context::Background());
  (void)app->StartJob("codex", "install");
  ASSERT_TRUE(tools->WaitStarted(1));
  const app::ToolView v = app->ToolView("codex");
  EXPECT_EQ(v.Action, "install");
  EXPECT_TRUE(v.Busy);
  gate.Open();
  ASSERT_TRUE(views.WaitDone("codex"));
}

TEST_F(JobsTest, CancelEndsTheJobWithTheManagersSentence) {
  tools->SetScript([](const base::Context& ctx, const Tool&, const Progress& p) {
    p("waiting");
    ctx.Wait();
    return base::Error::WithPayload(tools::Error{"Installing Codex was cancelled.", {"waiting"}, ctx.Err()},
                                    "Installing Codex was cancelled.", ctx.Err());
  });
  (void)app->StartJob("codex", "install");
  // Waiting for the first line makes sure the cancel meets a script that is running.
  ASSERT_TRUE(views.WaitFor("codex", [](const JobView& v) { return !v.Lines.empty(); }));
  app->CancelJob("claude");  // another tool's job is left alone
  EXPECT_TRUE(app->Job("codex").Running);
  app->CancelJob("codex");
  ASSERT_TRUE(views.WaitDone("codex"));
  const JobView v = app->Job("codex");
  EXPECT_FALSE(v.OK);
  EXPECT_EQ(v.Message, "Installing Codex was cancelled.");
  EXPECT_EQ(v.Tail, std::vector<std::string>{"waiting"});
}

TEST_F(JobsTest, DestroyingTheApplicationCancelsItsJobs) {
  tools->SetScript([](const base::Context& ctx, const Tool&, const Progress&) {
    ctx.Wait();
    return ctx.Err();
  });
  (void)app->StartJob("claude", "install");
  ASSERT_TRUE(tools->WaitStarted(1));
  app.reset();  // returns once the job has ended
  // Needs no wait, because the closing view is delivered before the destructor returns. The script
  // returns a plain error without a payload, so its own text becomes the message.
  EXPECT_EQ(views.Last("claude").Message, "context canceled");
}

// The real tool manager running a real command that prints without end: cancelling the job
// ends the command, and the view carries the manager's sentence and the command's last lines.
TEST_F(JobsTest, CancellingARealCommandLeavesNothingRunning) {
  std::unique_ptr<tools::Manager> manager = tools::New();
  // Nothing of this test leaves the machine: no source answers, and no CLI is found.
  const std::string nowhere = "https://127.0.0.1:1/";
  manager->Sources = {nowhere, nowhere, nowhere, nowhere, "openai/codex", nowhere};
  manager->Find = [](std::string_view) { return std::optional<tools::Found>(); };
  const std::string pidFile = dir.file("pid");
  // The capture copies the real Run before the member is replaced, so the wrapper doesn't call
  // itself. It drops the command the manager composed and runs an endless shell loop instead,
  // which first writes its own process id.
  manager->Run = [run = manager->Run, pidFile](const base::Context& ctx, const tools::Cmd&, const Progress& p) {
    return run(ctx, tools::Cmd{"/bin/sh", {"-c", "echo $$ > '" + pidFile + "'; while :; do echo printing; done"}, {}},
               p);
  };
  // systemTools gets a bare pointer and the test keeps ownership, so the job must have ended
  // before the manager goes out of scope.
  app->Tools = systemTools(manager.get());
  (void)app->StartJob("claude", "install");
  // The process id is written before the loop begins, so once the view is full of lines the file
  // exists.
  ASSERT_TRUE(views.WaitFor("claude", [](const JobView& v) { return v.Lines.size() >= kJobLines; }));
  app->CancelJob("claude");
  ASSERT_TRUE(views.WaitDone("claude"));
  const JobView v = app->Job("claude");
  EXPECT_FALSE(v.OK);
  EXPECT_EQ(v.Message, "Installing Claude Code was cancelled.");
  ASSERT_FALSE(v.Tail.empty());
  EXPECT_EQ(v.Tail.back(), "printing");
  base::Result<std::string> pid = base::ReadFile(pidFile);
  ASSERT_TRUE(pid.has_value());
  // Signal 0 sends nothing and only asks whether the process exists. ESRCH means that it has ended
  // and has also been reaped, since a zombie would still be found.
  EXPECT_EQ(::kill(std::stoi(*pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  ASSERT_TRUE(app->ToolInfo("claude").has_value());
  EXPECT_FALSE(app->ToolInfo("claude")->Installed);
}

}  // namespace
}  // namespace mirefold::app
