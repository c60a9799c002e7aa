// What every front end that translates to a chat-completions backend shares: sending one chat
// body and reading a refusal, the decoding of a whole reply and of an event stream into a
// neutral model (text, reasoning, tool calls assembled from their deltas, the finish reason,
// usage), and the chat-side pieces of the engine's own web-search loop. Each front end encodes
// these events into its own dialect; none of them needs another front end for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "internal/core/env.h"
#include "internal/hooks/websearch.h"
#include "internal/jsonx/jsonx.h"
#include "internal/routing/routing.h"
#include "internal/thinktag/thinktag.h"
#include "internal/upstream/client.h"

namespace mirefold::completions {

// ---- Timing and the request event ----

base::MonoTime Now();
// Whole milliseconds since started, truncated.
int64_t SinceMS(base::MonoTime started);
// The "request" event of one call, with the latency since started.
void Record(const core::Env& env, std::string_view route, std::string_view model, int status,
            base::MonoTime started);

// ---- Sending ----

// The most of a refusal's body that is read to word the client's error.
inline constexpr int64_t kErrorBodyLimit = 1 << 20;

// Whether a chat body asks the backend for an event stream.
enum class Reply { kWhole, kStream };

// At most limit bytes of the body, then closed; whatever arrived before a read failure.
std::string ReadPrefix(upstream::Response& response, int64_t limit);

// A chat body's fate before a front end words it: the backend was not reached (reply holds the
// transport failure), it refused (a status of 400 or more; the reply is closed and refusal holds
// the first kErrorBodyLimit bytes of its body), or the reply is open.
struct Sent {
  base::Result<upstream::Response> Reply;
  std::string Refusal;

  bool Reached() const { return Reply.has_value(); }
  bool Refused() const { return Reply && Reply->Status >= 400; }
};
Sent Send(const core::Env& env, const base::Context& ctx, const routing::Target& target, const jsonx::Value& body,
          Reply reply);

// What the client asked for decides what the backend is asked for.
inline Reply ReplyFor(bool clientStreams) { return clientStreams ? Reply::kStream : Reply::kWhole; }

// A backend call's outcome in a front end's own error dialect: the open reply, or the client
// error it turned into.
template <class ClientError>
struct Outcome {
  std::optional<upstream::Response> Response;
  ClientError Error;  // meaningful only without a response

  bool ok() const { return Response.has_value(); }
};

// The Sent in a front end's words: transport(base::Error) for a backend not reached,
// refusal(status, header, body) for one that refused.
template <class ClientError, class Transport, class Refusal>
Outcome<ClientError> Word(Sent sent, Transport transport, Refusal refusal) {
  if (!sent.Reached()) return {std::nullopt, transport(sent.Reply.error())};
  if (sent.Refused()) return {std::nullopt, refusal(sent.Reply->Status, sent.Reply->Header, sent.Refusal)};
  return {std::move(*sent.Reply), {}};
}

// ---- Usage ----

// Token counts of one reply, one round of a stream, or the sum of several.
struct Usage {
  int64_t Prompt = 0;
  int64_t Completion = 0;
  int64_t Cached = 0;
  int64_t Reasoning = 0;

  // Saturating member by member.
  void Add(const Usage& other);

  bool operator==(const Usage&) const = default;
};

// The counts of a "usage" value, or nullopt when it is not an object (so a chunk without usage
// can be told from one with zero usage). Missing or non-integral counts are 0.
std::optional<Usage> ParseUsage(const jsonx::Value* usage);

// ---- Whole replies ----

// The members of one element of a message's (or a delta's) "tool_calls"; "" for what is missing
// or no string. Views into the element.
struct ToolCallParts {
  int64_t Index = 0;  // the delta's "index", 0 when missing
  std::string_view ID;
  std::string_view Name;
  std::string_view Args;
};
ToolCallParts ReadToolCall(const jsonx::Value& element);

// The first choice of a whole reply, read in place (nothing is copied; the pointers and views
// point into the reply).
struct ReplyChoice {
  const jsonx::Value* Choice = nullptr;   // "choices"[0]; null when there is none
  const jsonx::Value* Message = nullptr;  // its "message"
  // "reasoning_content" when it is a non-empty string, else "reasoning" when it is a string;
  // null otherwise.
  const jsonx::Value* Reasoning = nullptr;
  std::string_view Content;                // the message's "content" string
  const jsonx::Array* ToolCalls = nullptr;  // the message's "tool_calls" list
  std::string_view FinishReason;
  std::string_view StopText;  // the matched stop text some backends report as "stop_reason"
  std::optional<completions::Usage> Usage;

