// The application's side of the coding CLIs: the last status read of each, the views the page
// and the tray show, and install and update jobs on tasks of their own.
#include <fmt/format.h>

#include <utility>

#include "base/text.h"
#include "internal/app/app.h"

namespace mirefold::app {

namespace {

jsonx::Value strings(const std::vector<std::string>& list) {
  jsonx::Array a;
  a.reserve(list.size());
  for (const std::string& s : list) a.emplace_back(s);
  return jsonx::Value(std::move(a));
}

std::string nameOf(const Tool& tool) { return std::string(launch::DisplayName(tool)); }

// The tool manager's failure, its sentence and output lines kept as the payload.
base::Error fromTools(tools::Error err) {
  if (!err) return {};
  std::string message = err.Message;
  base::Error cause = err.Err;
  return base::Error::WithPayload(std::move(err), std::move(message), std::move(cause));
}

class SystemTools final : public app::Tools {
 public:
  explicit SystemTools(tools::Manager* manager) : manager_(manager) {}
  base::Error Install(const base::Context& ctx, const Tool& tool, Progress progress) override {
    return fromTools(manager().Install(ctx, tool, progress));
  }
  Info Status(const base::Context& ctx, const Tool& tool) override { return manager().Status(ctx, tool); }
  base::Error Update(const base::Context& ctx, const Tool& tool, Progress progress) override {
    return fromTools(manager().Update(ctx, tool, progress));
  }

