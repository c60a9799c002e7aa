/*
 * Finds, loads, queries and saves the settings file. Each record type has a Fields table whose
 * entries know how to decode, test and encode one member; Decoder and Encoder both walk these
 * tables, so one entry serves reading and writing. Load lays the file over Default, normalizes the
 * result and saves it when it had to create an access token. The queries then resolve ids in that
 * Config to models and backends, returning pointers into its own lists.
 */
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
#include <type_traits>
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


std::string dirOf(std::string_view p) {
  // The slash stays in the part that is cleaned, so a file directly under the root gives the root
  // and not an empty path.
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return base::CleanPath(p.substr(0, slash + 1));
}

bool exists(const std::string& p) {
  // stat follows links, so a dangling link does not exist here, nor does a path that may not be
  // searched.
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The running executable as the kernel reports it.
std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink neither terminates the text nor reports truncation, so a completely filled buffer is
  // taken as a failure. The empty result makes ResolvePath skip the lookup beside the executable.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// ---- The records' JSON form --------------------------------------------------------------

// A record's JSON members in field order: the decoder finds keys in this table and the
// encoder writes the members in its order.
template <class T>
struct Fields;

class Decoder;
class Encoder;

// Whether a member is written when its value is empty: an empty text, list or map, false,
// zero, or an absent optional value. A record is never empty.
enum class Written : uint8_t { kAlways, kUnlessEmpty };

// The members are reached through plain function pointers, which lets fields of different types
// share one table.
template <class T>
struct Field {
  std::string_view name;
  Written written;
  void (*decode)(Decoder&, const Value&, T&);
  bool (*empty)(const T&);
  void (*encode)(Encoder&, const T&);
};

// The primary Fields template has no definition, so only types with a specialisation qualify. A
// specialisation has to appear before the concept is first asked about its type.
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

// The decimal text of a number value.
std::string numberText(const Value& v) {
  // A number kept as text is returned exactly as written, so digits that fit no machine type still
  // show up in error messages.
  if (const std::string* t = v.numberText()) return *t;
  return jsonx::Marshal(v);
}

// Decodes generic values into the typed records with the rules of a typed JSON decoder:
// fields are found by name regardless of letter case, unknown keys are skipped, null only
// empties lists, maps and optional values, and a value of the wrong type is an error. The
// first type error is kept; decoding goes on, as the typed decoder does.
class Decoder {
 public:
  base::Error err;

  // For this and the other scalar overloads, null leaves the old value in place, so a null in the
  // file keeps the default.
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
    // The whole text has to be consumed: "12.5" parses as 12 but stops at the point, and is
    // refused.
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
    // strtod sets errno only on failure, so a stale ERANGE from an earlier call has to be cleared
    // first.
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
    // A value already present is decoded into, not replaced, so a record inside an optional keeps
    // the members the input does not mention.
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
    // A list replaces the old one as a whole, and its items start out empty. A file that lists
    // backends therefore drops the one from Default instead of adding to it.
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
    // Maps merge instead: keys missing from the input stay, and a key on both sides gets a freshly
    // decoded item with nothing left from the old one.
    for (const auto& [key, e] : *o) {
      T item{};
      // path_ holds views, not copies. They stay valid because the key belongs to the value being
      // decoded and is popped before that value goes away.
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
    // Members the input lacks are not touched, which is how defaults survive. If two keys match
    // one field, such as "port" and "PORT", the one visited later wins.
    for (const auto& [key, e] : *o) {
      const Field<T>* f = match(fields, key);
      if (f == nullptr) continue;
      // The table's spelling goes into the path, so errors name the field the same way whatever
      // case the file used.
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

  // Decoding {"roles":{"main":5}} reports "json: cannot unmarshal number into field roles.main of
  // type string". List positions are not part of the path. A caller passes found when the kind
  // alone would not explain the error, as for a number that does not fit.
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

  // The names from the outermost record down to the member being decoded. Each push is paired with
  // a pop, also after a type error, since fail only records and returns.
  std::vector<std::string_view> path_;
};

// Writes the typed records as compact JSON with the rules of a typed JSON encoder: members
// in the order of their tables, each left out when its table says so and it is empty; lists
// and maps in their own order. A non-finite number is an error.
class Encoder {
 public:
  std::string out;
  base::Error err;

  // Keys and texts go through the generic writer for their quoting and escaping.
  void value(const std::string& s) { jsonx::MarshalTo(out, Value(s)); }
  void value(bool b) { out += b ? "true" : "false"; }
  void value(int64_t n) { jsonx::MarshalTo(out, Value(n)); }

  void value(double f) {
    if (!std::isfinite(f)) {
      if (!err) {
        err = base::Error::New(
            fmt::format("json: unsupported value: {}", std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf")));
      }
      // JSON has no form for NaN or infinity. The null keeps the output well formed while encoding
      // goes on; Encode discards it all once err is set.
      out += "null";
      return;
    }
    jsonx::MarshalTo(out, Value(f));
  }

  template <class T>
  void value(const std::optional<T>& v) {
    if (v) {
      value(*v);
    } else {
      // Reached for an empty optional inside a list or map, or for a member written always;
      // elsewhere the record's table leaves it out.
      out += "null";
    }
  }

  template <class T>
  void value(const std::vector<T>& items) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      value(items[i]);
    }
    out += ']';
  }

  template <class T>
  void value(const std::map<std::string, T>& members) {
    out += '{';
    bool first = true;
    for (const auto& [key, v] : members) {
      if (!first) out += ',';
      first = false;
      value(key);
      out += ':';
      value(v);
    }
    out += '}';
  }

  // An object of any values, written as the generic writer writes it.
  void value(const Object& o) { jsonx::MarshalTo(out, Value(o)); }

  template <Record T>
  void value(const T& r) {
    out += '{';
    // The comma depends on what was written, not on the position in the table, because leading
    // fields may be skipped.
    bool first = true;
    for (const Field<T>& f : Fields<T>::kTable) {
      if (f.written == Written::kUnlessEmpty && f.empty(r)) continue;
      if (!first) out += ',';
      first = false;
      jsonx::MarshalTo(out, Value(f.name));
      out += ':';
      f.encode(*this, r);
    }
    out += '}';
  }
};

// An optional is judged by presence alone: one holding 0 or false is not empty, so an explicit
// setting survives a save, while a plain 0 or false is dropped unless its field is always written.
template <class V>
bool isEmpty(const V& v) {
  if constexpr (Record<V>) {
    return false;
  } else if constexpr (std::is_arithmetic_v<V>) {
    return v == 0;
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

// The lambdas capture nothing, so they convert to function pointers and the tables can be
// compile-time constants. Each calls the value overload that fits the member's type.
template <class T, auto Member>
constexpr Field<T> F(std::string_view name, Written written = Written::kUnlessEmpty) {
  return {name, written, [](Decoder& d, const Value& v, T& r) { d.value(v, r.*Member); },
          [](const T& r) { return isEmpty(r.*Member); }, [](Encoder& e, const T& r) { e.value(r.*Member); }};
}

// Records used as members are specialised ahead of the records that hold them, because F selects
// an overload by asking whether the member's type is a Record.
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
      F<Roles, &Roles::Main>("main", Written::kAlways),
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
      F<Backend, &Backend::ID>("id", Written::kAlways),
      F<Backend, &Backend::Kind>("kind", Written::kAlways),
      F<Backend, &Backend::BaseURL>("baseURL", Written::kAlways),
      F<Backend, &Backend::APIKey>("apiKey"),
      F<Backend, &Backend::Recommended>("recommended"),
  };
};

template <>
struct Fields<Model> {
  static constexpr Field<Model> kTable[] = {
      F<Model, &Model::ID>("id", Written::kAlways),
      F<Model, &Model::BackendID>("backend", Written::kAlways),
      F<Model, &Model::Upstream>("upstream", Written::kAlways),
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
      F<Config, &Config::Port>("port", Written::kAlways),
      F<Config, &Config::AccessToken>("accessToken", Written::kAlways),
      F<Config, &Config::Backends>("backends", Written::kAlways),
      F<Config, &Config::Models>("models", Written::kAlways),
      F<Config, &Config::Roles>("roles", Written::kAlways),
      F<Config, &Config::Documents>("documents", Written::kAlways),
      F<Config, &Config::WebSearch>("webSearch", Written::kAlways),
      F<Config, &Config::Launch>("launch", Written::kAlways),
      F<Config, &Config::HeaderTimeoutSeconds>("headerTimeoutSeconds"),
  };
};

// ---- Normalisation -----------------------------------------------------------------------

void normalize(Config& c) {
  // This runs after decoding, so an explicit 0 or empty text in the file is treated like a missing
  // one. Kinds need filling in here because decoded list items start empty and inherit nothing
  // from Default.
  if (c.Port == 0) c.Port = kDefaultPort;
  if (c.Documents.Local.empty()) c.Documents.Local = kLocalOCR;
  for (Backend& b : c.Backends) {
    if (b.Kind.empty()) b.Kind = kKindOpenAI;
  }
}

}  // namespace

// ---- Queries -----------------------------------------------------------------------------

int64_t Model::EffectiveAutoCompactAt() const {
  // An explicit threshold wins, even 0. Otherwise it is 85 percent of the window, rounded down:
  // 200000 gives 170000 and 100001 gives 85000. With neither value known the result is 0.
  if (AutoCompactAt) return *AutoCompactAt;
  // The product is taken in 128 bits: a huge window must not overflow on the way.
  if (ContextWindow) return static_cast<int64_t>(static_cast<__int128>(*ContextWindow) * 85 / 100);
  return 0;
}

// The pointer refers into Models and becomes invalid when that list is changed or the Config is
// destroyed. With duplicate ids the first entry wins, and an empty id finds nothing.
const Model* Config::Model(std::string_view id) const {
  if (id.empty()) return nullptr;
  // Inside Config the plain name Model means this method, so the type needs its namespace.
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

// The first backend of this kind with a key that is not blank. The one from Default has no key, so
// it does not count until one is set.
const Backend* Config::Gateway() const {
  for (const config::Backend& b : Backends) {
    if (b.Kind == kKindSkerry && !base::TrimSpace(b.APIKey).empty()) return &b;
  }
  return nullptr;
}

// Off beats everything, then a named backend, then the gateway if no provider is chosen. A Via
// that matches no backend gives null and does not fall back to the gateway.
const Backend* Config::SearchVia() const {
  if (WebSearch.Off) return nullptr;
  if (!WebSearch.Via.empty()) return Backend(WebSearch.Via);
  if (WebSearch.Provider.empty()) return Gateway();
  return nullptr;
}

// The same order as SearchVia, with LocalOnly as the switch and a PaddleOCR value, unless blank,
// keeping the gateway from being used.
const Backend* Config::DocumentsVia() const {
  if (Documents.LocalOnly) return nullptr;
  if (!Documents.Via.empty()) return Backend(Documents.Via);
  if (base::TrimSpace(Documents.PaddleOCR).empty()) return Gateway();
  return nullptr;
}

// The main role must lead to a listed model and that model to a listed backend, so removing either
// makes this false again.
bool Config::Configured() const {
  if (Roles.Main.empty()) return false;
  const config::Model* m = Model(Roles.Main);
  return m != nullptr && Backend(m->BackendID) != nullptr;
}

bool ChatCompletions(std::string_view kind) { return kind == kKindOpenAI || kind == kKindSkerry; }

std::string GatewayURL(const config::Backend& backend, std::string_view path) {
  // Go's url.Parse, not the transport's parser: the link keeps the host as the user wrote it.
  auto u = http::SplitURL(base::TrimSpace(backend.BaseURL));
  // Only the scheme and host of the base address are kept, so its own path, such as /v1, does not
  // end up before the given one. The path must bring its leading slash. Empty means the address
  // lacks a scheme or host.
  if (!u || u->Scheme.empty() || u->Host.empty()) return "";
  return u->Scheme + "://" + u->Host + std::string(path);
}

Config Default() {
  // Trailing slashes are removed so that adding /v1 below does not produce a double slash.
  std::string_view address = MIREFOLD_GATEWAY_URL;
  while (address.ends_with('/')) address.remove_suffix(1);
  auto u = http::SplitURL(address);
  Config c;
  c.Port = kDefaultPort;
  config::Backend gateway;
  // The backend's id is the bare host name, or empty when the address cannot be split.
  gateway.ID = u ? http::URLHostname(u->Host) : "";
  gateway.Kind = kKindSkerry;
  gateway.BaseURL = std::string(address) + "/v1";
  c.Backends.push_back(std::move(gateway));
  c.Documents.Local = kLocalOCR;
  return c;
}

// 32 random bytes are 256 bits, which become 43 characters of URL-safe base64 without padding.
std::string NewAccessToken() { return base::Base64Encode(base::RandomBytes(32), base::Base64::kRawURL); }

namespace detail {

base::Result<std::string> ResolvePath(const std::string& exe, const char* xdgConfigHome, const char* home) {
  if (!exe.empty()) {
    char resolved[PATH_MAX];
    // Links are resolved first, so a program started through a link looks beside the real binary,
    // not beside the link.
    if (::realpath(exe.c_str(), resolved) != nullptr) {
      std::string beside = base::CleanPath(dirOf(resolved) + "/mirefold.json");
      if (exists(beside)) return beside;
    }
  }
  // The file need not exist at the per-user place: Load takes a missing file as a first start and
  // Save creates the directory.
  base::Result<std::string> dir = base::UserConfigDir(xdgConfigHome, home);
  if (!dir) return base::Fail(dir.error());
  return base::CleanPath(*dir + "/Quenterra/mirefold/mirefold.json");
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
  // Syntax and type errors carry different identities, so callers can tell them apart. On a syntax
  // error into is untouched.
  if (!parsed) return base::Error::WithIdentity(kErrJSONSyntax, parsed.error().message());
  return DecodeValue(*parsed, into);
}

base::Result<std::string> Encode(const Config& c, Layout layout) {
  Encoder e;
  e.value(c);
  // Checked before the text is used, since a failed encoding contains null in place of the bad
  // number.
  if (e.err) return base::Fail(std::move(e.err));
  std::string json = jsonx::HTMLEscape(e.out);
  if (layout == Layout::kCompact) return json;
  return jsonx::Indent(json, "", "  ");
}

// ---- The file ----------------------------------------------------------------------------

base::Error Save(const std::string& path, const Config& settings) {
  // The file holds the access token and API keys, so the directory and the file are created for
  // the owner alone.
  if (base::Error err = base::MkdirAll(dirOf(path), 0700)) return err;
  auto json = Encode(settings);
  // Encoding finishes before anything is written, so a failure here leaves the existing file as it
  // was.
  if (!json) return json.error();
  json->push_back('\n');
  return base::AtomicWriteFile(path, *json, 0600, ".mirefold-*.json");
}

LoadResult Load(const std::string& path) {
  Config c = Default();
  auto data = base::ReadFile(path);
  if (!data) {
    // A missing file is no error and continues with the defaults. Any other read failure returns
    // them at once with the error, so no new file is saved over one that could not be read.
    if (!base::IsNotExist(data.error())) return {std::move(c), data.error()};
  } else if (base::Error err = Decode(*data, c)) {
    // A fresh Default is returned because c may be partly overwritten by then.
    return {Default(), base::Error::Wrap(path, std::move(err))};
  }
  // Comes before the save below, so the filled-in values reach the file as well.
  normalize(c);
  if (base::TrimSpace(c.AccessToken).empty()) {
    c.AccessToken = NewAccessToken();
    // If saving fails, the settings are still returned with the new token next to the error, so
    // the caller can use them; without a saved file, the next load creates another token.
    if (base::Error err = Save(path, c)) return {std::move(c), std::move(err)};
  }
  return {std::move(c), {}};
}

}  // namespace mirefold::config
