#include "internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/file.h"

namespace mirefold::config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- helpers -----------------------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  ASSERT_TRUE(f.good()) << path;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::string encoded(const Config& c) {
  auto json = Encode(c);
  EXPECT_TRUE(json.has_value());
  return json ? *json : "";
}

bool isTokenAlphabet(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Makes file writes beyond `bytes` fail with EFBIG, the way a full disk makes them fail; the
// only way to break a write in a folder when tests run as root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

// ---- decoding ----------------------------------------------------------------------------

enum class Want { kOK, kSyntax, kType };

struct DecodeCase {
  const char* name;
  const char* json;
  Want want;
  std::function<void(const Config&)> check;  // run on success
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, OverDefaults) {
  const DecodeCase& tc = GetParam();
  Config c = Default();
  base::Error err = Decode(tc.json, c);
  switch (tc.want) {
    case Want::kOK:
      ASSERT_FALSE(err) << err.message();
      if (tc.check) tc.check(c);
      break;
    case Want::kSyntax:
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Is(kErrJSONSyntax)) << err.message();
      EXPECT_FALSE(err.Is(kErrJSONType));
      break;
    case Want::kType:
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Is(kErrJSONType)) << err.message();
      EXPECT_FALSE(err.Is(kErrJSONSyntax));
      break;
  }
}

