// Test inputs written as JSON text. A text that does not parse fails the test that gave it, and
// the test goes on with a null value.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "base/result.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::fakes {

inline jsonx::Value J(std::string_view text) {
  base::Result<jsonx::Value> v = jsonx::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : jsonx::Value();
}

}  // namespace mirefold::fakes
