/*
 * Turns the shareable part of the settings into JSON text, reads such text back under checks, and
 * folds the result into existing settings. Export copies the settings into a File without the
 * provider and web search API keys, and Marshal writes that File out. Parse goes the other way and
 * returns a File only if its provider and model names are unique and its models refer to listed
 * providers. Merge builds on those guarantees: it maps the file's provider names first, then its
 * models through them, then roles, documents and web search through both maps. No state is kept
 * between calls.
 */
#include "internal/share/share.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "http/url.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::share {

namespace {

// Parse gives this one answer for broken JSON, a wrong format marker, a version that is no
// integer, and parts the settings reader rejects.
constexpr std::string_view kNotSettings = "this isn't a mirefold settings file";

// ---- Addresses without secrets -------------------------------------------------------------

// Query parameter names that carry a credential, compared in lower case as parts of the name.
constexpr std::string_view kSecretWords[] = {"key",     "token",      "secret",    "password", "passwd",
                                             "auth",    "credential", "signature", "session"};

// A word counts wherever it stands in the name, so "X-Api-Key" matches through "key", and so does
// "keyword".
bool secretName(std::string_view name) {
  const std::string lower = base::AsciiLower(name);
  return std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// The address without a user-info part and without query parameters named like a credential.
// Anything it cannot take apart is kept as it is: the reader refuses what is no address.
std::string withoutCredentials(std::string_view url) {
  std::string out;
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const size_t authorityStart = scheme + 3;
  // An address that ends after its host has no delimiter; the min turns npos into the full length,
  // which leaves the rest empty.
  const size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
  std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  // The last @ is the one that ends the user info, so "user:p@ss@host" becomes "host" with nothing
  // of the password left over.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.append(url.substr(0, authorityStart));
  out.append(authority);
  std::string_view rest = url.substr(authorityEnd);
  // The fragment is cut off before the query is looked for, because a ? behind the # belongs to
  // the fragment. It is put back unchanged at the end.
  const size_t hash = rest.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  rest = rest.substr(0, hash == std::string_view::npos ? rest.size() : hash);
  const size_t q = rest.find('?');
  if (q == std::string_view::npos) {
    out.append(rest);
  } else {
    out.append(rest.substr(0, q));
    std::string query;
    std::string_view params = rest.substr(q + 1);
    while (!params.empty()) {
      const size_t amp = params.find('&');
      const std::string_view param = params.substr(0, amp);
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
      // A parameter without = is judged by its whole text, since substr up to npos takes
      // everything. Empty parameters go too: "a=1&token=x&&b=2" comes out as "a=1&b=2".
      if (param.empty() || secretName(param.substr(0, param.find('=')))) continue;
      if (!query.empty()) query += '&';
      query.append(param);
    }
    // The question mark is written only when a parameter survived, so "?token=x" disappears
    // entirely.
    if (!query.empty()) out.append("?").append(query);
  }
  out.append(fragment);
  return out;
}

// As written: an address with a blank or a control byte anywhere, or without an http or https
// scheme and a host, is of no use.
bool usableURL(std::string_view url) {
  // The cast matters where char is signed: without it, bytes from 0x80 up would be negative and
  // count as control bytes.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return false;
  }
  const std::optional<http::URLSyntax> u = http::SplitURL(url);
  return u && (u->Scheme == "http" || u->Scheme == "https") && !u->Host.empty();
}

// ---- Writing -------------------------------------------------------------------------------

// Members in the order given, compact; Indent lays them out afterwards.
class Writer {
 public:
  std::string out;

