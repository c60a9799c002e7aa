#include "internal/hooks/hooks.h"

#include <utility>

namespace mirefold::hooks {

namespace {

void putText(jsonx::Object& o, const char* key, const std::string& v) {
  if (!v.empty()) o.emplace(key, jsonx::Value(v));
}

void putInt(jsonx::Object& o, const char* key, int64_t v) {
  if (v != 0) o.emplace(key, jsonx::Value(v));
}

}  // namespace

Event RequestEvent(std::string_view route, std::string_view model, int status, int64_t latencyMS) {
  Event e;
  e.Kind = "request";
  e.Route = std::string(route);
  e.Model = std::string(model);
  e.Status = status;
  e.LatencyMS = latencyMS;
  return e;
}

Event ErrorEvent(std::string_view model, std::string_view message) {
  Event e;
  e.Kind = "error";
  e.Message = std::string(model) + ": " + std::string(message);
  return e;
}

jsonx::Value ToJSON(const Event& e) {
  jsonx::Object o;
  o.emplace("Kind", jsonx::Value(e.Kind));
  putText(o, "Route", e.Route);
  putText(o, "Model", e.Model);
  putInt(o, "Status", e.Status);
  putInt(o, "LatencyMS", e.LatencyMS);
  putInt(o, "Stage", e.Stage);
  if (e.PBlock != 0) o.emplace("PBlock", jsonx::Value(e.PBlock));
  putInt(o, "Severity", e.Severity);
  putText(o, "Fallback", e.Fallback);
  putText(o, "Name", e.Name);
  putInt(o, "Pages", e.Pages);
  putInt(o, "OCRPages", e.OCRPages);
  putText(o, "Query", e.Query);
  putInt(o, "Results", e.Results);
  putText(o, "Message", e.Message);
  return jsonx::Value(std::move(o));
}

void SwitchThinkingOff(jsonx::Object& body, const jsonx::Object& thinkingOff) {
  if (thinkingOff.empty()) {
    body["chat_template_kwargs"] = jsonx::Value(jsonx::Object{{"enable_thinking", jsonx::Value(false)}});
    return;
  }
  for (const auto& [key, value] : thinkingOff) body[key] = jsonx::Clone(value);
}

}  // namespace mirefold::hooks
