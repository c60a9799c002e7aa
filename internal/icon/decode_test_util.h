// Decoding a PNG back into pixels, so that tests look at what was drawn rather than at bytes.
#pragma once

#include <png.h>

#include <cmath>
#include <string>
#include <vector>

#include "internal/icon/icon.h"

namespace mirefold::icon {

struct Decoded {
  int Width = 0, Height = 0;
  std::vector<RGBA> Pixels;  // row by row from the top; empty when the bytes are no PNG
  RGBA At(int x, int y) const { return Pixels[static_cast<size_t>(y) * Width + x]; }
};

inline Decoded DecodePNG(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  Decoded d;
  d.Width = static_cast<int>(image.width);
  d.Height = static_cast<int>(image.height);
  d.Pixels.resize(static_cast<size_t>(d.Width) * d.Height);
  if (!png_image_finish_read(&image, nullptr, d.Pixels.data(), 0, nullptr)) return {};
  return d;
}

}  // namespace mirefold::icon