  void open() {
    out += '{';
    first_ = true;
  }
  // The object just closed was itself a member or list item, so whatever key follows in the parent
  // needs a comma.
  void close() { out += '}'; first_ = false; }
  // Writes the comma, name and colon only. The caller must append exactly one value next, or the
  // text is no longer valid JSON.
  void key(std::string_view k) {
    if (!first_) out += ',';
    first_ = false;
    jsonx::MarshalTo(out, jsonx::Value(k));
    out += ':';
  }
  void text(std::string_view k, std::string_view v) {
    key(k);
    jsonx::MarshalTo(out, jsonx::Value(v));
  }
  void textIfSet(std::string_view k, std::string_view v) {
    if (!v.empty()) text(k, v);
  }
  // False is left out, so a reader has to take a missing flag as false. optionalIfSet differs: it
  // writes a false that was set explicitly.
  void flagIfSet(std::string_view k, bool v) {
    if (!v) return;
    key(k);
    out += "true";
  }
  template <class T>
  void optionalIfSet(std::string_view k, const std::optional<T>& v) {
    if (!v) return;
    key(k);
    jsonx::MarshalTo(out, jsonx::Value(*v));
  }
  template <class T, class Each>
  void list(std::string_view k, const std::vector<T>& items, Each each) {
    // Commas between items are written here, since first_ only tracks members. The callback must
    // append one complete value per item.
    key(k);
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      each(items[i]);
    }
    out += ']';
    first_ = false;
  }

 private:
  bool first_ = true;
};

// ---- Reading -------------------------------------------------------------------------------

// The member of the object whose name is `name`: an exact match first, else one equal under
// case folding, the way the settings file is read.
const jsonx::Value* member(const jsonx::Object& o, std::string_view name) {
  // A null member counts as absent. An exact match that is null ends the search, so a differently
  // cased spelling is not tried after it.
  if (auto it = o.find(name); it != o.end()) return it->second.IsNull() ? nullptr : &it->second;
  for (const auto& [k, v] : o) {
    if (base::EqualFold(k, name)) return v.IsNull() ? nullptr : &v;
  }
  return nullptr;
}

// Role slots with the names shown to the user, in display order. The slot is both the JSON member
// name and the argument to RoleField, so "small" is stored as such but shown as "Haiku".
constexpr std::pair<std::string_view, std::string_view> kRoleLabels[] = {
    {"main", "Main"}, {"opus", "Opus"}, {"small", "Haiku"}, {"decision", "Decision"}, {"vision", "Vision"},
    {"codex", "Codex"}};

}  // namespace

File Export(const config::Config& settings) {
  File f;
  f.Format = kFormat;
  f.Version = kVersion;
  for (const config::Backend& b : settings.Backends) {
    // Only name, kind and cleaned address are taken over; the backend's APIKey stays behind.
    f.Providers.push_back({b.ID, b.Kind, withoutCredentials(b.BaseURL)});
  }
  f.Models = settings.Models;
  f.Roles = settings.Roles;
  const config::Documents& d = settings.Documents;
  f.Documents = {d.Via, withoutCredentials(d.PaddleOCR), d.Local, d.LocalOnly};
  // The web search APIKey is not among the copied members, so Merge has to decide what happens to
  // the receiver's own key.
  f.WebSearch = {settings.WebSearch.Via, settings.WebSearch.Provider, settings.WebSearch.Off};
  return f;
}

