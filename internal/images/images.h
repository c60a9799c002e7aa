// The image describer: a model that cannot see gets a description of each image instead,
// written by the model of the vision role through the engine's internal caller, and remembered
// by the image's SHA-256 for the life of the settings snapshot.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "internal/config/config.h"
#include "internal/hooks/hooks.h"
#include "internal/jsonx/jsonx.h"
#include "internal/lru/lru.h"

namespace mirefold::images {

inline constexpr int64_t kCacheEntries = 128;
inline constexpr int64_t kCacheBytes = 4LL << 20;

inline constexpr std::string_view kPrompt =
    "Describe this image in detail for someone who cannot see it, including any text it contains.";

class Describer final : public hooks::ImageDescriber {
 public:
  // The model is copied; the caller is the snapshot's internal chat-completions caller.
  Describer(config::Model model, std::shared_ptr<hooks::ModelCaller> caller);

  // The description, or the empty text when the model gave none after a retry. Never fails
  // otherwise and logs nothing; safe to call from several tasks at once.
  std::string Describe(const base::Context& ctx, std::string_view image, std::string_view mediaType) override;

  // The answer of one call, cleaned; empty on a failure or a status outside 2xx.
  std::string ask(const base::Context& ctx, const jsonx::Value& body);

 private:
  const config::Model model_;
  const std::shared_ptr<hooks::ModelCaller> caller_;
  lru::Cache<std::string> cache_{kCacheEntries, kCacheBytes};
};

std::shared_ptr<Describer> New(config::Model model, std::shared_ptr<hooks::ModelCaller> caller);

// ---- Module-internal helpers, declared here for the tests ----

// The first request is short and switches reasoning off; the retry after an empty answer has
// room for a model that reasons anyway, and no switch (which some backends refuse).
enum class Attempt { kFirst, kRetry };

// The chat-completions body; the caller adds "model" and "stream".
jsonx::Value requestBody(std::string_view image, std::string_view mediaType, const jsonx::Object& thinkingOff,
                         Attempt attempt);
// The answer without its reasoning blocks, also one whose opening tag the model never wrote.
std::string stripThinking(std::string_view answer);

}  // namespace mirefold::images
