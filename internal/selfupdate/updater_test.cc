/*
 * Drives the Updater from check to relaunch against a loopback server and a pretend installation
 * in a temporary folder. Fixture publishes a manifest signed with a fresh key and records the
 * relaunch command without running it; WaitJob blocks until the job has reported its end.
 * Table-driven tests give each case its own Fixture, change what is served or which options are
 * used, and then compare the state, the program file and the requests. A Fixture has to be
 * declared before its Updater, because the job's thread calls into it until the Updater's
 * destructor has joined that thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "http/client.h"
#include "http/transport.h"
#include "internal/selfupdate/selfupdate.h"
#include "internal/selfupdate/selfupdate_test_util.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/tls.h"

namespace mirefold::selfupdate {
namespace {

namespace fs = std::filesystem;
using fakes::Reply;
using testing::KeyPair;
using testing::MakeZip;
using testing::ReadAll;
using testing::Sha256Hex;
using testing::TempDir;
using testing::WriteFile;

constexpr char kPlatform[] = "linux-x86_64";
// Spelled out here in full, so a changed wording in the updater makes the tests fail.
constexpr char kCheckFailed[] = "Couldn't check for updates. Check your internet connection and try again later.";
constexpr char kNotSigned[] = "Couldn't check for updates: the update information isn't signed by Quenterra.";

// A loopback update server with a running copy in a temporary folder, and an updater aimed at
// both. The manifest, its signature and the archive are made here, signed with a key made now.
struct Fixture {
  KeyPair key;
  fakes::Server server;
  TempDir dir;
  // Has to follow dir, which its initialiser uses.
  std::string exe = dir / "mirefold";
  std::string archive = MakeZip({{"mirefold", "new program", testing::ZipEntry::kFile, 0755}});
  // Written on the job's thread without a lock. Tests read it after WaitJob has seen the end of
  // the job, and the updater's own mutex puts the two in order.
  std::vector<Command> started;
  // Empty means that the relaunch works. Set it before the job starts.
  base::Error startErr;
  // Atomic because the success callback sets it on the job's thread, possibly after WaitJob has
  // returned.
  std::atomic<bool> succeeded{false};
  std::mutex mu;  // guards: changes, received
  std::condition_variable cv;
  int changes = 0;
  std::vector<int64_t> received;  // Received at each change during the download

  Fixture() {
    WriteFile(exe, "old program", 0755);
    // A relative address, which the updater resolves against the manifest's own to
    // /update/mirefold.zip.
    Publish(Manifest("0.3.0", "mirefold.zip"));
    server.Route("GET", "/update/mirefold.zip", Reply::Text(200, archive, "application/zip"));
  }

  std::string ManifestURL() const { return server.url() + "/update/manifest.json"; }
  // Writes the manifest text by hand. A size of -1 and an empty digest stand for the archive's
  // real ones, so a case passes its own value just where it wants a mismatch. Inside Fixture the
  // name Manifest means this function, not the updater's type.
  std::string Manifest(const std::string& version, const std::string& url, const std::string& platform = kPlatform,
                       int64_t size = -1, std::string digest = "") const {
    if (size < 0) size = static_cast<int64_t>(archive.size());
    if (digest.empty()) digest = Sha256Hex(archive);
    return R"({"version":")" + version + R"(","notes":"Better.","files":{")" + platform + R"(":{"url":")" + url +
           R"(","sha256":")" + digest + R"(","size":)" + std::to_string(size) + "}}}";
  }
  // Replaces both routes together, so manifest and signature match unless a case supplies its own
  // signature. The added newline shows that a signature file may end with one.
  void Publish(const std::string& manifest, const std::string& signature = "") {
    server.Route("GET", "/update/manifest.json", Reply::Json(200, manifest));
    server.Route("GET", "/update/manifest.json.sig",
                 Reply::Text(200, signature.empty() ? key.Sign(manifest) + "\n" : signature));
  }

  Options Opts() {
    Options o;
    o.Current = "0.2.1";
    o.ManifestURL = ManifestURL();
    o.PublicKey = key.Public();
    o.System = "linux";
    o.Platform = kPlatform;
    // Points the updater at the pretend program, so an install replaces that file and not the test
    // binary.
    o.Exe = [this]() -> base::Result<std::string> { return exe; };
    // Keeps the command and answers with startErr; no process is started.
    o.Start = [this](const std::string& p, const std::vector<std::string>& a) {
      started.push_back({p, a});
      return startErr;
    };
    o.Pid = [] { return 4321; };
    o.OnChange = [this] {
      std::lock_guard lock(mu);
      ++changes;
      cv.notify_all();
    };
    return o;
  }

  // Waits until the job's task has reported its end. The change count is read before the state,
  // so a change that lands in between is never waited for.
  State WaitJob(Updater& u) {
    // Say seen is 3 and the job ends before the wait begins: changes is then 4, the condition
    // holds at once, and the next round reads the final state. This works because the updater
    // clears Running before it calls OnChange.
    for (;;) {
      int seen = 0;
      {
        std::lock_guard lock(mu);
        seen = changes;
      }
      State s = u.State();
      if (!s.Job.Running) return s;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return changes != seen; });
    }
  }
};

TEST(Updater, ChecksDownloadsInstallsAndRestarts) {
  Fixture f;
  Updater u(f.Opts());
  State before = u.State();
  EXPECT_EQ(before.Current, "0.2.1");
  EXPECT_EQ(before.Disabled, "");
  EXPECT_EQ(before.CheckedAt, "");
  EXPECT_EQ(before.Job.Phase, "");
  EXPECT_EQ(MenuLabel(before), "");

  State s = u.Check(base::Context::Background());
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Latest, "0.3.0");
  EXPECT_EQ(s.Notes, "Better.");
  EXPECT_TRUE(s.Available);
  EXPECT_FALSE(s.Checking);
  // Ten characters of date, a T, eight of time and a Z make 20.
  EXPECT_EQ(s.CheckedAt.size(), 20u);
  EXPECT_EQ(s.CheckedAt.back(), 'Z');
  EXPECT_EQ(MenuLabel(s), "Update mirefold to 0.3.0…");
  // Looked at before the job starts, because the header is sent with the manifest and its
  // signature but not with the archive.
  for (const auto& r : f.server.Requests()) EXPECT_EQ(r.Header("Cache-Control"), "no-cache") << r.path;

  // The job's state ends before the success callback runs, so the test waits for both.
  State started = u.Start([&] {
    std::lock_guard lock(f.mu);
    f.succeeded = true;
    f.cv.notify_all();
  });
  EXPECT_TRUE(started.Job.Running);
  EXPECT_EQ(started.Job.Version, "0.3.0");
  EXPECT_EQ(MenuLabel(started), "Updating mirefold to 0.3.0…");
  State done = f.WaitJob(u);
  ASSERT_EQ(done.Job.Phase, "restart") << done.Job.Message << " " << done.Job.Detail;
  {
    std::unique_lock lock(f.mu);
    f.cv.wait(lock, [&] { return f.succeeded.load(); });
  }
  EXPECT_FALSE(done.Job.Cancellable);
  // The archive is far smaller than one progress step, so this value comes from the change to the
  // verify phase and not from a progress report.
  EXPECT_EQ(done.Job.Received, static_cast<int64_t>(f.archive.size()));
  EXPECT_EQ(done.Job.Total, static_cast<int64_t>(f.archive.size()));
  EXPECT_TRUE(f.succeeded);
  EXPECT_EQ(ReadAll(f.exe), "new program");
  // The replaced program is kept in the update folder, while the downloaded archive is gone after
  // the install.
  EXPECT_EQ(ReadAll(f.dir / ".mirefold-update/old/mirefold"), "old program");
  EXPECT_FALSE(fs::exists(f.dir / ".mirefold-update/update.zip"));
  ASSERT_EQ(f.started.size(), 1u);
  EXPECT_EQ(f.started[0].Program, f.exe);
  // 4321 is the process id that Opts supplies.
  EXPECT_EQ(f.started[0].Args, std::vector<std::string>{"--update-relaunch-wait=4321"});
  EXPECT_EQ(f.server.Requests("GET", "/update/mirefold.zip").size(), 1u);  // the relative address

  jsonx::Value j = JSON(done);
  // The keys are written out, so renaming one in JSON fails here.
  for (const char* k : {"current", "disabled", "checking", "checkedAt", "error", "latest", "notes", "available",
                        "restartNeeded", "job"}) {
    EXPECT_NE(jsonx::Member(j, k), nullptr) << k;
  }
  EXPECT_EQ(jsonx::Str(jsonx::Get(j, {"job", "phase"})), "restart");
  EXPECT_EQ(jsonx::Int(jsonx::Get(j, {"job", "total"})), static_cast<int64_t>(f.archive.size()));
}

// The published update server speaks https: the same round through a TLS server whose
// authority the client is given, and a check that fails when the client does not trust it.
TEST(Updater, OverHTTPS) {
  Fixture f;
  fakes::TLSServer tls;
  const std::string manifest = f.Manifest("0.3.0", "mirefold.zip");
  // The same archive and signing key as on the plain server, so the transport is the only
  // difference.
  tls.Route("/update/manifest.json", fakes::TLSReply::Json(200, manifest));
  tls.Route("/update/manifest.json.sig", fakes::TLSReply::Text(200, f.key.Sign(manifest) + "\n"));
  tls.Route("/update/mirefold.zip", fakes::TLSReply::Text(200, f.archive, "application/zip"));
  auto client = [](const std::string& caFile) {
    http::TransportOptions o;
    o.CAFile = caFile;
    return std::make_shared<const http::Client>(std::make_shared<http::Transport>(o));
  };

  Options trusting = f.Opts();
  trusting.ManifestURL = tls.url() + "/update/manifest.json";
  trusting.Client = client(tls.CAFile());
  Updater u(trusting);
  State s = u.Check(base::Context::Background());
  EXPECT_EQ(s.Error, "");
  EXPECT_TRUE(s.Available);
  (void)u.Start([&] { f.succeeded = true; });
  State done = f.WaitJob(u);
  EXPECT_EQ(done.Job.Phase, "restart") << done.Job.Message << " " << done.Job.Detail;
  EXPECT_EQ(ReadAll(f.exe), "new program");
  // Shows that the archive really came over TLS and not from the fixture's plain server.
  EXPECT_EQ(tls.Requests("/update/mirefold.zip").size(), 1u);

  // The same address, but a client that wasn't given the test authority. The handshake fails
  // before there is a manifest to verify, hence the connection wording and not the one about the
  // signature.
  Options doubting = f.Opts();
  doubting.ManifestURL = trusting.ManifestURL;
  doubting.Client = client("");
  Updater v(doubting);
  State refused = v.Check(base::Context::Background());
  EXPECT_EQ(refused.Error, kCheckFailed);
  EXPECT_FALSE(refused.Available);
}

// A good check comes first, then the server is changed and a second check has to fail without
// losing what the first one found.
TEST(Updater, FailedChecks) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> serve;
    const char* want;
  };
  // What decides the wording is where a check stops. A signature that is read but doesn't fit
  // gives kNotSigned. One of 4097 bytes exceeds the download limit and is dropped before anyone
  // verifies it, so it gives kCheckFailed, as do bad statuses and correctly signed manifests with
  // unusable content.
  const Case cases[] = {
      {"bad signature", [](Fixture& f) { f.Publish(f.Manifest("0.3.0", "m.zip"), f.key.Sign("other bytes")); }, kNotSigned},
      {"wrong key",
       [](Fixture& f) {
         // A well-formed signature over the right bytes, but by a key the updater doesn't know.
         KeyPair other;
         std::string m = f.Manifest("0.3.0", "m.zip");
         f.Publish(m, other.Sign(m));
       },
       kNotSigned},
      {"signature of the wrong length",
       [](Fixture& f) { f.Publish(f.Manifest("0.3.0", "m.zip"), base::Base64Encode(std::string(32, 's'))); }, kNotSigned},
      {"signature of 4097 bytes", [](Fixture& f) { f.Publish(f.Manifest("0.3.0", "m.zip"), std::string(4097, 'A')); },
       kCheckFailed},
      {"status 304", [](Fixture& f) { f.server.Route("GET", "/update/manifest.json", Reply::Text(304, "")); }, kCheckFailed},
      {"no signature",
       [](Fixture& f) { f.server.Route("GET", "/update/manifest.json.sig", Reply::Text(404, "no")); }, kCheckFailed},
      {"manifest of 1 MiB and a byte",
       [](Fixture& f) {
         std::string m = f.Manifest("0.3.0", "m.zip");
         // Blanks after the opening brace keep the JSON valid, and the manifest is signed
         // properly, so the size is the only thing wrong. The total is exactly 1,048,577 bytes: a
         // manifest of 200 would get 1,048,377 blanks.
         m.insert(1, std::string((1 << 20) + 1 - m.size(), ' '));
         f.Publish(m);
       },
       kCheckFailed},
      {"manifest of 100 MB",
       [](Fixture& f) {
         std::string m = f.Manifest("0.3.0", "m.zip");
         // Far past the limit; the updater stops reading one byte after the first MiB.
         m.insert(1, std::string(100'000'000, ' '));
         f.Publish(m);
       },
       kCheckFailed},
      {"bad entry for another platform",
       [](Fixture& f) {
         // The digest has 63 hex digits, one short of a SHA-256. The entry is for a platform this
         // copy doesn't use, and still the whole manifest is refused.
         std::string m = R"({"version":"0.3.0","files":{"other":{"url":"x","sha256":")" + std::string(63, 'a') +
                         R"(","size":5}}})";
         f.Publish(m);
       },
       kCheckFailed},
      {"JSON nested 10,000 deep",
       [](Fixture& f) { f.Publish(std::string(10000, '[') + std::string(10000, ']')); }, kCheckFailed},
      {"four-part version", [](Fixture& f) { f.Publish(f.Manifest("0.2.1.0", "m.zip")); }, kCheckFailed},
      {"nobody listening", [](Fixture& f) { f.server.Stop(); }, kCheckFailed},
  };
  for (const Case& c : cases) {
    Fixture f;
    Updater u(f.Opts());
    State first = u.Check(base::Context::Background());
    // Without this the checks at the end of the loop would prove nothing about keeping the earlier
    // result.
    ASSERT_TRUE(first.Available) << c.name;
    // Changes the routes between the two checks, while the updater keeps its state.
    c.serve(f);
    State s = u.Check(base::Context::Background());
    EXPECT_EQ(s.Error, c.want) << c.name;
    // A failed check keeps what the last good one found.
    EXPECT_EQ(s.Latest, "0.3.0") << c.name;
    EXPECT_TRUE(s.Available) << c.name;
    // A failed check counts as a check, so the time is filled in.
    EXPECT_FALSE(s.CheckedAt.empty()) << c.name;
  }
}

// In these cases the check itself succeeds, yet there is nothing to install. Starting a job anyway
// must end in the matching refusal and leave the program alone.
TEST(Updater, WhatIsAvailableAndWhyAJobRefuses) {
  struct Case {
    const char* name;
    std::string version;
    std::string platform;
    bool available;
    const char* jobMessage;
  };
  const Case cases[] = {
      {"equal version", "0.2.1", kPlatform, false, "There's no newer mirefold to install right now."},
      {"equal with a leading v", "v0.2.1", kPlatform, false, "There's no newer mirefold to install right now."},
      {"older version", "0.2.0", kPlatform, false, "There's no newer mirefold to install right now."},
      {"another platform only", "0.3.0", "darwin-arm64", false, "mirefold 0.3.0 isn't published for this computer yet."},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Publish(f.Manifest(c.version, "mirefold.zip", c.platform));
    Updater u(f.Opts());
    State s = u.Check(base::Context::Background());
    EXPECT_EQ(s.Error, "") << c.name;
    // The version is shown as published, including a leading v.
    EXPECT_EQ(s.Latest, c.version) << c.name;
    EXPECT_EQ(s.Available, c.available) << c.name;
    // Start doesn't look at Available; the refusal comes from the job.
    u.Start();
    State done = f.WaitJob(u);
    EXPECT_EQ(done.Job.Phase, "failed") << c.name;
    EXPECT_EQ(done.Job.Message, c.jobMessage) << c.name;
    EXPECT_EQ(ReadAll(f.exe), "old program") << c.name;
  }
  // Without any accepted manifest there is nothing to install either.
  Fixture f;
  // No check is made here, so the job starts without a manifest and its version stays empty.
  Updater u(f.Opts());
  u.Start();
  State done = f.WaitJob(u);
  EXPECT_EQ(done.Job.Version, "");
  EXPECT_EQ(done.Job.Message, "There's no newer mirefold to install right now.");
}

// The manifests in these cases are signed and accepted, so whatever goes wrong belongs to the job.
// Afterwards the old program must be intact, the archive gone and nothing launched.
TEST(Updater, DownloadFailures) {
  const char kFailed[] = "Couldn't download the update. Check your internet connection and try again.";
  const char kMismatch[] = "The download didn't match the published update, so it wasn't installed. Try again later.";
  struct Case {
    const char* name;
    std::function<void(Fixture&)> serve;
    const char* message;
    std::function<std::string(const Fixture&)> detail;  // null: only the message is checked
  };
  // The message depends on how a transfer fails: bytes that arrive in good order but don't fit the
  // manifest give kMismatch, while a refused or broken transfer gives kFailed.
  const Case cases[] = {
      {"ftp address", [](Fixture& f) { f.Publish(f.Manifest("0.3.0", "ftp://127.0.0.1/m.zip")); },
       "The update's download address isn't usable.",
       [](const Fixture&) { return std::string("unsupported address \"ftp://127.0.0.1/m.zip\""); }},
      {"status 404", [](Fixture& f) { f.server.Route("GET", "/update/mirefold.zip", Reply::Text(404, "gone")); }, kFailed,
       [](const Fixture&) { return std::string("HTTP 404"); }},
      {"announced length differs",
       [](Fixture& f) {
         // Publishes 999 while the answer announces 1000, so the header alone is enough to refuse
         // it.
         f.Publish(f.Manifest("0.3.0", "mirefold.zip", kPlatform, 999));
         f.server.Route("GET", "/update/mirefold.zip", Reply::Text(200, std::string(1000, 'z')));
       },
       kMismatch, [](const Fixture&) { return std::string("1000 bytes, expected 999"); }},
      {"more bytes than published, no length",
       [](Fixture& f) {
         f.Publish(f.Manifest("0.3.0", "mirefold.zip", kPlatform, 999));
         // Chunked framing announces no length, so the counting has to catch this. Reading stops
         // one byte past the published 999, which is why the detail says 1000 and not 5000.
         f.server.Route("GET", "/update/mirefold.zip", Reply::Text(200, std::string(5000, 'z')).Frame(fakes::Framing::kChunked));
       },
       kMismatch, [](const Fixture&) { return std::string("1000 bytes, expected 999"); }},
      {"fewer bytes, then the connection ends",
       [](Fixture& f) {
         Reply r = Reply::Text(200, "");
         r.pieces = {f.archive.substr(0, 10)};
         // Without an announced length the closing connection is a regular end of the body. The
         // ten bytes look complete, and only their number gives them away.
         r.framing = fakes::Framing::kUntilClose;
         f.server.Route("GET", "/update/mirefold.zip", r);
       },
       kMismatch, [](const Fixture& f) { return "10 bytes, expected " + std::to_string(f.archive.size()); }},
      {"truncated against its announced length",
       [](Fixture& f) {
         Reply r = Reply::Text(200, "");
         r.pieces = {f.archive.substr(0, 10), f.archive.substr(10)};
         // Here the early end contradicts the announced length, which makes it a read error and
         // not a mismatch. Its detail is the transport's own text and isn't compared.
         r.close_after = 1;
         f.server.Route("GET", "/update/mirefold.zip", r);
       },
       kFailed, nullptr},
      {"digest mismatch",
       [](Fixture& f) { f.Publish(f.Manifest("0.3.0", "mirefold.zip", kPlatform, -1, std::string(64, 'A'))); }, kMismatch,
       [](const Fixture& f) { return "SHA-256 " + Sha256Hex(f.archive) + ", expected " + std::string(64, 'a'); }},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.serve(f);
    Updater u(f.Opts());
    // Makes sure that the case fails in the job and not already in the check.
    ASSERT_EQ(u.Check(base::Context::Background()).Error, "") << c.name;
    u.Start();
    State done = f.WaitJob(u);
    EXPECT_EQ(done.Job.Phase, "failed") << c.name;
    EXPECT_EQ(done.Job.Message, c.message) << c.name;
    if (c.detail) {
      // The digest case publishes capital letters and expects small ones, because the updater
      // prints the expected digest in lower case.
      EXPECT_EQ(done.Job.Detail, c.detail(f)) << c.name;
    }
    EXPECT_EQ(ReadAll(f.exe), "old program") << c.name;
    // Holds for every case, whether the download was refused, broken off or complete but wrong.
    EXPECT_FALSE(fs::exists(f.dir / ".mirefold-update/update.zip")) << c.name;
    EXPECT_TRUE(f.started.empty()) << c.name;
  }
}

TEST(Updater, RedirectsAndUpperCaseDigestsAreFollowed) {
  struct Case {
    const char* name;
    std::string url;
    bool upper;
  };
  // The parent reference resolves against /update/manifest.json to /update/mirefold.zip. The empty
  // address is filled in below, as the server's address isn't known until a fixture exists.
  const Case cases[] = {
      {"redirect", "files/latest.zip", false},
      {"parent folder reference", "../update/mirefold.zip", false},
      {"absolute address", "", true},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::string url = c.url.empty() ? f.server.url() + "/update/mirefold.zip" : c.url;
    std::string digest = Sha256Hex(f.archive);
    if (c.upper) {
      // toupper is undefined for negative values, hence the step through unsigned char.
      for (char& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    f.Publish(f.Manifest("0.3.0", url, kPlatform, -1, digest));
    // Set up in each round, though only the first case asks for it.
    f.server.Route("GET", "/update/files/latest.zip", Reply::Redirect(302, "/update/mirefold.zip"));
    Updater u(f.Opts());
    (void)u.Check(base::Context::Background());
    u.Start();
    State done = f.WaitJob(u);
    EXPECT_EQ(done.Job.Phase, "restart") << c.name << ": " << done.Job.Message << " " << done.Job.Detail;
    EXPECT_EQ(ReadAll(f.exe), "new program") << c.name;
  }
}

// Holds a download open in the middle, so that a check, a second Start and a cancel all meet a
// running job.
TEST(Updater, ChecksAndCancelWhileAJobDownloads) {
  Fixture f;
  std::atomic<bool> release{false};
  const std::string archive = f.archive;
  // Announces the full length but sends ten bytes, then keeps the exchange open until release is
  // set or Pause returns false. The job is therefore stuck in its download phase for as long as
  // the test needs.
  f.server.Route("GET", "/update/mirefold.zip", [&](const fakes::RecordedRequest&, fakes::Writer& w) {
    w.Start(200, {{"Content-Type", "application/zip"}}, fakes::Framing::kContentLength, archive.size());
    w.Send(archive.substr(0, 10));
    while (!release && w.Pause(fakes::Millis(5))) {
    }
  });
  Updater u(f.Opts());
  (void)u.Check(base::Context::Background());
  u.Start();
  // Manifest, signature and archive make three requests, so after this the download has been asked
  // for.
  ASSERT_TRUE(f.server.WaitRequests(3, fakes::Millis(60000)));
  // A check runs while the job downloads; a second Start starts nothing.
  State during = u.Check(base::Context::Background());
  EXPECT_EQ(during.Error, "");
  EXPECT_TRUE(during.Job.Running);
  // The second call returns the state of the job already running; the single archive request below
  // confirms that no other was started.
  EXPECT_TRUE(u.Start().Job.Running);
  EXPECT_EQ(f.server.Requests("GET", "/update/mirefold.zip").size(), 1u);
  u.Cancel();
  State done = f.WaitJob(u);
  // Set after the job has ended, so it was the cancel that stopped the download and not the
  // server.
  release = true;
  EXPECT_EQ(done.Job.Phase, "cancelled");
  EXPECT_EQ(done.Job.Message, "The update was cancelled.");
  EXPECT_EQ(done.Job.Detail, "");
  EXPECT_FALSE(fs::exists(f.dir / ".mirefold-update/update.zip"));
  EXPECT_EQ(ReadAll(f.exe), "old program");
  // A new Start after the end begins afresh.
  release = true;
  // Swaps the stalled answer for a complete one. The manifest from the earlier check is still
  // held, so no new check is needed.
  f.server.Route("GET", "/update/mirefold.zip", Reply::Text(200, archive, "application/zip"));
  State again = u.Start();
  EXPECT_EQ(again.Job.Phase, "download");
  // The message about the cancelled job must not carry over.
  EXPECT_EQ(again.Job.Message, "");
  EXPECT_EQ(f.WaitJob(u).Job.Phase, "restart");
}

// Stops the job in the middle of the install and cancels it there; the update has to go through
// all the same.
TEST(Updater, CancelDuringInstallChangesNothing) {
  Fixture f;
  std::mutex m;
  std::condition_variable cv;
  // Both flags are guarded by m. One tells the test that unpacking has begun, the other lets it go
  // on.
  bool inExtract = false, proceed = false;
  Options o = f.Opts();
  // Called by the install on the job's thread. It waits for the test and then runs the real
  // unpacker, so the result is a genuine install.
  o.Extract = [&](const std::string& a, const std::string& d) {
    {
      std::unique_lock lock(m);
      inExtract = true;
      cv.notify_all();
      cv.wait(lock, [&] { return proceed; });
    }
    return extractZip(a, d);
  };
  Updater u(o);
  (void)u.Check(base::Context::Background());
  u.Start();
  {
    std::unique_lock lock(m);
    // Once this returns, the job is held inside the install phase and the state below can't move
    // on.
    cv.wait(lock, [&] { return inExtract; });
  }
  State s = u.State();
  EXPECT_EQ(s.Job.Phase, "install");
  EXPECT_FALSE(s.Job.Cancellable);
  // Has no effect, because the job is marked as not cancellable; otherwise the phase at the end
  // wouldn't be "restart".
  u.Cancel();
  {
    std::lock_guard lock(m);
    proceed = true;
  }
  cv.notify_all();
  EXPECT_EQ(f.WaitJob(u).Job.Phase, "restart");
  EXPECT_EQ(ReadAll(f.exe), "new program");
}

TEST(Updater, RelaunchThatCannotStart) {
  Fixture f;
  // Set before the job starts, since the fixture's Start hands it back when the relaunch is tried.
  f.startErr = base::Error::New("fork/exec: no such file or directory");
  Updater u(f.Opts());
  (void)u.Check(base::Context::Background());
  u.Start([&] { f.succeeded = true; });
  State done = f.WaitJob(u);
  EXPECT_EQ(done.Job.Phase, "failed");
  EXPECT_EQ(done.Job.Message,
            "mirefold 0.3.0 is installed, but it couldn't restart by itself. Quit mirefold and open it again.");
  EXPECT_EQ(done.Job.Detail, "fork/exec: no such file or directory");
  // The new program is in place, but this process still counts as 0.2.1. Without the flag, 0.3.0
  // would be offered a second time.
  EXPECT_TRUE(done.RestartNeeded);
  EXPECT_FALSE(done.Available);
  EXPECT_EQ(MenuLabel(done), "Quit and reopen mirefold to finish updating");
  // The callback is for a job without an error, and a failed relaunch is one even though the
  // install worked.
  EXPECT_FALSE(f.succeeded);
}

// A copy that doesn't update itself must not contact the server, and a job started on it ends with
// the same sentence that the state gives as the reason.
TEST(Updater, CopiesThatDoNotUpdateThemselves) {
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    const char* current;
    const char* disabled;
  };
  // With the key option cleared, the updater falls back to the key built into the program, so that
  // case relies on the test's build having none.
  const Case cases[] = {
      {"development build", [](Options& o) { o.Current = ""; }, "dev",
       "This is a development build, so it doesn't update itself."},
      {"version dev", [](Options& o) { o.Current = "dev"; }, "dev",
       "This is a development build, so it doesn't update itself."},
      {"no update key", [](Options& o) { o.PublicKey.clear(); }, "0.2.1", "This build isn't set up to update itself."},
      {"owned by a package manager", [](Options& o) { o.Exe = [] { return base::Result<std::string>("/usr/bin/mirefold"); }; },
       "0.2.1",
       "This copy of mirefold was installed by the system's package manager, so it doesn't update itself. Update it "
       "through the package manager instead."},
  };
  for (const Case& c : cases) {
    Fixture f;
    Options o = f.Opts();
    // Has to happen before the Updater is made, because the constructor settles whether it is
    // disabled.
    c.change(o);
    Updater u(o);
    State s = u.Check(base::Context::Background());
    EXPECT_EQ(s.Current, c.current) << c.name;
    EXPECT_EQ(s.Disabled, c.disabled) << c.name;
    EXPECT_EQ(s.CheckedAt, "") << c.name;
    // Neither the manifest nor its signature was asked for, which also explains the empty check
    // time above.
    EXPECT_EQ(f.server.RequestCount(), 0u) << c.name;
    u.Start();
    State done = f.WaitJob(u);
    EXPECT_EQ(done.Job.Phase, "failed") << c.name;
    EXPECT_EQ(done.Job.Message, c.disabled) << c.name;
    EXPECT_EQ(ReadAll(f.exe), "old program") << c.name;
  }
}

TEST(Updater, ProgressIsPublishedInSteps) {
  struct Case {
    int64_t size;
    int64_t step;
  };
  // 10 MiB is 10,485,760 bytes, a hundredth of which is 104,857. For 1 MiB a hundredth would be
  // 10,485, so the minimum of 64 KiB takes over.
  for (Case c : {Case{10 << 20, 104857}, Case{1 << 20, 65536}}) {
    Fixture f;
    // Only the download's progress matters here, not what it unpacks to.
    std::string download(static_cast<size_t>(c.size), 'p');
    f.Publish(f.Manifest("0.3.0", "big.zip", kPlatform, c.size, Sha256Hex(download)));
    f.server.Route("GET", "/update/big.zip", Reply::Text(200, download, "application/zip"));
    std::vector<int64_t> seen;
    std::mutex m;
    Options o = f.Opts();
    // Null until the Updater exists, since the callback has to be handed to its constructor first.
    Updater* self = nullptr;
    auto notify = o.OnChange;
    // Asks for the state from inside the callback, which would block if the updater still held its
    // mutex.
    o.OnChange = [&] {
      if (self != nullptr) {
        State s = self->State();
        // Leaves out the change from Start, where nothing has been received, and the later phases,
        // where the count is set to the total.
        if (s.Job.Phase == "download" && s.Job.Received > 0) {
          std::lock_guard lock(m);
          seen.push_back(s.Job.Received);
        }
      }
      // The fixture's callback still has to run, or WaitJob would never wake up.
      notify();
    };
    Updater u(o);
    self = &u;
    (void)u.Check(base::Context::Background());
    u.Start();
    State done = f.WaitJob(u);
    // The job fails later, as the bytes are no zip, but by then the count has been raised to the
    // full size.
    EXPECT_EQ(done.Job.Received, c.size) << c.size;
    std::lock_guard lock(m);
    ASSERT_FALSE(seen.empty()) << c.size;
    int64_t last = 0;
    for (int64_t r : seen) {
      // Gaps may be larger than a step, as a report follows a whole read, but not smaller. The
      // first is measured from zero.
      EXPECT_GE(r - last, c.step) << c.size;
      last = r;
    }
  }
}

// Replaces the six-hour timer with contexts the test cancels by hand, so no real time has to pass.
TEST(Updater, WatchChecksAtOnceAndWhenTheTimerFires) {
  Fixture f;
  Options o = f.Opts();
  std::mutex m;
  std::condition_variable cv;
  std::vector<base::Context> timers;
  std::vector<base::Duration> asked;
  // Runs on the watcher's thread and hands out a context that ends when the test cancels it. The
  // duration asked for is recorded for the comparison at the end.
  o.After = [&](base::Duration d) {
    base::Context t = base::Context::WithCancel(base::Context::Background());
    std::lock_guard lock(m);
    timers.push_back(t);
    asked.push_back(d);
    cv.notify_all();
    return t;
  };
  Updater u(o);
  base::Context life = base::Context::WithCancel(base::Context::Background());
  std::jthread watcher([&] { u.Watch(life); });
  // Watch asks for a timer after its check is over, so n timers mean n finished checks, and the
  // request counts below are exact.
  auto waitTimers = [&](size_t n) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return timers.size() >= n; });
  };
  waitTimers(1);
  EXPECT_EQ(f.server.Requests("GET", "/update/manifest.json").size(), 1u);
  timers[0].Cancel();  // six hours pass
  waitTimers(2);
  EXPECT_EQ(f.server.Requests("GET", "/update/manifest.json").size(), 2u);
  // Arrives while Watch sits on its second timer; it has to return without a third check.
  life.Cancel();
  // After the join nothing writes to asked any more, so it can be read without the lock.
  watcher.join();
  EXPECT_EQ(f.server.Requests("GET", "/update/manifest.json").size(), 2u);
  EXPECT_EQ(asked[0], std::chrono::hours(6));
}

// The conditions are added from the weakest to the strongest and none is taken back, so each new
// label proves that it outranks those before.
TEST(MenuLabel, FirstMatchWins) {
  State s;
  EXPECT_EQ(MenuLabel(s), "");
  s.Available = true;
  s.Latest = "0.3.0";
  EXPECT_EQ(MenuLabel(s), "Update mirefold to 0.3.0…");
  s.Job.Running = true;
  // Differs from Latest on purpose: the label of a running job has to name the job's version, not
  // the newest one.
  s.Job.Version = "0.3.1";
  EXPECT_EQ(MenuLabel(s), "Updating mirefold to 0.3.1…");
  s.RestartNeeded = true;
  EXPECT_EQ(MenuLabel(s), "Quit and reopen mirefold to finish updating");
}

}  // namespace
}  // namespace mirefold::selfupdate