std::string Marshal(const File& file) {
  Writer w;
  w.open();
  w.text("format", file.Format);
  w.key("version");
  // Written by hand after key, because Writer's text members would put the number in quotes.
  jsonx::MarshalTo(w.out, jsonx::Value(file.Version));
  w.list("providers", file.Providers, [&w](const Provider& p) {
    w.open();
    w.text("id", p.ID);
    w.text("kind", p.Kind);
    w.text("baseURL", p.BaseURL);
    w.close();
  });
  w.list("models", file.Models, [&w](const config::Model& m) {
    w.open();
    w.text("id", m.ID);
    w.text("backend", m.BackendID);
    w.text("upstream", m.Upstream);
    w.optionalIfSet("contextWindow", m.ContextWindow);
    w.optionalIfSet("autoCompactAt", m.AutoCompactAt);
    w.optionalIfSet("vision", m.Vision);
    w.optionalIfSet("logprobs", m.Logprobs);
    if (!m.ThinkingOff.empty()) {
      w.key("thinkingOff");
      jsonx::MarshalTo(w.out, jsonx::Value(m.ThinkingOff));  // members in ascending order
    }
    w.close();
  });
  w.key("roles");
  w.open();
  // Main is written even when empty, and always first; the loop skips it so that it doesn't appear
  // twice. The other roles appear only when set.
  w.text("main", file.Roles.Main);
  for (const auto& [slot, label] : kRoleLabels) {
    if (slot != "main") w.textIfSet(slot, config::RoleField(file.Roles, slot));
  }
  w.close();
  w.key("documents");
  w.open();
  w.textIfSet("via", file.Documents.Via);
  w.textIfSet("paddleOCR", file.Documents.PaddleOCR);
  w.textIfSet("local", file.Documents.Local);
  w.flagIfSet("localOnly", file.Documents.LocalOnly);
  w.close();
  w.key("webSearch");
  w.open();
  w.textIfSet("via", file.WebSearch.Via);
  w.textIfSet("provider", file.WebSearch.Provider);
  w.flagIfSet("off", file.WebSearch.Off);
  w.close();
  w.close();
  std::string text = jsonx::HTMLEscape(jsonx::Indent(w.out, "", "  "));
  text += '\n';
  return text;
}

base::Result<File> Parse(std::string_view bytes) {
  auto fail = [](std::string phrase) { return base::Fail(base::Error::New(std::move(phrase))); };
  base::Result<jsonx::Value> parsed = jsonx::Parse(bytes);
  if (!parsed) return fail(std::string(kNotSettings));
  const jsonx::Object* top = parsed->object();
  if (top == nullptr) return fail(std::string(kNotSettings));

  File f;
  const jsonx::Value* format = member(*top, "format");
  if (format == nullptr || format->string() == nullptr || *format->string() != kFormat) {
    return fail(std::string(kNotSettings));
  }
  f.Format = *format->string();
  // A missing or null version is accepted and leaves the File's initial value in place; one that
  // is present but no integer is refused.
  if (const jsonx::Value* version = member(*top, "version")) {
    const std::optional<int64_t> v = jsonx::Int(version);
    if (!v) return fail(std::string(kNotSettings));
    f.Version = *v;
  }

  // The settings file's reader knows the shapes of providers, models, roles, documents and web
  // search already; it reads them here under its own names.
  jsonx::Object shaped;
  // Pairs of the name in the shared file and the name in the settings file. Only "providers"
  // differs. Absent parts are not added to the object, so the settings reader sees them as
  // missing.
  const std::pair<std::string_view, std::string_view> parts[] = {{"providers", "backends"},
                                                                 {"models", "models"},
                                                                 {"roles", "roles"},
                                                                 {"documents", "documents"},
                                                                 {"webSearch", "webSearch"}};
  for (const auto& [name, as] : parts) {
    if (const jsonx::Value* v = member(*top, name)) shaped.emplace(std::string(as), *v);
  }
  config::Config read;
  if (base::Error err = config::DecodeValue(jsonx::Value(std::move(shaped)), read)) {
    return fail(std::string(kNotSettings));
  }
  for (config::Backend& b : read.Backends) {
    // Just these three members are carried over, so an API key written into a shared file by hand
    // doesn't get past this point.
    f.Providers.push_back({std::move(b.ID), std::move(b.Kind), std::move(b.BaseURL)});
  }
  f.Models = std::move(read.Models);
  f.Roles = std::move(read.Roles);
  f.Documents = {read.Documents.Via, read.Documents.PaddleOCR, read.Documents.Local, read.Documents.LocalOnly};
  f.WebSearch = {read.WebSearch.Via, read.WebSearch.Provider, read.WebSearch.Off};

  // Comes before the provider and model checks, so that a newer file with, say, a kind unknown
  // here is answered with the advice to update and not with a complaint about the kind.
  if (f.Version > kVersion) {
    return fail(fmt::format("this settings file is from a newer mirefold (version {}); update mirefold first",
                            f.Version));
  }
  // The set holds views into the IDs in f.Providers. That works because the vector and the IDs are
  // not changed while the set is in use.
  std::unordered_set<std::string_view> providers;
  for (Provider& p : f.Providers) {
    // The default is stored in the File itself, since Merge compares kinds for equality and
    // KindLabel reads them.
    if (p.Kind.empty()) p.Kind = config::kKindOpenAI;
    if (p.Kind != config::kKindOpenAI && p.Kind != config::kKindAnthropic && p.Kind != config::kKindSkerry) {
      return fail(fmt::format("provider {} has an unknown kind {}", base::Quote(p.ID), base::Quote(p.Kind)));
    }
    // Trimming only serves to refuse blank names. The name is kept as written, so "a" and "a " are
    // two different providers.
    if (base::TrimSpace(p.ID).empty() || !providers.insert(p.ID).second) {
      return fail("the providers need unique names");
    }
    if (!usableURL(p.BaseURL)) return fail(fmt::format("provider {} has no usable URL", base::Quote(p.ID)));
  }
  std::unordered_set<std::string_view> models;
  for (const config::Model& m : f.Models) {
    // The backend must match a provider name exactly. This lets Merge find a mapping for every
    // model's provider. Roles are not checked here; Merge empties those that name no model in the
    // file.
    if (m.ID.empty() || !models.insert(m.ID).second || !providers.contains(m.BackendID) || m.Upstream.empty()) {
      return fail(fmt::format("model {} doesn't fit the providers in the file", base::Quote(m.ID)));
    }
  }
  return f;
}

