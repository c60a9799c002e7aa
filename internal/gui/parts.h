// The application's parts the settings page reaches through the GUI, filled from an App.
#pragma once

#include "internal/app/app.h"
#include "internal/gui/gui.h"

namespace mirefold::gui {

// Adds the settings editor, provider probing, key onboarding, the connection checks and the
// shareable settings file of the App to the parts. The App must outlive them.
void AddEditorParts(app::App& a, AppParts& parts);

// Adds the App's launches and the coding CLIs' status and install jobs: the tray's tool items,
// the launch, install and update windows' calls, and the status refresh every 6 hours.
void AddLaunchParts(app::App& a, AppParts& parts);

}  // namespace mirefold::gui