const DecodeCase kDecodeCases[] = {
    // Keys are matched to fields regardless of letter case.
    {"KeysIgnoreCase",
     R"({"PORT": 5, "AccessTOKEN": "t", "BACKENDS": [{"ID": "a", "Kind": "anthropic", "BaseUrl": "u", "APIKEY": "k"}],
         "Roles": {"MAIN": "m"}, "webSEARCH": {"OFF": true}, "Documents": {"PADDLEOCR": "p", "localonly": true},
         "MODELS": [{"Backend": "a", "ContextWINDOW": 7, "THINKINGOFF": {"Keep": 1}}]})",
     Want::kOK,
     [](const Config& c) {
       EXPECT_EQ(c.Port, 5);
       EXPECT_EQ(c.AccessToken, "t");
       ASSERT_EQ(c.Backends.size(), 1u);
       EXPECT_EQ(c.Backends[0].ID, "a");
       EXPECT_EQ(c.Backends[0].Kind, "anthropic");
       EXPECT_EQ(c.Backends[0].BaseURL, "u");
       EXPECT_EQ(c.Backends[0].APIKey, "k");
       EXPECT_EQ(c.Roles.Main, "m");
       EXPECT_TRUE(c.WebSearch.Off);
       EXPECT_EQ(c.Documents.PaddleOCR, "p");
       EXPECT_TRUE(c.Documents.LocalOnly);
       ASSERT_EQ(c.Models.size(), 1u);
       EXPECT_EQ(c.Models[0].BackendID, "a");
       EXPECT_EQ(c.Models[0].ContextWindow, 7);
       // Keys inside a free-form object are data, not field names: kept as written.
       EXPECT_EQ(c.Models[0].ThinkingOff.count("Keep"), 1u);
     }},
    // Unicode case folding: the Kelvin sign folds to "k", the long s to "s".
    {"KeysFoldUnicode", "{\"backends\": [{\"\xE2\x84\xAAind\": \"x\"}], \"roles\": {\"\xC5\xBFmall\": \"s\"}}", Want::kOK,
     [](const Config& c) {
       ASSERT_EQ(c.Backends.size(), 1u);
       EXPECT_EQ(c.Backends[0].Kind, "x");
       EXPECT_EQ(c.Roles.Small, "s");
     }},
    {"UnknownKeysIgnored", R"({"nope": 1, "roles": {"main": "m", "extra": [1, {"a": null}]}, "launch": {"x": {}}})",
     Want::kOK, [](const Config& c) { EXPECT_EQ(c.Roles.Main, "m"); }},
    {"DuplicateKeyLastWins", R"({"port": 1, "port": 2})", Want::kOK, [](const Config& c) { EXPECT_EQ(c.Port, 2); }},
    {"NullKeepsScalarsAndRecords", R"({"port": null, "accessToken": null, "roles": null, "documents": {"local": null}})",
     Want::kOK,
     [](const Config& c) {
       EXPECT_EQ(c.Port, kDefaultPort);
       EXPECT_EQ(c.Documents.Local, "ocr");
     }},
    {"NullEmptiesList", R"({"backends": null})", Want::kOK, [](const Config& c) { EXPECT_TRUE(c.Backends.empty()); }},
    {"EmptyListReplacesDefault", R"({"backends": []})", Want::kOK,
     [](const Config& c) { EXPECT_TRUE(c.Backends.empty()); }},
    // The first entry must not inherit the default gateway provider's fields.
    {"ListEntriesStartEmpty", R"({"backends": [{"baseURL": "http://x/v1"}, null]})", Want::kOK,
     [](const Config& c) {
       ASSERT_EQ(c.Backends.size(), 2u);
       EXPECT_EQ(c.Backends[0].ID, "");
       EXPECT_EQ(c.Backends[0].Kind, "");
       EXPECT_EQ(c.Backends[0].BaseURL, "http://x/v1");
       EXPECT_EQ(c.Backends[1].BaseURL, "");
     }},
    {"OptionalsTellFalseFromAbsent",
     R"({"models": [{"id": "a", "vision": false, "contextWindow": 0, "autoCompactAt": null}, {"id": "b"}],
         "backends": [{"id": "g", "recommended": {}}, {"id": "h", "recommended": null}]})",
     Want::kOK,
     [](const Config& c) {
       ASSERT_EQ(c.Models.size(), 2u);
       EXPECT_EQ(c.Models[0].Vision, false);
       EXPECT_EQ(c.Models[0].ContextWindow, 0);
       EXPECT_FALSE(c.Models[0].AutoCompactAt.has_value());
       EXPECT_FALSE(c.Models[1].Vision.has_value());
       EXPECT_FALSE(c.Models[1].ContextWindow.has_value());
       EXPECT_TRUE(c.Backends[0].Recommended.has_value());
       EXPECT_FALSE(c.Backends[1].Recommended.has_value());
     }},
    {"IntegerLimits", R"({"port": -9223372036854775808, "models": [{"contextWindow": 9223372036854775807}, {"autoCompactAt": -0}]})",
     Want::kOK,
     [](const Config& c) {
       EXPECT_EQ(c.Port, std::numeric_limits<int64_t>::min());
       EXPECT_EQ(c.Models[0].ContextWindow, std::numeric_limits<int64_t>::max());
       EXPECT_EQ(c.Models[1].AutoCompactAt, 0);
     }},
    {"FloatForms", R"({"headerTimeoutSeconds": 1.5e1})", Want::kOK,
     [](const Config& c) { EXPECT_EQ(c.HeaderTimeoutSeconds, 15); }},
    {"FloatUnderflowIsZero", R"({"headerTimeoutSeconds": 1e-400})", Want::kOK,
     [](const Config& c) { EXPECT_EQ(c.HeaderTimeoutSeconds, 0); }},
    {"ThinkingOffKeepsValuesExactly", R"({"models": [{"thinkingOff": {"n": 1.50, "big": 123456789012345678901234567890, "x": {"y": [true, null]}}}]})",
     Want::kOK,
     [](const Config& c) {
       const jsonx::Object& t = c.Models[0].ThinkingOff;
       ASSERT_EQ(t.size(), 3u);
       EXPECT_EQ(*t.at("n").numberText(), "1.50");
       EXPECT_EQ(*t.at("big").numberText(), "123456789012345678901234567890");
       EXPECT_EQ(jsonx::Marshal(t.at("x")), R"({"y":[true,null]})");
     }},
    {"LaunchChoices", R"({"launch": {"recentFolders": ["/a", null, "/b"], "last": {"claude": {"model": "m", "Folder": "/w"}, "codex": null}}})",
     Want::kOK,
     [](const Config& c) {
       EXPECT_EQ(c.Launch.RecentFolders, (std::vector<std::string>{"/a", "", "/b"}));
       ASSERT_EQ(c.Launch.Last.size(), 2u);
       EXPECT_EQ(c.Launch.Last.at("claude").Model, "m");
       EXPECT_EQ(c.Launch.Last.at("claude").Folder, "/w");
       EXPECT_EQ(c.Launch.Last.at("codex").Model, "");
     }},
    {"TopLevelNull", "null", Want::kOK, [](const Config& c) { EXPECT_EQ(encoded(c), encoded(Default())); }},
    {"TopLevelSurroundingSpace", " \n{}\t ", Want::kOK, nullptr},

    // Integers take integer text only.
    {"IntegerWithFraction", R"({"port": 1.0})", Want::kType, nullptr},
    {"IntegerExponent", R"({"port": 1e3})", Want::kType, nullptr},
    {"IntegerTooLarge", R"({"port": 9223372036854775808})", Want::kType, nullptr},
    {"IntegerTooSmall", R"({"models": [{"contextWindow": -9223372036854775809}]})", Want::kType, nullptr},
    {"OptionalIntegerFraction", R"({"models": [{"autoCompactAt": 2.5}]})", Want::kType, nullptr},
    {"IntegerFromString", R"({"port": "18775"})", Want::kType, nullptr},
    {"FloatOverflow", R"({"headerTimeoutSeconds": 1e400})", Want::kType, nullptr},
    {"FloatFromString", R"({"headerTimeoutSeconds": "5"})", Want::kType, nullptr},
    {"BoolFromNumber", R"({"documents": {"localOnly": 1}})", Want::kType, nullptr},
    {"OptionalBoolFromString", R"({"models": [{"vision": "true"}]})", Want::kType, nullptr},
    {"StringFromNumber", R"({"accessToken": 5})", Want::kType, nullptr},
    {"StringFromBool", R"({"backends": [{"kind": true}]})", Want::kType, nullptr},
    {"RecordFromArray", R"({"roles": []})", Want::kType, nullptr},
    {"RecordFromString", R"({"launch": "x"})", Want::kType, nullptr},
    {"OptionalRecordFromNumber", R"({"backends": [{"recommended": 1}]})", Want::kType, nullptr},
    {"ListFromObject", R"({"backends": {}})", Want::kType, nullptr},
    {"ListEntryOfWrongType", R"({"models": ["m"]})", Want::kType, nullptr},
    {"StringListEntryOfWrongType", R"({"launch": {"recentFolders": [1]}})", Want::kType, nullptr},
    {"MapFromArray", R"({"launch": {"last": []}})", Want::kType, nullptr},
    {"MapValueOfWrongType", R"({"launch": {"last": {"claude": "x"}}})", Want::kType, nullptr},
    {"FreeObjectFromString", R"({"models": [{"thinkingOff": "off"}]})", Want::kType, nullptr},
    {"TopLevelArray", "[]", Want::kType, nullptr},
    {"TopLevelNumber", "5", Want::kType, nullptr},
    {"TopLevelString", R"("settings")", Want::kType, nullptr},

    {"Empty", "", Want::kSyntax, nullptr},
    {"OnlySpace", "  \n", Want::kSyntax, nullptr},
    {"Truncated", R"({"port": 1)", Want::kSyntax, nullptr},
    {"TrailingContent", "{} x", Want::kSyntax, nullptr},
    {"TwoValues", "{}{}", Want::kSyntax, nullptr},
    {"MissingValue", R"({"port":})", Want::kSyntax, nullptr},
    {"SingleQuotes", "{'port': 1}", Want::kSyntax, nullptr},
    {"TrailingComma", R"({"port": 1,})", Want::kSyntax, nullptr},
    // The whole input is checked before decoding, so a type error ahead of bad syntax is
    // still a syntax error.
    {"TypeErrorThenBadSyntax", R"({"port": "x"} ])", Want::kSyntax, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Decode, TypeErrorNamesTheField) {
  Config c = Default();
  base::Error err = Decode(R"({"backends": [{"id": "a"}, {"kind": 1}]})", c);
  ASSERT_TRUE(err.Is(kErrJSONType));
  EXPECT_THAT(err.message(), HasSubstr("number"));
  EXPECT_THAT(err.message(), HasSubstr("backends.kind"));

  err = Decode(R"({"port": 1.0})", c);
  EXPECT_THAT(err.message(), HasSubstr("number 1.0"));
}

// Decoding over a document that already holds values: null empties lists and maps but keeps
// scalars; records merge; a list is replaced as a whole; a map gains members.
TEST(Decode, OverExistingValues) {
  Config c = Default();
  c.Launch.Terminal = "iterm";
  c.Launch.RecentFolders = {"/old"};
  c.Launch.Last["claude"] = LaunchChoice{"m", "", "", ""};
  c.Roles.Main = "main";
  c.Roles.Opus = "opus";
  Model m;
  m.ID = "keep";
  m.Vision = true;
  c.Models = {m, m};

  ASSERT_FALSE(Decode(R"({"launch": {"terminal": null, "recentFolders": null, "last": {"codex": {"model": "c"}}},
                          "roles": {"main": "new"}, "models": [{"id": "fresh"}]})",
                      c));
  EXPECT_EQ(c.Launch.Terminal, "iterm");
  EXPECT_TRUE(c.Launch.RecentFolders.empty());
  EXPECT_EQ(c.Launch.Last.size(), 2u);
  EXPECT_EQ(c.Roles.Main, "new");
  EXPECT_EQ(c.Roles.Opus, "opus");
  ASSERT_EQ(c.Models.size(), 1u);
  EXPECT_EQ(c.Models[0].ID, "fresh");
  EXPECT_FALSE(c.Models[0].Vision.has_value());

  ASSERT_FALSE(Decode(R"({"launch": {"last": null}})", c));
  EXPECT_TRUE(c.Launch.Last.empty());
}

