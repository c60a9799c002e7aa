// The menu-bar glyph drawn by the program itself: two interlocking capsule-shaped rings along
// the rising diagonal, optionally dimmed and marked with a round badge in the lower-right
// corner, rasterised with 4 x 4 samples per pixel and encoded as PNG.
#pragma once

#include <cstdint>
#include <string>

namespace mirefold::icon {

// 8-bit channels, straight (not premultiplied) alpha.
struct RGBA {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

enum class Badge { kNone, kShown };

// A side x side PNG (8 bits per channel, RGBA). One glyph unit is scale * side / 2 pixels; the
// glyph's opacity (0 to 1) applies to the glyph only, never to the badge. The same arguments
// always give the same bytes.
std::string Tray(int side, RGBA glyph, Badge badge, RGBA badgeColour, double opacity, double scale);

}  // namespace mirefold::icon
