// The Updater: checks of the signed manifest, the update state, and the one update job.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"
#include "http/transport.h"
#include "http/url.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_internal.h"

namespace mirefold::selfupdate {

namespace {

// Checks a signed manifest for a newer version and carries out the update on a thread of its own.
// Check stores the verified manifest in the shared state; Start copies it into a job, which run
// takes through preparing, downloading, comparing the digest, installing and relaunching, and
// finish records how it ended. The changing state sits behind Impl::mu, and OnChange is called
// with that mutex released, so a listener may ask for the state from inside the callback. State
// returns a snapshot, which MenuLabel and JSON turn into what is displayed.
constexpr size_t kManifestLimit = 1 << 20;
// The limit itself still passes: an answer of 4096 bytes is taken, one of 4097 is refused.
constexpr size_t kSignatureLimit = 4096;
constexpr auto kFetchLimit = std::chrono::seconds(30);
constexpr auto kDownloadLimit = std::chrono::seconds(1800);
constexpr auto kWatchInterval = std::chrono::hours(6);
// The smallest gap between two progress reports. It applies to files below 6,553,600 bytes, where
// a hundredth of the size would be less than this.
constexpr int64_t kMinProgressStep = 64 * 1024;

const char kDownloadFailed[] = "Couldn't download the update. Check your internet connection and try again.";
const char kMismatch[] = "The download didn't match the published update, so it wasn't installed. Try again later.";

// UTC in whole seconds, always with a Z. gmtime_r fills a local struct, so threads don't share a
// static buffer.
std::string rfc3339(base::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string lowerHex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// Only a signature problem has its own wording. A refused status, an oversized answer or a
// malformed manifest all get the sentence about the connection.
std::string checkMessage(const base::Error& err) {
  if (err.Is(kErrNotSigned)) return std::string("Couldn't check for updates: ") + kErrNotSigned.Text + ".";
  return "Couldn't check for updates. Check your internet connection and try again later.";
}

// One bounded download into memory.
base::Result<std::string> get(const http::Client& client, const base::Context& ctx, const std::string& url, size_t limit) {
  http::ClientRequest req;
  req.URL = url;
  // Asks caches on the way to check with the server before they answer, so a fresh release isn't
  // hidden by a stored manifest.
  req.Header.Set("Cache-Control", "no-cache");
  base::Result<http::ClientResponse> resp = client.Do(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  http::Body& body = *resp->Body;
  if (resp->Status != 200) {
    (void)body.Close();  // the answer is refused whatever the rest of it holds
    return base::Fail(base::Error::New(fmt::format("{}: HTTP {}", url, resp->Status)));
  }
  std::string out;
  char buf[16 * 1024];
  // Reads up to one byte past the limit, which is how an answer of exactly the limit is told from
  // a longer one. Memory use stays bounded however much the server sends.
  while (out.size() <= limit) {
    // The size asked for is at least 1 here, because out.size() is at most limit; a read of 0
    // therefore means the end of the body.
    base::Result<size_t> n = body.Read(buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (!n) {
      (void)body.Close();  // the read failure is what is reported
      return base::Fail(n.error());
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  (void)body.Close();  // everything wanted was read
  if (out.size() > limit) return base::Fail(base::Error::New(url + " is too large"));
  return out;
}

base::Result<std::string> resolveURL(const std::string& manifestURL, const std::string& ref) {
  base::Result<std::string> resolved = http::ResolveReference(manifestURL, ref);
  if (!resolved) return resolved;
  std::string scheme = base::AsciiLower(http::URLScheme(*resolved));
  if (scheme != "https" && scheme != "http") return base::Fail(base::Error::New("unsupported address " + base::Quote(ref)));
  return resolved;
}

}  // namespace

// opt and pub are filled in by the Updater's constructor and only read after that, which is why
// they need no lock.
struct Updater::Impl {
  Options opt;
  std::string pub;

  mutable std::mutex mu;  // guards: everything below
  std::string disabled;
  bool checking = false;
  std::optional<base::TimePoint> checkedAt;
  std::string checkErr;
  std::optional<Manifest> manifest;
  bool restart = false;
  selfupdate::Job job;
  std::optional<base::Context> cancel;  // the running job's context
  std::vector<std::jthread> tasks;      // job tasks; each ends by itself, joined at the end

  // Call this without holding mu: a listener that asks for the state locks it again, and
  // std::mutex isn't recursive.
  void changed() const {
    if (opt.OnChange) opt.OnChange();
  }

  selfupdate::State state() const {
    std::lock_guard lock(mu);
    selfupdate::State s;
    s.Current = opt.Current.empty() ? "dev" : opt.Current;
    s.Disabled = disabled;
    s.Checking = checking;
    if (checkedAt) s.CheckedAt = rfc3339(*checkedAt);
    s.Error = checkErr;
    s.RestartNeeded = restart;
    s.Job = job;
    if (manifest) {
      s.Latest = manifest->Version;
      s.Notes = manifest->Notes;
      // Three things must hold: a file for this platform, a version above the running one, and no
      // finished install waiting for a restart. In that last case the running version is still the
      // old one, so the comparison alone would offer the same update again.
      s.Available = manifest->Files.contains(opt.Platform) && !restart && Newer(manifest->Version, opt.Current);
    }
    return s;
  }

  base::Result<Manifest> fetch(const base::Context& parent) const {
    // One limit of 30 seconds covers both requests together, not 30 for each.
    base::Context ctx = base::Context::WithTimeout(parent, kFetchLimit);
    base::Result<std::string> body = get(*opt.Client, ctx, opt.ManifestURL, kManifestLimit);
    if (!body) return base::Fail(body.error());
    base::Result<std::string> sig = get(*opt.Client, ctx, opt.ManifestURL + ".sig", kSignatureLimit);
    if (!sig) return base::Fail(sig.error());
    // Verify gets the bytes exactly as received, since the signature was made over those and not
    // over parsed JSON.
    return Verify(*body, *sig, pub);
  }

  // Moves the job to its next phase and publishes it. Outside the download Received is set to
  // Total, because the last stretch, or the whole of a small file, may have stayed below the
  // progress step: a 300-byte archive goes straight from 0 to 300 here.
  void phase(std::string_view p, bool cancellable) {
    {
      std::lock_guard lock(mu);
      job.Phase = std::string(p);
      job.Cancellable = cancellable;
      if (p != PhaseDownload) job.Received = job.Total;
    }
    changed();
  }

  // Counts the bytes of one download and publishes progress every step bytes.
  struct ProgressWriter {
    Impl* u;
    int64_t n = 0;
    int64_t shown = 0;
    int64_t step = 0;
    void Write(size_t len) {
      n += static_cast<int64_t>(len);
      // With a step of 65536 and reads of 16384 bytes, every fourth call publishes. What is left
      // over at the end goes unreported here, and phase makes up for it.
      if (n - shown < step) return;
      shown = n;
      {
        std::lock_guard lock(u->mu);
        u->job.Received = n;
      }
      u->changed();
    }
  };

  // Streams the archive to path, hashing along the way, and returns the SHA-256 in lower-case hex.
  // Comparing it with the published digest is left to run, as is deleting what a failure leaves
  // behind.
  base::Result<std::string> download(const base::Context& jobCtx, const File& file, const std::string& url,
                                     const std::string& path) {
    // Derived from the job's context, so a cancel ends the transfer as well as the time limit
    // does.
    base::Context ctx = base::Context::WithTimeout(jobCtx, kDownloadLimit);
    http::ClientRequest req;
    req.URL = url;
    base::Result<http::ClientResponse> resp = opt.Client->Do(ctx, std::move(req));
    if (!resp) return base::Fail(userErr(kDownloadFailed, resp.error()));
    http::Body& body = *resp->Body;
    struct Closer {
      http::Body& b;
      ~Closer() { (void)b.Close(); }  // every path ends the exchange; the outcome is decided already
    } closer{body};
    if (resp->Status != 200) return base::Fail(userErr(kDownloadFailed, base::Error::New(fmt::format("HTTP {}", resp->Status))));
    if (resp->Header.Has("Content-Length")) {
      std::string announced = resp->Header.Get("Content-Length");
      int64_t n = 0;
      auto [end, ec] = std::from_chars(announced.data(), announced.data() + announced.size(), n);
      // A header that isn't entirely a number is ignored, since the bytes are counted below
      // anyway. A proper one that differs from the published size ends the download before a file
      // is opened.
      if (ec == std::errc() && end == announced.data() + announced.size() && n != file.Size) {
        return base::Fail(userErr(kMismatch, base::Error::New(fmt::format("{} bytes, expected {}", n, file.Size))));
      }
    }
    {
      // Set before the first byte arrives, so that progress reports have a total to be measured
      // against.
      std::lock_guard lock(mu);
      job.Total = file.Size;
    }
    // Owner-only until the digest has been checked: nothing else has any business with an
    // archive nobody has verified yet.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(userErr("The update couldn't be saved next to the app.", osError("open", path, errno)));
    // The mode given to open counts only when the file is created; one that already existed would
    // keep its old permissions.
    if (::fchmod(fd, 0600) != 0) {
      // Kept now because close may overwrite errno.
      int code = errno;
      ::close(fd);
      return base::Fail(userErr("The update couldn't be saved next to the app.", osError("chmod", path, code)));
    }
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    ProgressWriter progress{this, 0, 0, std::max(file.Size / 100, kMinProgressStep)};
    base::Error copyErr;
    int64_t copied = 0;
    // One byte too many is enough to prove a wrong size. With 999 published, reading a 5000-byte
    // body stops at 1000.
    const int64_t cap = file.Size + 1;
    char buf[64 * 1024];
    while (copied < cap) {
      size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, cap - copied));
      base::Result<size_t> n = body.Read(buf, want);
      if (!n) {
        copyErr = n.error();
        break;
      }
      if (*n == 0) break;
      const char* p = buf;
      size_t left = *n;
      while (left > 0) {
        // write may take less than it was given, so the rest is offered again; an interruption by
        // a signal is simply retried.
        ssize_t w = ::write(fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          copyErr = osError("write", path, errno);
          break;
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
      // The break above leaves just the inner loop; this one ends the copying.
      if (copyErr) break;
      // Hashed after the whole chunk has been written, so the digest and the count describe what
      // is in the file.
      EVP_DigestUpdate(sha, buf, *n);
      copied += static_cast<int64_t>(*n);
      progress.Write(*n);
    }
    unsigned char digest[32];
    unsigned int len = 0;
    // Finished and freed ahead of the returns below, so that no failure path has to release the
    // context.
    EVP_DigestFinal_ex(sha, digest, &len);
    EVP_MD_CTX_free(sha);
    base::Error closeErr;
    // Some file systems report a failed write only on closing.
    if (::close(fd) != 0) closeErr = osError("close", path, errno);
    // Read and write errors go first: they would leave a short count too, which would then be
    // blamed on the publisher.
    if (copyErr) return base::Fail(userErr(kDownloadFailed, copyErr));
    if (closeErr) return base::Fail(userErr(kDownloadFailed, closeErr));
    if (copied != file.Size) {
      return base::Fail(userErr(kMismatch, base::Error::New(fmt::format("{} bytes, expected {}", copied, file.Size))));
    }
    return lowerHex(digest, 32);
  }

  // The job itself, on its own thread. m is the copy Start made, so a check that finishes
  // meanwhile can't change the version being installed. A returned error is turned into the job's
  // message by finish.
  base::Error run(const base::Context& ctx, const std::optional<Manifest>& m) {
    // Read without the lock, as nothing writes it once the constructor is done.
    if (!disabled.empty()) return userErr(disabled);
    // Tested again here because Start accepts a call whatever the state says about availability.
    if (!m || !Newer(m->Version, opt.Current)) return userErr("There's no newer mirefold to install right now.");
    auto it = m->Files.find(opt.Platform);
    if (it == m->Files.end()) return userErr("mirefold " + m->Version + " isn't published for this computer yet.");
    const File& file = it->second;
    base::Result<std::string> exe = opt.Exe();
    if (!exe) return userErr("mirefold couldn't find where it's running from.", exe.error());
    base::Result<Plan> plan = PlanFor(opt.System, *exe);
    if (!plan) return plan.error();
    // Comes before any download, so a folder that can't be prepared is reported at once and not
    // after a long transfer.
    if (base::Error err = Prepare(*plan)) return err;
    base::Result<std::string> url = resolveURL(opt.ManifestURL, file.URL);
    if (!url) return userErr("The update's download address isn't usable.", url.error());
    base::Result<std::string> digest = download(ctx, file, *url, plan->DownloadPath);
    if (!digest) {
      (void)::unlink(plan->DownloadPath.c_str());  // a partial download is of no use; Prepare clears leftovers
      // A cancel surfaces as a failed read, so the job's context is asked first. The download's
      // time limit belongs to a derived context and stays an ordinary download error.
      if (ctx.Done()) return ctx.Err();
      return digest.error();
    }
    phase(PhaseVerify, true);
    // The manifest may give its hex in capitals, while the computed digest is in lower case.
    if (!base::AsciiEqualFold(*digest, file.SHA256)) {
      (void)::unlink(plan->DownloadPath.c_str());  // never installed; Prepare clears leftovers
      return userErr(kMismatch, base::Error::New("SHA-256 " + *digest + ", expected " + base::AsciiLower(file.SHA256)));
    }
    // The last point at which a cancel stops the job.
    if (ctx.Done()) {
      (void)::unlink(plan->DownloadPath.c_str());  // cancelled before install
      return ctx.Err();
    }
    // From here Cancel does nothing, so the program isn't left half replaced by an interruption.
    phase(PhaseInstall, false);
    if (base::Error err = Install(*plan, opt.Extract)) return err;
    phase(PhaseRestart, false);
    // The new copy is told this process's id, the one it has to wait for.
    Command cmd = Relaunch(*plan, opt.Pid());
    if (base::Error err = opt.Start(cmd.Program, cmd.Args)) {
      {
        // The new version is already on disk at this point. The flag stops it from being offered
        // again and makes the menu ask for a restart by hand.
        std::lock_guard lock(mu);
        restart = true;
      }
      return userErr("mirefold " + m->Version +
                         " is installed, but it couldn't restart by itself. Quit mirefold and open it again.",
                     err);
    }
    return {};
  }

  void finish(const base::Context& ctx, const base::Error& err, const std::function<void()>& onSuccess) {
    {
      std::lock_guard lock(mu);
      job.Running = false;
      job.Cancellable = false;
      if (!err) {
        // A cancelled context alone isn't enough: if the cancel came just before installing and
        // the install then failed, the job counts as failed, because its phase had moved on.
        job.Phase = std::string(PhaseRestart);
      } else if (ctx.Done() && (job.Phase == PhaseDownload || job.Phase == PhaseVerify)) {
        job.Phase = std::string(PhaseCancelled);
        job.Message = "The update was cancelled.";
        job.Detail.clear();
      } else {
        job.Phase = std::string(PhaseFailed);
        // A UserError brings a sentence meant for display and its technical detail; other errors
        // get a general sentence, with their text as the detail.
        if (const UserError* u = base::As<UserError>(err)) {
          job.Message = u->Message;
          job.Detail = u->Detail;
        } else {
          job.Message = "The update didn't work.";
          job.Detail = err.message();
        }
      }
      cancel.reset();
    }
    changed();
    // Runs last, on the job's thread and without the lock, when the final state is already
    // visible. The callback must not destroy the Updater, whose destructor joins this very thread.
    if (!err && onSuccess) onSuccess();
  }
};

// Fills in whatever the caller left out, then decides once and for all whether this copy updates
// itself. The first reason found is kept: a development build, then a missing key, then a package
// manager.
Updater::Updater(Options options) : impl_(std::make_unique<Impl>()) {
  Options& o = options;
  if (o.ManifestURL.empty()) o.ManifestURL = MIREFOLD_UPDATE_MANIFEST_URL;
  if (!o.Client) o.Client = std::make_shared<http::Client>(std::make_shared<http::Transport>());
  if (o.System.empty()) o.System = std::string(BuildSystem());
  if (o.Platform.empty()) o.Platform = std::string(BuildPlatform());
  if (!o.Exe) o.Exe = RunningExe;
  if (!o.Extract) o.Extract = extractZip;
  if (!o.Start) o.Start = startDetached;
  if (!o.Pid) o.Pid = [] { return static_cast<int>(::getpid()); };
  if (!o.After) o.After = [](base::Duration d) { return base::Context::WithTimeout(base::Context::Background(), d); };
  if (!o.Now) o.Now = [] { return base::Clock::Real().Now(); };
  impl_->pub = o.PublicKey;
  // options is moved from here, and o refers to it; the code below uses the stored copy.
  impl_->opt = std::move(options);
  const Options& opt = impl_->opt;
  if (!ParseVersion(opt.Current).OK) {
    impl_->disabled = "This is a development build, so it doesn't update itself.";
    return;
  }
  // A key given in the options wins; the built-in one is asked for only without it.
  if (impl_->pub.empty()) {
    base::Result<std::string> key = PublicKey();
    if (!key) {
      impl_->disabled = "This build isn't set up to update itself.";
    } else {
      impl_->pub = *key;
    }
  }
  // A copy that a package manager owns is updated by it, never behind its back.
  if (impl_->disabled.empty() && opt.System == "linux") {
    base::Result<std::string> exe = opt.Exe();
    // A path that can't be found doesn't disable anything here; the job reports that itself.
    if (exe && exe->starts_with("/usr/")) {
      impl_->disabled = "This copy of mirefold was installed by the system's package manager, so it doesn't update "
                        "itself. Update it through the package manager instead.";
    }
  }
}

// Cancels first, so that a download ends early. The threads are then moved out under the lock and
// joined without it, because a finishing job needs mu to record its end and would otherwise wait
// forever. A job that is already installing is waited for.
Updater::~Updater() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->cancel) impl_->cancel->Cancel();
  }
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(impl_->mu);
    tasks.swap(impl_->tasks);
  }
  tasks.clear();  // joins
}

selfupdate::State Updater::State() const { return impl_->state(); }

// Runs on the caller's thread and returns when the check is over. If another check is under way,
// the current state is returned without waiting for it.
selfupdate::State Updater::Check(const base::Context& ctx) {
  {
    std::unique_lock lock(impl_->mu);
    if (!impl_->disabled.empty() || impl_->checking) {
      lock.unlock();
      return impl_->state();
    }
    // Set under the same lock as the test above, so two callers can't both get through.
    impl_->checking = true;
  }
  impl_->changed();
  base::Result<Manifest> m = impl_->fetch(ctx);
  {
    std::lock_guard lock(impl_->mu);
    impl_->checking = false;
    // Failed checks are stamped too. They leave the manifest alone, so an update found earlier can
    // still be installed.
    impl_->checkedAt = impl_->opt.Now();
    if (!m) {
      impl_->checkErr = checkMessage(m.error());
    } else {
      impl_->checkErr.clear();
      impl_->manifest = std::move(*m);
    }
  }
  impl_->changed();
  return impl_->state();
}

// Blocks until ctx ends. The six hours count from the end of one check, not from its start.
void Updater::Watch(const base::Context& ctx) {
  for (;;) {
    (void)Check(ctx);  // its outcome is in the state
    base::Context timer = impl_->opt.After(kWatchInterval);
    // There is one wait for two events: either is a child of ctx and is also cancelled by the
    // timer.
    base::Context either = base::Context::WithCancel(ctx);
    base::Context::Registration fired = timer.OnDone([either] { either.Cancel(); });
    either.Wait();
    // Tells the two reasons for waking apart; if only the timer fired, the next round checks
    // again.
    if (ctx.Done()) return;
  }
}

// Returns at once with the state, while the job runs on its own thread. During a running job it
// starts nothing, and the new callback is dropped.
selfupdate::State Updater::Start(std::function<void()> onSuccess) {
  Impl* u = impl_.get();
  std::optional<Manifest> m;
  base::Context ctx;
  {
    std::unique_lock lock(u->mu);
    if (u->job.Running) {
      lock.unlock();
      return u->state();
    }
    m = u->manifest;
    // The job answers to nobody's context but its own: the page call that started it ends long
    // before the download does.
    ctx = base::Context::WithCancel(base::Context::Background());
    u->cancel = ctx;
    // Replaces the whole job, which also clears the message and detail of the one before.
    u->job = selfupdate::Job{m ? m->Version : std::string(), std::string(PhaseDownload), true, true, 0, 0, "", ""};
  }
  u->changed();
  // The raw pointer stays valid because the destructor joins this thread before impl_ is released.
  std::jthread task([u, ctx, m = std::move(m), onSuccess = std::move(onSuccess)] {
    base::Error err = u->run(ctx, m);
    u->finish(ctx, err, onSuccess);
  });
  {
    std::lock_guard lock(u->mu);
    u->tasks.push_back(std::move(task));
  }
  return u->state();
}

// The flag is tested under the lock that phase takes to change it, so a cancel is judged by the
// phase the job is really in.
void Updater::Cancel() {
  std::lock_guard lock(impl_->mu);
  if (impl_->job.Running && impl_->job.Cancellable && impl_->cancel) impl_->cancel->Cancel();
}

// The order is the priority: a pending restart hides a running job, and a running job hides an
// available update.
std::string MenuLabel(const State& s) {
  if (s.RestartNeeded) return "Quit and reopen mirefold to finish updating";
  if (s.Job.Running) return "Updating mirefold to " + s.Job.Version + "…";
  if (s.Available) return "Update mirefold to " + s.Latest + "…";
  return "";
}

// All keys are present in every answer; a text that isn't known yet, such as the time of the first
// check, is an empty string.
jsonx::Value JSON(const State& s) {
  auto text = [](const std::string& t) { return jsonx::Value(t); };
  jsonx::Value job = jsonx::Value::NewObject();
  jsonx::Object& j = *job.mutableObject();
  j["version"] = text(s.Job.Version);
  j["phase"] = text(s.Job.Phase);
  j["running"] = jsonx::Value(s.Job.Running);
  j["cancellable"] = jsonx::Value(s.Job.Cancellable);
  j["received"] = jsonx::Num(s.Job.Received);
  j["total"] = jsonx::Num(s.Job.Total);
  j["message"] = text(s.Job.Message);
  j["detail"] = text(s.Job.Detail);
  jsonx::Value out = jsonx::Value::NewObject();
  jsonx::Object& o = *out.mutableObject();
  o["current"] = text(s.Current);
  o["disabled"] = text(s.Disabled);
  o["checking"] = jsonx::Value(s.Checking);
  o["checkedAt"] = text(s.CheckedAt);
  o["error"] = text(s.Error);
  o["latest"] = text(s.Latest);
  o["notes"] = text(s.Notes);
  o["available"] = jsonx::Value(s.Available);
  o["restartNeeded"] = jsonx::Value(s.RestartNeeded);
  o["job"] = job;
  return out;
}

}  // namespace mirefold::selfupdate