// ---- encoding ----------------------------------------------------------------------------

Config fullDocument() {
  Config c;
  c.Port = 18775;
  c.AccessToken = "tok";
  Backend b;
  b.ID = "gw";
  b.Kind = "skerry";
  b.BaseURL = "https://gw.example/v1?a=1&b=<2>";
  b.APIKey = "key";
  b.Recommended = Recommended{"m", "", "s", "", "", "c"};
  Backend plain;
  plain.ID = "local";
  plain.Kind = "openai";
  plain.BaseURL = "http://localhost:8000/v1";
  c.Backends = {b, plain};
  Model m;
  m.ID = "main";
  m.BackendID = "gw";
  m.Upstream = "up";
  m.ContextWindow = 0;
  m.AutoCompactAt = 100;
  m.Vision = false;
  m.Logprobs = true;
  m.ThinkingOff["reasoning"] = jsonx::Value(jsonx::Object{{"effort", jsonx::Value("none")}});
  m.ThinkingOff["a&b"] = jsonx::Value::NumberText("1.50");
  Model bare;
  bare.ID = "bare";
  c.Models = {m, bare};
  c.Roles.Main = "main";
  c.Roles.Vision = "main";
  c.Documents.Via = "gw";
  c.Documents.Local = "text";
  c.Documents.LocalOnly = true;
  c.WebSearch.Provider = "brave";
  c.WebSearch.APIKey = "sk";
  c.WebSearch.Off = false;
  c.Launch.Terminal = "iterm";
  c.Launch.OpenAtLogin = true;
  c.Launch.RecentFolders = {"/w", "/x"};
  c.Launch.DefaultModel = "main";
  c.Launch.Last["codex"] = LaunchChoice{"main", "", "", "/w"};
  c.Launch.Last["claude"] = LaunchChoice{};
  c.HeaderTimeoutSeconds = 0.5;
  return c;
}

TEST(Encode, FieldOrderOmissionsAndIndent) {
  const char* want = R"({
  "port": 18775,
  "accessToken": "tok",
  "backends": [
    {
      "id": "gw",
      "kind": "skerry",
      "baseURL": "https://gw.example/v1?a=1\u0026b=\u003c2\u003e",
      "apiKey": "key",
      "recommended": {
        "main": "m",
        "small": "s",
        "codex": "c"
      }
    },
    {
      "id": "local",
      "kind": "openai",
      "baseURL": "http://localhost:8000/v1"
    }
  ],
  "models": [
    {
      "id": "main",
      "backend": "gw",
      "upstream": "up",
      "contextWindow": 0,
      "autoCompactAt": 100,
      "vision": false,
      "logprobs": true,
      "thinkingOff": {
        "a\u0026b": 1.50,
        "reasoning": {
          "effort": "none"
        }
      }
    },
    {
      "id": "bare",
      "backend": "",
      "upstream": ""
    }
  ],
  "roles": {
    "main": "main",
    "vision": "main"
  },
  "documents": {
    "via": "gw",
    "local": "text",
    "localOnly": true
  },
  "webSearch": {
    "provider": "brave",
    "apiKey": "sk"
  },
  "launch": {
    "terminal": "iterm",
    "openAtLogin": true,
    "recentFolders": [
      "/w",
      "/x"
    ],
    "defaultModel": "main",
    "last": {
      "claude": {},
      "codex": {
        "model": "main",
        "folder": "/w"
      }
    }
  },
  "headerTimeoutSeconds": 0.5
})";
  EXPECT_EQ(encoded(fullDocument()), want);
}

TEST(Encode, EmptyDocumentWritesEveryAlwaysKey) {
  EXPECT_EQ(encoded(Config{}), R"({
  "port": 0,
  "accessToken": "",
  "backends": [],
  "models": [],
  "roles": {
    "main": ""
  },
  "documents": {},
  "webSearch": {},
  "launch": {}
})");
  auto compact = Encode(Config{}, Layout::kCompact);
  ASSERT_TRUE(compact);
  EXPECT_EQ(*compact,
            R"({"port":0,"accessToken":"","backends":[],"models":[],"roles":{"main":""},"documents":{},"webSearch":{},"launch":{}})");
}

TEST(Encode, RoundTripsThroughDecode) {
  Config c = fullDocument();
  Config back;
  ASSERT_FALSE(Decode(encoded(c), back));
  EXPECT_EQ(encoded(back), encoded(c));
  EXPECT_EQ(back.Backends[0].BaseURL, "https://gw.example/v1?a=1&b=<2>");
}

TEST(Encode, Strings) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
  };
  for (const Case& tc : cases) {
    Config c;
    c.AccessToken = tc.in;
    auto json = Encode(c, Layout::kCompact);
    ASSERT_TRUE(json);
    EXPECT_THAT(*json, HasSubstr("\"accessToken\":" + tc.want + ",")) << tc.in;
  }
}

TEST(Encode, HeaderTimeoutNumbers) {
  struct Case {
    double in;
    const char* want;  // nullptr: omitted
  } cases[] = {
      {0, nullptr},  {600, "600"},       {0.5, "0.5"},
      {1e20, "100000000000000000000"},   {1e21, "1e+21"}, {1e-7, "1e-7"},
      {0.000001, "0.000001"},            {-2.25, "-2.25"}, {123456789.125, "123456789.125"},
  };
  for (const Case& tc : cases) {
    Config c;
    c.HeaderTimeoutSeconds = tc.in;
    auto json = Encode(c, Layout::kCompact);
    ASSERT_TRUE(json);
    if (tc.want == nullptr) {
      EXPECT_THAT(*json, ::testing::Not(HasSubstr("headerTimeoutSeconds")));
    } else {
      EXPECT_THAT(*json, HasSubstr(std::string("\"headerTimeoutSeconds\":") + tc.want + "}")) << tc.in;
    }
  }
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Config c;
    c.HeaderTimeoutSeconds = bad;
    EXPECT_FALSE(Encode(c).has_value());
  }
}

// ---- defaults and the token ---------------------------------------------------------------

