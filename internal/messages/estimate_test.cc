#include "internal/messages/estimate.h"
#include "tests/fakes/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>

namespace mirefold::messages {
namespace {

using jsonx::Array;
using jsonx::Object;
using jsonx::Value;

using fakes::J;

std::string PdfRun(size_t n) { return "JVBERi" + std::string(n - 6, 'A'); }

TEST(EstimateTokens, Pricing) {
  struct Case {
    const char* name;
    std::string text;
    int64_t want;
  } cases[] = {
      {"empty", "", 0},
      {"four plain bytes a token", "abcd", 1},
      {"rest of a token dropped", "abcdefg", 1},
      {"PDF run of 3000", PdfRun(3000), 15},
      {"PDF run inside quotes", "\"" + PdfRun(3000) + "\"", 15},
      {"PDF run of 16,000,000 is capped", PdfRun(16'000'000), 60000},
      {"PDF run of exactly 2048", PdfRun(2048), 10},
      {"other run of 2048", std::string(2048, 'A'), 1600},
      {"other run of 2047 is plain", std::string(2047, 'A'), 511},
      {"both alphabets form one run", std::string(1024, '_') + std::string(1000, '-') + "+/==" + std::string(20, '9'), 1600},
      {"a byte outside the set cuts the run", std::string(2047, 'A') + "." + std::string(2047, 'A'), 1023},
      {"the prefix must begin the run", "x" + PdfRun(3000), 1600},
      {"an almost-PDF prefix", "JVBERj" + std::string(2994, 'A'), 1600},
      {"data URL priced by the run after its comma", "data:image/png;base64," + std::string(4000, 'A'), 1605},
      {"two long runs and plain bytes", PdfRun(3000) + " \xC3\xA9 " + std::string(2048, 'z') + " abc", 15 + 1600 + 2},
  };
  for (const Case& c : cases) EXPECT_EQ(estimateTokens(c.text), c.want) << c.name;
}

TEST(ClampedMaxTokens, Budget) {
  struct Case {
    int64_t requested, window, estimate, want;
  } cases[] = {
      {32000, 32768, 10000, 21640},
      {16000, 32768, 10000, 16000},
      {8192, 8192, 7000, 364},
      {8192, 8192, 7500, 8192},   // room -186: the backend decides
      {1000, 1484, 1000, 256},    // room exactly 256
      {1000, 1483, 1000, 1000},   // room 255
      {256, 1484, 1000, 256},     // room equal to the request
      {4096, 200000, 0, 4096},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clampedMaxTokens(c.requested, c.window, c.estimate), c.want)
        << c.requested << " " << c.window << " " << c.estimate;
  }
}

// A body {"max_tokens":n,"p":"a a a ..."} whose written form estimates exactly `tokens`.
Value PaddedBody(Value maxTokens, int64_t tokens) {
  Value probe(Object{{"max_tokens", maxTokens}, {"p", Value("")}});
  size_t base = jsonx::Marshal(probe).size();
  std::string pad;
  for (size_t i = 0; i + base < static_cast<size_t>(tokens) * 4; ++i) pad.push_back(i % 2 ? ' ' : 'a');
  Value body(Object{{"max_tokens", maxTokens}, {"p", Value(pad)}});
  EXPECT_EQ(estimateTokens(jsonx::Marshal(body)), tokens);
  return body;
}

TEST(ClampMaxTokens, Body) {
  struct Case {
    const char* name;
    Value maxTokens;
    int64_t window;
    std::string want;  // the written "max_tokens" afterwards
  } cases[] = {
      {"lowered", Value(8192), 8192, "364"},
      {"integral number text read and replaced", Value::NumberText("8192.0"), 8192, "364"},
      {"window unknown", Value(8192), 0, "8192"},
      {"negative window", Value(8192), -1, "8192"},
      {"no room left", Value(8192), 7800, "8192"},
      {"not an integer", Value::NumberText("8192.5"), 8192, "8192.5"},
      {"text", Value("8192"), 8192, "\"8192\""},
      {"zero", Value(0), 8192, "0"},
  };
  for (Case& c : cases) {
    Value body = PaddedBody(c.maxTokens, 7000);
    clampMaxTokens(body, c.window);
    EXPECT_EQ(jsonx::Marshal(body.object()->at("max_tokens")), c.want) << c.name;
  }
  Value noMax(Object{{"p", Value("x")}});
  clampMaxTokens(noMax, 10);
  EXPECT_EQ(jsonx::Marshal(noMax), R"({"p":"x"})");
  Value notObject(Array{Value(1)});
  clampMaxTokens(notObject, 10);
  EXPECT_EQ(jsonx::Marshal(notObject), "[1]");
}

// Windows far from the body are decided from a bound of its written bytes, without the
// estimate; the decision must be the estimate's own for every window, also around the point
// where the bound stops deciding.
TEST(ClampMaxTokens, DecidesAsTheEstimateForEveryWindow) {
  constexpr int64_t kRequested = 1000;
  const std::string run(2100, 'Q');
  struct Case {
    const char* name;
    Value content;
  } cases[] = {
      {"plain text", Value(std::string(3000, 'a'))},
      {"escapes and control bytes", Value(std::string(500, '"') + std::string(500, '\x01') + std::string(500, '\n'))},
      {"valid and invalid UTF-8, line separators",
       Value(std::string(300, '\xC3') + "\xE6\x97\xA5\xE2\x80\xA8" + std::string(300, '\xFF'))},
      {"long runs priced apart", Value(run + " " + PdfRun(3000) + " " + run)},
      {"numbers and nesting", J(R"([1.5,-0.0,1e21,123456789,[{"k\n":[true,null,{}]}],[]])")},
  };
  for (const Case& c : cases) {
    const Value body(Object{{"max_tokens", Value(kRequested)}, {"messages", c.content}});
    const std::string written = jsonx::Marshal(body);
    const int64_t estimate = estimateTokens(written);
    // Up to where a bound of six bytes for every written byte stops deciding, and past it.
    const int64_t last = static_cast<int64_t>(written.size()) * 7 + kRequested + 1000;
    for (int64_t window = 1; window <= last; window += window < 4 * estimate ? 3 : 29) {
      // Changed in place: an object of its own each time.
      Value copy(Object{{"max_tokens", Value(kRequested)}, {"messages", c.content}});
      clampMaxTokens(copy, window);
      ASSERT_EQ(jsonx::Int(&copy.object()->at("max_tokens")), clampedMaxTokens(kRequested, window, estimate))
          << c.name << ", window " << window;
    }
  }
}

// The estimate of a tree must be the estimate of its written text, byte for byte.
void ExpectSameAsWritten(const Value& v, const std::string& name) {
  EXPECT_EQ(estimateMarshaledTokens(v), estimateTokens(jsonx::Marshal(v))) << name;
}

TEST(EstimateMarshaledTokens, MatchesTheWrittenText) {
  Value deep;
  for (int i = 0; i < 20000; ++i) deep = Value(Array{deep, Value(std::string(i % 7, 'x'))});
  struct Case {
    const char* name;
    Value v;
  } cases[] = {
      {"scalars", J(R"([null,true,false,0,-42,1.50e+10,"",{},[]])")},
      {"escapes", J(R"({"a":"line\nbreak \"q\" back\\slash \u0001 \u001f \b\f\r\t DEL\u007f"})")},
      {"an escape letter starts the run", Value("\n" + PdfRun(3000))},
      {"an escape ends the run", Value(PdfRun(3000) + "\t" + PdfRun(3000))},
      {"quote and backslash break runs", Value(std::string(2047, 'A') + "\"" + std::string(2047, 'A') + "\\")},
      {"u-escapes are part of runs", Value(std::string(2045, 'A') + "\x01" + std::string(10, 'B'))},
      {"invalid UTF-8 written as \\ufffd",
       Value(std::string(2044, 'A') + "\xFF" + std::string(3, 'A') + "\xE2\x80" + "\xED\xA0\x80" + "\xC3")},
      {"line separators escaped", Value(std::string(2044, 'A') + "\xE2\x80\xA8" + "x\xE2\x80\xA9" + PdfRun(2100))},
      {"valid multi-byte text", Value("\xE6\x97\xA5\xE6\x9C\xAC \xEF\xBF\xBD \xF0\x9F\x98\x80" + std::string(3000, 'Q'))},
      {"floats and integers",
       Value(Array{Value(1.5), Value(1e21), Value(-0.0), Value(1e-7), Value(123456789.125),
                   Value(std::numeric_limits<int64_t>::min())})},
      {"long key", Value(Object{{std::string(3000, 'k'), Value(1)}, {"b", Value(Object{{"c", Value(true)}})}})},
      {"data URL in a request",
       J(R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,)" +
         std::string(5000, 'Z') + R"("}}]}],"max_tokens":1024,"stream":false})")},
      {"unwritable float makes everything null",
       Value(Object{{"a", Value(std::string(4000, 'A'))}, {"b", Value(std::numeric_limits<double>::infinity())}})},
      {"unwritable number text", Value(Array{Value(std::string(400, 'x')), Value::NumberText("1.2.3")})},
      {"empty number text", Value(Array{Value::NumberText("")})},
      {"deep nesting", deep},
  };
  for (const Case& c : cases) ExpectSameAsWritten(c.v, c.name);
  // Plain text is read sixteen bytes at a time: runs that begin and end at every offset of a
  // block, at and around the length where a run is priced apart.
  for (size_t at = 0; at < 40; ++at) {
    for (size_t run : {2047, 2048, 2049}) {
      std::string s = std::string(at, 'x') + " " + std::string(run, 'A') + "." + std::string(at, ' ') + "JVBERi" +
                      std::string(run, 'B') + ":";
      ExpectSameAsWritten(Value(s), "plain runs at offset " + std::to_string(at));
    }
    // Runs that begin with an escape's letters: one for \n, five for \u0001.
    for (size_t run : {2046, 2047, 2042, 2043}) {
      for (const char* escape : {"\n", "\x01", "\""}) {
        std::string s = std::string(at, 'x') + "." + escape + std::string(run, 'A') + " " + std::string(at, 'y');
        ExpectSameAsWritten(Value(s), "a run after an escape at offset " + std::to_string(at));
      }
    }
  }
}