Preview Summarize(const File& file) {
  Preview p;
  for (const Provider& pr : file.Providers) p.Providers.push_back(pr.ID + " (" + KindLabel(pr.Kind) + ")");
  for (const config::Model& m : file.Models) p.Models.push_back(m.ID + " on " + m.BackendID);
  for (const auto& [slot, label] : kRoleLabels) {
    const std::string& id = config::RoleField(file.Roles, slot);
    if (!id.empty()) p.Roles.push_back(std::string(label) + ": " + id);
  }
  return p;
}

std::string KindLabel(std::string_view kind) {
  if (kind == config::kKindSkerry) return "Skerrygate";
  if (kind == config::kKindAnthropic) return "Anthropic";
  // Any other kind lands here, the empty one included.
  return "OpenAI-compatible";
}

// Compares addresses apart from outer blanks and trailing slashes: "host/v1/" equals "host/v1".
// Letter case still counts.
bool sameServer(std::string_view a, std::string_view b) {
  auto clean = [](std::string_view s) {
    s = base::TrimSpace(s);
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
  };
  return clean(a) == clean(b);
}

// Returns the name itself if it is free, else the first free one of "name 2", "name 3" and so on.
// The result is not reserved; the caller has to record it before asking again.
std::string unique(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  if (!taken(name)) return name;
  for (int64_t n = 2;; ++n) {
    std::string candidate = fmt::format("{} {}", name, n);
    if (!taken(candidate)) return candidate;
  }
}

