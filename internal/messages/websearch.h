// The engine's own run of Anthropic's hosted web-search tool for backends that do not offer it:
// the model gets a plain "web_search" function, the engine answers its calls through the
// web-search hook over several upstream rounds, and the client sees the searches as the
// server-tool blocks the hosted tool would have produced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "internal/hooks/websearch.h"
#include "internal/jsonx/jsonx.h"
#include "internal/messages/call.h"
#include "internal/messages/stream.h"
#include "internal/upstream/client.h"

namespace mirefold::messages {

// The first tool whose "type" starts with "web_search_" (the hosted tool's versioned names), or
// nullopt. A "max_uses" that is missing, not integral or below 1 means 5.
std::optional<hooks::SearchLimits> findWebSearch(const jsonx::Value* tools);

// One answered search as the client sees it: the server tool's own "srvtoolu_" id and what
// became of the model's call.
struct ServerSearch {
  std::string id;
  hooks::SearchOutcome outcome;

  // The "content" of the client's web_search_tool_result block.
  jsonx::Value resultContent() const;
  // server_tool_use, then web_search_tool_result.
  jsonx::Array blocks() const;
};

// runner.Answer, each outcome given a fresh "srvtoolu_" id.
std::vector<ServerSearch> answerSearches(hooks::SearchRunner& runner, const base::Context& ctx,
                                         const std::vector<hooks::SearchCall>& calls);

// Writes one search into the live stream as a server_tool_use block and its result block,
// taking two block indexes (and starting the message when it has not started).
void writeSearch(StreamTranslator& t, std::string_view id, const hooks::SearchOutcome& outcome);

// The web-search emulation of one request.
struct SearchLoop {
  const Call& c;
  hooks::SearchLimits tool;

  // MaxUses + 2 upstream rounds at most, saturating; the last one is sent without tools.
  int64_t maxRounds() const { return hooks::SearchRounds(tool.MaxUses); }
  int64_t lastRound() const { return maxRounds() - 1; }

  // One round's chat-completions body over the conversation so far.
  jsonx::Value request(int64_t round, const jsonx::Array& conversation) const;
  // Sends round 0 and serves the rest in the streaming or the blocking form.
  void run() const;
  void streaming(upstream::Response first, hooks::SearchRunner& runner, httpx::Stream& stream) const;
  void blocking(upstream::Response first, hooks::SearchRunner& runner) const;
};

}  // namespace mirefold::messages