// Random trees over an alphabet that is dense in Base64 characters, escapes and broken UTF-8,
// with string lengths around the run threshold.
TEST(EstimateMarshaledTokens, MatchesTheWrittenTextOnRandomTrees) {
  static const char kBytes[] = "AJVBERi+/_-=9z\"\\\n\x01 .:\xC3\xA9\xFF\xE2\x80\xA8";
  std::mt19937 rng(20240601);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto text = [&] {
    std::string s;
    int len = pick(4) == 0 ? 2040 + pick(20) : pick(2) == 0 ? pick(12) : 12 + pick(60);
    bool pdf = pick(3) == 0;
    if (pdf) s = "JVBERi";
    // Mostly one Base64 character repeated, now and then any byte of the alphabet; some strings
    // mix them densely, so that runs begin and end at every offset of a 16-byte block.
    const int sparse = pick(3) == 0 ? 3 : 50;
    while (static_cast<int>(s.size()) < len) {
      s.push_back(pick(sparse) == 0 ? kBytes[pick(static_cast<int>(sizeof kBytes) - 1)] : 'A');
    }
    return s;
  };
  std::function<Value(int)> tree = [&](int depth) -> Value {
    int kind = pick(depth > 3 ? 5 : 7);
    switch (kind) {
      case 0: return Value();
      case 1: return Value(pick(2) == 0);
      case 2: return Value(static_cast<int64_t>(rng()) - int64_t{1} * (1 << 30) * 2);
      case 3: return Value::NumberText(std::to_string(pick(1000)) + ".5e" + std::to_string(pick(30)));
      case 4: return Value(text());
      case 5: {
        Array a;
        for (int i = pick(4); i > 0; --i) a.push_back(tree(depth + 1));
        return Value(std::move(a));
      }
      default: {
        Object o;
        for (int i = pick(4); i > 0; --i) o.insert_or_assign(text(), tree(depth + 1));
        return Value(std::move(o));
      }
    }
  };
  for (int i = 0; i < 400; ++i) ExpectSameAsWritten(tree(0), "random tree " + std::to_string(i));
}

}  // namespace
}  // namespace mirefold::messages
