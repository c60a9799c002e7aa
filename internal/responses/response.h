// The reply side of the Responses front end: a whole chat-completions reply becomes the output
// items of one model round (reasoning, assistant message, tool calls) and the Responses object of
// a blocking request; the usage record that the stream translator and the search loop sum over
// rounds; the web-search call items of emulated searches; the cleaning of structured-output
// answers; and, for a client that streams over a backend that did not, the whole reply as one
// chat-completions chunk for the stream translator to replay.
//
// Nothing here fails: members of the wrong kind count as absent, counts as 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "internal/completions/completions.h"
#include "internal/hooks/hooks.h"
#include "internal/hooks/websearch.h"
#include "internal/jsonx/jsonx.h"
#include "internal/responses/tools.h"

namespace mirefold::responses {

// {"input_tokens", "input_tokens_details": {"cached_tokens"}, "output_tokens",
// "output_tokens_details": {"reasoning_tokens"}, "total_tokens"}; the total is always
// prompt + completion, whatever the backend reported.
jsonx::Value responsesUsage(const completions::Usage& usage);

// What one chat-completions reply gives.
struct RoundResult {
  jsonx::Array items;                // reasoning item, message item, tool-call items, in order
  std::string text;                  // the message item's text ("" when there is none)
  std::vector<hooks::SearchCall> searches;  // held "web_search" calls (search mode only)
  std::string finishReason;
  completions::Usage counts;
  bool found = false;  // the reply had a first choice; without one the rest is empty
};

// "**Thinking**", followed by a blank line and the trimmed reasoning when there is any.
std::string reasoningSummary(std::string_view reasoning);

// A Responses "reasoning" item: the summary of reasoningSummary and the text untrimmed. Finished
// reasoning items carry no "status"; one cut off by the output limit (kIncomplete) says so.
jsonx::Value reasoningItem(std::string_view id, std::string_view text, ItemStatus status = ItemStatus::kCompleted);

// The round of a parsed chat-completions reply. structured: the client asked for a JSON text
// format, so the answer is cleaned when the model made no tool calls. held: with kWebSearch, calls of
// "web_search" are held back in searches instead of becoming items. When the reply ends with the
// finish reason "length", the piece the model wrote last (the last tool call, else the message,
// else the reasoning) is "incomplete"; a held call written last cuts no item.
RoundResult roundOf(const jsonx::Value& reply, const Registry& reg, bool structured, completions::Held held);

// A "web_search_call" item; status "failed" when errorCode is not empty. The hits become its
// "sources", only when there are any.
jsonx::Value webSearchItem(std::string_view id, std::string_view query, const std::vector<hooks::SearchHit>& hits,
                           std::string_view errorCode);

// The Responses object of a finished request. model is the name the client asked for; the
// finish reason decides status, error and incomplete_details ("length": incomplete,
// "content_filter": failed, anything else completed). created_at is read from clock.
jsonx::Value responseObject(std::string_view model, jsonx::Array output, std::string_view outputText,
                            std::string_view finishReason, const completions::Usage& counts,
                            const base::Clock& clock = base::Clock::Real());

// The whole reply as one chat-completions stream line ("data: " + chunk JSON): the first
// choice's message as one delta (tool calls indexed by position), its finish reason ("stop" when
// it has none) and the reply's usage. nullopt when the reply has no first choice.
std::optional<std::string> chunkLine(const jsonx::Value& reply);

// The JSON text inside a structured-output answer: the trimmed answer when it is JSON, else the
// inside of a code fence, else the span from the first "{" to the last "}", when either parses;
// otherwise the answer unchanged.
std::string cleanStructuredOutput(std::string_view text);

}  // namespace mirefold::responses
