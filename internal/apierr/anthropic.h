// Client errors in the Anthropic Messages shape, and the reading of backend error replies that
// both client shapes share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/header.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::apierr {

using Header = http::Header;

struct Anthropic {
  int Status = 0;
  std::string Type;
  std::string Message;
  apierr::Header Header;  // extra reply headers: the backend's retry and rate-limit headers

  // {"type": "error", "error": {"type": Type, "message": Message}}
  jsonx::Value Body() const;
};

Anthropic API(int status, std::string message);
Anthropic Invalid(std::string message);
Anthropic NotFound(std::string message);

// What a backend error body says, as far as it can be read.
struct UpstreamError {
  std::string Message;
  std::string Type;          // the backend's own error type; empty when it gave none
  int64_t PromptTokens = 0;  // "n_prompt_tokens" of the "error" object; 0 when unknown
  int64_t ContextSize = 0;   // "n_ctx" of the "error" object; 0 when unknown
};

// Reads the message out of the error body shapes backends send (OpenAI's, Anthropic's,
// FastAPI's "detail" lists, llama.cpp's token counts); falls back to the trimmed body text.
UpstreamError ParseUpstream(std::string_view body);

// The headers a client may see of a backend reply: the first value of Retry-After,
// Retry-After-Ms and X-Should-Retry, and every value of every anthropic-ratelimit-* header.
Header RetryHeaders(const Header& reply);

// A failure of upstream Send: 504 for the header timeout, 499 for a cancelled request, 502 with
// the scrubbed failure text for everything else.
Anthropic Transport(const base::Error& failure);

// Whether FromUpstream lets a backend's own error type through when it is one clients know
// (kKeep, for the relays to Anthropic-native backends) or always takes the type from the status.
enum class BackendType { kDrop, kKeep };

// A backend error reply (status 400 or more, or an unexpected one) as an Anthropic error.
Anthropic FromUpstream(int status, std::string_view body, const Header& reply, BackendType backendType);

}  // namespace mirefold::apierr
