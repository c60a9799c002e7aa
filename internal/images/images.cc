#include "internal/images/images.h"

#include <re2/re2.h>

#include <utility>

#include "base/base64.h"
#include "base/text.h"

namespace mirefold::images {
namespace {

using jsonx::Value;

constexpr int kFirstMaxTokens = 1500;
constexpr int kRetryMaxTokens = 8192;

// Compiled once, before any request; shortest match, across line breaks.
const RE2& thinkBlock() {
  static const RE2* re = new RE2(R"(<think>[\s\S]*?</think>)");
  return *re;
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

Value requestBody(std::string_view image, std::string_view mediaType, const jsonx::Object& thinkingOff,
                  Attempt attempt) {
  std::string url = "data:";
  url += mediaType;
  url += ";base64,";
  url += base::Base64Encode(image, base::Base64::kStd);
  jsonx::Array content{
      Value(jsonx::Object{{"type", Value("image_url")}, {"image_url", Value(jsonx::Object{{"url", Value(std::move(url))}})}}),
      Value(jsonx::Object{{"type", Value("text")}, {"text", Value(kPrompt)}}),
  };
  jsonx::Object body{
      {"max_tokens", Value(attempt == Attempt::kFirst ? kFirstMaxTokens : kRetryMaxTokens)},
      {"messages",
       Value(jsonx::Array{Value(jsonx::Object{{"role", Value("user")}, {"content", Value(std::move(content))}})})},
  };
  if (attempt == Attempt::kFirst) hooks::SwitchThinkingOff(body, thinkingOff);
  return Value(std::move(body));
}

std::string stripThinking(std::string_view answer) {
  std::string rest(answer);
  RE2::GlobalReplace(&rest, thinkBlock(), "");
  size_t close = rest.find("</think>");
  if (close == std::string::npos) return rest;
  std::string_view before = std::string_view(rest).substr(0, close);
  std::string after = rest.substr(close + std::string_view("</think>").size());
  // Text before a stray closing tag is reasoning whose opening tag never came, unless an
  // opening tag left unclosed shows that the tags are the model's own text.
  if (blank(before) || rest.find("<think>") == std::string::npos) return after;
  return rest;
}

Describer::Describer(config::Model model, std::shared_ptr<hooks::ModelCaller> caller)
    : model_(std::move(model)), caller_(std::move(caller)) {}

std::string Describer::ask(const base::Context& ctx, const Value& body) {
  if (!caller_) return "";
  base::Result<hooks::ChatResult> r = caller_->Chat(ctx, model_, body);
  if (!r || r->Status < 200 || r->Status > 299) return "";
  std::string_view content = jsonx::Str(jsonx::Get(r->JSON, {"choices", int64_t{0}, "message", "content"}));
  return std::string(base::TrimSpace(stripThinking(content)));
}

std::string Describer::Describe(const base::Context& ctx, std::string_view image, std::string_view mediaType) {
  std::string key = lru::SHA256(image);
  if (std::optional<std::string> hit = cache_.Get(key)) return *hit;
  std::string text = ask(ctx, requestBody(image, mediaType, model_.ThinkingOff, Attempt::kFirst));
  if (text.empty() && !ctx.Done()) text = ask(ctx, requestBody(image, mediaType, {}, Attempt::kRetry));
  if (!text.empty()) cache_.Put(std::move(key), text, static_cast<int64_t>(text.size()));
  return text;
}

std::shared_ptr<Describer> New(config::Model model, std::shared_ptr<hooks::ModelCaller> caller) {
  return std::make_shared<Describer>(std::move(model), std::move(caller));
}

}  // namespace mirefold::images
