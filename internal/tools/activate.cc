// The Codex release install: the tree ~/.local/share/mirefold/codex/versions/<v> with its
// `current` link, the command links in ~/.local/bin, and the switch between versions.
//
// Until `current` is re-pointed the running installation is untouched: every earlier step only
// adds new names. A failure after that puts the previous version back, and a reinstall of the
// active version keeps the old folder under a set-aside name until the new one has proved
// itself, so neither `current` nor the command links are ever left pointing at nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "internal/tools/tools.h"
#include "internal/tools/tools_internal.h"

namespace mirefold::tools {

namespace {

base::Error LinkError(std::string_view op, const std::string& from, const std::string& to, int code) {
  return base::Error::WithPayload(base::OSError{code, std::string(op), to},
                                  fmt::format("{} {} {}: {}", op, from, to, base::ErrnoText(code)));
}

// Removes a file or folder with its contents; failures are ignored (what is left is a leftover
// the next clean-up takes).
void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 || static_cast<size_t>(n) >= sizeof buf ? "" : std::string(buf, static_cast<size_t>(n));
}

Error InstallError(const std::string& where, const base::Error& cause) {
  return Error{fmt::format("Couldn't install Codex in {}: {}.", where, cause.message()), {}, cause};
}

}  // namespace

base::Error replaceSymlink(const std::string& target, const std::string& link) {
  const std::string tmp = link + ".new-" + randomHex();
  while (::symlink(target.c_str(), tmp.c_str()) != 0) {
    if (errno != EINTR) return LinkError("symlink", target, tmp, errno);
  }
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    base::Error err = LinkError("rename", tmp, link, errno);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

base::Error linkDir(const std::string& target, const std::string& link) { return replaceSymlink(target, link); }

void cleanVersions(const std::string& versions, std::string_view keepVersion, std::string_view keepName) {
  std::error_code ec;
  std::filesystem::directory_iterator it(versions, ec);
  if (ec) return;
  std::vector<std::string> names;
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  for (const std::string& name : names) {
    if (name == keepVersion || name == keepName) continue;
    const std::string path = versions + "/" + name;
    if (name.starts_with('.')) {
      RemoveAll(path);
      continue;
    }
    const std::string trash = versions + "/.trash-" + randomHex();
    if (::rename(path.c_str(), trash.c_str()) == 0) RemoveAll(trash);
  }
}

std::string Manager::codexDir() const {
  // Without a home folder the tree would land in the working folder.
  if (Env.Home.empty()) return "";
  launch::SearchEnv env;
  env.Home = Env.Home;
  return launch::CodexDir(env);
}

std::string Manager::codexCommand() const {
  if (Env.Home.empty()) return "";
  return Env.join({Env.Home, ".local", "bin", "codex"});
}

bool Manager::ourLink(const std::string& path) const {
  struct stat st;
  // Nothing at the path: also when a folder on the way is a file.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (!S_ISLNK(st.st_mode)) return false;
  std::string target = ReadLink(path);
  if (target.empty()) return false;
  if (!target.starts_with('/')) target = Env.join({Env.dir(path), target});
  const std::string root = codexDir();
  if (!root.empty() && Env.under(base::CleanPath(target), root)) return true;
  return ::stat(path.c_str(), &st) != 0;  // a link to nothing that exists (a loop included)
}

Error Manager::checkCommandSlot() const {
  const std::string cmd = codexCommand();
  if (ourLink(cmd)) return {};
  return Error{fmt::format("{} already exists and isn't mirefold's, so mirefold won't replace it.", cmd), {}, {}};
}

void Manager::restore(const std::string& previous, const std::string& link) const {
  if (previous.empty() || !Exists(previous)) return;
  (void)Link(previous, link);  // nothing better is left to try
}

Error Manager::exposeCodex(const std::string& codexFolder, const Progress& progress) const {
  const std::string bin = Env.join({Env.Home, ".local", "bin"});
  if (base::Error err = base::MkdirAll(bin, 0755)) return InstallError(bin, err);
  for (std::string_view name : {std::string_view("codex"), std::string_view("codex-code-mode-host")}) {
    const bool main = name == "codex";
    const std::string target = codexFolder + "/current/bin/" + std::string(name);
    const std::string link = bin + "/" + std::string(name);
    if (!Exists(target)) {
      if (main) return InstallError(target, base::Error::New("file does not exist"));
      continue;
    }
    if (ourLink(link)) {
      if (base::Error err = replaceSymlink(target, link)) return InstallError(link, err);
    } else if (main) {
      return checkCommandSlot();
    }
  }
  if (progress) progress("Linked " + codexCommand() + ".");
  return {};
}

Error Manager::installCodexRelease(const base::Context& ctx, std::string_view installed, const Progress& report) {
  const Progress progress = report ? report : Progress([](const std::string&) {});
  progress("Looking up the latest Codex release on GitHub…");
  base::Result<Release> release = fetchRelease(ctx, githubLatestURL());
  if (!release) {
    return Error{fmt::format("Couldn't reach GitHub to find the latest Codex release: {}.", release.error().message()),
                 {}, release.error()};
  }
  base::Result<std::string> version = releaseVersion(*release);
  if (!version) {
    return Error{fmt::format("GitHub's latest Codex release looks wrong: {}.", version.error().message()), {},
                 version.error()};
  }
  if (!installed.empty() && CompareVersions(*version, installed) <= 0) {
    progress(fmt::format("Codex is up to date ({}).", installed));
    return {};
  }
  base::Result<std::string> target = codexTarget(Env.OS, Env.Arch);
  if (!target) return Error{target.error().message() + ".", {}, target.error()};
  base::Result<CodexAssets> assets = codexAssets(*release, *target);
  if (!assets) {
    return Error{fmt::format("Couldn't find Codex for this computer on GitHub: {}.", assets.error().message()), {},
                 assets.error()};
  }
  if (Error err = checkCommandSlot()) return err;
  std::expected<std::string, Error> expected = expectedDigest(ctx, *version, assets->Package, assets->Sums);
  if (!expected) return expected.error();

  const std::string root = codexDir();
  const std::string versions = root + "/versions";
  if (root.empty()) return InstallError("~/.local/share/mirefold/codex", base::Error::New("the home folder is unknown"));
  if (base::Error err = base::MkdirAll(versions, 0755)) return InstallError(root, err);

  const std::string archive = root + "/.download-" + randomHex() + ".tar.gz";
  std::string unpack;  // removed with its contents on every way out once set
  struct Cleanup {
    const std::string& archive;
    const std::string& unpack;
    ~Cleanup() {
      ::unlink(archive.c_str());
      if (!unpack.empty()) RemoveAll(unpack);
    }
  } cleanup{archive, unpack};

  const Asset& pkg = assets->Package;
  progress(fmt::format("Downloading Codex {} for {} ({} MB)…", *version, *target, (pkg.Size + 524288) / 1048576));
  base::Result<std::string> got = download(ctx, pkg, archive, progress);
  if (!got) {
    return Error{fmt::format("Couldn't download Codex from GitHub: {}.", got.error().message()), {}, got.error()};
  }
  progress("Checking the download against the SHA-256 OpenAI published…");
  if (*got != *expected) {
    return Error{"The Codex download didn't match the checksum OpenAI published, so it wasn't installed.",
                 {"expected " + *expected, "got      " + *got},
                 base::Error(kErrChecksumMismatch)};
  }
  progress("Unpacking…");
  unpack = versions + "/.new-" + randomHex();
  if (base::Error err = extractTarGz(archive, unpack)) {
    return Error{fmt::format("Couldn't unpack the Codex download: {}.", err.message()), {}, err};
  }
  if (base::Error err = checkPackage(unpack, *target)) {
    return Error{fmt::format("The Codex download isn't a usable package: {}.", err.message()), {}, err};
  }

  const std::string versionDir = versions + "/" + *version;
  std::string setAside;  // the earlier folder of this version, while the new one proves itself
  if (Exists(versionDir)) {
    setAside = versions + "/.old-" + randomHex();
    if (::rename(versionDir.c_str(), setAside.c_str()) != 0) {
      return InstallError(versionDir, LinkError("rename", versionDir, setAside, errno));
    }
  }
  // The earlier folder of this version takes its name back, so that whatever pointed at it
  // (the `current` link when this version was the active one) works as before.
  auto putBack = [&] {
    if (setAside.empty()) return;
    const std::string trash = versions + "/.trash-" + randomHex();
    if (Exists(versionDir) && ::rename(versionDir.c_str(), trash.c_str()) != 0) return;
    if (::rename(setAside.c_str(), versionDir.c_str()) == 0) setAside.clear();
    RemoveAll(trash);
  };
  if (::rename(unpack.c_str(), versionDir.c_str()) != 0) {
    Error err = InstallError(versionDir, LinkError("rename", unpack, versionDir, errno));
    putBack();
    return err;
  }
  unpack.clear();

  const std::string current = root + "/current";
  const std::string previous = ReadLink(current);
  if (base::Error err = Link(versionDir, current)) {
    putBack();
    return InstallError(current, err);
  }
  if (Error err = exposeCodex(root, progress)) {
    putBack();
    restore(previous, current);
    return err;
  }
  base::Result<std::string> runs = Version(ctx, codexCommand());
  if (runs && *runs == *version) {
    std::string_view keep = previous;
    if (size_t slash = keep.rfind('/'); slash != std::string_view::npos) keep.remove_prefix(slash + 1);
    cleanVersions(versions, *version, keep);
    progress(fmt::format("Codex {} is installed ({}).", *version, codexCommand()));
    return {};
  }
  base::Error cause = runs ? base::Error::New("it reports version " + *runs) : runs.error();
  putBack();
  restore(previous, current);
  return Error{fmt::format("Codex {} was unpacked but doesn't run: {}.", *version, cause.message()), {}, cause};
}

}  // namespace mirefold::tools
