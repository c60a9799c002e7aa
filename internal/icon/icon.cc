/*
 * Draws a square tray icon and returns it as PNG bytes. For each pixel, Tray finds what share of a
 * 4 by 4 grid of sample points lies inside the glyph and the badge, blends those shares onto a
 * transparent pixel, and passes the finished rows to encode. The glyph is a distance function that
 * is negative inside its lines.
 */
#include "internal/icon/icon.h"

#include <png.h>

#include <cmath>
#include <cstring>

#include "internal/icon/icon_internal.h"

namespace mirefold::icon {

namespace {

constexpr double kInvSqrt2 = 0.7071067811865476;
constexpr int kSamplesPerSide = 4;
constexpr int kSamples = kSamplesPerSide * kSamplesPerSide;

double length(double x, double y) { return std::sqrt(x * x + y * y); }

// Clamps before the cast, since converting a double outside the range of uint8_t is undefined.
uint8_t channel(double v) {
  double r = std::round(v);  // halves away from zero
  if (r < 0) return 0;
  if (r > 255) return 255;
  return static_cast<uint8_t>(r);
}

// The io pointer is the string that encode gave to png_set_write_fn, so the output gathers in
// memory and flushing has nothing to do.
void appendPNG(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), n);
}

void flushPNG(png_structp) {}

}  // namespace

// u must have length 1. Clamping t to [-h, h] makes e the distance to a segment, and the ring runs
// at distance r from it. With c at the origin, u = (1, 0), h = 0.2, r = 0.3 and w = 0.17, the
// point (0.5, 0) gives t = 0.2, e = 0.3 and -0.085, the middle of the line.
double capsuleRing(Point p, Point c, Point u, double h, double r, double w) {
  double dx = p.X - c.X, dy = p.Y - c.Y;
  double t = dx * u.X + dy * u.Y;
  if (t < -h) t = -h;
  if (t > h) t = h;
  double e = length(dx - t * u.X, dy - t * u.Y);
  return std::abs(e - r) - w / 2;
}

double glyph(Point p) {
  const double k = kInvSqrt2;
  const Point u{k, -k};
  const double h = 0.2, r = 0.3, w = 0.17;
  double a = capsuleRing(p, {-0.34 * k, 0.34 * k}, u, h, r, w);
  double b = capsuleRing(p, {0.34 * k, -0.34 * k}, u, h, r, w);
  return std::min(a, b);
}

int coverage(int x, int y, const std::function<bool(Point)>& inside) {
  int n = 0;
  for (int j = 0; j < kSamplesPerSide; ++j) {
    for (int i = 0; i < kSamplesPerSide; ++i) {
      Point s{x + (i + 0.5) / kSamplesPerSide, y + (j + 0.5) / kSamplesPerSide};
      if (inside(s)) ++n;
    }
  }
  return n;
}

RGBA blend(RGBA d, RGBA s, double c) {
  double sa = s.A / 255.0, da = d.A / 255.0;
  double keep = 1 - sa * c;
  double out = sa * c + keep * da;
  // A fully transparent result has no colour, and mix would divide by zero.
  if (out == 0) return {};
  auto mix = [&](uint8_t sc, uint8_t dc) { return channel((sc * sa * c + dc * da * keep) / out); };
  return {mix(s.R, d.R), mix(s.G, d.G), mix(s.B, d.B), channel(255 * out)};
}

std::string encode(int side, const std::vector<RGBA>& pixels) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return out;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    // libpng reports its failures (only an allocation failure can happen for an image this
    // size) by jumping here; the caller gets no image rather than a broken one.
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, appendPNG, flushPNG);
  png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(static_cast<size_t>(side) * 4);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const RGBA& p = pixels[static_cast<size_t>(y) * side + x];
      // Relies on RGBA being four bytes in the order the PNG row needs.
      std::memcpy(&row[static_cast<size_t>(x) * 4], &p, 4);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string Tray(int side, RGBA glyphColour, Badge badge, RGBA badgeColour, double opacity, double scale) {
  const double n = side;
  const double unit = scale * n / 2;
  const double centre = n / 2;
  const Point badgeCentre{0.8 * n, 0.8 * n};
  const double badgeRadius = 0.17 * n;
  // At side 32 the badge radius is 5.44 and the cut-out 7.888, which leaves a clear ring about 2.4
  // pixels wide around the badge.
  const double cutOut = 1.45 * badgeRadius;
  const bool badged = badge == Badge::kShown;
  auto badgeDistance = [&](Point s) { return length(s.X - badgeCentre.X, s.Y - badgeCentre.Y); };

  std::vector<RGBA> pixels(static_cast<size_t>(side) * side);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      RGBA px{};
      double glyphCover = coverage(x, y, [&](Point s) {
                            if (badged && badgeDistance(s) < cutOut) return false;
                            return glyph({(s.X - centre) / unit, (s.Y - centre) / unit}) < 0;
                          }) /
                          static_cast<double>(kSamples);
      if (glyphCover > 0) px = blend(RGBA{}, glyphColour, opacity * glyphCover);
      if (badged) {
        double badgeCover =
            coverage(x, y, [&](Point s) { return badgeDistance(s) < badgeRadius; }) / static_cast<double>(kSamples);
        if (badgeCover > 0) px = blend(px, badgeColour, badgeCover);
      }
      pixels[static_cast<size_t>(y) * side + x] = px;
    }
  }
  return encode(side, pixels);
}

}  // namespace mirefold::icon
