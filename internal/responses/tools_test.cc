/*
 * Runs the tool translation on small JSON tool lists and checks the flat names, the chat tools and
 * the items built from model calls. Fn, Custom and Ns write the entries, Translate parses a list
 * and calls translateTools, and OfferedNames reads back the names the model would see. JSON
 * results are compared as marshalled text, with the expected side put through Canon first. The
 * table tests report the failing case through SCOPED_TRACE or the message streamed into the
 * expectation.
 */
#include "internal/responses/tools.h"
#include "tests/fakes/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

namespace mirefold::responses {
namespace {

using jsonx::Value;

using fakes::J;

// Marshal of the parsed text, so that expectations may be written with any member order.
std::string Canon(std::string_view text) { return jsonx::Marshal(J(text)); }

// The result of array() is dereferenced unchecked, so the text must be a JSON array.
TranslatedTools Translate(std::string_view tools) { return translateTools(*J(tools).array()); }

// Keeps the order of the offered tools and any repeated name, so that callers can check the order
// and ExpectInvariants can notice a name offered twice.
std::vector<std::string> OfferedNames(const TranslatedTools& t) {
  std::vector<std::string> names;
  for (const Value& tool : t.tools) names.emplace_back(jsonx::Str(jsonx::Get(tool, {"function", "name"})));
  return names;
}

// Spells out the allowed alphabet again instead of calling sanitize, so a change to the set of
// kept bytes there shows up as a failure here. An empty name passes.
bool FlatNameSafe(std::string_view s) {
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The registry's promises, whatever the tool list.
void ExpectInvariants(const TranslatedTools& t) {
  const Registry& reg = t.reg;
  std::set<std::string> offered;
  for (const std::string& name : OfferedNames(t)) {
    EXPECT_TRUE(offered.insert(name).second) << "offered twice: " << name;
    EXPECT_TRUE(reg.byFlat.contains(name)) << name;
  }
  // Each offered name was found in byFlat above, so equal sizes mean both sets are the same: no
  // binding exists for a flat name that was not offered.
  EXPECT_EQ(offered.size(), reg.byFlat.size());
  for (const auto& [key, flat] : reg.byKey) EXPECT_TRUE(reg.byFlat.contains(flat)) << flat;
  for (const auto& [name, flat] : reg.byName) EXPECT_TRUE(reg.byFlat.contains(flat)) << flat;
  for (const auto& [flat, b] : reg.byFlat) {
    if (b.Namespace.empty()) {
      EXPECT_EQ(flat, b.Name) << "top-level names are offered as declared";
    } else {
      EXPECT_LE(flat.size(), 64u) << flat;
      EXPECT_TRUE(FlatNameSafe(flat)) << flat;
    }
  }
}

// The doubled braces are fmt escapes for single ones. Names go into the JSON text unescaped, so a
// name with a quote or a backslash would have to be escaped by the caller.
std::string Fn(std::string_view name) { return fmt::format(R"({{"type":"function","name":"{}"}})", name); }
std::string Custom(std::string_view name) { return fmt::format(R"({{"type":"custom","name":"{}"}})", name); }
std::string Ns(std::string_view name, std::string_view members) {
  return fmt::format(R"({{"type":"namespace","name":"{}","tools":[{}]}})", name, members);
}

TEST(TranslateTools, FlatNames) {
  struct Case {
    std::string name;
    std::string tools;
    std::vector<std::string> offered;
  };
  const std::string longNs = "ab";
  const std::string longName = std::string(66, 'x');  // "ab__" and 66 bytes: 70
  // The expected name comes from sanitize itself, so this test covers only how translateTools uses
  // a hashed name; the Sanitize test checks its form.
  const std::string hashed = sanitize(longNs + "__" + longName);
  // Expected names stand in the order of the tool list, although top-level names are reserved
  // first: in the first case ns__run still precedes run. For a b, a!b and a?b the joined names all
  // clean to x__a_b, so the second gets _2, and the third finds _2 taken and gets _3. In the last
  // case the top-level tool holds the 64-byte hashed name; adding _2 makes 66 bytes, so the
  // namespaced tool gets the same 55-byte prefix with a new hash.
  const std::vector<Case> cases = {
      {"namespace beside a top-level tool of the same name", "[" + Ns("ns", Fn("run")) + "," + Fn("run") + "]",
       {"ns__run", "run"}},
      {"namespace functions drops its prefix", "[" + Ns("functions", Fn("exec")) + "]", {"exec"}},
      {"namespace functions keeps its prefix when the bare name is taken",
       "[" + Ns("functions", Fn("exec")) + "," + Fn("exec") + "]", {"functions__exec", "exec"}},
      {"a joined name that a top-level tool holds gets a suffix", "[" + Ns("a", Fn("b")) + "," + Fn("a__b") + "]",
       {"a__b_2", "a__b"}},
      {"suffixes count up past every taken name",
       "[" + Ns("x", Fn("a b") + "," + Fn("a!b") + "," + Fn("a?b")) + "]", {"x__a_b", "x__a_b_2", "x__a_b_3"}},
      {"characters outside the flat alphabet become one underscore each", "[" + Ns("x", Fn("my tool!")) + "]",
       {"x__my_tool_"}},
      {"a two-byte character is one underscore", "[" + Ns("x", Fn("\xC3\xA9t\xC3\xA9")) + "]", {"x___t_"}},
      {"top-level names are never sanitised", "[" + Fn("my tool") + "]", {"my tool"}},
      {"the first of two equal tools wins", "[" + Fn("run") + "," + Custom("run") + "]", {"run"}},
      {"equal names in different namespaces are distinct", "[" + Ns("a", Fn("run")) + "," + Ns("b", Fn("run")) + "]",
       {"a__run", "b__run"}},
      {"a namespace without a name registers top-level tools",
       R"([{"type":"namespace","tools":[)" + Fn("my tool") + "," + Fn("run") + "]}," + Fn("run") + "]",
       {"my tool", "run"}},
      {"a namespace drops members of other types",
       "[" + Ns("ns", R"({"type":"web_search"},)" + Fn("go") + R"(,"text")") + "]", {"ns__go"}},
      {"a long name is cut and hashed", "[" + Ns(longNs, Fn(longName)) + "]", {hashed}},
      {"a suffix on a hashed name is hashed again", "[" + Ns(longNs, Fn(longName)) + "," + Fn(hashed) + "]",
       {sanitize(hashed + "_2"), hashed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranslatedTools t = Translate(c.tools);
    EXPECT_EQ(OfferedNames(t), c.offered);
    ExpectInvariants(t);
  }
}

// An object without a type, a string and a null are passed on in list order along with the hosted
// tool. The namespace n is itself recognised, so it is not passed on, and its only member is
// dropped without trace: neither list mentions it.
TEST(TranslateTools, HostedToolsAndOddEntriesStayUntranslated) {
  TranslatedTools t = Translate(R"([{"type":"web_search_preview","filters":{}},)" + Fn("run") +
                                R"(,{"name":"no type"},"text",null,{"type":"namespace","name":"n","tools":[{"type":"web_search"}]}])");
  EXPECT_EQ(OfferedNames(t), std::vector<std::string>{"run"});
  EXPECT_EQ(jsonx::Marshal(Value(t.untranslated)),
            Canon(R"([{"type":"web_search_preview","filters":{}},{"name":"no type"},"text",null])"));
}

// Covers one tool of each shape. The tool bare has an empty description, null parameters and a
// strict that is no boolean, and all three must vanish from the chat function. The grammar of
// patch loses its outer blanks, and free, which has no description, gets the fixed text alone.
TEST(TranslateTools, ChatToolShapes) {
  TranslatedTools t = Translate(R"([
    {"type":"function","name":"full","description":"Does it.","parameters":{"type":"object"},"strict":true},
    {"type":"function","name":"bare","description":"","parameters":null,"strict":"yes"},
    {"type":"custom","name":"patch","description":"Applies a patch.",
     "format":{"type":"grammar","syntax":"lark","definition":"  start: /.+/  "}},
    {"type":"namespace","name":"ns","tools":[{"type":"custom","name":"free"}]}])");
  std::string customParams =
      R"({"type":"object","properties":{"input":{"type":"string","description":"The raw tool input, passed verbatim."}},)"
      R"("required":["input"],"additionalProperties":false})";
  std::string base = "This tool takes freeform text: pass it verbatim as the `input` string argument.";
  // The \n sequences in these raw strings are JSON escapes that become line breaks when Canon
  // parses the text. Array order still counts, so the tools must come out in the order they were
  // declared.
  EXPECT_EQ(jsonx::Marshal(Value(t.tools)),
            Canon(R"([
    {"type":"function","function":{"name":"full","description":"Does it.","parameters":{"type":"object"},"strict":true}},
    {"type":"function","function":{"name":"bare"}},
    {"type":"function","function":{"name":"patch","parameters":)" +
                  customParams + R"(,"description":"Applies a patch.\n\n)" + base +
                  R"(\nThe input must match this lark grammar:\nstart: /.+/"}},
    {"type":"function","function":{"name":"ns__free","parameters":)" +
                  customParams + R"(,"description":")" + base + R"("}}])"));
  const Binding* b = t.reg.resolve("ns__free");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*b, (Binding{"ns", "free", true}));
  EXPECT_TRUE(t.reg.isCustom("patch"));
  EXPECT_FALSE(t.reg.isCustom("full"));
  EXPECT_FALSE(t.reg.isCustom("unknown"));
  EXPECT_EQ(t.reg.resolve("unknown"), nullptr);
}

TEST(Sanitize, CleansAndHashesLongNames) {
  // FNV-1a reference values.
  EXPECT_EQ(fnv32a(""), 0x811c9dc5u);
  // These fixed values pin the algorithm itself; the expected names further down call fnv32a and
  // would follow a changed hash without failing.
  EXPECT_EQ(fnv32a("a"), 0xe40c292cu);
  EXPECT_EQ(fnv32a("foobar"), 0xbf9cf968u);

  const std::string at64(64, 'a');
  const std::string seventy = "ns__" + std::string(66, 'b');
  // Each two-byte character cleans to one underscore, so the cleaned text has 60 + 5 = 65 bytes,
  // one over the limit. With four such characters it would have exactly 64 and stay whole.
  const std::string wide = std::string(60, 'c') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // 70 bytes, 65 characters
  struct Case {
    std::string in;
    std::string out;
  };
  // The two bytes that do not decode give one underscore each, while the three bytes of the euro
  // sign give one together, and the exclamation mark adds the second.
  const std::vector<Case> cases = {
      {"plain-name_1", "plain-name_1"},
      {"a.b c", "a_b_c"},
      {"\xFF\xFE", "__"},           // bytes that do not decode: one each
      {"\xE2\x82\xAC!", "__"},       // a three-byte character and a mark
      {at64, at64},                   // exactly 64 bytes stays whole
      {seventy, seventy.substr(0, 55) + fmt::format("_{:08x}", fnv32a(seventy))},
      // The hash is of the input as given, not of the cleaned text.
      {wide, std::string(55, 'c') + fmt::format("_{:08x}", fnv32a(wide))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = sanitize(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_LE(got.size(), 64u);
    EXPECT_EQ(sanitize(c.in), got) << "deterministic";
  }
  EXPECT_EQ(sanitize(seventy).size(), 64u);
}

TEST(CustomDescription, FormatsAndCuts) {
  const std::string base = "This tool takes freeform text: pass it verbatim as the `input` string argument.";
  // The two spaces before the word grammar are intended: the case without a syntax puts an empty
  // text between them.
  const std::string grammar = "\nThe input must match this  grammar:\n";
  // 3999 ASCII bytes then a two-byte character: the cut at 4000 must not split it.
  const std::string longDef = std::string(3999, 'g') + "\xC3\xA9" + "tail";
  struct Case {
    std::string name;
    std::string description;
    std::string format;  // empty: none
    std::string want;
  };
  // The blank grammar consists of spaces and a JSON-escaped line break, so trimming leaves nothing
  // and even the introducing sentence is omitted. In the last case byte 4000 is the second half of
  // the two-byte character, so the cut falls back to 3999 and the tail is lost as well.
  const std::vector<Case> cases = {
      {"no format", "", "", base},
      {"description leads", "Edits files.", "", "Edits files.\n\n" + base},
      {"text format adds nothing", "", R"({"type":"text"})", base},
      {"blank grammar adds nothing", "", R"({"type":"grammar","syntax":"lark","definition":" \n "})", base},
      {"grammar without syntax", "", R"({"type":"grammar","definition":"x"})", base + grammar + "x"},
      {"grammar cut at a character boundary", "", R"({"type":"grammar","definition":")" + longDef + R"("})",
       base + grammar + std::string(3999, 'g')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value is kept in a local because customDescription takes a pointer to it. An empty
    // format text stands for an absent format and is passed as nullptr, without being parsed.
    Value format = c.format.empty() ? Value() : J(c.format);
    EXPECT_EQ(customDescription(c.description, c.format.empty() ? nullptr : &format), c.want);
  }
}

// The namespace ns comes before the top-level run on purpose: its run takes the byName entry, so
// the bare name gives run only if flatName looks up the exact pair first. The name only has no
// top-level tool and must reach ns__only through byName.
TEST(Registry, FlatNameForHistoryItems) {
  TranslatedTools t = Translate("[" + Ns("ns", Fn("run") + "," + Fn("only")) + "," + Fn("run") + "," +
                                Ns("functions", Fn("exec")) + "]");
  const Registry& reg = t.reg;
  struct Case {
    std::string ns, name, want;
  };
  const std::vector<Case> cases = {
      {"", "run", "run"},            // the top-level tool
      {"ns", "run", "ns__run"},      // the namespaced one
      {"", "only", "ns__only"},      // a bare name finds a namespaced tool
      {"functions", "exec", "exec"},
      {"other", "my tool", "other__my_tool"},  // unknown namespace: joined and cleaned, no suffix
      {"", "unknown tool", "unknown tool"},    // unknown bare name: unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(reg.flatName(c.ns, c.name), c.want) << c.ns << "/" << c.name;
}

// No top-level run is declared, so a choice that names run without a namespace must find ns__run.
// That case also asks for a custom tool while run is a function, which shows that the choice's
// type is not compared with the declared one. The number 7 is neither string nor object and falls
// back to auto.
TEST(Registry, ToolChoice) {
  TranslatedTools t = Translate("[" + Ns("ns", Fn("run")) + "," + Fn("go") + "]");
  struct Case {
    std::string choice;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"("auto")", R"("auto")"},
      {R"("none")", R"("none")"},
      {R"("required")", R"("required")"},
      {R"({"type":"allowed_tools","mode":"required","tools":[]})", R"("required")"},
      {R"({"type":"allowed_tools","mode":"auto"})", R"("auto")"},
      {R"({"type":"function","name":"go"})", R"({"type":"function","function":{"name":"go"}})"},
      {R"({"type":"function","function":{"name":"go"}})", R"({"type":"function","function":{"name":"go"}})"},
      {R"({"type":"function","namespace":"ns","name":"run"})", R"({"type":"function","function":{"name":"ns__run"}})"},
      {R"({"type":"custom","name":"run"})", R"({"type":"function","function":{"name":"ns__run"}})"},
      {R"({"type":"function"})", R"("auto")"},
      {R"({"type":"web_search_preview"})", R"("auto")"},
      {"7", R"("auto")"},
  };
  for (const Case& c : cases) {
    Value choice = J(c.choice);
    EXPECT_EQ(jsonx::Marshal(t.reg.toolChoice(&choice)), Canon(c.want)) << c.choice;
  }
}

TEST(Registry, OutputItem) {
  TranslatedTools t = Translate("[" + Ns("ns", Fn("run") + "," + Custom("patch")) + "," + Custom("edit") + "," +
                                Fn("go") + "]");
  struct Case {
    std::string flat, args;
    ItemStatus status;
    std::string want;
  };
  // The unregistered name becomes a function_call under the model's own name and without a
  // namespace. For edit in progress the input is empty although the arguments are already complete
  // JSON, because the status alone decides. Once incomplete, the broken wrapper does not parse, so
  // the whole fragment becomes the input.
  const std::vector<Case> cases = {
      {"ns__run", R"({"a":1})", ItemStatus::kCompleted,
       R"({"id":"fc_1","type":"function_call","call_id":"c1","name":"run","namespace":"ns","arguments":"{\"a\":1}","status":"completed"})"},
      {"go", "{}", ItemStatus::kInProgress,
       R"({"id":"fc_1","type":"function_call","call_id":"c1","name":"go","arguments":"{}","status":"in_progress"})"},
      {"unknown", "{}", ItemStatus::kCompleted,
       R"({"id":"fc_1","type":"function_call","call_id":"c1","name":"unknown","arguments":"{}","status":"completed"})"},
      {"ns__patch", R"({"input":"*** Begin"})", ItemStatus::kCompleted,
       R"({"id":"fc_1","type":"custom_tool_call","call_id":"c1","name":"patch","namespace":"ns","input":"*** Begin","status":"completed"})"},
      {"edit", R"({"input":"x"})", ItemStatus::kInProgress,
       R"({"id":"fc_1","type":"custom_tool_call","call_id":"c1","name":"edit","input":"","status":"in_progress"})"},
      // A call cut off by the output limit keeps the arguments it got, however broken.
      {"go", R"({"cmd":"l)", ItemStatus::kIncomplete,
       R"({"id":"fc_1","type":"function_call","call_id":"c1","name":"go","arguments":"{\"cmd\":\"l","status":"incomplete"})"},
      {"edit", R"({"input":"*** Be)", ItemStatus::kIncomplete,
       R"({"id":"fc_1","type":"custom_tool_call","call_id":"c1","name":"edit","input":"{\"input\":\"*** Be","status":"incomplete"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonx::Marshal(t.reg.outputItem("fc_1", "c1", c.flat, c.args, c.status)), Canon(c.want)) << c.flat;
  }
}

TEST(CustomInput, ReadsTheRawInput) {
  struct Case {
    std::string args, want;
  };
  // Only a JSON string or a string member input is unwrapped. The number 42 and the array are
  // valid JSON but have neither, so their text is returned as written, just like text that is no
  // JSON. An input of 5 is not converted to text; the whole object is kept.
  const std::vector<Case> cases = {
      {R"({"input":"patch text"})", "patch text"},
      {R"("just a string")", "just a string"},
      {"not json", "not json"},
      {"42", "42"},
      {R"(["a"])", R"(["a"])"},
      {R"({"input":5})", R"({"input":5})"},
      {R"({"other":"x"})", R"({"other":"x"})"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(customInput(c.args), c.want) << c.args;
}

}  // namespace
}  // namespace mirefold::responses
