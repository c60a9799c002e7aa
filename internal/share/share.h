// The shareable settings file: a small JSON document that hands a working setup of providers,
// models, roles and the document and web-search choices to someone else without handing over a
// secret. It never carries an API key, the access token, the port, the header timeout or any
// launch setting, and the addresses it carries have no credentials in them.
//
// Reading checks the file as a whole and fails with one short lower-case phrase; merging lays
// a file over a settings draft, reusing providers that point at the same server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "internal/config/config.h"

namespace mirefold::share {

inline constexpr std::string_view kFormat = "mirefold-settings";
inline constexpr int64_t kVersion = 1;

// A provider without its key and recommendations.
struct Provider {
  std::string ID;
  config::BackendKind Kind;
  std::string BaseURL;
};

struct Documents {
  std::string Via;
  std::string PaddleOCR;
  config::LocalExtraction Local;
  bool LocalOnly = false;
};

// The web-search choice; there is no key.
struct WebSearch {
  std::string Via;
  config::SearchProvider Provider;
  bool Off = false;
};

struct File {
  std::string Format;
  int64_t Version = 0;
  std::vector<Provider> Providers;
  std::vector<config::Model> Models;
  config::Roles Roles;
  share::Documents Documents;
  share::WebSearch WebSearch;
};

// What an import would bring, one line each.
struct Preview {
  std::vector<std::string> Providers;  // "id (kind label)"
  std::vector<std::string> Models;     // "id on provider"
  std::vector<std::string> Roles;      // "Label: model", roles that are set, in role order
};

// The settings' shareable part. Base URLs lose a user-info part and query parameters named
// like a key or token, so the file never carries a secret.
File Export(const config::Config& settings);
// Two-space indented JSON, keys in the file's order, followed by one newline.
std::string Marshal(const File& file);
// Checks and reads a file; the failure is a short lower-case phrase.
base::Result<File> Parse(std::string_view bytes);
Preview Summarize(const File& file);
// "Skerrygate", "Anthropic" or "OpenAI-compatible".
std::string KindLabel(std::string_view kind);

// The same address once blanks around it and trailing slashes are dropped.
bool sameServer(std::string_view a, std::string_view b);
// The name, or "name 2", "name 3", ... the first that is not taken.
std::string unique(const std::string& name, const std::function<bool(const std::string&)>& taken);

struct Merged {
  config::Config Settings;
  std::map<std::string, std::string> Providers;  // file provider id -> settings provider id
  std::map<std::string, std::string> Models;     // file model id -> settings model id
  std::vector<std::string> NeedKeys;             // settings provider ids without a key
};
// Lays the file over a copy of the settings; the settings given are not changed.
Merged Merge(const config::Config& settings, const File& file);

}  // namespace mirefold::share