  std::string_view ReasoningText() const { return jsonx::Str(Reasoning); }
  bool HasToolCalls() const { return ToolCalls != nullptr && !ToolCalls->empty(); }
};
ReplyChoice DecodeReply(const jsonx::Value& reply);

// ---- Streams ----

// One tool call of the model in the current round, assembled from its deltas.
struct ToolCall {
  std::string CallID;  // the model's id, or a fresh one with the stream's prefix
  std::string Name;    // the first non-empty name its deltas carried
  std::string Args;    // the argument pieces joined
  bool Held = false;   // kept from the client for the engine's search loop
  // Free for the front end: where the call shows in its output (-1 until it is placed; held
  // calls are never placed).
  int64_t Slot = -1;
};

// What a stream decoder reports, in the order the backend sent it. Each call is made on the
// decoder's thread while the decoder is inside Line or FinishRound.
class Events {
 public:
  // True once the front end wrote its final event; the decoder then reads no more.
  virtual bool Done() const = 0;
  // A chunk without "choices" but with "error": the decoder stops reading after it.
  virtual void Error(const jsonx::Value& error) = 0;
  // Any other chunk that is a JSON object, before what it carries.
  virtual void Chunk() = 0;
  // A piece of reasoning (a reasoning field, or text between think tags) or of answer text.
  virtual void Reasoning(std::string_view piece) = 0;
  virtual void Text(std::string_view piece) = 0;
  // A call opened (a new index, or a new id under a known one); Held says whether it is kept
  // from the client. The call is already in Calls() at position pos.
  virtual void CallOpened(ToolCall& call, size_t pos) = 0;
  // A call that opened without a name got one.
  virtual void CallNamed(ToolCall& call, size_t pos) = 0;
  // A piece of a call's arguments, already appended to call.args.
  virtual void CallArguments(const ToolCall& call, size_t pos, std::string_view piece) = 0;

 protected:
  ~Events() = default;
};

// Which calls of the model the decoder holds back from the client.
enum class Held { kNone, kWebSearch };

// How the text after "data:" is trimmed before it is read: spaces and tabs only, or all Unicode
// white space. The two front ends have always differed here; each keeps its own.
enum class PayloadTrim { kSpaceTab, kUnicode };

struct StreamOptions {
  std::string_view CallIDPrefix;  // for calls that come without an id ("toolu_", "call_")
  completions::Held Held = completions::Held::kNone;
  PayloadTrim Trim = PayloadTrim::kUnicode;
};

enum class LineResult {
  kContinue,  // read the next line
  kEnd,       // "[DONE]"
  kStop,      // the front end is done (an error chunk, or it already was)
};

// One client stream's decoding of the backend's chat-completions lines, across every round of
// the search loop. Used by the one task serving the request; no lock.
class StreamDecoder {
 public:
  // events must outlive the decoder.
  StreamDecoder(Events& events, StreamOptions options);
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // One backend line without its line end.
  LineResult Line(std::string_view line);
  // Answer text as if it had come in a delta's "content": split at think tags first.
  void Content(std::string_view text);
  // Once per round, after its last line: the text the think-tag filter held back is reported,
  // and the round's usage joins the totals. Nothing when the round was already finished.
  void FinishRound();
  bool RoundFinished() const { return roundFinished_; }
  // Before the next round of the search loop: the round's calls, finish reason, stop text,
  // usage and tag state are cleared; the totals run on.
  void NextRound();

  // Every call of the round in opening order (a call replaced under its index stays).
  const std::vector<ToolCall>& Calls() const { return calls_; }
  // Whether the round opened a call the client sees.
  bool ClientCalls() const { return clientCalls_ > 0; }
  // The round's last non-empty "finish_reason" and "stop_reason".
  const std::string& FinishReason() const { return finishReason_; }
  const std::string& StopText() const { return stopText_; }
  // The totals of the finished rounds.
  const Usage& UsageSum() const { return usageSum_; }

 private:
  void segments(const std::vector<thinktag::Segment>& segments);
  void toolDelta(const jsonx::Value& element);

  Events* events_;
  StreamOptions options_;
  std::vector<ToolCall> calls_;
  std::map<int64_t, size_t> byIndex_;  // delta index -> the call last opened under it
  size_t clientCalls_ = 0;
  std::string finishReason_;
  std::string stopText_;
  std::optional<Usage> usage_;  // the round's last report
  Usage usageSum_;
  thinktag::Filter think_;
  bool roundFinished_ = false;
};

// Feeds the reply's lines to the decoder until "[DONE]", the front end's stop or the end of the
// body; the caller closes the reply. True when the round saw a finish reason and ended with
// "[DONE]" or at the end of a body read without failure.
bool Pump(upstream::Response& reply, StreamDecoder& decoder);

// ---- Request bodies ----

// Merges source into target: nested objects member by member, everything else (arrays too)
// replaced. A nested object of target is copied before it is changed, so subtrees that target
// shares with others stay as they were. Returns target.
jsonx::Object& DeepMerge(jsonx::Object& target, const jsonx::Object& source);

// The "max_tokens" member of a body and its value, when it is an integer above 0; nullopt
// otherwise (also for a body that is no object). The body must be one nobody else reads: the
// member is there to be changed.
struct MaxTokens {
  jsonx::Value* Member;
  int64_t Requested;
};
std::optional<MaxTokens> RequestedMaxTokens(jsonx::Value& body);

// ---- The search loop's chat side ----

// The chat function tool "web_search" offered to the model in the hosted tool's place; a new
// value on each call.
jsonx::Value WebSearchFunction();

// A chat tool call {"id", "type": "function", "function": {"name", "arguments"}}; the arguments
// are args as JSON text, or "{}" when args is absent or null.
jsonx::Value FunctionCall(std::string_view id, std::string_view name, const jsonx::Value* args);

// The tool message answering one search.
jsonx::Value ToolMessage(const hooks::SearchOutcome& outcome);

// The messages a streamed search round adds to the conversation: the assistant message with the
// round's text, reasoning and "web_search" calls (their arguments repeated as JSON; text that is
// no JSON becomes {}), then one tool message per outcome.
jsonx::Array Continuation(std::string_view text, std::string_view reasoning,
                          const std::vector<hooks::SearchCall>& calls,
                          const std::vector<hooks::SearchOutcome>& outcomes);

}  // namespace mirefold::completions