TEST(Default, HoldsTheGatewayAndNothingElse) {
  Config c = Default();
  EXPECT_EQ(c.Port, 18775);
  EXPECT_EQ(c.AccessToken, "");
  ASSERT_EQ(c.Backends.size(), 1u);
  const Backend& g = c.Backends[0];
  EXPECT_EQ(g.Kind, "skerry");
  EXPECT_EQ(g.BaseURL, std::string(MIREFOLD_GATEWAY_URL) + "/v1");
  EXPECT_EQ(g.APIKey, "");
  // The id is the address's host name.
  const std::string address = MIREFOLD_GATEWAY_URL;
  EXPECT_FALSE(g.ID.empty());
  EXPECT_EQ(GatewayURL(g, ""), address.substr(0, address.find("://") + 3) + g.ID);
  EXPECT_TRUE(c.Models.empty());
  EXPECT_EQ(c.Roles.Main, "");
  EXPECT_EQ(c.Documents.Local, "ocr");
  EXPECT_EQ(encoded(c), R"({
  "port": 18775,
  "accessToken": "",
  "backends": [
    {
      "id": ")" + g.ID + R"(",
      "kind": "skerry",
      "baseURL": ")" + g.BaseURL + R"("
    }
  ],
  "models": [],
  "roles": {
    "main": ""
  },
  "documents": {
    "local": "ocr"
  },
  "webSearch": {},
  "launch": {}
})");
}

TEST(NewAccessToken, Is43URLSafeCharactersOf32RandomBytes) {
  const std::string a = NewAccessToken();
  const std::string b = NewAccessToken();
  EXPECT_EQ(a.size(), 43u);
  EXPECT_TRUE(isTokenAlphabet(a)) << a;
  EXPECT_NE(a, b);
  auto raw = base::Base64Decode(a, base::Base64::kRawURL);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->size(), 32u);
}

// ---- Load ----------------------------------------------------------------------------------

TEST(Load, MissingFileWritesDefaultsWithNewToken) {
  TempDir dir;
  const std::string path = dir / "a/b/mirefold.json";
  LoadResult r = Load(path);
  ASSERT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(r.Settings.AccessToken.size(), 43u);
  Config want = Default();
  want.AccessToken = r.Settings.AccessToken;
  EXPECT_EQ(encoded(r.Settings), encoded(want));

  EXPECT_EQ(readFile(path), encoded(want) + "\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir / "a"), 0700u);
  EXPECT_EQ(modeOf(dir / "a/b"), 0700u);
  EXPECT_EQ(listDir(dir / "a/b"), std::set<std::string>{"mirefold.json"});

  // The stored token is kept from then on.
  LoadResult again = Load(path);
  ASSERT_FALSE(again.Err);
  EXPECT_EQ(again.Settings.AccessToken, r.Settings.AccessToken);
}

TEST(Load, BlankTokenIsReplacedAndSaved) {
  for (const char* file : {"null", "{}", R"({"accessToken": "   "})", R"({"accessToken": "\t\n"})",
                           R"({"accessToken": "\u3000"})", R"({"accessToken": null, "port": 0, "roles": {"main": "m"}})"}) {
    TempDir dir;
    const std::string path = dir / "mirefold.json";
    writeFile(path, file);
    LoadResult r = Load(path);
    ASSERT_FALSE(r.Err) << file << ": " << r.Err.message();
    EXPECT_EQ(r.Settings.AccessToken.size(), 43u) << file;
    EXPECT_TRUE(isTokenAlphabet(r.Settings.AccessToken));
    // The file now holds the normalised document with that token.
    EXPECT_EQ(readFile(path), encoded(r.Settings) + "\n") << file;
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"mirefold.json"});
  }
}

TEST(Load, StoredTokenIsKeptAndFileLeftAlone) {
  for (const char* token : {"abc", "  spaced  "}) {
    TempDir dir;
    const std::string path = dir / "mirefold.json";
    // Not normalised on disk: port 0 and a kindless provider stay as written in the file.
    const std::string file = std::string(R"({"port": 0, "backends": [{"id": "x"}], "accessToken": ")") + token + "\"}";
    writeFile(path, file);
    LoadResult r = Load(path);
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Settings.AccessToken, token);
    EXPECT_EQ(r.Settings.Port, 18775);
    EXPECT_EQ(readFile(path), file);
  }
}

struct NormalizeCase {
  const char* name;
  const char* json;
  std::function<void(const Config&)> check;
};

class LoadNormalizeTest : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(LoadNormalizeTest, Applies) {
  TempDir dir;
  const std::string path = dir / "mirefold.json";
  writeFile(path, GetParam().json);
  LoadResult r = Load(path);
  ASSERT_FALSE(r.Err) << r.Err.message();
  GetParam().check(r.Settings);
}

