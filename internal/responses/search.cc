#include "internal/responses/search.h"

#include <string>

namespace mirefold::responses {

using jsonx::Value;

std::optional<hooks::SearchLimits> findSearchTool(const jsonx::Array& untranslated, const Registry& reg) {
  // A client tool of that flat name keeps it; emulating on top would steal its calls.
  if (reg.resolve("web_search") != nullptr) return std::nullopt;
  for (const Value& tool : untranslated) {
    if (!jsonx::Type(tool).starts_with("web_search")) continue;
    hooks::SearchLimits found;
    if (const jsonx::Array* domains = jsonx::Arr(jsonx::Get(tool, {"filters", "allowed_domains"}))) {
      for (const Value& d : *domains) {
        if (const std::string* s = d.string()) found.AllowedDomains.push_back(*s);
      }
    }
    return found;
  }
  return std::nullopt;
}

}  // namespace mirefold::responses
