// The request side of the Messages front end for backends that speak chat completions: the
// Anthropic conversation (system prompt, messages, content blocks, earlier engine-run web
// searches) becomes chat-completions messages, and the whole Messages request becomes a new
// chat-completions body.
//
// Everything here is a pure function of the request: results are new JSON values that share
// the request's strings and subtrees (jsonx values share on copy), the request is never
// changed, and nothing fails. Values of the wrong kind count as absent; unknown roles and
// block types are dropped; what cannot be mapped becomes a bracketed English notice.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/hooks/websearch.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::messages {

using ToolNames = std::set<std::string, std::less<>>;

// ---- The conversation ----

// The text of a system prompt or of a message's content: a string as it is, a list's non-empty
// "text" strings joined with "\n", anything else "". Always a string value; it shares the
// input's text when no joining is needed.
jsonx::Value systemText(const jsonx::Value* v);

// The chat messages of an Anthropic message list, in order; each message gives its own.
jsonx::Array translateMessages(const jsonx::Array& messages);
// Appends the messages of one user turn's content: its tool messages first, then at most one
// user message (attachments moved out of tool results lead, under a heading per result).
void userMessage(const jsonx::Value* content, jsonx::Array& out);
// Appends the messages of one assistant turn's content: assistant messages and, for searches
// the engine answered in that turn, the matching tool messages.
void assistantMessage(const jsonx::Value* content, jsonx::Array& out);

// The content part for an "image" block: an image_url part, or a text notice.
jsonx::Value imagePart(const jsonx::Value& block);
// "[document: <name> could not be read (<reason>)]".
std::string documentNote(const jsonx::Value& block, std::string_view reason);
// The title and content texts of a "search_result" block, one a line.
std::string searchResultText(const jsonx::Value& block);

// A tool result's content as the text of a tool message (a string value) and the parts that a
// tool message cannot carry, which move to the following user message.
struct ToolResultParts {
  jsonx::Value text;
  jsonx::Array moved;
};
ToolResultParts splitToolResult(const jsonx::Value* content);

// The names of the tools that "tool_reference" items inside tool results have loaded.
ToolNames referencedTools(const jsonx::Array& messages);

// The text given to the model for an earlier search result read back from the history.
std::string historicSearchText(const jsonx::Value* content);

// ---- The request ----

// A new chat-completions body (without "model") for a Messages request whose attachments were
// already rewritten. Only model.ThinkingOff is read. contextWindow 0 means unknown (no budget
// clamp). search is the client's hosted web-search tool, or nullptr.
jsonx::Value chatRequest(const jsonx::Value& request, const config::Model& model, int64_t contextWindow,
                         const hooks::SearchLimits* search);

// The client's tools that a chat-completions backend can be offered, as function tools.
jsonx::Array translateTools(const jsonx::Array& tools, const ToolNames& referenced);
// The chat-completions "tool_choice" for the request's "tool_choice"; null when none.
jsonx::Value toolChoice(const jsonx::Value* choice);
// The reasoning effort asked for in "output_config", trimmed and lower-cased ("max" becomes
// "xhigh"); empty when none.
std::string outputEffort(const jsonx::Value* outputConfig);
// The chat-completions "response_format" for a structured-output format; null when none.
jsonx::Value responseFormat(const jsonx::Value* format);

}  // namespace mirefold::messages
