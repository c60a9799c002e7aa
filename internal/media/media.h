// Attachments into text: document attachments, and image attachments that the target model
// cannot take, are replaced by text before a request is translated and sent. Documents the
// engine can read itself are inlined; everything else goes to the document reader. Images go to
// the image describer. Every outcome, good or bad, becomes a bracketed English notice in the
// conversation: an attachment never makes a request fail.
//
// Inside a Messages tool result and inside a Responses function-call output the text is written
// as a part of type kAttachmentTextType, which the translators turn back into plain text.
//
// Inputs are never modified. Results share every untouched value with the input (jsonx values
// share on copy), and Base64 payloads are read where they sit in the request, never copied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "internal/hooks/hooks.h"
#include "internal/jsonx/jsonx.h"
#include "internal/upstream/client.h"

namespace mirefold::media {

// The part type of attachment text inside tool results and function-call outputs.
inline constexpr std::string_view kAttachmentTextType = "mirefold_attachment_text";

// The size limit of one attachment when Context::MaxFetchBytes is 0 or less.
inline constexpr int64_t kMaxBytes = 32LL << 20;

// What each front end hands over per request.
struct Context {
  std::shared_ptr<hooks::DocumentReader> Reader;    // null: document reading is not available
  std::shared_ptr<hooks::ImageDescriber> Describer;  // set only while the vision role names a model
  bool ModelHasVision = false;                       // the target model takes images
  std::string ModelID;                               // the target model's configured id
  std::optional<upstream::Client> Fetcher;           // absent: a default client made once on first use
  std::shared_ptr<hooks::EventLog> Log;              // "document" events; null: none recorded
  int64_t MaxFetchBytes = 0;                         // per attachment; 0 or less: kMaxBytes
};

// Anthropic Messages: the same body (the very same object) when nothing was changed, otherwise
// a shallow copy whose "messages" is a new list. Image blocks of user messages are replaced only
// when the model has no vision; document blocks always are.
jsonx::Value ProcessMessages(const base::Context& ctx, const jsonx::Value& body, const Context& mc);

// Chat completions: a new "messages" list in which every object item is a shallow copy, with
// file and image parts replaced by "text" parts where needed.
jsonx::Array ProcessChatMessages(const base::Context& ctx, const jsonx::Array& messages, const Context& mc);

// Responses: a new "input" list built the same way; parts of a message's "content" become
// "input_text", parts of a function call's "output" kAttachmentTextType.
jsonx::Array ProcessResponsesInput(const base::Context& ctx, const jsonx::Array& input, const Context& mc);

// A Base64 data URL ("data:<media type>[;...];base64,<payload>"). MediaType is lower case
// ("application/octet-stream" when none is given); Data is the payload still in Base64 and
// views the argument, so it is valid only while the argument's storage is.
struct DataURLParts {
  std::string MediaType;
  std::string_view Data;
};
// nullopt when the text is not a Base64 data URL ("data:" in lower case, a comma, a "base64"
// marker in any case).
std::optional<DataURLParts> DataURL(std::string_view url);

// ---- Module-internal helpers, declared here for the tests ----

// Trims tabs and the Unicode space separators at both ends; line breaks stay.
std::string_view trimSpaces(std::string_view s);
// Drops every character outside A-Z, a-z, 0-9, "+" and "/", then decodes the rest as standard
// unpadded Base64, in one pass. nullopt when one character is left over after the groups of
// four, or when a non-empty input yields no bytes.
std::optional<std::string> decodeLenient(std::string_view data);
// The media type of a file given as bare Base64, from its data and its name.
std::string guessMediaType(std::string_view name, std::string_view data);

}  // namespace mirefold::media