 private:
  tools::Manager& manager() const { return manager_ != nullptr ? *manager_ : tools::Default(); }
  tools::Manager* manager_;
};

}  // namespace

std::shared_ptr<app::Tools> systemTools(tools::Manager* manager) { return std::make_shared<SystemTools>(manager); }

jsonx::Value JobView::ToJSON() const {
  jsonx::Object o;
  o.emplace("tool", jsonx::Value(Tool));
  o.emplace("name", jsonx::Value(Name));
  o.emplace("verb", jsonx::Value(Verb));
  o.emplace("lines", strings(Lines));
  o.emplace("running", jsonx::Value(Running));
  o.emplace("done", jsonx::Value(Done));
  o.emplace("ok", jsonx::Value(OK));
  o.emplace("message", jsonx::Value(Message));
  o.emplace("tail", strings(Tail));
  o.emplace("version", jsonx::Value(Version));
  return jsonx::Value(std::move(o));
}

jsonx::Value ToolView::ToJSON() const {
  jsonx::Object o;
  o.emplace("tool", jsonx::Value(Tool));
  o.emplace("name", jsonx::Value(Name));
  o.emplace("checked", jsonx::Value(Checked));
  o.emplace("installed", jsonx::Value(Installed));
  o.emplace("version", jsonx::Value(Version));
  o.emplace("latest", jsonx::Value(Latest));
  o.emplace("action", jsonx::Value(Action));
  o.emplace("installURL", jsonx::Value(InstallURL));
  o.emplace("problem", jsonx::Value(Problem));
  o.emplace("busy", jsonx::Value(Busy));
  return jsonx::Value(std::move(o));
}

std::vector<MenuItem> ToolMenu(const Tool& tool, const Info& info, bool checked) {
  const std::string name = nameOf(tool);
  std::vector<MenuItem> items{{tool, MenuAction(ActLaunch), "Launch " + name + "\u2026"}};
  if (!checked) return items;
  if (!info.Installed) {
    items.push_back({tool, MenuAction(ActInstall), "Install " + name + "\u2026"});
  } else if (info.UpdateAvailable && info.CanUpdate) {
    items.push_back({tool, MenuAction(ActUpdate),
                     fmt::format("Update {} ({} \u2192 {})", name, info.Version, info.Latest)});
  }
  return items;
}

// ---- App: status ---------------------------------------------------------------------------

std::optional<Info> App::ToolInfo(const Tool& tool) const {
  std::lock_guard lk(toolsMu_);
  auto it = toolInfo_.find(tool);
  if (it == toolInfo_.end()) return std::nullopt;
  return it->second;
}

void App::refreshTool(const base::Context& ctx, const Tool& tool) {
  Info info = Tools->Status(ctx, tool);
  {
    std::lock_guard lk(toolsMu_);
    toolInfo_[tool] = std::move(info);
  }
  changed();
}

void App::RefreshTools(const base::Context& ctx) {
  for (const Tool& tool : launch::AllTools()) refreshTool(ctx, tool);
}

void App::WatchTools(const base::Context& ctx, base::Duration period) {
  base::Context tick = After(period);
  for (;;) {
    {
      base::Context either = base::Context::WithCancel(ctx);
      base::Context::Registration fired = tick.OnDone([either] { either.Cancel(); });
      either.Wait();
    }
    if (ctx.Done()) return;
    // The next tick is counted from this one, not from the end of the refresh.
    tick = After(period);
    RefreshTools(ctx);
  }
}

app::ToolView App::ToolView(const Tool& tool) const {
  const std::optional<Info> info = ToolInfo(tool);
  const app::JobView job = Job(tool);
  app::ToolView v;
  v.Tool = tool;
  v.Name = nameOf(tool);
  v.Checked = info.has_value();
  v.InstallURL = std::string(launch::InstallURL(tool));
  v.Busy = job.Running;
  if (info) {
    v.Installed = info->Installed;
    v.Version = info->Version;
    v.Latest = info->Latest;
    v.Problem = info->Error;
    if (!info->Installed) {
      v.Action = ActInstall;
    } else if (info->UpdateAvailable && info->CanUpdate) {
      v.Action = ActUpdate;
    }
  }
  return v;
}

// ---- App: jobs -----------------------------------------------------------------------------

app::JobView App::snapshot(const RunningJob& job) {
  app::JobView v = job.view;
  v.Lines.assign(job.lines.begin(), job.lines.end());
  return v;
}

app::JobView App::Job(const Tool& tool) const {
  {
    std::lock_guard lk(toolsMu_);
    auto it = jobs_.find(tool);
    if (it != jobs_.end()) return snapshot(*it->second);
  }
  app::JobView idle;
  idle.Tool = tool;
  idle.Name = nameOf(tool);
  return idle;
}

app::JobView App::StartJob(const Tool& tool, const MenuAction& action) {
  const bool update = action == ActUpdate;
  auto job = std::make_shared<RunningJob>();
  app::JobView first;
  {
    std::lock_guard lk(toolsMu_);
    auto it = jobs_.find(tool);
    if (it != jobs_.end() && it->second->view.Running) return snapshot(*it->second);
    // The job outlives this call, so its context answers to nothing but CancelJob.
    job->ctx = base::Context::WithCancel(base::Context::Background());
    job->view.Tool = tool;
    job->view.Name = nameOf(tool);
    job->view.Verb = update ? ActUpdate : ActInstall;
    job->view.Running = true;
    jobs_[tool] = job;
    first = snapshot(*job);
  }
  if (OnJob) OnJob(first);
  spawn([this, job, update] { runJob(job, update); });
  return first;
}

void App::CancelJob(const Tool& tool) {
  std::lock_guard lk(toolsMu_);
  auto it = jobs_.find(tool);
  if (it != jobs_.end() && it->second->view.Running) it->second->ctx.Cancel();
}

void App::cancelJobs() {
  std::lock_guard lk(toolsMu_);
  for (auto& [tool, job] : jobs_) job->ctx.Cancel();
}

void App::addLine(RunningJob& job, std::string_view line) {
  std::string kept = line.size() > kJobLineBytes ? std::string(base::CutAtBoundary(line, kJobLineBytes)) + "\u2026"
                                                 : std::string(line);
  {
    std::lock_guard lk(toolsMu_);
    if (job.closing) return;  // the operation has returned; its view is being closed
    job.lines.push_back(std::move(kept));
    if (job.lines.size() > kJobLines) job.lines.pop_front();
    job.unsent = true;
  }
  job.wake.notify_one();
}

void App::handOn(RunningJob& job) {
  std::unique_lock lk(toolsMu_);
  for (;;) {
    job.wake.wait(lk, [&] { return job.unsent || job.closing; });
    if (!job.unsent) return;
    job.unsent = false;
    app::JobView copy = snapshot(job);
    lk.unlock();
    if (OnJob) OnJob(copy);
    lk.lock();
  }
}

void App::runJob(const std::shared_ptr<RunningJob>& job, bool update) {
  const Tool tool = job->view.Tool;
  base::Error err;
  {
    std::jthread handing([this, job] { handOn(*job); });
    Progress progress = [this, job](const std::string& line) { addLine(*job, line); };
    err = update ? Tools->Update(job->ctx, tool, progress) : Tools->Install(job->ctx, tool, progress);
    {
      std::lock_guard lk(toolsMu_);
      job->closing = true;
    }
    job->wake.notify_one();
  }  // every line has been handed on
  refreshTool(base::Context::Background(), tool);
  const std::optional<Info> info = ToolInfo(tool);
  app::JobView last;
  {
    std::lock_guard lk(toolsMu_);
    app::JobView& v = job->view;
    v.Running = false;
    v.Done = true;
    v.OK = !err;
    if (err) {
      if (const auto* failure = base::As<tools::Error>(err)) {
        v.Message = failure->Message;
        v.Tail = failure->Tail;
      } else {
        v.Message = err.message();
      }
    } else {
      v.Version = info ? info->Version : "";
      v.Message = v.Version.empty() ? v.Name + " is ready." : v.Name + " " + v.Version + " is ready.";
    }
    last = snapshot(*job);
  }
  if (OnJob) OnJob(last);
  changed();
  job->ctx.Cancel();
}

}  // namespace mirefold::app
