// The request side of the Responses front end: a stateless Responses request (instructions and
// the whole conversation as input items, resent by the client every time) becomes one new
// chat-completions body.
//
// Everything here is a pure function of its arguments: results are new JSON values that share
// the request's strings and subtrees (jsonx values share on copy), the request is never changed,
// and nothing fails. A member of the wrong JSON kind counts as absent; unknown item types and
// roles are skipped; what cannot be mapped becomes a bracketed English notice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/jsonx/jsonx.h"
#include "internal/responses/tools.h"

namespace mirefold::responses {

// The chat messages for the request's input (a string or a list of items; the handler passes
// the list after attachments were rewritten) and its instructions. Developer and system messages
// before the first chat message join the instructions in one leading system message; later ones
// become user messages wrapped in "<developer>" tags. Reasoning items ride on the next assistant
// message or tool call. Attachments of tool outputs follow their tool messages in one user
// message. nullopt when nothing could be translated.
// instructions is the request's "instructions" member (nullptr or a non-string: none).
std::optional<jsonx::Array> translateMessages(const jsonx::Value& input, const jsonx::Value* instructions,
                                              const Registry& reg);

// The tools carried by the input's "additional_tools" items, in order.
jsonx::Array additionalTools(const jsonx::Value& input);

// The chat-completions body (without "model") for the Responses request body. tools are the
// chat tools of translateTools, with the emulated web-search function already appended when
// there is one. contextWindow 0 means unknown (no budget clamp). Only model.ThinkingOff is read.
jsonx::Value chatRequest(const jsonx::Value& body, jsonx::Array messages, jsonx::Array tools, const Registry& reg,
                         int64_t contextWindow, const config::Model& model);

// The chat "response_format" for the request's "text" member; null when none.
jsonx::Value responseFormat(const jsonx::Value* text);

// Lowers the body's "max_tokens" so that the estimated prompt, a tenth of it and 128 tokens fit
// the window, never below 256. Does nothing when the window is 0 or less or "max_tokens" is not
// an integer above 0. The body must be an object nobody else reads (it is changed in place).
void clampMaxTokens(jsonx::Value& body, int64_t window);

// The estimated token count of a JSON text: plain bytes cost a quarter token; runs of 2048 or
// more Base64-like characters are priced by length alone (PDF data by its decoded size, at most
// 60000; anything else 1600). One pass, nothing allocated.
int64_t estimateTokens(std::string_view json);

// estimateTokens(jsonx::Marshal(v)), counted over the tree without writing the text, so a body
// whose budget is checked is still serialised only once, when it is sent.
int64_t estimateMarshaledTokens(const jsonx::Value& v);

// ---- Pieces of the translation, exposed for the tests ----

// The plain text of a message's content: a string as it is (shared), the non-empty texts of a
// list's "text", "input_text" and "output_text" parts joined by a blank line, else "". Always a
// string value.
jsonx::Value messageText(const jsonx::Value* content);

// The chat content of a user or assistant message: text, or for a user a list of parts (image
// parts, notices for unread files, unknown parts unchanged); a lone text part becomes its text.
jsonx::Value messageContent(const jsonx::Value* content, std::string_view role);

// The text of a reasoning item: its content texts joined by a blank line, else its summary texts.
std::string reasoningText(const jsonx::Value& item);

struct ToolOutputParts {
  jsonx::Value text;  // always a string value
  jsonx::Array attachments;
};
// A function-call output as the text of a tool message and the attachment parts (images, notices
// for unread files, attachment texts) that move to the user message after the tool messages.
ToolOutputParts toolOutput(const jsonx::Value* output);

// The chat image part for an "input_image" part.
jsonx::Value imagePart(const jsonx::Value& part);

// "[attached file "<name>" could not be read: only inline file_data is supported]".
std::string unreadableFile(const jsonx::Value& part);

}  // namespace mirefold::responses