const NormalizeCase kNormalizeCases[] = {
    {"PortZero", R"({"accessToken": "t", "port": 0})", [](const Config& c) { EXPECT_EQ(c.Port, 18775); }},
    {"PortNull", R"({"accessToken": "t", "port": null})", [](const Config& c) { EXPECT_EQ(c.Port, 18775); }},
    {"PortNegativeKept", R"({"accessToken": "t", "port": -1})", [](const Config& c) { EXPECT_EQ(c.Port, -1); }},
    {"PortOtherKept", R"({"accessToken": "t", "port": 9000})", [](const Config& c) { EXPECT_EQ(c.Port, 9000); }},
    {"NoBackendsKeyKeepsGateway", R"({"accessToken": "t"})",
     [](const Config& c) {
       ASSERT_EQ(c.Backends.size(), 1u);
       EXPECT_EQ(c.Backends[0].Kind, "skerry");
       EXPECT_EQ(c.Backends[0].BaseURL, std::string(MIREFOLD_GATEWAY_URL) + "/v1");
     }},
    {"EmptyBackends", R"({"accessToken": "t", "backends": []})", [](const Config& c) { EXPECT_TRUE(c.Backends.empty()); }},
    {"NullBackendsAndModels", R"({"accessToken": "t", "backends": null, "models": null})",
     [](const Config& c) {
       EXPECT_TRUE(c.Backends.empty());
       EXPECT_TRUE(c.Models.empty());
       // Lists come back as empty lists, never as null.
       EXPECT_THAT(encoded(c), HasSubstr("\"backends\": [],\n  \"models\": []"));
     }},
    {"DocumentsWithoutLocal", R"({"accessToken": "t", "documents": {"via": "x"}})",
     [](const Config& c) {
       EXPECT_EQ(c.Documents.Local, "ocr");
       EXPECT_EQ(c.Documents.Via, "x");
     }},
    {"DocumentsLocalKept", R"({"accessToken": "t", "documents": {"local": "weird"}})",
     [](const Config& c) { EXPECT_EQ(c.Documents.Local, "weird"); }},
    {"KindlessProviderAnywhere", R"({"accessToken": "t", "backends": [{"id": "a"}, {"id": "b", "kind": "anthropic"}, {"id": "c", "kind": ""}]})",
     [](const Config& c) {
       ASSERT_EQ(c.Backends.size(), 3u);
       EXPECT_EQ(c.Backends[0].Kind, "openai");
       EXPECT_EQ(c.Backends[1].Kind, "anthropic");
       EXPECT_EQ(c.Backends[2].Kind, "openai");
     }},
    {"UnknownKindKept", R"({"accessToken": "t", "backends": [{"id": "a", "kind": "OpenAI"}]})",
     [](const Config& c) { EXPECT_EQ(c.Backends[0].Kind, "OpenAI"); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, LoadNormalizeTest, ::testing::ValuesIn(kNormalizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Load, BadContentGivesFreshDefaultsAndLeavesFile) {
  struct Case {
    const char* file;
    const base::Sentinel* kind;
  } cases[] = {
      {"", &kErrJSONSyntax},
      {"{", &kErrJSONSyntax},
      {"{\"port\": 5} trailing", &kErrJSONSyntax},
      {"\xEF\xBB\xBF{}", &kErrJSONSyntax},  // a byte-order mark is not JSON
      {"[]", &kErrJSONType},
      {R"({"port": 5, "accessToken": "kept?", "backends": [], "roles": {"main": 1}})", &kErrJSONType},
      {R"({"port": 1.0})", &kErrJSONType},
  };
  for (const Case& tc : cases) {
    TempDir dir;
    const std::string path = dir / "mirefold.json";
    writeFile(path, tc.file);
    LoadResult r = Load(path);
    ASSERT_TRUE(r.Err) << tc.file;
    EXPECT_TRUE(r.Err.Is(*tc.kind)) << tc.file << ": " << r.Err.message();
    EXPECT_THAT(r.Err.message(), StartsWith(path + ": ")) << tc.file;
    // Nothing half-decoded leaks out: the defaults as they are, without a token.
    EXPECT_EQ(encoded(r.Settings), encoded(Default())) << tc.file;
    EXPECT_EQ(readFile(path), tc.file);
    EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"mirefold.json"});
  }
}

TEST(Load, UnreadableFileGivesDefaultsAndWritesNothing) {
  TempDir dir;
  // A folder where the file should be, and a path through a regular file.
  fs::create_directory(dir / "mirefold.json");
  writeFile(dir / "plain", "x");
  for (const std::string& path : {dir / "mirefold.json", dir / "plain/mirefold.json"}) {
    LoadResult r = Load(path);
    ASSERT_TRUE(r.Err) << path;
    EXPECT_FALSE(r.Err.Is(kErrJSONSyntax));
    EXPECT_FALSE(r.Err.Is(kErrJSONType));
    EXPECT_FALSE(base::IsNotExist(r.Err));
    EXPECT_EQ(r.Settings.AccessToken, "");
    EXPECT_EQ(encoded(r.Settings), encoded(Default()));
  }
  EXPECT_TRUE(fs::is_empty(dir / "mirefold.json"));
  EXPECT_EQ(readFile(dir / "plain"), "x");
}

TEST(Load, FailedTokenSaveReturnsTheTokenAndTheError) {
  TempDir dir;
  const std::string path = dir / "mirefold.json";
  const std::string file = R"({"roles": {"main": "m"}})";
  writeFile(path, file);
  LoadResult r;
  {
    FileSizeLimit limit(32);
    r = Load(path);
  }
  ASSERT_TRUE(r.Err);
  EXPECT_FALSE(r.Err.Is(kErrJSONSyntax));
  EXPECT_EQ(r.Settings.AccessToken.size(), 43u);
  EXPECT_EQ(r.Settings.Roles.Main, "m");
  EXPECT_EQ(readFile(path), file);
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"mirefold.json"});
}

TEST(Load, AmpersandRoundTrips) {
  TempDir dir;
  const std::string path = dir / "mirefold.json";
  Config c = Default();
  c.AccessToken = "t";
  c.Backends[0].BaseURL = "https://h.example/v1?a=1&b=2";
  ASSERT_FALSE(Save(path, c));
  const std::string text = readFile(path);
  EXPECT_THAT(text, HasSubstr(R"(v1?a=1\u0026b=2")"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("&")));
  LoadResult r = Load(path);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Settings.Backends[0].BaseURL, "https://h.example/v1?a=1&b=2");
}

// Deep nesting under an unknown key (as deep as the JSON reader allows) and inside the one
// free-form member is read, saved and read back without trouble. (The saved form of the
// free-form value grows with the square of its depth, so that one stays moderate.)
TEST(Load, DeeplyNestedContent) {
  TempDir dir;
  const std::string path = dir / "mirefold.json";
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  writeFile(path, R"({"unknown": )" + nested(9990) + R"(, "models": [{"id": "m", "thinkingOff": {"deep": )" +
                      nested(1000) + "}}]}");
  LoadResult r = Load(path);
  ASSERT_FALSE(r.Err) << r.Err.message();
  ASSERT_EQ(r.Settings.Models.size(), 1u);
  EXPECT_EQ(r.Settings.Models[0].ThinkingOff.count("deep"), 1u);
  LoadResult again = Load(path);
  ASSERT_FALSE(again.Err) << again.Err.message();
  EXPECT_EQ(encoded(again.Settings), encoded(r.Settings));
}

// ---- Save ----------------------------------------------------------------------------------

TEST(Save, WritesAsGivenWithPrivateModes) {
  TempDir dir;
  const std::string path = dir / "new/sub/mirefold.json";
  Config c;  // not normalised: saved as it is
  c.Backends.push_back(Backend{"x", "", "", "", std::nullopt});
  ASSERT_FALSE(Save(path, c));
  EXPECT_EQ(readFile(path), encoded(c) + "\n");
  EXPECT_THAT(readFile(path), HasSubstr("\"port\": 0,"));
  EXPECT_THAT(readFile(path), HasSubstr("\"kind\": \"\","));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir / "new"), 0700u);
  EXPECT_EQ(modeOf(dir / "new/sub"), 0700u);
  EXPECT_EQ(listDir(dir / "new/sub"), std::set<std::string>{"mirefold.json"});
}

