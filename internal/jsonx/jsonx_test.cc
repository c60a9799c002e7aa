/*
 * Checks the JSON value library through its public functions, mostly by tables of named cases that
 * compare written text byte for byte. Most parse checks go through roundTrip, which parses and
 * writes again, so they lean on Marshal being right; the Marshal tests build their values in code
 * to stand apart from the parser. The tables of valid and invalid texts serve both the Parse tests
 * and the LocateMember tests, which wrap each text in an object, so an entry must hold in both
 * settings. Several tests pass by not crashing, overflowing the stack or racing as much as by
 * their assertions.
 */
#include "internal/jsonx/jsonx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace mirefold::jsonx {
namespace {

using namespace std::string_literals;

// A char array cannot be added to another with +, so the expected texts below start from an s
// literal before joining this on.
constexpr char kFFFD[] = "\xEF\xBF\xBD";  // U+FFFD as UTF-8

// Marshal of Parse, or "ERROR" when the input does not parse.
std::string roundTrip(std::string_view in) {
  base::Result<Value> v = Parse(in);
  // ERROR is no JSON text, so it cannot be mistaken for something Marshal wrote.
  if (!v) return "ERROR";
  return Marshal(*v);
}

// The name only labels a failure. The wanted text is the compact form, so it differs from the
// input wherever white space, member order, duplicates, escapes or bad UTF-8 are normalized.
struct ValidCase {
  std::string name, in, want;
};

// Texts that parse, and what they write as.
const std::vector<ValidCase>& validCases() {
  static const std::vector<ValidCase> cases = {
      {"empty object", "{}", "{}"},
      {"empty object then JSON white space", "{} \t\r\n", "{}"},
      {"white space around everything", " \n[ 1 , { \"a\" : true } , null ]\t", R"([1,{"a":true},null])"},
      {"literals", "[true,false,null]", "[true,false,null]"},
      {"top-level scalars", "\"x\"", "\"x\""},
      {"nested empties", R"({"a":[],"b":{},"c":[[]]})", R"({"a":[],"b":{},"c":[[]]})"},
      {"duplicate key: last wins", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"duplicate key replacing a container", R"({"a":{"x":[1]},"a":"s"})", R"({"a":"s"})"},
      {"duplicate key replaced by null", R"({"a":1,"a":null})", R"({"a":null})"},
      {"number text as written", "[-0,0.5e+10,1E5,-12.50,0e0]", "[-0,0.5e+10,1E5,-12.50,0e0]"},
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {"unicode escapes of either case", R"("\u00e9\u00C9\u0041")", "\"\xC3\xA9\xC3\x89" "A\""},
      {"surrogate pair", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"lone high surrogate", R"("\ud800")", "\""s + kFFFD + "\""},
      {"lone low surrogate", R"("\udc00x")", "\""s + kFFFD + "x\""},
      {"high surrogate then a plain escape read on its own", R"("\ud800\u0041")", "\""s + kFFFD + "A\""},
      {"high surrogate then a pair", R"("\ud800\ud800\udc00")", "\""s + kFFFD + "\xF0\x90\x80\x80\""},
      {"high surrogate then a simple escape", R"("\ud800\n")", "\""s + kFFFD + "\\n\""},
      {"high surrogate then text", R"("\udbffab")", "\""s + kFFFD + "ab\""},
      {"escaped line separators come back escaped", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"escaped control character", R"("\u0001")", R"("\u0001")"},
      {"raw DEL and non-ASCII", "\"\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\x7F\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"invalid byte becomes U+FFFD", "\"a\xFFz\"", "\"a"s + kFFFD + "z\""},
      {"truncated sequence", "\"a\xC3\"", "\"a"s + kFFFD + "\""},
      {"encoded surrogate is three bad bytes", "\"\xED\xA0\x80\"", "\""s + kFFFD + kFFFD + kFFFD + "\""},
      {"overlong encoding", "\"\xC0\xAF\"", "\""s + kFFFD + kFFFD + "\""},
      {"bad bytes next to escapes", "\"\\n\xFF\\t\"", "\"\\n"s + kFFFD + "\\t\""},
      {"U+FFFD itself stays", "\""s + kFFFD + "\"", "\""s + kFFFD + "\""},
      {"invalid UTF-8 in a key", "{\"k\xFF\":1}", "{\"k"s + kFFFD + "\":1}"},
  };
  return cases;
}

TEST(ParseTest, ValidInputs) {
  for (const ValidCase& c : validCases()) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT lets the loop go on, so one run reports each failing entry under
    // its name.
    EXPECT_EQ(roundTrip(c.in), c.want);
  }
}

// Texts that do not parse.
const std::vector<std::string>& invalidCases() {
  // An entry must stay malformed inside an object too. The text 1,"b":2 would not do: it fails
  // alone but turns valid after {"model": and before }. The last entry needs its s suffix, since
  // without it the literal would end at the NUL and leave the valid text {}.
  static const std::vector<std::string> cases = {
      "",
      " \t\n",
      "{} x",
      "{}}",
      "{}{}",
      "1 2",
      "[1 2]",
      "[1,]",
      "[,1]",
      "[",
      "]",
      "{\"a\"}",
      "{\"a\":}",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "{'a':1}",
      "{1:1}",
      "{\"a\":1]",
      "[1}",
      "01",
      "-01",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "1e+",
      "1.e5",
      "0x10",
      "NaN",
      "Infinity",
      "-Infinity",
      "tru",
      "nul",
      "True",
      "truex",
      "[nulll]",
      "\"abc",
      "\"abc\\\"",
      "\"a\nb\"",
      "\"a\x01\"",
      "\"\\x\"",
      "\"\\'\"",
      "\"\\u12\"",
      "\"\\u12g4\"",
      "\"\\ud800\\u12\"",
      "\"\\",
      "\xEF\xBB\xBF{}",  // byte order mark
      "\f{}",            // form feed is no JSON white space
      "\v1",
      "\xC2\xA0" "1",    // no-break space neither
      "{}\x00"s,
  };
  return cases;
}

