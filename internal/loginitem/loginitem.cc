/*
 * Turns an executable's path into the text of a login file and compares, writes or deletes that
 * file on disk. Enable, Disable and Enabled reach the path and the text through agentPath and
 * agentFile, the one place where the platform is chosen. No state is held in memory: the file's
 * presence is the whole setting, and its path is worked out from the environment on every call. A
 * path that cannot be worked out ends the call before the disk is touched.
 */
#include "internal/loginitem/loginitem.h"

#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "base/file.h"

namespace mirefold::loginitem {

namespace {

std::string baseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "/" and "." are their own parents here, so repeated calls on a short path settle instead of
// running out: "x" gives ".", and "." gives "." again.
std::string dirName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The five characters that may not stand bare in XML text or attributes, written as the
// property list writers of the platform write them.
std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of a desktop entry's Exec key, always quoted: inside the quotes a double quote,
// backquote, dollar sign and backslash get a backslash, and a percent sign is doubled so that
// it is not read as a field code. The key's value is a string, whose own escapes apply on top
// (a backslash is doubled, control characters are written as \n, \t, \r), so the launcher
// hands the path back byte for byte.
std::string execArgument(std::string_view arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  std::string out;
  out.reserve(quoted.size());
  // This second pass covers the backslashes the first one added: a dollar sign becomes \$ and then
  // \\$, and a single backslash ends up as four. The order matters, because the reader undoes the
  // string escapes first and the quoting after them.
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

#ifdef __APPLE__
base::Result<std::string> agentPath() { return PlistPath(); }
std::string agentFile(const std::string& exe) { return Plist(exe); }
#else
base::Result<std::string> agentPath() { return DesktopPath(); }
std::string agentFile(const std::string& exe) { return DesktopEntry(exe); }
#endif

}  // namespace

std::string AppBundle(const std::string& exe) {
  const std::string macos = dirName(exe);
  const std::string contents = dirName(macos);
  const std::string bundle = dirName(contents);
  // Both folder names and the .app ending must match. For a path too short to have three parents
  // the names are "." or empty, so the answer is empty.
  if (baseName(macos) != "MacOS" || baseName(contents) != "Contents") return "";
  if (!bundle.ends_with(".app")) return "";
  return bundle;
}

std::string Plist(const std::string& exe) {
  std::string args;
  // A bundle is started through open, so that the system launches it as an application; a bare
  // executable is the only argument.
  if (std::string bundle = AppBundle(exe); !bundle.empty()) {
    for (const std::string& a : {std::string("/usr/bin/open"), std::string("-a"), bundle}) {
      args += "\t\t<string>" + xmlEscape(a) + "</string>\n";
    }
  } else {
    args = "\t\t<string>" + xmlEscape(exe) + "</string>\n";
  }
  // launchd starts the program when it loads the agent, which RunAtLoad asks for, and Aqua limits
  // that to graphical sessions. The text depends on `exe` alone, so writeIfChanged can compare
  // whole files.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "\t<key>Label</key>\n"
         "\t<string>" + std::string(kLabel) + "</string>\n"
         "\t<key>ProgramArguments</key>\n"
         "\t<array>\n" + args + "\t</array>\n"
         "\t<key>RunAtLoad</key>\n"
         "\t<true/>\n"
         "\t<key>ProcessType</key>\n"
         "\t<string>Interactive</string>\n"
         "\t<key>LimitLoadToSessionType</key>\n"
         "\t<string>Aqua</string>\n"
         "</dict>\n"
         "</plist>\n";
}

std::string DesktopEntry(const std::string& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=mirefold\n"
         "Exec=" + execArgument(exe) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

namespace detail {

base::Result<std::string> PlistPathFor(const char* home) {
  // An empty home would turn the path into /Library/LaunchAgents, the folder for all users, so it
  // is treated like an unset one.
  if (home == nullptr || *home == '\0') return base::Fail(base::Error::New("$HOME is not defined"));
  return std::string(home) + "/Library/LaunchAgents/" + std::string(kLabel) + ".plist";
}

base::Result<std::string> DesktopPathFor(const char* xdgConfigHome, const char* home) {
  base::Result<std::string> dir = base::UserConfigDir(xdgConfigHome, home);
  if (!dir) return base::Fail(dir.error());
  return *dir + "/autostart/" + std::string(kLabel) + ".desktop";
}

}  // namespace detail

base::Result<std::string> PlistPath() { return detail::PlistPathFor(std::getenv("HOME")); }

base::Result<std::string> DesktopPath() {
  return detail::DesktopPathFor(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

base::Result<std::string> Exe() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path without an error and adds no terminating zero. A result that fills
  // the buffer may be cut, so it counts as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) {
    return base::Fail(base::Error::New("the running executable's path is unknown"));
  }
  std::string path(buf, static_cast<size_t>(n));
  char resolved[PATH_MAX];
  // If the links cannot be resolved, the path as first read is still returned.
  if (::realpath(path.c_str(), resolved) != nullptr) return std::string(resolved);
  return path;
}

base::Error writeIfChanged(const std::string& path, std::string_view content) {
  // A file that cannot be read, such as a missing one, counts as changed and goes on to be
  // written.
  if (auto old = base::ReadFile(path); old && *old == content) return {};
  if (base::Error err = base::MkdirAll(dirName(path), 0755)) return err;
  return base::WriteFile(path, content, 0644);
}

bool Enabled() {
  auto path = agentPath();
  // Only presence is tested: a file written for another executable still counts as enabled, and an
  // unknown path counts as disabled.
  return path && ::access(path->c_str(), F_OK) == 0;
}

base::Error Enable(const std::string& exe) {
  auto path = agentPath();
  if (!path) return path.error();
  return writeIfChanged(*path, agentFile(exe));
}

base::Error Disable() {
  auto path = agentPath();
  if (!path) return path.error();
  base::Error err = base::Remove(*path);
  // A missing file is what the caller wanted, so a second Disable succeeds. Other failures are
  // passed on.
  if (err && !base::IsNotExist(err)) return err;
  return {};
}

}  // namespace mirefold::loginitem