TEST(Save, ReplacesAnOpenFileWithPrivateMode) {
  TempDir dir;
  const std::string path = dir / "mirefold.json";
  writeFile(path, "old");
  ::chmod(path.c_str(), 0644);
  Config c = Default();
  c.AccessToken = "t";
  ASSERT_FALSE(Save(path, c));
  EXPECT_EQ(readFile(path), encoded(c) + "\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"mirefold.json"});
}

TEST(Save, FailuresKeepTheOldFile) {
  TempDir dir;
  const std::string path = dir / "mirefold.json";
  const std::string old = "{\"accessToken\": \"old\"}\n";
  writeFile(path, old);

  Config big = Default();
  big.AccessToken = std::string(4096, 'x');
  {
    FileSizeLimit limit(64);  // the write itself fails
    EXPECT_TRUE(Save(path, big));
  }
  EXPECT_EQ(readFile(path), old);
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"mirefold.json"});

  Config nan = Default();
  nan.HeaderTimeoutSeconds = std::numeric_limits<double>::quiet_NaN();  // cannot be encoded
  EXPECT_TRUE(Save(path, nan));
  EXPECT_EQ(readFile(path), old);
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"mirefold.json"});
}

TEST(Save, FolderThatCannotBeMadeFails) {
  TempDir dir;
  writeFile(dir / "file", "x");
  EXPECT_TRUE(Save(dir / "file/sub/mirefold.json", Default()));
  EXPECT_TRUE(Save(dir / "file/mirefold.json", Default()));
  EXPECT_EQ(readFile(dir / "file"), "x");
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"file"});
}

TEST(Save, ConcurrentSavesLeaveOneWholeDocument) {
  TempDir dir;
  const std::string path = dir / "mirefold.json";
  Config a = Default();
  a.AccessToken = "a";
  Config b = Default();
  b.AccessToken = std::string(2000, 'b');
  auto run = [&](const Config& c) {
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(Save(path, c));
  };
  std::thread t1(run, std::cref(a));
  std::thread t2(run, std::cref(b));
  t1.join();
  t2.join();
  const std::string text = readFile(path);
  EXPECT_TRUE(text == encoded(a) + "\n" || text == encoded(b) + "\n");
  EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"mirefold.json"});
}

// ---- the saved form ------------------------------------------------------------------------

// Loads `text` from a settings file and saves what was read to a second file: the text that
// save wrote.
std::string loadAndSave(const std::string& text) {
  TempDir dir;
  writeFile(dir / "in.json", text);
  LoadResult r = Load(dir / "in.json");
  EXPECT_FALSE(r.Err) << r.Err.message();
  EXPECT_EQ(readFile(dir / "in.json"), text) << "the load itself saved";
  EXPECT_FALSE(Save(dir / "out.json", r.Settings));
  return readFile(dir / "out.json");
}

// A file in the saved form reads and saves back to the same bytes: field order, omitted
// members, the two-space layout, "{}" and "[]", the escapes and the final newline.
TEST(SavedForm, FullFileSavesBackByteForByte) {
  const std::string file = R"({
  "port": 18801,
  "accessToken": "tok\"en\\",
  "backends": [
    {
      "id": "gw",
      "kind": "skerry",
      "baseURL": "https://gw.example/v1?a=1\u0026b=\u003c2\u003e",
      "apiKey": "key",
      "recommended": {
        "main": "m",
        "opus": "o",
        "small": "s",
        "decision": "d",
        "vision": "v",
        "codex": "c"
      }
    },
    {
      "id": "local",
      "kind": "anthropic",
      "baseURL": "http://127.0.0.1:8000/v1",
      "recommended": {}
    }
  ],
  "models": [
    {
      "id": "main",
      "backend": "gw",
      "upstream": "up/caf)" "\xC3\xA9" R"( \u2028",
      "contextWindow": 200000,
      "autoCompactAt": 0,
      "vision": false,
      "logprobs": true,
      "thinkingOff": {
        "a\u0026b": 1.50,
        "empty": {},
        "list": [
          [],
          1e3,
          -0,
          null,
          true,
          "x\n\t\u0001"
        ],
        "reasoning": {
          "effort": "none"
        }
      }
    },
    {
      "id": "bare",
      "backend": "",
      "upstream": ""
    }
  ],
  "roles": {
    "main": "main",
    "opus": "main",
    "small": "bare",
    "decision": "main",
    "vision": "main",
    "codex": "bare"
  },
  "documents": {
    "via": "gw",
    "paddleOCR": "http://127.0.0.1:8866",
    "local": "text",
    "localOnly": true
  },
  "webSearch": {
    "via": "gw",
    "provider": "brave",
    "apiKey": "sk",
    "off": true
  },
  "launch": {
    "terminal": "xterm",
    "permissionMode": "plan",
    "openAtLogin": true,
    "recentFolders": [
      "/w",
      "/x \u003e y"
    ],
    "defaultModel": "main",
    "last": {
      "claude": {},
      "codex": {
        "model": "main",
        "heavy": "main",
        "background": "bare",
        "folder": "/w"
      }
    }
  },
  "headerTimeoutSeconds": 0.5
}
)";
  EXPECT_EQ(loadAndSave(file), file);
}

