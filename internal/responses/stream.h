// Translation of a backend's chat-completions event stream into the Responses API event stream,
// chunk by chunk while the client reads. One translator serves one client stream; the
// web-search loop keeps it across all its rounds, so output indexes, sequence numbers, usage and
// the output text run on and the client sees a single response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "internal/apierr/openai.h"
#include "internal/completions/completions.h"
#include "internal/hooks/hooks.h"
#include "internal/hooks/websearch.h"
#include "internal/httpx/httpx.h"
#include "internal/jsonx/jsonx.h"
#include "internal/responses/response.h"
#include "internal/responses/tools.h"
#include "internal/upstream/client.h"

namespace mirefold::responses {

// The backend stream ended (end of body, read failure or "[DONE]") before the round was
// complete.
inline const apierr::OpenAI kErrStreamTruncated{502, "server_error", "stream_truncated",
                                                "upstream stream ended before the response was complete", ""};

// Where the translator's events go.
using httpx::EventSink;
using httpx::StreamSink;

// An item whose deltas are still coming.
struct OpenItem {
  std::string id;
  int64_t index = 0;  // output index
  std::string text;   // the text so far
};

// An item whose "response.output_item.done" was sent.
struct FinishedItem {
  int64_t index = 0;
  jsonx::Value item;
};

// What the Responses stream keeps of one call the client sees, beside the decoder's call.
struct CallItem {
  std::string itemID;   // "fc_…"
  bool custom = false;  // bound to a custom (free-form input) tool
};

// Used by the one task serving its request; no lock. Nothing is written after the final event.
class Translator final : private completions::Events {
 public:
  // sink and reg must outlive the translator. jsonMode holds message text back until the round
  // ends; held calls (search mode) are kept from the client.
  Translator(EventSink& sink, std::string model, const Registry& reg, bool jsonMode, completions::Held held,
             const base::Clock& clock = base::Clock::Real());
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // "response.created" and "response.in_progress", once.
  void start();
  // One backend line without its line end.
  completions::LineResult line(std::string_view line) { return decoder_.Line(line); }
  // Feeds the reply's lines until "[DONE]", the translator's stop or the end of the body; the
  // caller closes the reply. True when the round saw a finish reason and ended with "[DONE]" or
  // at the end of a body read without failure. On false the caller fails the translator with
  // kErrStreamTruncated unless done() already.
  bool pump(upstream::Response& reply) { return completions::Pump(reply, decoder_); }

  void contentText(std::string_view text) { decoder_.Content(text); }
  void reasoningText(std::string_view text);
  void closeReasoning();
  void emitText(std::string_view text);
  void closeMessage();
  // Whether the held JSON-mode text goes through cleanStructuredOutput.
  enum class Cleanup { kNone, kStructured };
  // Sends the held JSON-mode text.
  void flushJSON(Cleanup cleanup);
  // The call's output item: in progress with empty arguments, or finished with its arguments.
  jsonx::Value item(const completions::ToolCall& call, const CallItem& item, ItemStatus status) const;
  void closeCall(const completions::ToolCall& call, const CallItem& item, ItemStatus status);
  // The end of a round, once per round: held-back text, the open items, every client call of the
  // round in opening order; the round's usage joins the totals. When the round ends with the
  // finish reason "length", the item that got the round's last piece of content (reasoning,
  // text, or a call's opening, name or arguments) is finished "incomplete", the others
  // "completed"; a held call that got it cuts no item.
  void finishRound();
  // Before each round of the search loop after the first: clears the round's state; indexes,
  // sequence numbers, finished items, output text and usage totals run on.
  void nextRound();
  // One "web_search_call" item for one search outcome (an empty errorCode means success).
  void webSearch(std::string_view query, const std::vector<hooks::SearchHit>& hits, std::string_view errorCode);
  // finishRound, then "response.completed" or "response.incomplete" ("response.failed" for the
  // finish reason "content_filter"). Nothing once done.
  void finalize();
  // "response.failed" with the error; the first failure wins, nothing once done.
  void fail(const apierr::OpenAI& error);
  // The finished items ordered by output index.
  jsonx::Array outputItems() const;
  // The failure's status, else 200.
  int status() const;
  // The next output index.
  int64_t allocate() { return nextIndex_++; }

  bool started() const { return started_; }
  bool done() const { return done_; }
  const std::optional<apierr::OpenAI>& failure() const { return failure_; }
  const std::string& responseID() const { return responseID_; }
  int64_t createdAt() const { return createdAt_; }
  // The round's last non-empty finish reason.
  const std::string& finishReason() const { return decoder_.FinishReason(); }
  // Whether the round opened a tool call the client sees.
  bool openedClientCalls() const { return decoder_.ClientCalls(); }
  // The round's held "web_search" calls in opening order, for the search runner.
  std::vector<hooks::SearchCall> heldCalls() const;
  // Message text and reasoning text written in this round (the search loop's continuation).
  const std::string& roundText() const { return roundText_; }
  const std::string& roundReason() const { return roundReason_; }
  // Message text of all rounds.
  const std::string& outputText() const { return outputText_; }
  // The totals of the finished rounds.
  const completions::Usage& usageSum() const { return decoder_.UsageSum(); }

 private:
  bool Done() const override { return done_; }
  void Error(const jsonx::Value& error) override;
  void Chunk() override { start(); }
  void Reasoning(std::string_view piece) override { reasoningText(piece); }
  void Text(std::string_view piece) override;
  void CallOpened(completions::ToolCall& call, size_t pos) override;
  void CallNamed(completions::ToolCall& call, size_t pos) override;
  void CallArguments(const completions::ToolCall& call, size_t pos, std::string_view piece) override;

  // What got the round's last piece of content; call is the decoder's position of a call.
  enum class Piece { kNone, kReasoning, kMessage, kCall };
  struct Written {
    Piece piece = Piece::kNone;
    size_t call = 0;
    bool operator==(const Written&) const = default;
  };
  // kIncomplete for the piece the output limit cut, once the round has ended.
  ItemStatus closing(Written piece) const;

  void emit(std::string_view name, jsonx::Object object);
  jsonx::Value response(std::string_view status, jsonx::Value output) const;

  EventSink* sink_;
  std::string model_;
  const Registry* reg_;
  bool jsonMode_;
  completions::StreamDecoder decoder_;
  std::string responseID_;
  int64_t createdAt_;
  int64_t seq_ = 0;
  bool started_ = false;
  bool done_ = false;
  int64_t nextIndex_ = 0;
  std::vector<FinishedItem> finished_;
  std::optional<OpenItem> reasoning_;
  std::optional<OpenItem> message_;
  std::vector<CallItem> items_;  // beside the decoder's calls of the round, position for position
  Written lastWritten_;
  std::optional<Written> cut_;  // set by finishRound when the round ended with "length"
  std::string jsonBuffer_;
  std::string roundText_;
  std::string roundReason_;
  std::string outputText_;
  std::optional<apierr::OpenAI> failure_;
};

}  // namespace mirefold::responses