TEST(ParseTest, InvalidInputs) {
  for (const std::string& in : invalidCases()) {
    // Entries hold NUL, control and non-ASCII bytes, so the trace prints them in escaped form.
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_FALSE(Parse(in).has_value());
    EXPECT_TRUE(ParseObject(in).IsNull());
  }
}

// The scanners look at eight bytes at a time; put every special byte at every offset across
// two words so that a slip at a word edge shows.
TEST(ParseTest, SpecialBytesAtEveryOffset) {
  // With 0 to 19 bytes in front, the special byte visits each position of two eight-byte words and
  // a few beyond.
  for (size_t at = 0; at < 20; ++at) {
    SCOPED_TRACE(at);
    std::string pre(at, 'x');
    // Eleven bytes behind the special byte leave at least one whole word to scan after it, so a
    // scanner that stops or resumes at the wrong place loses or repeats visible text.
    std::string post(11, 'y');
    EXPECT_EQ(roundTrip("\"" + pre + "\\n" + post + "\""), "\"" + pre + "\\n" + post + "\"");
    EXPECT_EQ(roundTrip("\"" + pre + "\\u0041" + post + "\""), "\"" + pre + "A" + post + "\"");
    EXPECT_EQ(roundTrip("\"" + pre + "\xFF" + post + "\""), "\"" + pre + kFFFD + post + "\"");
    EXPECT_EQ(roundTrip("\"" + pre + "\xC3\xA9" + post + "\""), "\"" + pre + "\xC3\xA9" + post + "\"");
    // The bare quote ends the string early and leaves the y run as trailing text. The next two
    // lines cover the highest control byte that JSON forbids unescaped, 0x1F, and a string that
    // never ends.
    EXPECT_EQ(roundTrip("\"" + pre + "\"" + post), "ERROR");
    EXPECT_EQ(roundTrip("\"" + pre + "\x1F" + post + "\""), "ERROR");
    EXPECT_EQ(roundTrip("\"" + pre), "ERROR");
  }
}

TEST(ParseTest, NumberBeyondDoublePrecisionSurvivesDigitForDigit) {
  // The value is near 1.2e-371, below the smallest double of about 5e-324. A detour through double
  // would give 0, so only text kept as written can pass.
  const std::string big = "123456789012345678901234567890.12345678901234567890123456789e-400";
  EXPECT_EQ(roundTrip(big), big);
  EXPECT_EQ(roundTrip("[" + big + "]"), "[" + big + "]");
  const std::string wide = "-98765432109876543210987654321";
  base::Result<Value> v = Parse(wide);
  // The result is dereferenced below, so the test must stop here when the parse fails. The same
  // goes for the pointer check that follows.
  ASSERT_TRUE(v.has_value());
  ASSERT_NE(v->numberText(), nullptr);
  // Twenty-nine digits are far more than the 19 of an int64, and the exact text shows that nothing
  // was rounded or clamped.
  EXPECT_EQ(*v->numberText(), wide);
}

// A text with escapes is unescaped through a worst-case buffer; the tree must not keep it.
TEST(ParseTest, EscapedTextKeepsNoSpareRoom) {
  base::Result<Value> v = Parse(R"(["a\nb", "\u00e9\t"])");
  ASSERT_TRUE(v.has_value());
  // Both strings are three bytes once unescaped. The bound of 64 is loose on purpose of
  // portability: it leaves room for the small inline buffer of the usual standard libraries.
  for (const Value& e : *v->array()) EXPECT_LT(e.string()->capacity(), 64u);
}

// Builds open repeated depth times, the leaf, then close repeated depth times. With depth 2, open
// [{"k": , leaf 1 and close }] it gives [{"k":[{"k":1}]}], which is four containers deep.
std::string nested(size_t depth, std::string_view open, std::string_view leaf, std::string_view close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + leaf.size());
  for (size_t i = 0; i < depth; ++i) s += open;
  s += leaf;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(ParseTest, DepthLimit) {
  struct Case {
    std::string name;
    std::string open, leaf, close;
    // The limit counts containers, not steps, so the number of steps is divided by this: 10000 / 2
    // = 5000 steps of an object in an array reach the same depth as 10000 plain arrays.
    size_t perStep;  // containers opened by one step
  };
  const std::vector<Case> shapes = {
      {"arrays", "[", "", "]", 1},
      {"objects", "{\"k\":", "1", "}", 1},
      {"arrays in objects", "[{\"k\":", "1", "}]", 2},
  };
  for (const Case& c : shapes) {
    SCOPED_TRACE(c.name);
    std::string atLimit = nested(10000 / c.perStep, c.open, c.leaf, c.close);
    base::Result<Value> v = Parse(atLimit);
    ASSERT_TRUE(v.has_value());
    // Writing and copying a tree at the limit must not recurse either.
    EXPECT_EQ(Marshal(*v), atLimit);
    EXPECT_EQ(Marshal(Clone(*v)), atLimit);
    // One more array makes 10001 containers, the first depth that must be refused. Together with
    // the success above this pins the limit from both sides.
    EXPECT_FALSE(Parse("[" + atLimit + "]").has_value());
    // Far past the limit, closed or left open: refused, without exhausting the stack.
    std::string deep = nested(1000000, c.open, c.leaf, c.close);
    EXPECT_FALSE(Parse(deep).has_value());
    // In each shape the opening part is at least as long as the closing part, so the first half
    // holds openings only. For objects that is 3000000 bytes at five each, 600000 unclosed
    // containers.
    EXPECT_FALSE(Parse(deep.substr(0, deep.size() / 2)).has_value());
  }
}