// Every number a settings file holds is saved as it is written in the saved form: integers
// as integers, headerTimeoutSeconds in the shortest form that reads back the same (plain
// digits below 1e21), and thinkingOff's numbers digit for digit. Other spellings of the same
// value save in that form.
TEST(SavedForm, NumbersSaveAsWritten) {
  enum Slot { kPort, kContextWindow, kAutoCompactAt, kHeaderTimeout, kThinkingOff };
  struct Case {
    Slot slot;
    std::string text;
    std::string saved = "";  // empty: the text itself
  } cases[] = {
      {kPort, "1"},
      {kPort, "65535"},
      {kPort, "-1"},
      {kContextWindow, "0"},
      {kContextWindow, "9223372036854775807"},
      {kContextWindow, "-9223372036854775808"},
      {kAutoCompactAt, "170000"},
      {kAutoCompactAt, "-5"},
      {kHeaderTimeout, "0.5"},
      {kHeaderTimeout, "600"},
      {kHeaderTimeout, "-2.25"},
      {kHeaderTimeout, "0.1"},
      {kHeaderTimeout, "0.000001"},
      {kHeaderTimeout, "1e-7"},
      {kHeaderTimeout, "5e-324"},
      {kHeaderTimeout, "100000000000000000000"},
      {kHeaderTimeout, "123456789012345680000"},
      {kHeaderTimeout, "1.2345678901234568e20", "123456789012345680000"},
      {kHeaderTimeout, "9007199254740993", "9007199254740992"},
      {kHeaderTimeout, "1e+21"},
      {kHeaderTimeout, "1e21", "1e+21"},
      {kHeaderTimeout, "1.7976931348623157e+308"},
      {kHeaderTimeout, "0.50", "0.5"},
      {kHeaderTimeout, "1E3", "1000"},
      {kThinkingOff, "0"},
      {kThinkingOff, "-0"},
      {kThinkingOff, "1.50"},
      {kThinkingOff, "1.2345678901234568e20"},
      {kThinkingOff, "123456789012345683968"},
      {kThinkingOff, "12345678901234567890123456789"},
      {kThinkingOff, "1E+3"},
      {kThinkingOff, "-0.000001e-7"},
  };
  for (const Case& tc : cases) {
    auto file = [&](const std::string& number) {
      auto member = [&](Slot slot, std::string_view line) {
        return tc.slot == slot ? std::string(line) + number : "";
      };
      return "{\n  \"port\": " + (tc.slot == kPort ? number : "18775") +
             ",\n  \"accessToken\": \"t\",\n  \"backends\": [],\n  \"models\": [\n    {\n"
             "      \"id\": \"m\",\n      \"backend\": \"b\",\n      \"upstream\": \"u\"" +
             member(kContextWindow, ",\n      \"contextWindow\": ") +
             member(kAutoCompactAt, ",\n      \"autoCompactAt\": ") +
             member(kThinkingOff, ",\n      \"thinkingOff\": {\n        \"n\": ") +
             (tc.slot == kThinkingOff ? "\n      }" : "") +
             "\n    }\n  ],\n  \"roles\": {\n    \"main\": \"m\"\n  },\n  \"documents\": {\n"
             "    \"local\": \"ocr\"\n  },\n  \"webSearch\": {},\n  \"launch\": {}" +
             member(kHeaderTimeout, ",\n  \"headerTimeoutSeconds\": ") + "\n}\n";
    };
    EXPECT_EQ(loadAndSave(file(tc.text)), file(tc.saved.empty() ? tc.text : tc.saved)) << tc.text;
  }
}

// ---- Path ----------------------------------------------------------------------------------

TEST(Path, ConfigFolderFromEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/Quenterra/mirefold/mirefold.json"},
      {"/x/cfg/", nullptr, "/x/cfg/Quenterra/mirefold/mirefold.json"},
      {"", "/home/u", "/home/u/.config/Quenterra/mirefold/mirefold.json"},
      {nullptr, "/home/u/", "/home/u/.config/Quenterra/mirefold/mirefold.json"},
      {nullptr, nullptr, nullptr},
      {"", "", nullptr},
      {"relative/cfg", "/home/u", nullptr},
  };
  for (const Case& tc : cases) {
    auto p = detail::ResolvePath("", tc.xdg, tc.home);
    if (tc.want == nullptr) {
      EXPECT_FALSE(p.has_value()) << (tc.xdg ? tc.xdg : "(unset)");
    } else {
      ASSERT_TRUE(p.has_value()) << p.error().message();
      EXPECT_EQ(*p, tc.want);
    }
  }
}

TEST(Path, FileBesideTheResolvedExecutableWins) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "links");
  writeFile(dir / "real/prog", "");
  fs::create_symlink(dir / "real/prog", dir / "links/prog");
  const std::string fallback = "/cfg/Quenterra/mirefold/mirefold.json";

  // Nothing beside it yet: the configuration folder.
  EXPECT_EQ(detail::ResolvePath(dir / "links/prog", "/cfg", nullptr).value(), fallback);
  // A settings file beside the link only does not count: links are resolved first.
  writeFile(dir / "links/mirefold.json", "{}");
  EXPECT_EQ(detail::ResolvePath(dir / "links/prog", "/cfg", nullptr).value(), fallback);
  // Beside the real file it wins, even when no configuration folder is known.
  writeFile(dir / "real/mirefold.json", "{}");
  EXPECT_EQ(detail::ResolvePath(dir / "links/prog", "/cfg", nullptr).value(), dir / "real/mirefold.json");
  EXPECT_EQ(detail::ResolvePath(dir / "links/prog", nullptr, nullptr).value(), dir / "real/mirefold.json");
  // A folder of that name counts as well.
  fs::remove(dir / "real/mirefold.json");
  fs::create_directory(dir / "real/mirefold.json");
  EXPECT_EQ(detail::ResolvePath(dir / "real/prog", "/cfg", nullptr).value(), dir / "real/mirefold.json");
  // An executable that cannot be resolved falls back.
  EXPECT_EQ(detail::ResolvePath(dir / "gone/prog", "/cfg", nullptr).value(), fallback);
}

TEST(Path, UsesTheEnvironment) {
  TempDir dir;
  const char* oldXDG = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = oldXDG ? oldXDG : "";
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  auto p = Path();
  if (oldXDG) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p, dir / "Quenterra/mirefold/mirefold.json");
  EXPECT_FALSE(fs::exists(dir / "Quenterra"));  // finding the path creates nothing
}

// ---- queries -------------------------------------------------------------------------------

Backend backend(std::string id, std::string kind, std::string key = "") {
  Backend b;
  b.ID = std::move(id);
  b.Kind = std::move(kind);
  b.APIKey = std::move(key);
  return b;
}

Model model(std::string id, std::string backendID) {
  Model m;
  m.ID = std::move(id);
  m.BackendID = std::move(backendID);
  return m;
}

TEST(Queries, ModelAndBackendLookups) {
  Config c;
  c.Models = {model("", "e"), model("a", "first"), model("a", "second"), model("B", "x")};
  c.Backends = {backend("", "openai"), backend("p", "openai", "1"), backend("p", "openai", "2")};

  EXPECT_EQ(c.Model(""), nullptr);  // even though a model has the empty id
  ASSERT_NE(c.Model("a"), nullptr);
  EXPECT_EQ(c.Model("a")->BackendID, "first");
  EXPECT_EQ(c.Model("b"), nullptr);  // case matters
  EXPECT_EQ(c.Model("zz"), nullptr);

  ASSERT_NE(c.Backend(""), nullptr);
  EXPECT_EQ(c.Backend(""), &c.Backends[0]);
  ASSERT_NE(c.Backend("p"), nullptr);
  EXPECT_EQ(c.Backend("p")->APIKey, "1");
  EXPECT_EQ(c.Backend("P"), nullptr);
}

