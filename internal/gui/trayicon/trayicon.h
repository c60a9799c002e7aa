// The menu-bar icon's look for each status kind of the application, rendered once per kind
// and kept for the life of the process.
#pragma once

#include <string>
#include <string_view>

namespace mirefold::trayicon {

// Three PNG images of one status kind: a 44 x 44 black template image for the status item,
// and 64 x 64 images for light and dark menu bars.
struct Icons {
  std::string Template;
  std::string Light;
  std::string Dark;
};

// The icons of a status kind ("running", "failed", ...; any other text looks like
// "running"). Never fails; the reference stays valid for the life of the process. Concurrent
// calls wait for each other, also while another kind renders.
const Icons& For(std::string_view kind);

// Whether a kind carries the badge, and its glyph opacity.
bool badge(std::string_view kind);
double alpha(std::string_view kind);

}  // namespace mirefold::trayicon
