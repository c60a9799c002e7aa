/*
 * Turns backend failures into errors an Anthropic client understands. FromUpstream handles a reply
 * that arrived: ParseUpstream reads the body, statusFor maps the status, RetryHeaders picks the
 * headers, and the message is then rewritten or scrubbed. Transport handles a send that failed.
 * API, Invalid and NotFound build errors directly.
 */
#include "internal/apierr/anthropic.h"

#include <array>
#include <utility>

#include "base/context.h"
#include "base/text.h"
#include "internal/apierr/scrub.h"
#include "internal/upstream/errors.h"

namespace mirefold::apierr {
namespace {

// The backend error types that mean the same to an Anthropic client as they did to us; other
// types (authentication_error, permission_error, ...) describe our credentials, not the client's.
constexpr std::array<std::string_view, 6> kKeptTypes = {
    "invalid_request_error", "rate_limit_error", "overloaded_error", "api_error", "not_found_error", "request_too_large",
};

bool kept(std::string_view type) {
  for (std::string_view k : kKeptTypes) {
    if (k == type) return true;
  }
  return false;
}

struct StatusType {
  int status;
  std::string_view type;
};

// The order matters: exact statuses come before the ranges. So 529 stays an overload, 500 stays
// 500 as api_error, 418 becomes 400, and a stray 302 becomes 502. A 401 or 403 turns into 502,
// since the client's own key was not what was refused.
StatusType statusFor(int s) {
  if (s == 400 || s == 422) return {400, "invalid_request_error"};
  if (s == 401 || s == 403) return {502, "api_error"};
  if (s == 404) return {404, "not_found_error"};
  if (s == 413) return {413, "request_too_large"};
  if (s == 429) return {429, "rate_limit_error"};
  if (s == 503 || s == 529) return {s, "overloaded_error"};
  if (s >= 500) return {s, "api_error"};
  if (s >= 400) return {400, "invalid_request_error"};
  return {502, "api_error"};
}

// A missing member and one that is not a string both read as "".
std::string stringOf(const jsonx::Value* v) {
  if (v == nullptr) return "";
  const std::string* s = v->string();
  return s != nullptr ? *s : "";
}

int64_t intOrZero(const jsonx::Value* v) {
  if (v == nullptr) return 0;
  return jsonx::Int(v).value_or(0);
}

}  // namespace

jsonx::Value Anthropic::Body() const {
  return jsonx::Object{
      {"type", "error"},
      {"error", jsonx::Object{{"type", Type}, {"message", Message}}},
  };
}

Anthropic API(int status, std::string message) { return {status, "api_error", std::move(message), {}}; }
Anthropic Invalid(std::string message) { return {400, "invalid_request_error", std::move(message), {}}; }
Anthropic NotFound(std::string message) { return {404, "not_found_error", std::move(message), {}}; }

UpstreamError ParseUpstream(std::string_view body) {
  UpstreamError out;
  const std::string_view text = base::TrimSpace(body);
  if (text.empty()) return out;
  const jsonx::Value obj = jsonx::ParseObject(body);
  // A body that is not a JSON object, such as a plain text or HTML page, becomes the message
  // whole.
  if (obj.IsNull()) {
    out.Message = std::string(text);
    return out;
  }

  if (const jsonx::Value* e = jsonx::Member(obj, "error")) {
    // A plain string under "error" carries no type or token counts, so those keep their defaults.
    if (const std::string* s = e->string()) {
      out.Message = *s;
    } else if (e->object() != nullptr) {
      out.Message = stringOf(jsonx::Member(*e, "message"));
      if (out.Message.empty()) out.Message = stringOf(jsonx::Member(*e, "detail"));
      out.Type = stringOf(jsonx::Member(*e, "type"));
      out.PromptTokens = intOrZero(jsonx::Member(*e, "n_prompt_tokens"));
      out.ContextSize = intOrZero(jsonx::Member(*e, "n_ctx"));
    }
  }

  // Top-level keys are tried only when "error" gave no message; a type or count found there is
  // kept.
  if (out.Message.empty()) {
    for (std::string_view key : {"message", "detail", "msg"}) {
      const jsonx::Value* v = jsonx::Member(obj, key);
      if (v == nullptr) continue;
      if (const std::string* s = v->string(); s != nullptr && !s->empty()) {
        out.Message = *s;
        break;
      }
      // Items with the msg values "a" and "b" give "a; b". A non-empty list ends the search even
      // if no item has a msg, and the body text is then used.
      if (const jsonx::Array* list = v->array(); list != nullptr && !list->empty()) {
        // FastAPI validation errors: a list of {"loc", "msg", "type"} objects.
        std::string joined;
        for (const jsonx::Value& item : *list) {
          if (item.object() == nullptr) continue;
          const std::string msg = stringOf(jsonx::Member(item, "msg"));
          if (msg.empty()) continue;
          if (!joined.empty()) joined += "; ";
          joined += msg;
        }
        out.Message = std::move(joined);
        break;
      }
    }
  }

  if (out.Message.empty()) out.Message = std::string(text);
  return out;
}

Header RetryHeaders(const Header& reply) {
  Header out;
  for (std::string_view name : {"Retry-After", "Retry-After-Ms", "X-Should-Retry"}) {
    const std::string v = reply.Get(name);
    if (!v.empty()) out.Set(name, v);
  }
  for (const auto& [key, values] : reply) {
    // Header names are compared in lower case, but the reply's own spelling is passed on.
    if (!base::AsciiLower(key).starts_with("anthropic-ratelimit-")) continue;
    for (const std::string& v : values) out.Add(key, v);
  }
  return out;
}

Anthropic Transport(const base::Error& failure) {
  // Tested first, so a failure that matches both kinds is reported as 504 rather than 499.
  if (failure.Is(upstream::kErrNoAnswer)) return API(504, upstream::kErrNoAnswer.Text);
  if (failure.Is(base::kCanceled)) return API(499, "cancelled");
  return API(502, "the backend could not be reached: " + Scrub(upstream::Describe(failure)));
}

Anthropic FromUpstream(int status, std::string_view body, const Header& reply, BackendType backendType) {
  const UpstreamError up = ParseUpstream(body);
  const StatusType st = statusFor(status);
  Anthropic out{st.status, std::string(st.type), "", RetryHeaders(reply)};
  const bool credentials = status == 401 || status == 403;
  // Only the type changes, not the status: under kKeep, a 500 with "overloaded_error" stays 500. A
  // credentials refusal never takes the backend's type.
  if (backendType == BackendType::kKeep && !up.Type.empty() && !credentials && kept(up.Type)) out.Type = up.Type;

  if (status == 400 || status == 413 || status == 422) {
    // A non-empty result replaces the mapped status and type, so a 413 can leave as 400. The retry
    // headers stay in out.
    std::string rewritten = RewriteContextLength(up.Message, up.Type, up.PromptTokens, up.ContextSize);
    if (!rewritten.empty()) {
      out.Status = 400;
      out.Type = "invalid_request_error";
      out.Message = std::move(rewritten);
      return out;
    }
  }

  if (credentials) {
    out.Message = "the model backend rejected mirefold's credentials";
    if (!up.Message.empty()) out.Message += ": " + Scrub(up.Message);
  } else {
    out.Message = Scrub(up.Message);
  }
  // The text names the backend's status, not the mapped one: an empty 302 reply gives Status 502
  // and "backend returned HTTP 302".
  if (out.Message.empty()) out.Message = "backend returned HTTP " + std::to_string(status);
  return out;
}

}  // namespace mirefold::apierr
