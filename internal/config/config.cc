#include "internal/config/config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <span>
#include <utility>

#include "base/base64.h"
#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "http/url.h"

#ifndef MIREFOLD_GATEWAY_URL
#error "MIREFOLD_GATEWAY_URL must name the hosted gateway's address"
#endif

namespace mirefold::config {
namespace {

using jsonx::Array;
using jsonx::Kind;
using jsonx::Object;
using jsonx::Value;

// ---- Paths -------------------------------------------------------------------------------

// Lexical clean of a slash-separated path, as filepath.Clean does it.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string dirOf(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(p.substr(0, slash + 1));
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The running executable as the kernel reports it.
std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// ---- Decoding ----------------------------------------------------------------------------

template <class T>
struct Fields;  // the JSON keys of a record, in field order

class Decoder;

template <class T>
struct Field {
  std::string_view name;
  void (*decode)(Decoder&, const Value&, T&);
};

template <class T>
concept Record = requires { Fields<T>::kTable; };

std::string_view kindName(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      return "bool";
    case Kind::kString:
      return "string";
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
    case Kind::kNull:
      return "null";
    default:
      return "number";
  }
}

bool appendGoFloat(std::string& out, double f);

// The decimal text of a number value.
std::string numberText(const Value& v) {
  if (const std::string* t = v.numberText()) return *t;
  if (v.kind() == Kind::kInt) return std::to_string(v.integer());
  std::string s;
  if (!appendGoFloat(s, v.floating())) s = "NaN";
  return s;
}

// Decodes generic values into the typed records with the rules of a typed JSON decoder:
// fields are found by name regardless of letter case, unknown keys are skipped, null only
// empties lists, maps and optional values, and a value of the wrong type is an error. The
// first type error is kept; decoding goes on, as the typed decoder does.
class Decoder {
 public:
  base::Error err;

  void value(const Value& v, std::string& out) {
    if (v.IsNull()) return;
    if (const std::string* s = v.string()) {
      out = *s;
    } else {
      fail(v, "string");
    }
  }

  void value(const Value& v, bool& out) {
    if (v.IsNull()) return;
    if (v.kind() == Kind::kBool) {
      out = v.boolean();
    } else {
      fail(v, "boolean");
    }
  }

  void value(const Value& v, int64_t& out) {
    if (v.IsNull()) return;
    if (!v.IsNumber()) {
      fail(v, "integer");
      return;
    }
    if (v.kind() == Kind::kInt) {
      out = v.integer();
      return;
    }
    // Only plain integer text fits: "1.0", "1e3" and anything beyond 64 bits do not.
    const std::string text = numberText(v);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) {
      fail(v, "integer", "number " + text);
      return;
    }
    out = n;
  }

  void value(const Value& v, double& out) {
    if (v.IsNull()) return;
    if (!v.IsNumber()) {
      fail(v, "number");
      return;
    }
    if (v.kind() == Kind::kFloat) {
      out = v.floating();
      return;
    }
    if (v.kind() == Kind::kInt) {
      out = static_cast<double>(v.integer());
      return;
    }
    const std::string text = numberText(v);
    errno = 0;
    char* end = nullptr;
    double f = std::strtod(text.c_str(), &end);
    // Overflow is an error; underflow rounds to zero or a subnormal, as a typed decoder has it.
    if (end != text.c_str() + text.size() || (errno == ERANGE && std::isinf(f))) {
      fail(v, "number", "number " + text);
      return;
    }
    out = f;
  }

