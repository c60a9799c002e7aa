// The settings document (one JSON file holds all configuration), its defaults, where the file
// lives, how it is read and atomically written, the access token, and the small queries over
// the document that the rest of the program uses.
//
// Every record is a plain value. Nobody changes a list of a Config in place once it is shared,
// so copies may be handed between threads freely.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::config {

// Provider kind. Any other text is stored unchanged; an empty kind becomes "openai" on Load.
using BackendKind = std::string;
inline constexpr std::string_view kKindOpenAI = "openai";
inline constexpr std::string_view kKindAnthropic = "anthropic";
inline constexpr std::string_view kKindSkerry = "skerry";  // the hosted gateway

// documents.local: how documents are read locally. Empty becomes "ocr" on Load.
using LocalExtraction = std::string;
inline constexpr std::string_view kLocalOCR = "ocr";
inline constexpr std::string_view kLocalText = "text";
inline constexpr std::string_view kLocalOff = "off";

// webSearch.provider: a search service of the user's own.
using SearchProvider = std::string;
inline constexpr std::string_view kSearchTavily = "tavily";
inline constexpr std::string_view kSearchBrave = "brave";

inline constexpr int64_t kDefaultPort = 18775;

// The two kinds of bad settings content. Load's error wraps one of them (test with Is), so a
// caller can tell a file that is not JSON, or holds a value of the wrong type, from a file
// that could not be read at all.
inline const base::Sentinel kErrJSONSyntax{"invalid JSON"};
inline const base::Sentinel kErrJSONType{"JSON value of the wrong type"};

// A gateway's suggested upstream model name per role; every key is written only when set.
struct Recommended {
  std::string Main;
  std::string Opus;
  std::string Small;
  std::string Decision;
  std::string Vision;
  std::string Codex;
};

// The model id per role. "main" is always written, the others only when set.
struct Roles {
  std::string Main;      // the default model
  std::string Opus;      // serves opus-class requests
  std::string Small;     // serves haiku-class requests
  std::string Decision;  // the auto-mode decision model
  std::string Vision;    // describes images
  std::string Codex;     // the Codex launcher's model
};

// The field of a Roles or Recommended record that a role slot names: "main", "opus", "small",
// "decision", "vision" or "codex"; any other text names main.
template <class R>
auto& RoleField(R& roles, std::string_view slot) {
  if (slot == "opus") return roles.Opus;
  if (slot == "small") return roles.Small;
  if (slot == "decision") return roles.Decision;
  if (slot == "vision") return roles.Vision;
  if (slot == "codex") return roles.Codex;
  return roles.Main;
}

// One model provider.
struct Backend {
  std::string ID;
  BackendKind Kind;
  std::string BaseURL;  // includes the API's version path; request paths are appended
  std::string APIKey;
  std::optional<config::Recommended> Recommended;
};

// One configured model.
struct Model {
  std::string ID;         // the name clients and roles use
  std::string BackendID;  // JSON "backend": the serving provider's ID
  std::string Upstream;   // the name sent to the provider
  std::optional<int64_t> ContextWindow;
  std::optional<int64_t> AutoCompactAt;
  std::optional<bool> Vision;
  std::optional<bool> Logprobs;
  // Request members merged into a chat-completions request to switch reasoning off. Numbers
  // keep their text exactly as read.
  jsonx::Object ThinkingOff;

  // AutoCompactAt when present (whatever its value); else 85% of ContextWindow, truncated
  // toward zero, when that is present; else 0.
  int64_t EffectiveAutoCompactAt() const;
};

struct Documents {
  std::string Via;  // ID of the provider that reads documents by OCR
  std::string PaddleOCR;
  LocalExtraction Local;
  bool LocalOnly = false;  // never send documents to a provider
};

struct WebSearch {
  std::string Via;  // ID of the provider that searches
  SearchProvider Provider;
  std::string APIKey;
  bool Off = false;
};

// The launch choice remembered for one tool.
struct LaunchChoice {
  std::string Model;
  std::string Heavy;
  std::string Background;
  std::string Folder;
};

struct Launch {
  std::string Terminal;
  std::string PermissionMode;
  bool OpenAtLogin = false;
  std::vector<std::string> RecentFolders;
  std::string DefaultModel;
  std::map<std::string, LaunchChoice> Last;  // tool name ("claude", "codex") -> choice
};

// The settings document. A value-initialised Config is empty; Default() gives the defaults.
struct Config {
  int64_t Port = 0;
  std::string AccessToken;
  std::vector<config::Backend> Backends;  // in the user's order
  std::vector<config::Model> Models;      // in the user's order
  config::Roles Roles;
  config::Documents Documents;
  config::WebSearch WebSearch;
  config::Launch Launch;
  double HeaderTimeoutSeconds = 0;  // replaces the engine's default header wait when above 0