TEST(Queries, Gateway) {
  struct Case {
    const char* name;
    std::vector<Backend> backends;
    int want;  // index, or -1 for none
  } cases[] = {
      {"None", {}, -1},
      {"KeylessOnly", {backend("g", "skerry")}, -1},
      {"BlankKeySkipped", {backend("g1", "skerry", " \t"), backend("o", "openai", "k"), backend("g2", "skerry", "k")}, 2},
      {"FirstKeyed", {backend("g1", "skerry", "a"), backend("g2", "skerry", "b")}, 0},
      {"KindIsExact", {backend("g", "Skerry", "k")}, -1},
  };
  for (const Case& tc : cases) {
    Config c;
    c.Backends = tc.backends;
    const Backend* got = c.Gateway();
    EXPECT_EQ(got, tc.want < 0 ? nullptr : &c.Backends[static_cast<size_t>(tc.want)]) << tc.name;
  }
}

TEST(Queries, SearchVia) {
  struct Case {
    const char* name;
    WebSearch search;
    const char* want;  // provider id, or nullptr
  } cases[] = {
      {"DefaultsToGateway", {}, "gw"},
      {"Off", {"", "", "", true}, nullptr},
      {"OffBeatsVia", {"other", "", "", true}, nullptr},
      {"ViaNamed", {"other", "", "", false}, "other"},
      {"ViaMissingNoFallback", {"missing", "", "", false}, nullptr},
      {"OwnProvider", {"", "brave", "k", false}, nullptr},
      {"ProviderNotTrimmed", {"", " ", "", false}, nullptr},
  };
  for (const Case& tc : cases) {
    Config c;
    c.Backends = {backend("other", "openai"), backend("gw", "skerry", "k")};
    c.WebSearch = tc.search;
    const Backend* got = c.SearchVia();
    if (tc.want == nullptr) {
      EXPECT_EQ(got, nullptr) << tc.name;
    } else {
      ASSERT_NE(got, nullptr) << tc.name;
      EXPECT_EQ(got->ID, tc.want) << tc.name;
    }
  }
  Config keyless;
  keyless.Backends = {backend("gw", "skerry")};
  EXPECT_EQ(keyless.SearchVia(), nullptr);
}

TEST(Queries, DocumentsVia) {
  struct Case {
    const char* name;
    Documents docs;
    const char* want;
  } cases[] = {
      {"DefaultsToGateway", {}, "gw"},
      {"LocalOnly", {"other", "", "ocr", true}, nullptr},
      {"ViaNamed", {"other", "http://ocr", "ocr", false}, "other"},
      {"ViaMissing", {"missing", "", "ocr", false}, nullptr},
      {"BlankPaddleFallsBack", {"", "   ", "ocr", false}, "gw"},
      {"PaddleSet", {"", "http://ocr:8080", "ocr", false}, nullptr},
  };
  for (const Case& tc : cases) {
    Config c;
    c.Backends = {backend("other", "openai"), backend("gw", "skerry", "k")};
    c.Documents = tc.docs;
    const Backend* got = c.DocumentsVia();
    if (tc.want == nullptr) {
      EXPECT_EQ(got, nullptr) << tc.name;
    } else {
      ASSERT_NE(got, nullptr) << tc.name;
      EXPECT_EQ(got->ID, tc.want) << tc.name;
    }
  }
}

TEST(Queries, Configured) {
  struct Case {
    const char* name;
    const char* main;
    std::vector<Model> models;
    std::vector<Backend> backends;
    bool want;
  } cases[] = {
      {"Usable", "m", {model("m", "p")}, {backend("p", "openai")}, true},
      {"NoMain", "", {model("", "p")}, {backend("p", "openai")}, false},
      {"MainNotAModel", "x", {model("m", "p")}, {backend("p", "openai")}, false},
      {"ProviderMissing", "m", {model("m", "q")}, {backend("p", "openai")}, false},
      {"EmptyProviderIdMatches", "m", {model("m", "")}, {backend("", "openai")}, true},
  };
  for (const Case& tc : cases) {
    Config c;
    c.Roles.Main = tc.main;
    c.Models = tc.models;
    c.Backends = tc.backends;
    EXPECT_EQ(c.Configured(), tc.want) << tc.name;
  }
}

TEST(Queries, ChatCompletions) {
  EXPECT_TRUE(ChatCompletions("openai"));
  EXPECT_TRUE(ChatCompletions("skerry"));
  EXPECT_FALSE(ChatCompletions("anthropic"));
  EXPECT_FALSE(ChatCompletions(""));
  EXPECT_FALSE(ChatCompletions("OpenAI"));
}

TEST(Queries, EffectiveAutoCompactAt) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::optional<int64_t> window;
    std::optional<int64_t> compact;
    int64_t want;
  } cases[] = {
      {std::nullopt, std::nullopt, 0},
      {1000, std::nullopt, 850},
      {1, std::nullopt, 0},
      {-1000, std::nullopt, -850},
      {-1, std::nullopt, 0},
      {200000, 0, 0},
      {200000, -5, -5},
      {std::nullopt, 123, 123},
      // 85% of the largest window, without overflowing on the way.
      {kMax, std::nullopt, 7839866231326559435},
  };
  for (const Case& tc : cases) {
    Model m;
    m.ContextWindow = tc.window;
    m.AutoCompactAt = tc.compact;
    EXPECT_EQ(m.EffectiveAutoCompactAt(), tc.want) << tc.window.value_or(-999) << "/" << tc.compact.value_or(-999);
  }
}

TEST(Queries, GatewayURL) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {" https://gw.example:8443/v1 \n", "https://gw.example:8443/join"},
      {"https://gw.example", "https://gw.example/join"},
      {"HTTPS://GW.Example/v1", "https://GW.Example/join"},
      {"https://user:p%40ss@gw.example/v1", "https://gw.example/join"},
      {"https://gw.example/v1?x=1#top", "https://gw.example/join"},
      {"https://gw.example?x=1", "https://gw.example/join"},
      {"http://[::1]:8080/v1", "http://[::1]:8080/join"},
      {"http://gw.example:/v1", "http://gw.example:/join"},
      {"gw.example/v1", ""},           // no scheme
      {"//gw.example/v1", ""},         // no scheme
      {"localhost:8080/v1", ""},       // "localhost" taken as the scheme, no host
      {"mailto:someone@gw.example", ""},
      {"https:///v1", ""},             // no host
      {"", ""},
      {"   ", ""},
      {"://gw.example", ""},           // missing scheme
      {"https://gw example/v1", ""},   // space in host
      {"https://gw.example:80a/v1", ""},
      {"https://gw.example/%zz", ""},
      {"https://gw.example/v1#%zz", ""},
      {"https://gw.example/v\x01", ""},
      {"https://[::1/v1", ""},
      {"https://us er@gw.example/", ""},
  };
  for (const Case& tc : cases) {
    Backend b;
    b.BaseURL = tc.base;
    EXPECT_EQ(GatewayURL(b, "/join"), tc.want) << tc.base;
  }
}

}  // namespace
}  // namespace mirefold::config
