#include "internal/gui/trayicon/trayicon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "internal/icon/decode_test_util.h"

namespace mirefold::trayicon {
namespace {

using icon::DecodePNG;
using icon::Decoded;
using icon::RGBA;

TEST(For, RepeatedCallsGiveTheCachedImages) {
  const Icons& first = For("running");
  const Icons& again = For("running");
  EXPECT_EQ(&first, &again);  // the same entry, nothing rendered a second time
  // A kind that is no status kind looks like "running" but has an entry of its own.
  const Icons& empty = For("");
  EXPECT_NE(&empty, &first);
  EXPECT_EQ(empty.Template, first.Template);
  EXPECT_EQ(empty.Light, first.Light);
  EXPECT_EQ(empty.Dark, first.Dark);
}

TEST(For, ConcurrentCallersGetOneEntry) {
  std::vector<const Icons*> got(8);
  std::vector<std::jthread> threads;
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = &For("starting"); });
  threads.clear();
  for (const Icons* p : got) EXPECT_EQ(p, got[0]);
}

TEST(For, LookOfEachKind) {
  struct Case {
    const char* kind;
    const char* sameAs;  // the kind whose images are identical
    bool badged;
    int maxAlpha;
  };
  const Case cases[] = {
      {"running", "starting", false, 255},
      {"failed", "backendUnreachable", true, 255},
      {"stopped", "notConfigured", false, 115},
      {"something else", "running", false, 255},
  };
  for (const Case& c : cases) {
    const Icons& a = For(c.kind);
    const Icons& b = For(c.sameAs);
    EXPECT_EQ(a.Template, b.Template) << c.kind;
    EXPECT_EQ(a.Light, b.Light) << c.kind;
    EXPECT_EQ(a.Dark, b.Dark) << c.kind;
    struct Image {
      const std::string* png;
      int side;
      RGBA glyph;
      RGBA badge;
    };
    const Image images[] = {
        {&a.Template, 44, {0, 0, 0, 255}, {0, 0, 0, 255}},
        {&a.Light, 64, {31, 31, 31, 255}, {229, 72, 77, 255}},
        {&a.Dark, 64, {255, 255, 255, 255}, {229, 72, 77, 255}},
    };
    for (const Image& im : images) {
      Decoded d = DecodePNG(*im.png);
      ASSERT_EQ(d.Width, im.side) << c.kind;
      int maxA = 0;
      for (const RGBA& p : d.Pixels) maxA = std::max(maxA, static_cast<int>(p.A));
      // The glyph's own alpha is capped by the opacity; the badge is always opaque.
      if (!c.badged) {
        EXPECT_EQ(maxA, c.maxAlpha) << c.kind << " " << im.side;
      }
      int n = im.side;
      for (auto [x, y] : {std::pair{0, 0}, {n - 1, 0}, {0, n - 1}, {n - 1, n - 1}}) {
        EXPECT_EQ(d.At(x, y).A, 0) << c.kind;
      }
      int centre = static_cast<int>(0.8 * n);
      RGBA mid = d.At(centre, centre);
      if (c.badged) {
        EXPECT_EQ(mid, im.badge) << c.kind << " " << im.side;
      } else {
        EXPECT_NE(mid, im.badge) << c.kind << " " << im.side;
      }
      // Every pixel is the glyph's colour or the badge's and differs only in alpha: the gap
      // keeps the two from mixing, and a template image holds black alone.
      for (const RGBA& p : d.Pixels) {
        if (p.A == 0) continue;
        RGBA asGlyph{im.glyph.R, im.glyph.G, im.glyph.B, p.A};
        RGBA asBadge{im.badge.R, im.badge.G, im.badge.B, p.A};
        EXPECT_TRUE(p == asGlyph || p == asBadge) << c.kind << " " << im.side;
      }
    }
  }
}

}  // namespace
}  // namespace mirefold::trayicon