  // The queries below point into this document: the pointer stays valid while the document
  // lives unchanged. nullptr means none. Ids are compared exactly; the first match wins.

  // The first model with exactly this id; none for the empty id.
  const config::Model* Model(std::string_view id) const;
  // The first provider with exactly this id (the empty id matches a provider without one).
  const config::Backend* Backend(std::string_view id) const;
  // The first provider of kind "skerry" whose key is not blank.
  const config::Backend* Gateway() const;
  // The provider that runs web searches: none when search is off; the provider named by
  // webSearch.via when set (none when no provider has it); Gateway() when no search service
  // of the user's own is chosen; else none.
  const config::Backend* SearchVia() const;
  // The provider that reads documents by OCR: none when documents.localOnly; the provider
  // named by documents.via when set (none when missing); Gateway() when no PaddleOCR address
  // is set (blank counts as unset); else none.
  const config::Backend* DocumentsVia() const;
  // roles.main is set, names a configured model, and that model's provider exists.
  bool Configured() const;
};

// True for the providers spoken to in the chat-completions dialect ("openai", "skerry").
bool ChatCompletions(std::string_view kind);

// Scheme, "://" and host (with port) of the provider's trimmed base URL, followed by path
// (the base URL's own path is dropped); empty when the URL does not parse or lacks a scheme
// or a host. Example: " https://gw.example:8443/v1 " with "/join" gives
// "https://gw.example:8443/join".
std::string GatewayURL(const config::Backend& backend, std::string_view path);

// The default document: port 18775, no token, the hosted gateway as the only provider (its
// host name as id, its built-in address + "/v1" as base URL), no models, documents.local "ocr".
Config Default();

// A fresh access token: 32 random bytes in URL-safe Base64 without padding (43 characters).
std::string NewAccessToken();

// The settings file's path: "mirefold.json" beside the running executable (symbolic links
// resolved) when such a file or folder exists, else
// $XDG_CONFIG_HOME (or ~/.config)/Quenterra/mirefold/mirefold.json. Fails only when no
// configuration folder is known. Neither reads nor creates anything.
base::Result<std::string> Path();

struct LoadResult {
  config::Config Settings;  // always usable, even with an error
  base::Error Err;
};

// Reads the settings file over the defaults and normalises the result (port 0 -> 18775, empty
// documents.local -> "ocr", empty provider kind -> "openai"). A missing file counts as empty.
// A blank access token is replaced by a new one and the document saved at once; a failure of
// that save comes back with the document, new token included. A read failure gives the
// defaults (empty token) and the read error; bad content gives fresh defaults and
// "<path>: <cause>" with the cause kErrJSONSyntax or kErrJSONType. Only the token save writes.
LoadResult Load(const std::string& path);

// Writes the document exactly as given (no normalisation) atomically: the folder is made with
// mode 0700, the file gets mode 0600, and a failure leaves the previous file untouched.
base::Error Save(const std::string& path, const Config& settings);

enum class Layout : uint8_t {
  kIndented,  // one member or element a line, two spaces a level
  kCompact,   // no whitespace at all
};

// The document as JSON: members in field order (thinkingOff's in ascending byte order), "<",
// ">" and "&" in strings escaped, no final newline. Save writes Encode(settings) and a
// newline. Fails only on a non-finite headerTimeoutSeconds.
base::Result<std::string> Encode(const Config& settings, Layout layout = Layout::kIndented);

// Lays the JSON document in `bytes` over `into`: keys present replace values, absent keys keep
// them; keys match fields without regard to letter case; unknown keys are ignored; a list
// replaces the list and each of its entries starts empty; an object read into a map adds its
// members to it; null empties a list, a map or an optional value and leaves anything else as
// it was. The whole input is checked as JSON
// first (kErrJSONSyntax); a value of the wrong type or an integer out of range is
// kErrJSONType. On error `into` may be partly changed.
base::Error Decode(std::string_view bytes, Config& into);
// The same over an already parsed value (no syntax check).
base::Error DecodeValue(const jsonx::Value& value, Config& into);

namespace detail {
// Path's rule with its inputs given: exe is the executable's path as reported (resolved here),
// xdgConfigHome and home are the environment's values (nullptr when unset).
base::Result<std::string> ResolvePath(const std::string& exe, const char* xdgConfigHome,
                                      const char* home);
}  // namespace detail

}  // namespace mirefold::config
