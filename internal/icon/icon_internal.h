// The pieces of the rasteriser, for its tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/icon/icon.h"

namespace mirefold::icon {

struct Point {
  double X = 0, Y = 0;
};

// Signed distance from p to a band of thickness w around the outline of a capsule (all points
// at distance r from the segment of half-length h through c along the unit direction u);
// negative inside the band.
double capsuleRing(Point p, Point c, Point u, double h, double r, double w);
// Signed distance of the two-ring glyph at a point in glyph units (y grows downwards).
double glyph(Point p);
// How many of the 16 samples of the pixel whose top-left corner is (x, y) the region holds.
int coverage(int x, int y, const std::function<bool(Point)>& inside);
// Source-over compositing of colour s over pixel d with coverage c (0 to 1).
RGBA blend(RGBA d, RGBA s, double c);
// PNG of side x side pixels given row by row from the top.
std::string encode(int side, const std::vector<RGBA>& pixels);

}  // namespace mirefold::icon