TEST(ValueTest, DeepTreesMadeInCodeNeitherRecurseNorLeak) {
  // Deeper than any parse can give: writing, cloning and freeing all use work lists.
  constexpr size_t kDepth = 300000;  // far beyond what recursion on a thread stack survives
  Value root = Value::NewArray();
  Value* cur = &root;
  // At the top of each round cur points to an empty array. An even round adds an object whose
  // member k is a new array, an odd round adds an array directly, and cur moves into the new one.
  // Two rounds thus open three containers, 450001 in all with the root.
  for (size_t i = 0; i < kDepth; ++i) {
    Array* a = cur->mutableArray();
    a->push_back(i % 2 == 0 ? Value::NewObject() : Value::NewArray());
    // The address stays good because this array gets no second element, so its storage is not
    // moved again while cur walks further down.
    Value* child = &a->back();
    if (Object* o = child->mutableObject()) {
      o->emplace("k", Value::NewArray());
      cur = &o->begin()->second;
    } else {
      cur = child;
    }
  }
  std::string want = "[";
  // Each pass stands for one even and one odd round, so kDepth has to be even; halving an odd
  // number would lose the last round.
  for (size_t i = 0; i < kDepth / 2; ++i) want += "{\"k\":[[";
  for (size_t i = 0; i < kDepth / 2; ++i) want += "]]}";
  want += "]";
  std::string out = Marshal(root);
  EXPECT_EQ(out, want);
  // Both trees are released when the test ends. No assertion covers that step: a recursive
  // teardown would show as a crash there.
  Value copy = Clone(root);
  EXPECT_EQ(Marshal(copy), out);
}

TEST(MarshalTest, StringEscapes) {
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"HTML characters stay", "<a href=\"x\">&amp;</a>", R"("<a href=\"x\">&amp;</a>")"},
      {"quote and backslash", "\"\\", R"("\"\\")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls as lower-case hex", "\x00\x01\x0b\x1f"s, R"("\u0000\u0001\u000b\u001f")"},
      {"DEL and slash stay", "\x7F/", "\"\x7F/\""},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", R"("a\u2028b\u2029c")"},
      {"neighbours of the separators stay", "\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      {"valid non-ASCII stays", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"U+FFFD stays", kFFFD, "\""s + kFFFD + "\""},
      {"invalid byte as six characters", "a\xFFz", R"("a\ufffdz")"},
      {"truncated sequence", "a\xE2\x82", R"("a\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"separator cut short", "\xE2\x80", R"("\ufffd\ufffd")"},
      {"empty", "", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The input is a std::string, so its length travels with it. A const char pointer would cut
    // the case with control characters at its leading NUL.
    EXPECT_EQ(Marshal(Value(c.in)), c.want);
  }
}

TEST(MarshalTest, SpecialBytesAtEveryOffset) {
  struct Special {
    std::string raw, written;
  };
  // The last two entries must come through unchanged; they catch a scan that stops at a byte
  // needing no escape and then mishandles it. The three-byte separator also shows that the scan
  // resumes after the whole sequence, not after its first byte.
  const std::vector<Special> specials = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {"\x01", "\\u0001"}, {"\xFF", "\\ufffd"},
      {"\xE2\x80\xA8", "\\u2028"}, {"\xC3\xA9", "\xC3\xA9"}, {"<", "<"},
  };
  for (const Special& s : specials) {
    for (size_t at = 0; at < 20; ++at) {
      SCOPED_TRACE(testing::PrintToString(s.raw) + " at " + std::to_string(at));
      std::string pre(at, 'x'), post(9, 'y');
      EXPECT_EQ(Marshal(Value(pre + s.raw + post)), "\"" + pre + s.written + post + "\"");
    }
  }
}

// Long texts are written in chunks into room sized from a guess that counts no escapes; texts
// that grow six-fold, sequences cut by a chunk's end and escapes at the very end of the output
// must all fit.
TEST(MarshalTest, LongTextsAcrossChunks) {
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"controls only", std::string(40000, '\x01'), repeat("\\u0001", 40000)},
      {"bad bytes only", std::string(40000, '\xFF'), repeat("\\ufffd", 40000)},
      {"separators only", repeat("\xE2\x80\xA8", 20000), repeat("\\u2028", 20000)},
      {"sequence across a chunk end", std::string(16383, 'a') + "\xE2\x82\xAC" + std::string(5, 'b'),
       std::string(16383, 'a') + "\xE2\x82\xAC" + std::string(5, 'b')},
      {"cut sequence at a chunk end", std::string(16383, 'a') + "\xE2\x82", std::string(16383, 'a') + "\\ufffd\\ufffd"},
      {"plain then escapes", std::string(70000, 'p') + std::string(3000, '\n'),
       std::string(70000, 'p') + repeat("\\n", 3000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Marshal(Value(c.in)), "\"" + c.want + "\"");
    // Last in a container, where the room reserved for the whole output runs out.
    Array a = {Value("x"), Value(c.in)};
    EXPECT_EQ(Marshal(Value(std::move(a))), "[\"x\",\"" + c.want + "\"]");
    // Existing content makes the write start at a nonzero offset, so any room or position reckoned
    // from the start of the buffer would show.
    std::string out = "prefix";
    MarshalTo(out, Value(Object{{"k", Value(c.in)}}));
    EXPECT_EQ(out, "prefix{\"k\":\"" + c.want + "\"}");
  }
}

