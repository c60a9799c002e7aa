// The desktop shell as the portable side of the application sees it: windows by name that show
// the embedded page, the status item with its icon, tooltip and menu, named events to every
// page, native dialogs, the browser, and the application's own life (single instance, start,
// second start, shutdown). platform/linux implements it with GTK, WebKitGTK and an
// AppIndicator; the tests record what the shell was asked to do.
//
// Every method may be called from any task. Window, menu, icon, event and quit operations are
// queued to the shell's main thread and never waited for, so no caller holding a lock can
// deadlock with the interface; the dialogs wait for the user's answer, so they are never called
// on the main thread itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace mirefold::gui {

// One file of the embedded page.
struct Asset {
  std::string_view Path;         // "index.html", "assets/index.js"
  std::string_view ContentType;  // with charset for text
  std::string_view Bytes;        // lives as long as the program
};

// The page's files by address ("/", "/index.html", "/assets/x.js"; query and fragment
// dropped); nullopt for anything else.
using Assets = std::function<std::optional<Asset>(std::string_view address)>;

struct WindowSpec {
  std::string Name;   // "settings", "launch-claude", ...
  std::string Title;
  std::string URL;    // the page address: "/", "/#/launch/codex"
  int Width = 0;
  int Height = 0;
  int MinWidth = 420;
  int MinHeight = 320;
};

struct MenuItem {
  enum class Kind : uint8_t { kItem, kSeparator };
  Kind Type = Kind::kItem;
  std::string Label;
  bool Enabled = true;
  std::function<void()> OnClick;  // run by the shell on a task of its own
};

struct FileFilter {
  std::string Name;     // "mirefold settings"
  std::string Pattern;  // "*.mirefold"
};

// A native dialog. Parent names the window it is attached to ("" for none).
struct Dialog {
  std::string Title;
  std::string Message;
  std::string Button;
  std::string Folder;    // where it starts; "" for the shell's choice
  std::string FileName;  // the proposed name of a save dialog
  std::string Parent;
  std::vector<FileFilter> Filters;
};

// A page call: the method name and the JSON text of its argument list (an array). The answer is
// the JSON text of the result, or a failure whose text the page receives.
using CallHandler = std::function<base::Result<std::string>(const base::Context& ctx, std::string_view method,
                                                            std::string_view argsJSON)>;

struct ShellOptions {
  std::string Name;         // "mirefold"
  std::string Description;
  std::string ID;           // the single-instance identifier, "com.quenterra.mirefold"
  Assets Files;
  CallHandler Call;
  // On the main thread: once the application is up (first copy only), on every later start of
  // a second copy (which then exits), and once at shutdown, after the shell's context ended.
  std::function<void()> Started;
  std::function<void()> SecondInstance;
  std::function<void()> Shutdown;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Windows are made hidden; closing one only hides it.
  virtual void CreateWindow(const WindowSpec& spec) = 0;
  virtual void ShowWindow(std::string_view name) = 0;  // shows it and gives it focus
  virtual void HideWindow(std::string_view name) = 0;

  virtual void SetIcon(std::string png) = 0;
  virtual void SetTooltip(std::string text) = 0;
  // Replaces the whole menu; each call is one unit on the main thread, so two rebuilds never
  // interleave.
  virtual void SetMenu(std::vector<MenuItem> items) = 0;

  // Sends a named event with its JSON payload to every window's page.
  virtual void Emit(std::string_view name, std::string payloadJSON) = 0;

  // The chosen path; "" when the user cancelled.
  virtual base::Result<std::string> ChooseFolder(const Dialog& dialog) = 0;
  virtual base::Result<std::string> SaveFile(const Dialog& dialog) = 0;
  virtual base::Result<std::string> OpenFile(const Dialog& dialog) = 0;

  virtual void OpenURL(std::string url) = 0;
  // Brings the application to the front; returns at once.
  virtual void Activate() = 0;
  virtual void Quit() = 0;
  // Ends when the application shuts down.
  virtual base::Context Context() = 0;

  // Runs the application until it quits; a second copy hands over to the first and returns
  // at once. Gives the shell's own failure, none after a normal end.
  virtual base::Error Run(ShellOptions options) = 0;
};

}  // namespace mirefold::gui