  template <class T>
  void value(const Value& v, std::optional<T>& out) {
    if (v.IsNull()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    value(v, *out);
  }

  template <class T>
  void value(const Value& v, std::vector<T>& out) {
    if (v.IsNull()) {
      out.clear();
      return;
    }
    const Array* a = v.array();
    if (a == nullptr) {
      fail(v, "list");
      return;
    }
    std::vector<T> fresh;
    fresh.reserve(a->size());
    for (const Value& e : *a) {
      T item{};
      value(e, item);
      fresh.push_back(std::move(item));
    }
    out = std::move(fresh);
  }

  template <class T>
  void value(const Value& v, std::map<std::string, T>& out) {
    if (v.IsNull()) {
      out.clear();
      return;
    }
    const Object* o = v.object();
    if (o == nullptr) {
      fail(v, "object");
      return;
    }
    for (const auto& [key, e] : *o) {
      T item{};
      path_.push_back(key);
      value(e, item);
      path_.pop_back();
      out.insert_or_assign(key, std::move(item));
    }
  }

  // An object of any values: members are taken as they are.
  void value(const Value& v, Object& out) {
    if (v.IsNull()) {
      out.clear();
      return;
    }
    const Object* o = v.object();
    if (o == nullptr) {
      fail(v, "object");
      return;
    }
    for (const auto& [key, e] : *o) out.insert_or_assign(key, e);
  }

  template <Record T>
  void value(const Value& v, T& out) {
    if (v.IsNull()) return;
    const Object* o = v.object();
    if (o == nullptr) {
      fail(v, "object");
      return;
    }
    std::span<const Field<T>> fields(Fields<T>::kTable);
    for (const auto& [key, e] : *o) {
      const Field<T>* f = match(fields, key);
      if (f == nullptr) continue;
      path_.push_back(f->name);
      f->decode(*this, e, out);
      path_.pop_back();
    }
  }

 private:
  // An exact name wins; otherwise the first name equal under Unicode case folding.
  template <class T>
  static const Field<T>* match(std::span<const Field<T>> fields, std::string_view key) {
    for (const Field<T>& f : fields) {
      if (f.name == key) return &f;
    }
    for (const Field<T>& f : fields) {
      if (base::EqualFold(f.name, key)) return &f;
    }
    return nullptr;
  }

  void fail(const Value& v, std::string_view type, std::string found = "") {
    if (err) return;
    if (found.empty()) found = kindName(v);
    std::string msg;
    if (path_.empty()) {
      msg = fmt::format("json: cannot unmarshal {} into the settings object", found);
    } else {
      std::string where;
      for (std::string_view p : path_) {
        if (!where.empty()) where += '.';
        where += p;
      }
      msg = fmt::format("json: cannot unmarshal {} into field {} of type {}", found, where, type);
    }
    err = base::Error::WithIdentity(kErrJSONType, std::move(msg));
  }

  std::vector<std::string_view> path_;
};

template <class T, auto Member>
constexpr Field<T> F(std::string_view name) {
  return {name, [](Decoder& d, const Value& v, T& r) { d.value(v, r.*Member); }};
}

template <>
struct Fields<LaunchChoice> {
  static constexpr Field<LaunchChoice> kTable[] = {
      F<LaunchChoice, &LaunchChoice::Model>("model"),
      F<LaunchChoice, &LaunchChoice::Heavy>("heavy"),
      F<LaunchChoice, &LaunchChoice::Background>("background"),
      F<LaunchChoice, &LaunchChoice::Folder>("folder"),
  };
};

template <>
struct Fields<Launch> {
  static constexpr Field<Launch> kTable[] = {
      F<Launch, &Launch::Terminal>("terminal"),
      F<Launch, &Launch::PermissionMode>("permissionMode"),
      F<Launch, &Launch::OpenAtLogin>("openAtLogin"),
      F<Launch, &Launch::RecentFolders>("recentFolders"),
      F<Launch, &Launch::DefaultModel>("defaultModel"),
      F<Launch, &Launch::Last>("last"),
  };
};

template <>
struct Fields<WebSearch> {
  static constexpr Field<WebSearch> kTable[] = {
      F<WebSearch, &WebSearch::Via>("via"),
      F<WebSearch, &WebSearch::Provider>("provider"),
      F<WebSearch, &WebSearch::APIKey>("apiKey"),
      F<WebSearch, &WebSearch::Off>("off"),
  };
};

template <>
struct Fields<Documents> {
  static constexpr Field<Documents> kTable[] = {
      F<Documents, &Documents::Via>("via"),
      F<Documents, &Documents::PaddleOCR>("paddleOCR"),
      F<Documents, &Documents::Local>("local"),
      F<Documents, &Documents::LocalOnly>("localOnly"),
  };
};

template <>
struct Fields<Recommended> {
  static constexpr Field<Recommended> kTable[] = {
      F<Recommended, &Recommended::Main>("main"),
      F<Recommended, &Recommended::Opus>("opus"),
      F<Recommended, &Recommended::Small>("small"),
      F<Recommended, &Recommended::Decision>("decision"),
      F<Recommended, &Recommended::Vision>("vision"),
      F<Recommended, &Recommended::Codex>("codex"),
  };
};

template <>
struct Fields<Roles> {
  static constexpr Field<Roles> kTable[] = {
      F<Roles, &Roles::Main>("main"),
      F<Roles, &Roles::Opus>("opus"),
      F<Roles, &Roles::Small>("small"),
      F<Roles, &Roles::Decision>("decision"),
      F<Roles, &Roles::Vision>("vision"),
      F<Roles, &Roles::Codex>("codex"),
  };
};

template <>
struct Fields<Backend> {
  static constexpr Field<Backend> kTable[] = {
      F<Backend, &Backend::ID>("id"),
      F<Backend, &Backend::Kind>("kind"),
      F<Backend, &Backend::BaseURL>("baseURL"),
      F<Backend, &Backend::APIKey>("apiKey"),
      F<Backend, &Backend::Recommended>("recommended"),
  };
};

template <>
struct Fields<Model> {
  static constexpr Field<Model> kTable[] = {
      F<Model, &Model::ID>("id"),
      F<Model, &Model::BackendID>("backend"),
      F<Model, &Model::Upstream>("upstream"),
      F<Model, &Model::ContextWindow>("contextWindow"),
      F<Model, &Model::AutoCompactAt>("autoCompactAt"),
      F<Model, &Model::Vision>("vision"),
      F<Model, &Model::Logprobs>("logprobs"),
      F<Model, &Model::ThinkingOff>("thinkingOff"),
  };
};

template <>
struct Fields<Config> {
  static constexpr Field<Config> kTable[] = {
      F<Config, &Config::Port>("port"),
      F<Config, &Config::AccessToken>("accessToken"),
      F<Config, &Config::Backends>("backends"),
      F<Config, &Config::Models>("models"),
      F<Config, &Config::Roles>("roles"),
      F<Config, &Config::Documents>("documents"),
      F<Config, &Config::WebSearch>("webSearch"),
      F<Config, &Config::Launch>("launch"),
      F<Config, &Config::HeaderTimeoutSeconds>("headerTimeoutSeconds"),
  };
};

// ---- Encoding ----------------------------------------------------------------------------

// Floating-point numbers as a typed JSON encoder writes them: the shortest text that reads
// back exactly, in exponent form only below 1e-6 and from 1e21 on.
bool appendGoFloat(std::string& out, double f) {
  if (!std::isfinite(f)) return false;
  const double a = std::fabs(f);
  char buf[64];
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    const size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {  // e-07 -> e-7
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
    out += s;
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

void appendEscapedByte(std::string& out, unsigned char b) {
  out += "\\u00";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// A JSON string with "<", ">" and "&" escaped (so the file is safe to embed in HTML), U+2028
// and U+2029 escaped, and invalid UTF-8 written as U+FFFD.
void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendEscapedByte(out, b);
          break;
        default:
          if (b < 0x20) {
            appendEscapedByte(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    base::DecodedRune r = base::DecodeRune(s.substr(i));
    if (r.rune == base::kRuneError && r.width == 1) {
      out += "\\ufffd";
    } else if (r.rune == 0x2028 || r.rune == 0x2029) {
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  out += '"';
}

// Escapes, in generic JSON text, what appendString escapes beyond the generic writer. The
// bytes involved never occur outside strings in JSON, so no string tracking is needed.
void appendSafeJSON(std::string& out, std::string_view json) {
  for (size_t i = 0; i < json.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(json[i]);
    if (b == '<' || b == '>' || b == '&') {
      appendEscapedByte(out, b);
    } else if (b == 0xE2 && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(b);
    }
  }
}

// Writes one JSON object's members; `always` members are written even when empty.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  std::string& key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    appendString(out_, k);
    out_ += ':';
    return out_;
  }
  void str(std::string_view k, std::string_view v, bool always = false) {
    if (always || !v.empty()) appendString(key(k), v);
  }
  void flag(std::string_view k, bool v) {
    if (v) key(k) += "true";
  }
  void optFlag(std::string_view k, const std::optional<bool>& v) {
    if (v) key(k) += *v ? "true" : "false";
  }
  void integer(std::string_view k, int64_t v) { key(k) += std::to_string(v); }
  void optInteger(std::string_view k, const std::optional<int64_t>& v) {
    if (v) integer(k, *v);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void encode(std::string& out, const Recommended& r) {
  ObjectWriter w(out);
  w.str("main", r.Main);
  w.str("opus", r.Opus);
  w.str("small", r.Small);
  w.str("decision", r.Decision);
  w.str("vision", r.Vision);
  w.str("codex", r.Codex);
}

void encode(std::string& out, const Roles& r) {
  ObjectWriter w(out);
  w.str("main", r.Main, true);
  w.str("opus", r.Opus);
  w.str("small", r.Small);
  w.str("decision", r.Decision);
  w.str("vision", r.Vision);
  w.str("codex", r.Codex);
}

void encode(std::string& out, const Backend& b) {
  ObjectWriter w(out);
  w.str("id", b.ID, true);
  w.str("kind", b.Kind, true);
  w.str("baseURL", b.BaseURL, true);
  w.str("apiKey", b.APIKey);
  if (b.Recommended) encode(w.key("recommended"), *b.Recommended);
}

void encode(std::string& out, const Model& m) {
  ObjectWriter w(out);
  w.str("id", m.ID, true);
  w.str("backend", m.BackendID, true);
  w.str("upstream", m.Upstream, true);
  w.optInteger("contextWindow", m.ContextWindow);
  w.optInteger("autoCompactAt", m.AutoCompactAt);
  w.optFlag("vision", m.Vision);
  w.optFlag("logprobs", m.Logprobs);
  if (!m.ThinkingOff.empty()) appendSafeJSON(w.key("thinkingOff"), jsonx::Marshal(Value(m.ThinkingOff)));
}

void encode(std::string& out, const Documents& d) {
  ObjectWriter w(out);
  w.str("via", d.Via);
  w.str("paddleOCR", d.PaddleOCR);
  w.str("local", d.Local);
  w.flag("localOnly", d.LocalOnly);
}

void encode(std::string& out, const WebSearch& s) {
  ObjectWriter w(out);
  w.str("via", s.Via);
  w.str("provider", s.Provider);
  w.str("apiKey", s.APIKey);
  w.flag("off", s.Off);
}

void encode(std::string& out, const LaunchChoice& c) {
  ObjectWriter w(out);
  w.str("model", c.Model);
  w.str("heavy", c.Heavy);
  w.str("background", c.Background);
  w.str("folder", c.Folder);
}

void encode(std::string& out, const Launch& l) {
  ObjectWriter w(out);
  w.str("terminal", l.Terminal);
  w.str("permissionMode", l.PermissionMode);
  w.flag("openAtLogin", l.OpenAtLogin);
  if (!l.RecentFolders.empty()) {
    std::string& o = w.key("recentFolders");
    o += '[';
    for (size_t i = 0; i < l.RecentFolders.size(); ++i) {
      if (i > 0) o += ',';
      appendString(o, l.RecentFolders[i]);
    }
    o += ']';
  }
  w.str("defaultModel", l.DefaultModel);
  if (!l.Last.empty()) {
    ObjectWriter last(w.key("last"));
    for (const auto& [tool, choice] : l.Last) encode(last.key(tool), choice);
  }
}

template <class T>
void encodeList(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    encode(out, items[i]);
  }
  out += ']';
}

// Re-lays compact JSON with one member or element a line and two spaces a level; empty
// objects and arrays stay "{}" and "[]".
std::string indentJSON(std::string_view src) {
  std::string out;
  out.reserve(src.size() * 2);
  int depth = 0;
  bool needIndent = false;
  bool inString = false;
  bool escaped = false;
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(2 * d), ' ');
  };
  for (char c : src) {
    if (inString) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (needIndent && c != '}' && c != ']') {
      needIndent = false;
      ++depth;
      newline(depth);
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        needIndent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (needIndent) {
          needIndent = false;
        } else {
          --depth;
          newline(depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

// ---- Normalisation -----------------------------------------------------------------------

void normalize(Config& c) {
  if (c.Port == 0) c.Port = kDefaultPort;
  if (c.Documents.Local.empty()) c.Documents.Local = kLocalOCR;
  for (Backend& b : c.Backends) {
    if (b.Kind.empty()) b.Kind = kKindOpenAI;
  }
}

}  // namespace

// ---- Queries -----------------------------------------------------------------------------

int64_t Model::EffectiveAutoCompactAt() const {
  if (AutoCompactAt) return *AutoCompactAt;
  // The product is taken in 128 bits: a huge window must not overflow on the way.
  if (ContextWindow) return static_cast<int64_t>(static_cast<__int128>(*ContextWindow) * 85 / 100);
  return 0;
}

const Model* Config::Model(std::string_view id) const {
  if (id.empty()) return nullptr;
  for (const config::Model& m : Models) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

const Backend* Config::Backend(std::string_view id) const {
  for (const config::Backend& b : Backends) {
    if (b.ID == id) return &b;
  }
  return nullptr;
}

const Backend* Config::Gateway() const {
  for (const config::Backend& b : Backends) {
    if (b.Kind == kKindSkerry && !base::TrimSpace(b.APIKey).empty()) return &b;
  }
  return nullptr;
}

const Backend* Config::SearchVia() const {
  if (WebSearch.Off) return nullptr;
  if (!WebSearch.Via.empty()) return Backend(WebSearch.Via);
  if (WebSearch.Provider.empty()) return Gateway();
  return nullptr;
}

const Backend* Config::DocumentsVia() const {
  if (Documents.LocalOnly) return nullptr;
  if (!Documents.Via.empty()) return Backend(Documents.Via);
  if (base::TrimSpace(Documents.PaddleOCR).empty()) return Gateway();
  return nullptr;
}

bool Config::Configured() const {
  if (Roles.Main.empty()) return false;
  const config::Model* m = Model(Roles.Main);
  return m != nullptr && Backend(m->BackendID) != nullptr;
}

bool ChatCompletions(std::string_view kind) { return kind == kKindOpenAI || kind == kKindSkerry; }

std::string GatewayURL(const config::Backend& backend, std::string_view path) {
  // Go's url.Parse, not the transport's parser: the link keeps the host as the user wrote it.
  auto u = http::SplitURL(base::TrimSpace(backend.BaseURL));
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  return u->scheme + "://" + u->host + std::string(path);
}

Config Default() {
  std::string_view address = MIREFOLD_GATEWAY_URL;
  while (address.ends_with('/')) address.remove_suffix(1);
  auto u = http::SplitURL(address);
  Config c;
  c.Port = kDefaultPort;
  config::Backend gateway;
  gateway.ID = u ? http::URLHostname(u->host) : "";
  gateway.Kind = kKindSkerry;
  gateway.BaseURL = std::string(address) + "/v1";
  c.Backends.push_back(std::move(gateway));
  c.Documents.Local = kLocalOCR;
  return c;
}

std::string NewAccessToken() { return base::Base64Encode(base::RandomBytes(32), base::Base64::kRawURL); }

namespace detail {

base::Result<std::string> ResolvePath(const std::string& exe, const char* xdgConfigHome, const char* home) {
  if (!exe.empty()) {
    char resolved[PATH_MAX];
    if (::realpath(exe.c_str(), resolved) != nullptr) {
      std::string beside = cleanPath(dirOf(resolved) + "/mirefold.json");
      if (exists(beside)) return beside;
    }
  }
  std::string dir;
  if (xdgConfigHome != nullptr && *xdgConfigHome != '\0') {
    dir = xdgConfigHome;
    if (dir.front() != '/') return base::Fail(base::Error::New("path in $XDG_CONFIG_HOME is relative"));
  } else if (home != nullptr && *home != '\0') {
    dir = std::string(home) + "/.config";
  } else {
    return base::Fail(base::Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  }
  return cleanPath(dir + "/Quenterra/mirefold/mirefold.json");
}

}  // namespace detail

base::Result<std::string> Path() {
  return detail::ResolvePath(executablePath(), std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

// ---- JSON form ---------------------------------------------------------------------------

base::Error DecodeValue(const jsonx::Value& value, Config& into) {
  Decoder d;
  d.value(value, into);
  return d.err;
}

base::Error Decode(std::string_view bytes, Config& into) {
  // The whole input must be JSON before anything is decoded.
  auto parsed = jsonx::Parse(bytes);
  if (!parsed) return base::Error::WithIdentity(kErrJSONSyntax, parsed.error().message());
  return DecodeValue(*parsed, into);
}

base::Result<std::string> Encode(const Config& c, bool indent) {
  std::string out;
  {
    ObjectWriter w(out);
    w.integer("port", c.Port);
    w.str("accessToken", c.AccessToken, true);
    encodeList(w.key("backends"), c.Backends);
    encodeList(w.key("models"), c.Models);
    encode(w.key("roles"), c.Roles);
    encode(w.key("documents"), c.Documents);
    encode(w.key("webSearch"), c.WebSearch);
    encode(w.key("launch"), c.Launch);
    if (c.HeaderTimeoutSeconds != 0) {
      std::string& o = w.key("headerTimeoutSeconds");
      if (!appendGoFloat(o, c.HeaderTimeoutSeconds)) {
        const double f = c.HeaderTimeoutSeconds;
        return base::Fail(base::Error::New(
            fmt::format("json: unsupported value: {}", std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf"))));
      }
    }
  }
  if (!indent) return out;
  return indentJSON(out);
}

// ---- The file ----------------------------------------------------------------------------

base::Error Save(const std::string& path, const Config& settings) {
  if (base::Error err = base::MkdirAll(dirOf(path), 0700)) return err;
  auto json = Encode(settings);
  if (!json) return json.error();
  json->push_back('\n');
  return base::AtomicWriteFile(path, *json, 0600, ".mirefold-*.json");
}

LoadResult Load(const std::string& path) {
  Config c = Default();
  auto data = base::ReadFile(path);
  if (!data) {
    if (!base::IsNotExist(data.error())) return {std::move(c), data.error()};
  } else if (base::Error err = Decode(*data, c)) {
    return {Default(), base::Error::Wrap(path, std::move(err))};
  }
  normalize(c);
  if (base::TrimSpace(c.AccessToken).empty()) {
    c.AccessToken = NewAccessToken();
    if (base::Error err = Save(path, c)) return {std::move(c), std::move(err)};
  }
  return {std::move(c), {}};
}

}  // namespace mirefold::config