TEST(MarshalTest, ObjectKeysInByteOrder) {
  // Inserted out of order on purpose. Strings compare as unsigned bytes, so the empty key comes
  // first, B (0x42) before a (0x61), a before aa, and the key starting with 0xC3 after all ASCII
  // keys.
  Object o;
  o.emplace("b", 1);
  o.emplace("a", 2);
  o.emplace("B", 3);
  o.emplace("aa", 4);
  o.emplace("\xC3\xA9", 5);
  o.emplace("", 6);
  o.emplace("q\"", 7);
  std::string out = Marshal(Value(std::move(o)));
  EXPECT_EQ(out, "{\"\":6,\"B\":3,\"a\":2,\"aa\":4,\"b\":1,\"q\\\"\":7,\"\xC3\xA9\":5}");
  EXPECT_NE(out.back(), '\n');
  // Sorting applies to members at each depth, while array elements keep their places.
  EXPECT_EQ(roundTrip(R"({"b":{"d":1,"c":2},"a":[{"z":0,"y":0}]})"), R"({"a":[{"y":0,"z":0}],"b":{"c":2,"d":1}})");
}

TEST(MarshalTest, Numbers) {
  struct Case {
    std::string name;
    Value in;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Floats are written plainly from 1e-6 up to just below 1e21 and with an exponent outside that
  // range, and the digits are the fewest that read back the same. So 123456789012345678e3 keeps 17
  // digits, 12345678901234568, and is filled up with four zeros. Number text is judged only when
  // written: a bad one turns the whole result to null, but empty text gives 0.
  const std::vector<Case> cases = {
      {"int", Value(int64_t{-42}), "-42"},
      {"int min", Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"int max", Value(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {"zero", Value(0.0), "0"},
      {"negative zero", Value(-0.0), "-0"},
      {"integral float", Value(3.0), "3"},
      {"fraction", Value(1.5), "1.5"},
      {"shortest digits", Value(0.1), "0.1"},
      {"sum with a long tail", Value(0.1 + 0.2), "0.30000000000000004"},
      {"large plain", Value(1e20), "100000000000000000000"},
      {"large plain with digits", Value(123456789012345678e3), "123456789012345680000"},
      {"from 1e21 exponent form", Value(1e21), "1e+21"},
      {"large exponent", Value(1.7976931348623157e308), "1.7976931348623157e+308"},
      {"1e-6 still plain", Value(1e-6), "0.000001"},
      {"below 1e-6 exponent form", Value(1e-7), "1e-7"},
      {"one-digit exponent unpadded", Value(-1.5e-7), "-1.5e-7"},
      {"two-digit exponent", Value(2.5e-10), "2.5e-10"},
      {"three-digit exponent", Value(2.5e-100), "2.5e-100"},
      {"smallest subnormal", Value(5e-324), "5e-324"},
      {"number text as it stands", Value::NumberText("1.000E-07"), "1.000E-07"},
      {"empty number text as Go writes it", Value::NumberText(""), "0"},
      {"Num", Num(-7), "-7"},
      {"NaN", Value(std::nan("")), "null"},
      {"infinity", Value(inf), "null"},
      {"infinity deep inside", Value(Array{Value(1), Value(Object{{"a", Value(-inf)}})}), "null"},
      {"bad number text", Value(Array{Value::NumberText("abc")}), "null"},
      {"number text with a plus", Value::NumberText("+1"), "null"},
      {"number text with a leading zero", Value::NumberText("01"), "null"},
      {"number text with space", Value::NumberText(" 1"), "null"},
      {"number text cut short", Value::NumberText("1."), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Marshal(c.in), c.want);
  }
}

TEST(MarshalTest, MarshalToAppendsAndFailsAlone) {
  std::string out = "x=";
  MarshalTo(out, Value(Array{Value(1), Value("a")}));
  EXPECT_EQ(out, R"(x=[1,"a"])");
  out = "x=";
  MarshalTo(out, Value(Array{Value(1), Value(std::nan(""))}));
  // The array had begun with a writable 1 before the NaN was met. None of that partial output may
  // remain, while the caller's own x= must.
  EXPECT_EQ(out, "x=null");
  EXPECT_EQ(String(Value(true)), "true");
  EXPECT_LT(Marshal(Value(Object{{"a", Value(1)}})).capacity(), 64u);  // no writer's room kept
  EXPECT_EQ(Marshal(Value()), "null");
}

// Writing an object with one member set gives what writing a changed copy gives, wherever the
// key falls among the members, and fails the same way.
TEST(MarshalTest, WithMemberIsTheChangedCopy) {
  // This name hides the nested function above for the rest of the test. Its members delta and
  // index leave a place before, between and after them for the keys a, e and type.
  const Value nested(Object{{"delta", Value(Object{{"text", Value("a\"b")}, {"type", Value("text_delta")}})},
                            {"index", Value(2)}});
  struct Case {
    const char* name;
    Value object;
    std::string key;
    Value value;
  };
  // The key type against a member typed checks that a shared prefix is not taken for equality:
  // both must be written, the shorter first. A value that is no object starts from an empty one,
  // so the array case gives {"type":"ping"}.
  const Case cases[] = {
      {"not an object", Value(Array{Value(1)}), "type", Value("ping")},
      {"null", Value(), "type", Value("ping")},
      {"empty object", Value(Object{}), "type", Value("ping")},
      {"key after every member", nested, "type", Value("content_block_delta")},
      {"key before every member", nested, "a", Value(true)},
      {"key between members", nested, "e", Value(Array{})},
      {"key present: replaced", Value(Object{{"type", Value("old")}, {"z", Value(1)}}), "type", Value("new")},
      {"key that is a prefix of a member's", Value(Object{{"typed", Value(1)}}), "type", Value("x")},
      {"a member that cannot be written", Value(Object{{"a", Value(std::nan(""))}}), "type", Value("x")},
      {"a value that cannot be written", nested, "type", Value(std::nan(""))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Object copy;
    // This copies the map itself, not the handle. Several cases share one object block, and
    // setting a member through a copied Value would change the later cases as well.
    if (const Object* o = c.object.object()) copy = *o;
    copy.insert_or_assign(c.key, c.value);
    // The text already present shows that both functions append, and that a failure leaves it in
    // place followed by null.
    std::string want = "data: ";
    MarshalTo(want, Value(std::move(copy)));
    std::string got = "data: ";
    MarshalWithMemberTo(got, c.object, c.key, c.value);
    EXPECT_EQ(got, want);
  }
}

// Parse, write, parse again and write again gives the first writing back.
TEST(MarshalTest, FixedPoint) {
  const std::vector<std::string> inputs = {
      R"({"z":[1,2.50,{"<>":"&"}],"a":"\u2028\ud800\u0000\ud83d\ude00"})",
      "[\"\xFF\xED\xA0\x80\xC3\"]",
      "{\"\\ud800\":1,\"\xF0\x9F\x98\x80\":[[],{}],\"\":null}",
      "[-0,1e+999,0.000000000000000000000000000001]",
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    std::string once = roundTrip(in);
    // Without this check a broken input would pass unseen, because ERROR does not parse either and
    // so round-trips to itself.
    ASSERT_NE(once, "ERROR");
    EXPECT_EQ(roundTrip(once), once);
  }
}

TEST(IndentTest, Layouts) {
  struct Case {
    std::string name, in, prefix, indent, want;
  };
  // A closing bracket is indented like the line that opened its container. With a tab as prefix
  // and one space as indent, the 2 in [1,[2]] gets a tab and two spaces, its closing bracket a tab
  // and one space, and the outer closing bracket the tab alone.
  const std::vector<Case> cases = {
      {"scalar", "1.50", "", "  ", "1.50"},
      {"string", R"("a")", "", "  ", R"("a")"},
      {"empty containers stay closed", R"({"a":{},"b":[],"c":[{}]})", "", "  ",
       "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    {}\n  ]\n}"},
      {"nesting", R"({"a":[1,{"b":null}],"c":true})", "", "  ",
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": true\n}"},
      {"punctuation and escapes inside strings stay", R"({"{[,:\"\\":"]}\"\\,"})", "", "  ",
       "{\n  \"{[,:\\\"\\\\\": \"]}\\\"\\\\,\"\n}"},
      {"prefix on every new line, not the first", R"([1,[2]])", "\t", " ", "[\n\t 1,\n\t [\n\t  2\n\t ]\n\t]"},
      {"whitespace between tokens is dropped", " {\n\t\"a\" : [ 1 , 2 ] ,\r\n \"b\":{ } } ", "", " ",
       "{\n \"a\": [\n  1,\n  2\n ],\n \"b\": {}\n}"},
      {"whitespace in strings stays", R"([" a ,\n "])", "", "  ", "[\n  \" a ,\\n \"\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = Indent(c.in, c.prefix, c.indent);
    EXPECT_EQ(out, c.want);
    // Inputs here have to parse, since two texts that both fail would compare equal as ERROR.
    EXPECT_EQ(roundTrip(out), roundTrip(c.in));
  }
}

TEST(HTMLEscapeTest, EscapesTheHTMLCharactersAndSeparatorsOnly) {
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"HTML characters", R"({"<a>&":"</script>"})", R"({"\u003ca\u003e\u0026":"\u003c/script\u003e"})"},
      {"separators", "[\"a\xE2\x80\xA8" "b\xE2\x80\xA9\"]", R"(["a\u2028b\u2029"])"},
      {"separators cut short or neighbours stay", "\"\xE2\x80\xA7\xE2\x80\"", "\"\xE2\x80\xA7\xE2\x80\""},
      {"everything else stays", "{\"caf\xC3\xA9\":[1.50,\"\\u003c\\n\",null]}",
       "{\"caf\xC3\xA9\":[1.50,\"\\u003c\\n\",null]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HTMLEscape(c.in), c.want);
  }
  // The value is unchanged.
  const std::string json = Marshal(Value(Object{{"<&>", Value("a\xE2\x80\xA8</b>&")}}));
  EXPECT_EQ(roundTrip(HTMLEscape(json)), json);
}

TEST(AccessorTest, Int) {
  struct Case {
    std::string name;
    Value in;
    std::optional<int64_t> want;
  };
  // A double can hold -2^63 exactly, and it fits, while 2^63 is one more than the largest int64
  // and must be refused. The text 9223372036854775807 has to be read by its digits, because as a
  // double it would round up to 2^63 and be lost. Text with a fraction or exponent counts when its
  // value is whole: 1.5e1 is 15.
  const std::vector<Case> cases = {
      {"native int", Value(int64_t{-5}), -5},
      {"integral native float", Value(3.0), 3},
      {"fractional native float", Value(3.5), std::nullopt},
      {"native float at -2^63", Value(-9223372036854775808.0), std::numeric_limits<int64_t>::min()},
      {"native float at 2^63", Value(9223372036854775808.0), std::nullopt},
      {"native NaN", Value(std::nan("")), std::nullopt},
      {"native infinity", Value(std::numeric_limits<double>::infinity()), std::nullopt},
      {"text 3", Value::NumberText("3"), 3},
      {"text 3.5", Value::NumberText("3.5"), std::nullopt},
      {"text 1e3", Value::NumberText("1e3"), 1000},
      {"text 2.0", Value::NumberText("2.0"), 2},
      {"text 4096.0", Value::NumberText("4096.0"), 4096},
      {"text -0", Value::NumberText("-0"), 0},
      {"text 1.5e1", Value::NumberText("1.5e1"), 15},
      {"text int64 max", Value::NumberText("9223372036854775807"), std::numeric_limits<int64_t>::max()},
      {"text int64 min", Value::NumberText("-9223372036854775808"), std::numeric_limits<int64_t>::min()},
      {"text just above int64", Value::NumberText("9223372036854775808"), std::nullopt},
      {"text just below int64", Value::NumberText("-9223372036854775809"), std::nullopt},
      {"text 1e19", Value::NumberText("1e19"), std::nullopt},
      {"text 1e400", Value::NumberText("1e400"), std::nullopt},
      {"text with many digits", Value::NumberText("123456789012345678901234567890"), std::nullopt},
      {"text not a number", Value::NumberText("abc"), std::nullopt},
      {"string holding a digit", Value("3"), std::nullopt},
      {"boolean", Value(true), std::nullopt},
      {"null", Value(), std::nullopt},
      {"object", Value::NewObject(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Int(c.in), c.want);
  }
  // The null pointer picks the overload that takes a pointer, as that conversion ranks above
  // building a null Value from it.
  EXPECT_EQ(Int(nullptr), std::nullopt);
}

TEST(AccessorTest, Float) {
  struct Case {
    std::string name;
    Value in;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"native int", Value(int64_t{3}), 3.0},
      {"native float", Value(2.5), 2.5},
      {"text 0.1", Value::NumberText("0.1"), 0.1},
      {"text 1.5e2", Value::NumberText("1.5e2"), 150.0},
      {"text with more digits than a double holds", Value::NumberText("0.10000000000000000000000001"), 0.1},
      {"text overflowing", Value::NumberText("1e400"), std::nullopt},
      {"text overflowing negative", Value::NumberText("-1e400"), std::nullopt},
      {"text underflowing reads as zero", Value::NumberText("1e-400"), 0.0},
      {"text not a number", Value::NumberText("1x"), std::nullopt},
      {"empty text", Value::NumberText(""), std::nullopt},
      {"string", Value("1"), std::nullopt},
      {"boolean", Value(true), std::nullopt},
      {"null", Value(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is exact, so number text must round to the very double the compiler makes of
    // the literal.
    EXPECT_EQ(Float(c.in), c.want);
  }
  // Since -0.0 equals 0.0, the table cannot show whether the sign survived underflow; signbit can.
  std::optional<double> negativeUnderflow = Float(Value::NumberText("-1e-400"));
  ASSERT_TRUE(negativeUnderflow.has_value());
  EXPECT_TRUE(*negativeUnderflow == 0 && std::signbit(*negativeUnderflow));
}

TEST(AccessorTest, Get) {
  // The cases below keep pointers into this tree, so it must outlive them and stay unchanged.
  Value doc = ParseObject(R"({"choices":[],"a":{"b":[10,{"c":"deep"}],"n":null},"s":"x"})");
  ASSERT_FALSE(doc.IsNull());
  struct Case {
    std::string name;
    const Value* got;
    std::string want;  // Marshal of the result, or "none"
  };
  // A missing value shows as none, which Marshal cannot produce, so it stays distinct from a value
  // written as null.
  auto show = [](const Value* v) { return v == nullptr ? std::string("none") : Marshal(*v); };
  // The last entry hands Get a temporary that is gone when the result is shown; the expected
  // nullptr leaves nothing to follow. An index works only on arrays and a name only on objects,
  // and a step that does not fit ends the lookup without an error.
  const std::vector<Case> cases = {
      {"empty path", Get(doc, {}), Marshal(doc)},
      {"key then index then key", Get(doc, {"a", "b", 1, "c"}), "\"deep\""},
      {"index into an empty array", Get(doc, {"choices", 0, "message"}), "none"},
      {"negative index", Get(doc, {"a", "b", -1}), "none"},
      {"index at the length", Get(doc, {"a", "b", 2}), "none"},
      {"absent key", Get(doc, {"nope"}), "none"},
      {"key into an array", Get(doc, {"a", "b", "c"}), "none"},
      {"index into an object", Get(doc, {"a", 0}), "none"},
      {"step into text", Get(doc, {"s", "x"}), "none"},
      {"null member counts as absent", Get(doc, {"a", "n"}), "none"},
      {"from a null pointer", Get(static_cast<const Value*>(nullptr), {"a"}), "none"},
      {"empty path on null", Get(Value(), {}), "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(c.got), c.want);
  }
  // Compares addresses, not contents: both lookups must lead to the same element in the tree.
  EXPECT_EQ(Member(doc, "s"), Get(doc, {"s"}));
  EXPECT_EQ(Member(doc, "a")->object(), Obj(Get(doc, {"a"})));
  EXPECT_EQ(Member(*Member(doc, "a"), "n"), nullptr);
  EXPECT_EQ(Member(Value("x"), "s"), nullptr);
}

TEST(AccessorTest, TypeAndKindReaders) {
  EXPECT_EQ(Type(ParseObject(R"({"type":"text"})")), "text");
  EXPECT_EQ(Type(ParseObject(R"({"type":5})")), "");
  EXPECT_EQ(Type(ParseObject(R"({"kind":"text"})")), "");
  EXPECT_EQ(Type(Value("type")), "");
  EXPECT_EQ(Type(nullptr), "");

  // StrOK tells empty text from no text, whereas Str gives an empty view for both.
  Value empty("");
  EXPECT_EQ(StrOK(empty), std::optional<std::string_view>(""));
  EXPECT_EQ(StrOK(Value(1)), std::nullopt);
  // Number text is stored in the same kind of block as a string, yet must not be readable as one.
  // The checks after it likewise rule out conversions between text, numbers and booleans.
  EXPECT_EQ(Str(Value::NumberText("1")), "");
  EXPECT_EQ(BoolOK(Value(false)), std::optional<bool>(false));
  EXPECT_EQ(BoolOK(Value("true")), std::nullopt);
  EXPECT_FALSE(Bool(Value(1)));
  EXPECT_TRUE(Bool(Value(true)));
  EXPECT_EQ(Obj(Value::NewArray()), nullptr);
  EXPECT_EQ(Arr(Value::NewObject()), nullptr);
  EXPECT_NE(Arr(Value::NewArray()), nullptr);
  EXPECT_EQ(Value("s").integer(), 0);
  EXPECT_FALSE(Value(1).boolean());
}

TEST(ParseObjectTest, OnlyObjects) {
  EXPECT_EQ(Marshal(ParseObject(R"( {"a":1} )")), R"({"a":1})");
  EXPECT_TRUE(ParseObject("[1]").IsNull());
  // Text that merely holds braces is still a string. Valid JSON of another kind and broken JSON
  // both end as null, so a caller cannot tell them apart.
  EXPECT_TRUE(ParseObject("\"{}\"").IsNull());
  EXPECT_TRUE(ParseObject("null").IsNull());
  EXPECT_TRUE(ParseObject("{").IsNull());
}

// The text of the located value, or what went wrong.
std::string located(std::string_view json, std::string_view key) {
  const Located at = LocateMember(json, key);
  switch (at.result) {
    case Located::kFound:
      // The range is half open, so end minus begin is the length. The slice is the raw text of the
      // body, with its escapes still in place.
      return std::string(json.substr(at.begin, at.end - at.begin));
    case Located::kAbsent:
      return "ABSENT";
    case Located::kNotObject:
      return "NOT OBJECT";
    case Located::kMalformed:
      return "MALFORMED";
  }
  return "?";
}

std::string_view trimJSONSpace(std::string_view s) {
  const size_t from = s.find_first_not_of(" \t\r\n");
  if (from == std::string_view::npos) return {};
  // The last position is inclusive, hence the + 1. For a space, a newline, [1] and a tab, from is
  // 2 and the last kept byte is at 4, giving length 3.
  return s.substr(from, s.find_last_not_of(" \t\r\n") - from + 1);
}

// LocateMember must accept exactly the texts Parse accepts: a body it passes is one the
// request was routed by.
TEST(LocateMemberTest, ChecksAsParseDoes) {
  for (const ValidCase& c : validCases()) {
    SCOPED_TRACE(c.name);
    // Here the entry is only passed over on the way to another member. The lines below make it the
    // located value, which must come back without the white space around it but otherwise as
    // written, bad bytes included.
    EXPECT_EQ(located("{\"a\":" + c.in + ",\"model\":\"m\"}", "model"), "\"m\"");
    const std::string value = located("{\"model\":" + c.in + "}", "model");
    EXPECT_EQ(value, trimJSONSpace(c.in));
    EXPECT_EQ(roundTrip(value), c.want);
  }
  for (const std::string& in : invalidCases()) {
    SCOPED_TRACE(testing::PrintToString(in));
    EXPECT_EQ(located("{\"model\":" + in + "}", "model"), "MALFORMED");
    // The wanted member itself is fine here; an error elsewhere in the text must still outweigh
    // finding it.
    EXPECT_EQ(located("{\"a\":" + in + ",\"model\":1}", "model"), "MALFORMED");
  }
  const std::vector<std::string> notObjects = {"", " ", "[]", "null", "\"{}\"", "5", "\xEF\xBB\xBF{}"};
  for (const std::string& in : notObjects) EXPECT_EQ(located(in, "model"), "NOT OBJECT") << in;
  // These begin as objects and break later, in some cases after the member was already read, so a
  // result is due only once the whole text is checked. The list above fails before any object
  // starts.
  const std::vector<std::string> brokenObjects = {"{", "{\"model\"", "{\"model\":1", "{\"model\":1,}", "{,}",
                                                  "{\"model\":1} x", "{\"model\":1}}", "{model:1}"};
  for (const std::string& in : brokenObjects) EXPECT_EQ(located(in, "model"), "MALFORMED") << in;
  // The enclosing object counts towards the depth: 9999 arrays inside it make the permitted 10000,
  // and one more is refused.
  EXPECT_EQ(located("{\"a\":" + nested(9999, "[", "", "]") + "}", "a"), nested(9999, "[", "", "]"));
  EXPECT_EQ(located("{\"a\":" + nested(10000, "[", "", "]") + "}", "a"), "MALFORMED");
  EXPECT_EQ(located("{\"a\":" + nested(1000000, "{\"k\":", "1", "}") + "}", "a"), "MALFORMED");
}

TEST(LocateMemberTest, WhichMember) {
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"white space around the value", "{ \"model\" :\t \"opus\" ,\n\"n\":1}", "\"opus\""},
      {"nested members of that name are not it", R"({"m":{"model":1},"model":[{"model":2}],"x":"model"})",
       R"([{"model":2}])"},
      {"the last of duplicates", R"({"model":1,"model":2,"x":{"model":3}})", "2"},
      {"a name written with escapes", R"({"mod\u0065l":true})", "true"},
      {"a longer name", R"({"models":1})", "ABSENT"},
      {"a name with escaped quotes", R"({"model\"":1})", "ABSENT"},
      {"no members", "{ }", "ABSENT"},
      {"quotes and escapes inside other strings", R"({"a":"\"model\":0,\\","model":"\u0022"})", R"("\u0022")"},
  };
  for (const Case& c : cases) EXPECT_EQ(located(c.in, "model"), c.want) << c.name;
  // The key is given as plain text and matched against the unescaped name. The next lines show
  // that a bad byte in a name matches as U+FFFD and no longer as itself.
  EXPECT_EQ(located(R"({"a\"b":1})", "a\"b"), "1");
  EXPECT_EQ(located("{\"\xC3\xA9\":1}", "\xC3\xA9"), "1");
  EXPECT_EQ(located("{\"k\xFF\":1}", "k\xEF\xBF\xBD"), "1");  // as Parse reads the name
  EXPECT_EQ(located("{\"k\xFF\":1}", "k\xFF"), "ABSENT");
  EXPECT_EQ(located(R"({"a\"b":1})", R"(a\"b)"), "ABSENT");  // the key is text, not JSON
}

