// Tool status, install methods, the newest versions and the HTTPS rules of every request.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/file.h"
#include "base/text.h"
#include "http/transport.h"
#include "http/url.h"
#include "internal/jsonx/jsonx.h"
#include "internal/tools/tools.h"
#include "internal/tools/tools_internal.h"

namespace mirefold::tools {

namespace {

// A found version is reused for six hours, a failed lookup for only ten minutes: an outage is soon
// forgotten, while repeated status calls in between don't each go to the network.
constexpr auto kSuccessPeriod = std::chrono::hours(6);
constexpr auto kFailurePeriod = std::chrono::minutes(10);
// Bounds one whole lookup, body included, unlike HeaderTimeout, which ends once the headers are
// in.
constexpr auto kLookupLimit = std::chrono::seconds(15);
constexpr size_t kMaxBody = size_t{4} << 20;
constexpr size_t kMaxRequests = 10;  // in one redirect chain

// Compiled once, on first use. The outer group is what PartialMatch hands back. At least one dot
// is required, so a lone "3" is no version, while "0.45.1-alpha.2" matches with its suffix.
const RE2& VersionPattern() {
  static const RE2 re(R"((\d+(?:\.\d+)+(?:-[0-9A-Za-z.-]+)?))");
  return re;
}

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Covers the codes likely to be met; for others the empty text makes open() report the bare
// number, as in "host answered 418".
std::string ReasonPhrase(int status) {
  switch (status) {
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// One version element: a number (up to 64 bits) sorts below any text, texts byte by byte.
int CompareElement(std::string_view a, std::string_view b) {
  uint64_t na = 0, nb = 0;
  auto num = [](std::string_view s, uint64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole element must be digits: "1a" stops early and a number beyond 64 bits gives an
    // error, so both are compared as text.
    return ec == std::errc() && p == s.data() + s.size();
  };
  bool an = num(a, na), bn = num(b, nb);
  if (an && bn) return na < nb ? -1 : (na > nb ? 1 : 0);
  if (an) return -1;
  if (bn) return 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Yields one more element than there are dots, empty ones included: "1..2" gives "1", "" and "2",
// and "" gives a single empty element. The views point into s, which must outlive them.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// Null stands for "absent" in three cases: obj is no object, the name is missing, or its value is
// JSON null. Callers can thus treat an explicit null like a field left out.
const jsonx::Value* Field(const jsonx::Value& obj, std::string_view name) {
  const jsonx::Object* o = obj.object();
  if (o == nullptr) return nullptr;
  auto it = o->find(std::string(name));
  return it == o->end() || it->second.IsNull() ? nullptr : &it->second;
}

base::Error TypeError(std::string_view field, std::string_view want) {
  return base::Error::New(fmt::format("json: the release's {} is not {}", field, want));
}

// An absent field is no error and leaves out as it was, so the caller's default stands; only a
// value of the wrong type fails.
base::Error ReadString(const jsonx::Value& obj, std::string_view name, std::string& out) {
  const jsonx::Value* v = Field(obj, name);
  if (v == nullptr) return {};
  if (v->string() == nullptr) return TypeError(name, "a string");
  out = *v->string();
  return {};
}

base::Error ReadBool(const jsonx::Value& obj, std::string_view name, bool& out) {
  const jsonx::Value* v = Field(obj, name);
  if (v == nullptr) return {};
  if (v->kind() != jsonx::Kind::kBool) return TypeError(name, "a boolean");
  out = v->boolean();
  return {};
}

}  // namespace

// ---- Env --------------------------------------------------------------------------------------


std::string Env::join(const std::vector<std::string_view>& elems) const {
  // Empty elements are skipped, so they add no stray slash, and if nothing remains the result is
  // "" without going through CleanPath.
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? "" : base::CleanPath(joined);
}

// The slash is kept in the part that is cleaned, so the parent of "/x" is "/" and not an empty
// path.
std::string Env::dir(std::string_view path) const {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return base::CleanPath(path.substr(0, slash + 1));
}

// Compares text only and never looks at the disk, so links must be resolved beforehand, as
// detect() does. An empty path or root matches nothing.
bool Env::under(std::string_view path, std::string_view root) const {
  if (path.empty() || root.empty()) return false;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (path == root) return true;
  // The character after the prefix must be a slash, so "/h/.codexx" is not under "/h/.codex". A
  // root of "/" has become empty by now and still matches every absolute path.
  return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

// ---- Small helpers ------------------------------------------------------------------------------

std::string_view npmPackage(std::string_view tool) {
  return tool == kCodex ? "@openai/codex" : "@anthropic-ai/claude-code";
}

// lstat does not follow links, so a link whose target is gone still counts as existing. Every
// failure, a denied directory for example, counts as not existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Follows all symbolic links. When that fails, say because the file is missing, the path comes
// back unchanged, so callers can compare the result without an error case.
std::string Manager::resolve(const std::string& path) const {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// The Now hook, when set, replaces the real clock; cache ages in cachedVersion() are measured with
// it.
base::TimePoint Manager::now() const { return Now ? Now() : base::Clock::Real().Now(); }

// A blank line parts the message from the output lines, and no newline follows the last one.
// Without a tail the message stands alone.
std::string Error::Text() const {
  if (Tail.empty()) return Message;
  std::string out = Message + "\n\n";
  for (size_t i = 0; i < Tail.size(); ++i) {
    if (i > 0) out += '\n';
    out += Tail[i];
  }
  return out;
}

// ---- Versions ---------------------------------------------------------------------------------

std::string ParseVersion(std::string_view text) {
  // Takes the first match anywhere in the text, so "codex-cli 0.45.1" gives "0.45.1" and
  // "rust-v0.45.1" works as well. The match is a view into text and is copied before returning; ""
  // means no version.
  re2::StringPiece match;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), VersionPattern(), &match)) return "";
  return std::string(match.data(), match.size());
}

// Returns -1, 0 or 1. The text before the first dash is compared element by element, then the
// prerelease after it. Elements go by number, so "1.10.0" is newer than "1.9.0" although it sorts
// lower as text.
int CompareVersions(std::string_view a, std::string_view b) {
  if (!a.empty() && a.front() == 'v') a.remove_prefix(1);
  if (!b.empty() && b.front() == 'v') b.remove_prefix(1);
  auto split = [](std::string_view v) {
    size_t dash = v.find('-');
    if (dash == std::string_view::npos) return std::pair{v, std::string_view{}};
    return std::pair{v.substr(0, dash), v.substr(dash + 1)};
  };
  auto [coreA, preA] = split(a);
  auto [coreB, preB] = split(b);
  std::vector<std::string_view> ea = SplitDots(coreA), eb = SplitDots(coreB);
  for (size_t i = 0; i < std::max(ea.size(), eb.size()); ++i) {
    // The shorter version is filled up with zeros, so "1.2" equals "1.2.0".
    int c = CompareElement(i < ea.size() ? ea[i] : "0", i < eb.size() ? eb[i] : "0");
    if (c != 0) return c;
  }
  if (preA == preB) return 0;
  // With equal cores, the version without a prerelease is the newer one: "1.0.0" comes after
  // "1.0.0-beta".
  if (preA.empty()) return 1;
  if (preB.empty()) return -1;
  std::vector<std::string_view> pa = SplitDots(preA), pb = SplitDots(preB);
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    int c = CompareElement(pa[i], pb[i]);
    if (c != 0) return c;
  }
  if (pa.size() == pb.size()) return 0;
  // All shared elements are equal here, so the longer prerelease is newer: "beta.1" comes after
  // "beta".
  return pa.size() < pb.size() ? -1 : 1;
}

// Accepts only finished releases with a "rust-v" tag: "rust-v0.45.1" gives "0.45.1". A missing
// tag_name leaves TagName empty and is refused here too.
base::Result<std::string> releaseVersion(const Release& r) {
  auto refuse = [&] { return base::Fail(base::Error::New(fmt::format("{} isn't a Codex CLI release", base::Quote(r.TagName)))); };
  if (r.Draft || r.Prerelease || !r.TagName.starts_with("rust-v")) return refuse();
  std::string v = ParseVersion(r.TagName);
  // A suffix in the tag marks a prerelease even if the release's own flag does not say so.
  if (v.empty() || v.find('-') != std::string::npos) return refuse();
  return v;
}

// Fields that are absent or null keep their defaults, but one of the wrong type fails the whole
// release, so callers never get a half-read one. Whether the tag is usable is left to
// releaseVersion().
base::Result<Release> parseRelease(std::string_view body) {
  base::Result<jsonx::Value> doc = jsonx::Parse(body);
  if (!doc) return base::Fail(base::Error::Wrap("the release is not JSON", doc.error()));
  if (doc->object() == nullptr) return base::Fail(base::Error::New("json: the release is not an object"));
  Release r;
  if (base::Error e = ReadString(*doc, "tag_name", r.TagName)) return base::Fail(e);
  if (base::Error e = ReadBool(*doc, "draft", r.Draft)) return base::Fail(e);
  if (base::Error e = ReadBool(*doc, "prerelease", r.Prerelease)) return base::Fail(e);
  if (const jsonx::Value* assets = Field(*doc, "assets")) {
    if (assets->array() == nullptr) return base::Fail(TypeError("assets", "a list"));
    for (const jsonx::Value& v : *assets->array()) {
      if (v.object() == nullptr) return base::Fail(TypeError("asset", "an object"));
      Asset a;
      if (base::Error e = ReadString(v, "name", a.Name)) return base::Fail(e);
      if (base::Error e = ReadString(v, "browser_download_url", a.URL)) return base::Fail(e);
      if (base::Error e = ReadString(v, "digest", a.Digest)) return base::Fail(e);
      if (const jsonx::Value* size = Field(v, "size")) {
        // Parsed numbers keep their text; a size is a whole number that fits 64 bits.
        const std::string* text = size->numberText();
        int64_t n = size->integer();
        if (text != nullptr) {
          auto [p, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
          // Digits must fill the whole text: "1.5" would otherwise pass as 1. Clearing text marks
          // the failure for the check below.
          if (ec != std::errc() || p != text->data() + text->size()) text = nullptr;
        }
        if (text == nullptr && size->kind() != jsonx::Kind::kInt) {
          return base::Fail(TypeError("asset size", "a whole number"));
        }
        a.Size = n;
      }
      r.Assets.push_back(std::move(a));
    }
  }
  return r;
}

// ---- HTTPS ------------------------------------------------------------------------------------

std::string redactPassword(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  // The search for '@' must stop where the host part ends, since a path or query may hold one too.
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The last '@' ends the user part, so a password that itself contains '@' is replaced in full.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "xxxxx" + std::string(url.substr(start + at));
}

// Given to the client in NewHTTPClient() as its redirect check; an error stops the chain. open()
// checks just the first URL, so without this a server could lead a request on to plain http.
base::Error httpsOnlyRedirects(http::ClientRequest& next, const std::vector<http::ClientRequest>& via) {
  if (via.size() >= kMaxRequests) return base::Error::New("too many redirects");
  if (base::AsciiLower(http::URLScheme(next.URL)) != "https") {
    return base::Error::New("refusing redirect to " + redactPassword(next.URL));
  }
  return {};
}

HTTPClient NewHTTPClient(const std::string& caFile) {
  http::TransportOptions options;
  // libcurl's connect time covers the TLS handshake too.
  options.ConnectTimeout = std::chrono::seconds(15);
  options.CAFile = caFile;
  HTTPClient c;
  c.Client = std::make_shared<const http::Client>(std::make_shared<http::Transport>(options), httpsOnlyRedirects);
  return c;
}

Sources DefaultSources() {
  return Sources{
      .ClaudeReleases = "https://downloads.claude.ai/claude-code-releases",
      .ClaudeInstallSh = "https://claude.ai/install.sh",
      .NPMRegistry = "https://registry.npmjs.org",
      .GitHubAPI = "https://api.github.com",
      .CodexRepo = "openai/codex",
      .CodexInstallSh = "https://chatgpt.com/codex/install.sh",
  };
}

// Every request made by the fetch functions goes through here. On success the caller gets a 200
// response with its body still unread and has to read and close it; any other outcome is an error.
base::Result<http::ClientResponse> Manager::open(const base::Context& ctx, const std::string& url,
                                                 std::string_view accept) const {
  base::Result<http::URLParts> parts = http::ParseURL(url);
  if (!parts || parts->Scheme != "https") {
    return base::Fail(base::Error::New("refusing non-https URL " + base::Quote(url)));
  }
  http::ClientRequest req;
  req.URL = url;
  req.Header.Set("User-Agent", "mirefold");
  if (!accept.empty()) req.Header.Set("Accept", accept);
  if (accept.find("github") != std::string_view::npos) req.Header.Set("X-GitHub-Api-Version", "2022-11-28");

  // The wait for the headers has its own bound; once they are in, only the caller's context
  // limits the body.
  base::Context reqCtx = base::Context::WithCancel(ctx);
  base::Context headerCtx = base::Context::WithTimeout(ctx, HTTP.HeaderTimeout);
  // Two contexts are needed: the header timer cancels the request through this callback, whereas a
  // timeout set on reqCtx itself would go on to cut off a slow body.
  base::Context::Registration reg = headerCtx.OnDone([reqCtx] { reqCtx.Cancel(); });
  base::Result<http::ClientResponse> res = HTTP.Client->Do(reqCtx, std::move(req));
  // The order matters: the callback is removed before headerCtx is cancelled below, or ending the
  // timer would cancel the request whose body is still to be read.
  reg.Reset();
  // Read before headerCtx.Cancel(), while its error still tells a timeout apart. If the caller's
  // own context has ended, that is the cause and the original error is returned instead.
  const bool headersLate = !ctx.Done() && headerCtx.Err().Is(base::kDeadlineExceeded);
  headerCtx.Cancel();
  if (!res) {
    if (headersLate) {
      return base::Fail(http::URLError("Get", url, base::Error::New("timeout awaiting response headers")));
    }
    return res;
  }
  if (res->Status != 200) {
    (void)res->Body->Close();  // the status alone is the answer
    std::string status = std::to_string(res->Status);
    std::string reason = ReasonPhrase(res->Status);
    if (!reason.empty()) status += " " + reason;
    return base::Fail(base::Error::New(fmt::format("{} answered {}", parts->Host, status)));
  }
  return res;
}

base::Result<std::string> Manager::get(const base::Context& ctx, const std::string& url,
                                       std::string_view accept) const {
  base::Result<http::ClientResponse> res = open(ctx, url, accept);
  if (!res) return base::Fail(res.error());
  std::string body;
  char buf[64 * 1024];
  while (body.size() < kMaxBody) {
    // The read size shrinks near the limit, so the body never grows beyond kMaxBody. A read of
    // zero bytes marks the end.
    base::Result<size_t> n = res->Body->Read(buf, std::min(sizeof buf, kMaxBody - body.size()));
    if (!n) {
      (void)res->Body->Close();  // the read failure is the answer
      return base::Fail(n.error());
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  (void)res->Body->Close();  // what lies beyond 4 MiB is dropped on purpose
  return body;
}

// For addresses that answer with a bare version and nothing else.
base::Result<std::string> Manager::fetchText(const base::Context& ctx, const std::string& url) const {
  base::Result<std::string> body = get(ctx, url, "");
  if (!body) return body;
  std::string_view t = base::TrimSpace(*body);
  // Surrounding white space is already gone, so a space, a line break, '<' or '{' inside, or more
  // than 64 bytes, means a web page or JSON error rather than a version.
  if (t.size() > 64 || t.find_first_of("<{ \n") != std::string_view::npos) {
    return base::Fail(base::Error::New("unexpected reply"));
  }
  return std::string(t);
}

base::Result<std::string> Manager::fetchNPM(const base::Context& ctx, const std::string& url) const {
  base::Result<std::string> body = get(ctx, url, "application/json");
  if (!body) return body;
  base::Result<jsonx::Value> doc = jsonx::Parse(*body);
  if (!doc) return base::Fail(base::Error::Wrap("the registry's answer is not JSON", doc.error()));
  if (doc->object() == nullptr) return base::Fail(base::Error::New("json: the registry's answer is not an object"));
  const jsonx::Value* v = Field(*doc, "version");
  // No version is not an error here; cachedVersion() finds nothing in the empty text and stores it
  // as a failed lookup.
  if (v == nullptr) return std::string();
  if (v->string() == nullptr) return base::Fail(base::Error::New("json: the registry's version is not a string"));
  return *v->string();
}

base::Result<Release> Manager::fetchRelease(const base::Context& ctx, const std::string& url) const {
  base::Result<std::string> body = get(ctx, url, "application/vnd.github+json");
  if (!body) return base::Fail(body.error());
  return parseRelease(*body);
}

base::Result<std::string> Manager::fetchGitHubTag(const base::Context& ctx, const std::string& url) const {
  base::Result<Release> r = fetchRelease(ctx, url);
  if (!r) return base::Fail(r.error());
  return releaseVersion(*r);
}

std::string Manager::npmURL(std::string_view tool, std::string_view distTag) const {
  return TrimSlashes(Sources.NPMRegistry) + "/" + std::string(npmPackage(tool)) + "/" + std::string(distTag);
}

std::string Manager::githubLatestURL() const {
  return TrimSlashes(Sources.GitHubAPI) + "/repos/" + Sources.CodexRepo + "/releases/latest";
}

// ---- Lookups ------------------------------------------------------------------------------------

std::string Manager::cachedVersion(const base::Context& ctx, const std::string& url, const FetchFunc& fetch) {
  // Taken before the request, so an entry's age also counts the time its lookup took.
  const base::TimePoint t = now();
  {
    // The lock covers only the map and is released before the fetch, so a slow server does not
    // block other lookups. Two callers may therefore fetch the same URL at once, and the later
    // answer stays.
    std::lock_guard lk(mu_);
    auto it = cache_.find(url);
    if (it != cache_.end()) {
      const Cached& c = it->second;
      const base::Duration age = t - c.at;
      if ((c.ok && age < kSuccessPeriod) || (!c.ok && age < kFailurePeriod)) return c.version;
    }
  }
  // A context of its own lets the check below tell this limit from the caller giving up: running
  // into the 15 seconds is stored as a failure.
  base::Context limited = base::Context::WithTimeout(ctx, kLookupLimit);
  base::Result<std::string> text = fetch(limited, url);
  limited.Cancel();
  std::string answer = text ? ParseVersion(*text) : "";
  // A cancelled caller says nothing about the server, so nothing is stored; otherwise the next ten
  // minutes would show no version.
  if (ctx.Done()) return "";
  std::lock_guard lk(mu_);
  cache_[url] = Cached{answer, t, !answer.empty()};
  return answer;
}

// Only the exact string "stable" in the user's settings chooses that channel. Without a home
// directory, a readable file or that field the answer is "latest".
std::string Manager::claudeChannel() const {
  if (Env.Home.empty()) return "latest";
  base::Result<std::string> data = base::ReadFile(Env.join({Env.Home, ".claude", "settings.json"}));
  if (!data) return "latest";
  jsonx::Value doc = jsonx::ParseObject(*data);
  const jsonx::Value* v = Field(doc, "autoUpdatesChannel");
  return v != nullptr && v->string() != nullptr && *v->string() == "stable" ? "stable" : "latest";
}

// Asks the source that fits the install method first and the other one only if that gives no
// version. Both go through cachedVersion(), so a failing first source is not asked again for ten
// minutes. An empty result means neither knew.
std::string Manager::latest(const base::Context& ctx, std::string_view tool, std::string_view method,
                            std::string_view brewChannel) {
  auto npm = [&](std::string_view tag) {
    return cachedVersion(ctx, npmURL(tool, tag),
                         [this](const base::Context& c, const std::string& u) { return fetchNPM(c, u); });
  };
  std::string first, second;
  if (tool == kCodex) {
    auto github = [&] {
      return cachedVersion(ctx, githubLatestURL(),
                           [this](const base::Context& c, const std::string& u) { return fetchGitHubTag(c, u); });
    };
    if (method == "npm") {
      if (std::string v = npm("latest"); !v.empty()) return v;
      return github();
    }
    if (std::string v = github(); !v.empty()) return v;
    return npm("latest");
  }
  // The channel depends on how the tool was installed: npm follows "latest", brew the channel read
  // from its formula name, and the rest the user's settings.
  std::string channel = method == "npm" ? "latest" : (method == "brew" ? std::string(brewChannel) : claudeChannel());
  auto releases = [&] {
    return cachedVersion(ctx, TrimSlashes(Sources.ClaudeReleases) + "/" + channel,
                         [this](const base::Context& c, const std::string& u) { return fetchText(c, u); });
  };
  if (method == "npm") {
    if (std::string v = npm(channel); !v.empty()) return v;
    return releases();
  }
  if (std::string v = releases(); !v.empty()) return v;
  return npm(channel);
}

// ---- Install methods ------------------------------------------------------------------------------

Detected Manager::detect(std::string_view tool, const std::string& path) const {
  // Both the path as found and its resolved target are examined, since a command in a bin
  // directory is often a link into the real install. The first match wins, so the more specific
  // places come first.
  const std::string r = resolve(path);
  const std::string& h = Env.Home;
  auto inside = [&](const std::string& x) {
    if (h.empty()) return false;
    // The last test resolves x as well: if the home directory is itself reached through a link, r
    // would not lie under the unresolved x.
    return Env.under(path, x) || Env.under(r, x) || Env.under(r, resolve(x));
  };
  Detected d{.Path = path};
  if (tool == kCodex && inside(codexDir())) {
    d.Method = "github";
  } else if (tool == kCodex && inside(Env.join({h, ".codex", "packages"}))) {
    d.Method = "standalone";
  } else if (tool == kClaudeCode && inside(Env.join({h, ".claude", "local"}))) {
    d.Method = "native";
  } else if (r.find("/node_modules/" + std::string(npmPackage(tool)) + "/") != std::string::npos) {
    d.Method = "npm";
  } else if (r.find("/Caskroom/") != std::string::npos || r.find("/Cellar/") != std::string::npos) {
    d.Method = "brew";
    std::string_view marker = r.find("/Caskroom/") != std::string::npos ? "/Caskroom/" : "/Cellar/";
    // Example: "/opt/homebrew/Caskroom/claude-code@latest/2.0.14/claude" splits at index 13, which
    // gives Brew "/opt/homebrew/bin/brew", Formula "claude-code@latest" and Channel "latest". A
    // formula without that ending is "stable".
    size_t at = r.find(marker);
    d.Brew = r.substr(0, at) + "/bin/brew";
    std::string_view rest = std::string_view(r).substr(at + marker.size());
    d.Formula = std::string(rest.substr(0, rest.find('/')));
    d.Channel = d.Formula.ends_with("@latest") ? "latest" : "stable";
  } else if (tool == kClaudeCode &&
             (inside(Env.join({h, ".local", "share", "claude"})) ||
              (!h.empty() && (path == Env.join({h, ".local", "bin", "claude"}) ||
                              path == Env.join({h, ".local", "bin", "claude.exe"}))))) {
    d.Method = "native";
  } else {
    d.Method = "unknown";
  }
  return d;
}

// Finds the tool, detects its install method, runs it for its version and looks up the newest one.
// Failures end up in the Info rather than stopping the call, so a tool whose version can't be read
// still gets its path, method and latest version.
Info Manager::Status(const base::Context& ctx, std::string_view tool) {
  Info info{.Tool = std::string(tool)};
  std::optional<Found> found = Find(tool);
  if (!found) {
    // Nothing is installed to detect, so a fixed method per tool is reported. Neither is "brew",
    // which is why the empty brew channel passed below is not used.
    info.Method = tool == kCodex ? "github" : "native";
    info.Latest = latest(ctx, tool, info.Method, "");
    return info;
  }
  info.Installed = true;
  // An empty path means there is no file to run or replace, so this returns before any process or
  // network request.
  if (found->Path.empty()) {
    info.Method = "unknown";
    info.Error = std::string(DisplayName(tool)) +
                 " was found as a shell alias or function, so mirefold can't tell its version or update it.";
    return info;
  }
  info.Path = found->Path;
  Detected d = detect(tool, found->Path);
  info.CanUpdate = d.Method != "unknown";
  base::Result<std::string> v = Version(ctx, found->Path);
  if (v) {
    info.Version = *v;
  } else {
    info.Error = fmt::format("Couldn't read the version of {} at {}: {}", DisplayName(tool), found->Path,
                             v.error().message());
  }
  info.Latest = latest(ctx, tool, d.Method, d.Channel);
  // Both versions must be known, and the newest strictly higher: an installed build ahead of the
  // latest release is not offered a step back.
  info.UpdateAvailable = !info.Version.empty() && !info.Latest.empty() && CompareVersions(info.Latest, info.Version) == 1;
  info.Method = d.Method;
  return info;
}

}  // namespace mirefold::tools
