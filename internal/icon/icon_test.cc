#include "internal/icon/icon.h"

#include <gtest/gtest.h>

#include <cmath>

#include "internal/icon/decode_test_util.h"
#include "internal/icon/icon_internal.h"

namespace mirefold::icon {
namespace {

constexpr RGBA kGrey{31, 31, 31, 255};
constexpr RGBA kRed{229, 72, 77, 255};

TEST(Blend, Compositing) {
  struct Case {
    const char* name;
    RGBA d, s;
    double c;
    RGBA want;
  };
  const Case cases[] = {
      {"nothing covered stays transparent", {}, kGrey, 0, {0, 0, 0, 0}},
      {"full cover of an opaque colour", {}, kGrey, 1, kGrey},
      // 0.5 * 255 = 127.5 rounds away from zero.
      {"half cover keeps the colour, halves alpha", {}, kGrey, 0.5, {31, 31, 31, 128}},
      {"transparent source over transparent pixel", {}, {9, 9, 9, 0}, 1, {0, 0, 0, 0}},
      {"opaque source replaces the pixel", kGrey, kRed, 1, kRed},
      {"half red over grey mixes straight colours", kGrey, kRed, 0.5, {130, 52, 54, 255}},
      {"red at 0.4 over half-transparent grey", {31, 31, 31, 128}, kRed, 0.4, {144, 54, 57, 179}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blend(c.d, c.s, c.c), c.want) << c.name;
  }
}

TEST(Glyph, RingDistances) {
  const Point c{0, 0}, u{1, 0};
  // Segment from (-0.2, 0) to (0.2, 0), outline at distance 0.3, band 0.17 thick.
  EXPECT_NEAR(capsuleRing({0, 0.3}, c, u, 0.2, 0.3, 0.17), -0.085, 1e-12);   // on the outline
  EXPECT_NEAR(capsuleRing({0.5, 0}, c, u, 0.2, 0.3, 0.17), -0.085, 1e-12);   // round end
  EXPECT_NEAR(capsuleRing({0, 0}, c, u, 0.2, 0.3, 0.17), 0.215, 1e-12);      // hole in the middle
  EXPECT_NEAR(capsuleRing({0.2, 1.0}, c, u, 0.2, 0.3, 0.17), 0.615, 1e-12);  // outside
  // The glyph is symmetric about the rising diagonal's centre.
  for (double t : {0.1, 0.3, 0.5, 0.7}) {
    EXPECT_NEAR(glyph({t, -t / 3}), glyph({-t, t / 3}), 1e-12) << t;
  }
  // Far from both rings the glyph is outside.
  EXPECT_GT(glyph({0.9, 0.9}), 0);
  EXPECT_GT(glyph({-0.9, -0.9}), 0);
}

TEST(Coverage, CountsSamplesInside) {
  EXPECT_EQ(coverage(3, 5, [](Point) { return true; }), 16);
  EXPECT_EQ(coverage(3, 5, [](Point) { return false; }), 0);
  // Samples sit at 1/8, 3/8, 5/8 and 7/8 of the pixel: the left half holds two columns.
  EXPECT_EQ(coverage(3, 5, [](Point p) { return p.X < 3.5; }), 8);
  EXPECT_EQ(coverage(3, 5, [](Point p) { return p.Y < 5.2; }), 4);
}

double maxAlpha(const Decoded& d) {
  int m = 0;
  for (const RGBA& p : d.Pixels) m = std::max(m, static_cast<int>(p.A));
  return m;
}

TEST(Tray, SameArgumentsGiveSameBytes) {
  std::string a = Tray(64, kGrey, Badge::kShown, kRed, 1, 0.92);
  std::string b = Tray(64, kGrey, Badge::kShown, kRed, 1, 0.92);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b);
  EXPECT_NE(a, Tray(64, kGrey, Badge::kNone, kRed, 1, 0.92));
}

TEST(Tray, CornersAreTransparentAndGlyphIsDrawn) {
  for (int side : {44, 64}) {
    Decoded d = DecodePNG(Tray(side, kGrey, Badge::kNone, kRed, 1, 0.92));
    ASSERT_EQ(d.Width, side);
    ASSERT_EQ(d.Height, side);
    for (auto [x, y] : {std::pair{0, 0}, {side - 1, 0}, {0, side - 1}, {side - 1, side - 1}}) {
      EXPECT_EQ(d.At(x, y).A, 0) << side << " " << x << "," << y;
    }
    EXPECT_EQ(maxAlpha(d), 255) << side;  // somewhere the ring covers a whole pixel
  }
}

TEST(Tray, OpacityDimsTheGlyph) {
  Decoded d = DecodePNG(Tray(64, kGrey, Badge::kNone, kRed, 0.45, 0.92));
  ASSERT_FALSE(d.Pixels.empty());
  EXPECT_EQ(maxAlpha(d), 115);  // 255 * 0.45 rounded, reached where the ring covers a pixel
  for (const RGBA& p : d.Pixels) {
    if (p.A > 0) {
      EXPECT_EQ(p, (RGBA{31, 31, 31, p.A}));
    }
  }
}

TEST(Tray, BadgeSitsLowerRightWithAGapAndFullOpacity) {
  const int n = 64;
  // Dimmed glyph: the badge must stay opaque all the same.
  Decoded d = DecodePNG(Tray(n, kGrey, Badge::kShown, kRed, 0.45, 0.92));
  ASSERT_FALSE(d.Pixels.empty());
  const double cx = 0.8 * n, cy = 0.8 * n, r = 0.17 * n;
  EXPECT_EQ(d.At(static_cast<int>(cx), static_cast<int>(cy)), kRed);
  int gapPixels = 0;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // The pixel's farthest and nearest points from the badge centre.
      double dist = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      if (dist > r + 1 && dist < 1.45 * r - 1) {
        ++gapPixels;
        EXPECT_EQ(d.At(x, y).A, 0) << x << "," << y;
      }
      if (dist < r - 1) {
        EXPECT_EQ(d.At(x, y), kRed) << x << "," << y;
      }
    }
  }
  EXPECT_GT(gapPixels, 0);
  // Away from the cut-out the badged image is the plain one.
  Decoded plain = DecodePNG(Tray(n, kGrey, Badge::kNone, kRed, 0.45, 0.92));
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) > 1.45 * r + 1) {
        EXPECT_EQ(d.At(x, y), plain.At(x, y)) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace mirefold::icon