// The string scan skips eight or sixteen bytes at a time: every special byte at every offset.
TEST(LocateMemberTest, SpecialBytesAtEveryOffset) {
  // Forty offsets cover two strides of sixteen bytes and half of a third, and the 17 bytes behind
  // leave one full stride after the special byte.
  for (size_t at = 0; at < 40; ++at) {
    SCOPED_TRACE(at);
    const std::string pre(at, 'x'), post(17, 'y');
    for (std::string_view mid : {"\\\"", "\\n", "\\u0041", "\xFF", "\xC3\xA9", "\xF0\x9F\x98\x80"}) {
      // Finding the later member proves that the scan ended the first string at its true closing
      // quote and not at the escaped one.
      EXPECT_EQ(located("{\"a\":\"" + pre + std::string(mid) + post + "\",\"model\":1}", "model"), "1") << mid;
    }
    EXPECT_EQ(located("{\"a\":\"" + pre + "\x1F" + post + "\",\"model\":1}", "model"), "MALFORMED");
    EXPECT_EQ(located("{\"a\":\"" + pre + "\\q" + post + "\",\"model\":1}", "model"), "MALFORMED");
    EXPECT_EQ(located("{\"a\":\"" + pre, "model"), "MALFORMED");
  }
}

TEST(CloneTest, ChangesToTheCopyLeaveTheOriginal) {
  Value orig = ParseObject(R"({"list":[{"a":1},{"b":[2]}],"obj":{"c":{"d":3}},"s":"t"})");
  const std::string before = Marshal(orig);
  Value copy = Clone(orig);
  EXPECT_EQ(Marshal(copy), before);

  // The reference leads into the copy's own block, so edits through it change the copy. They reach
  // an object in an array, an array inside that object and the array itself, so a clone that
  // shared a container at any of these depths would alter the original.
  Array& list = *copy.mutableObject()->at("list").mutableArray();
  list[0].mutableObject()->insert_or_assign("a", Value("changed"));
  list[1].mutableObject()->at("b").mutableArray()->push_back(Value(9));
  list.push_back(Value(true));
  copy.mutableObject()->at("obj").mutableObject()->at("c").mutableObject()->erase("d");
  copy.mutableObject()->insert_or_assign("s", Value("u"));
  EXPECT_EQ(Marshal(orig), before);
  EXPECT_EQ(Marshal(copy), R"({"list":[{"a":"changed"},{"b":[2,9]},true],"obj":{"c":{}},"s":"u"})");

  // A plain copy shares its containers, as Go maps do.
  Value alias = orig;
  // The erase is seen through orig because both handles hold one block. From here on the saved
  // text no longer describes orig.
  alias.mutableObject()->erase("s");
  EXPECT_EQ(Member(orig, "s"), nullptr);

  EXPECT_EQ(Marshal(Clone(Value(7))), "7");
  EXPECT_TRUE(Clone(Value()).IsNull());
}