Merged Merge(const config::Config& settings, const File& file) {
  Merged out;
  config::Config& c = out.Settings;
  // Works on a copy, so the caller's settings stay as they were.
  c = settings;

  // A reference into the file, as the merged settings name it; empty when the file has none.
  auto mapped = [](const std::map<std::string, std::string>& ids, const std::string& id) -> std::string {
    if (id.empty()) return "";
    auto it = ids.find(id);
    return it == ids.end() ? "" : it->second;
  };

  std::unordered_set<std::string> providerIDs;
  for (const config::Backend& b : c.Backends) providerIDs.insert(b.ID);
  for (const Provider& p : file.Providers) {
    const config::Backend* target = nullptr;
    // The loop also sees backends added for earlier providers of the file, so two entries with the
    // same kind and server end up as one backend.
    for (const config::Backend& b : c.Backends) {
      if (b.Kind == p.Kind && sameServer(b.BaseURL, p.BaseURL)) {
        target = &b;
        break;
      }
    }
    // A matching backend without a name can't be referred to by models, so a named one is added in
    // that case as well.
    if (target == nullptr || target->ID.empty()) {
      config::Backend added;
      added.ID = unique(p.ID, [&](const std::string& n) { return providerIDs.contains(n); });
      added.Kind = p.Kind;
      added.BaseURL = p.BaseURL;
      providerIDs.insert(added.ID);
      c.Backends.push_back(std::move(added));
      // push_back may move the elements, so the pointer is taken afresh from the stored one.
      target = &c.Backends.back();
    }
    out.Providers[p.ID] = target->ID;
    if (base::TrimSpace(target->APIKey).empty()) out.NeedKeys.push_back(target->ID);
  }

  std::unordered_set<std::string> modelIDs;
  // The first model of each provider and upstream name, models added below included.
  std::map<std::pair<std::string, std::string>, size_t> first;
  for (size_t i = 0; i < c.Models.size(); ++i) {
    modelIDs.insert(c.Models[i].ID);
    // Holds indexes, not pointers, because c.Models grows below. try_emplace keeps the earliest
    // model when several share a backend and upstream name.
    first.try_emplace({c.Models[i].BackendID, c.Models[i].Upstream}, i);
  }
  for (const config::Model& fm : file.Models) {
    config::Model m = fm;
    m.BackendID = mapped(out.Providers, fm.BackendID);
    auto existing = first.find({m.BackendID, m.Upstream});
    // The same upstream model on the same backend is reused under the user's own name, and the
    // file's other values for it, such as the context window, are dropped.
    if (existing != first.end() && !c.Models[existing->second].ID.empty()) {
      out.Models[fm.ID] = c.Models[existing->second].ID;
      continue;
    }
    m.ID = unique(fm.ID, [&](const std::string& n) { return !n.empty() && modelIDs.contains(n); });
    modelIDs.insert(m.ID);
    out.Models[fm.ID] = m.ID;
    first.try_emplace({m.BackendID, m.Upstream}, c.Models.size());
    c.Models.push_back(std::move(m));
  }

  // Roles are replaced as a whole or not at all: without a main role in the file the user's roles
  // stay, and with one, roles the file leaves out become empty.
  if (!file.Roles.Main.empty()) {
    const config::Roles& r = file.Roles;
    c.Roles = {mapped(out.Models, r.Main),     mapped(out.Models, r.Opus),   mapped(out.Models, r.Small),
               mapped(out.Models, r.Decision), mapped(out.Models, r.Vision), mapped(out.Models, r.Codex)};
  }
  c.Documents.Via = mapped(out.Providers, file.Documents.Via);
  c.Documents.PaddleOCR = file.Documents.PaddleOCR;
  c.Documents.Local = file.Documents.Local.empty() ? std::string(config::kLocalOCR) : file.Documents.Local;
  c.Documents.LocalOnly = file.Documents.LocalOnly;
  // The stored key belongs to the provider it was entered for, so it survives only if the provider
  // stays the same. The comparison has to come before Provider is overwritten below.
  if (file.WebSearch.Provider != c.WebSearch.Provider) c.WebSearch.APIKey.clear();
  c.WebSearch.Via = mapped(out.Providers, file.WebSearch.Via);
  c.WebSearch.Provider = file.WebSearch.Provider;
  c.WebSearch.Off = file.WebSearch.Off;
  return out;
}

}  // namespace mirefold::share
