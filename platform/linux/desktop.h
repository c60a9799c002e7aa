// The desktop shell on Linux: a GtkApplication (one copy per session through the session bus,
// or a lock file under $XDG_RUNTIME_DIR where no bus runs), GtkApplicationWindows each holding
// a WebKitWebView that shows the embedded page from memory through the mirefold:// scheme, an
// Ayatana AppIndicator as the status item, and the file chooser portal's native dialogs.
//
// Everything that touches GTK runs on the thread that called Run; calls from other tasks are
// queued there with g_idle_add and never waited for, except the dialogs, which wait for the
// user's answer and give up when the application quits.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "internal/gui/shell.h"

namespace mirefold::platform {

// Run's answer in a copy that found another one running and could not hand over to it (no
// session bus to reach it through).
inline const base::Sentinel kErrAlreadyRunning{"mirefold is already running."};

// Whether a display can be opened, so that the desktop shell can start.
bool DisplayAvailable();

class LinuxShell final : public gui::Shell {
 public:
  LinuxShell();
  ~LinuxShell() override;
  LinuxShell(const LinuxShell&) = delete;
  LinuxShell& operator=(const LinuxShell&) = delete;

  void CreateWindow(const gui::WindowSpec& spec) override;
  void ShowWindow(std::string_view name) override;
  void HideWindow(std::string_view name) override;
  void SetIcon(std::string png) override;
  void SetTooltip(std::string text) override;
  void SetMenu(std::vector<gui::MenuItem> items) override;
  void Emit(std::string_view name, std::string payloadJSON) override;
  base::Result<std::string> ChooseFolder(const gui::Dialog& dialog) override;
  base::Result<std::string> SaveFile(const gui::Dialog& dialog) override;
  base::Result<std::string> OpenFile(const gui::Dialog& dialog) override;
  void OpenURL(std::string url) override;
  void Activate() override;
  void Quit() override;
  base::Context Context() override;
  base::Error Run(gui::ShellOptions options) override;

  // For the desktop tests, from a task other than Run's: whether a window is visible, the
  // result of a script in a window's page as JSON text, and a PNG of a shown window.
  base::Result<bool> VisibleForTest(std::string_view name);
  base::Result<std::string> EvaluateForTest(std::string_view name, std::string script);
  base::Result<std::string> ScreenshotForTest(std::string_view name);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirefold::platform
