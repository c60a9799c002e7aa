// Writes the application's icon for the desktop's menus: the tray glyph, large and in colour.
// Run by the build; the install puts the file under share/icons/hicolor.
#include <cstdio>
#include <string>

#include "base/file.h"
#include "internal/icon/icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: app_icon OUT.png\n", stderr);
    return 2;
  }
  using mirefold::icon::RGBA;
  const std::string png =
      mirefold::icon::Tray(256, RGBA{0x2b, 0x4c, 0x7e, 0xff}, mirefold::icon::Badge::kNone, RGBA{}, 1.0, 0.92);
  if (mirefold::base::Error err = mirefold::base::WriteFile(argv[1], png, 0644)) {
    std::fprintf(stderr, "app_icon: %s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