TEST(ValueTest, CopiesShareText) {
  Value big(std::string(1 << 20, 'z'));
  Value copy = big;
  // Equal pointers, not equal text, are the point: a copy adds a reference to the block. Clone
  // does the same for text and number text while giving containers new blocks.
  EXPECT_EQ(copy.string(), big.string());
  Value cloned = Clone(Value(Array{big}));
  EXPECT_EQ((*cloned.array())[0].string(), big.string());
  Value parsed = ParseObject(R"({"n":12345678901234567890})");
  Value clonedParsed = Clone(parsed);
  EXPECT_EQ(Member(clonedParsed, "n")->numberText(), Member(parsed, "n")->numberText());
}

TEST(ValueTest, AssigningAPartOfItself) {
  Value v = ParseObject(R"({"inner":{"x":[1,2]}})");
  // The assignment first copies the inner handle, raising its count from 1 to 2, and only then
  // drops the old outer object, which brings it back to 1. In the opposite order the source would
  // be freed before it was read.
  v = *Member(v, "inner");  // the source lives inside the target
  EXPECT_EQ(Marshal(v), R"({"x":[1,2]})");
  // The move leaves null in the member x, so when the old object is freed it no longer owns the
  // array.
  v = std::move((*v.mutableObject())["x"]);
  EXPECT_EQ(Marshal(v), "[1,2]");
  Value& self = v;
  // The temporary copy raises the count to 2 and its end lowers it to 1 again, so the block is
  // never freed on the way.
  v = self;
  EXPECT_EQ(Marshal(v), "[1,2]");
}

// Reference counts are shared between tasks that copy the same value at once.
TEST(ValueTest, ConcurrentCopiesOfOneValue) {
  Value shared = ParseObject(R"({"a":[1,"two",{"three":3}]})");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each round raises and lowers two counts, that of the root object and that of the text, from
    // eight threads at once. The tree itself is only read, which is what allows sharing it without
    // a lock; the captured reference holds because the threads are joined before shared goes away.
    threads.emplace_back([&shared] {
      for (int i = 0; i < 20000; ++i) {
        Value copy = shared;
        Value part = *Get(copy, {"a", 1});
        ASSERT_EQ(Str(part), "two");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // A lost increment could free the tree while shared still refers to it, so it is read once more
  // after the threads end.
  EXPECT_EQ(Marshal(shared), R"({"a":[1,"two",{"three":3}]})");
}

}  // namespace
}  // namespace mirefold::jsonx
