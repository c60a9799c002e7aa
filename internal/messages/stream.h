// Translation of a backend's chat-completions event stream into an Anthropic Messages event
// stream, line by line as it arrives. One translator serves one client stream; the web-search
// loop keeps one across all its rounds so the client sees a single message whose block indexes
// and token counts run on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/apierr/anthropic.h"
#include "internal/completions/completions.h"
#include "internal/jsonx/jsonx.h"
#include "internal/messages/response.h"
#include "internal/upstream/client.h"

namespace mirefold::messages {

// A backend stream that ended (end of body, read failure or "[DONE]") before it sent a finish
// reason.
inline const apierr::Anthropic kErrStreamEnded{529, "overloaded_error",
                                               "the backend's stream ended before it was complete", {}};

// Not shared between threads; the sink serialises its own writes against the idle pinger.
class StreamTranslator final : private completions::Events {
 public:
  // A fresh "msg_" id and empty state; the sink (StreamSink over the client's stream) must
  // outlive the translator. Held calls (search mode) are kept from the client and
  // "server_tool_use" usage is reported.
  StreamTranslator(EventSink& sink, std::string model, std::vector<std::string> stopSequences, completions::Held held);
  StreamTranslator(const StreamTranslator&) = delete;
  StreamTranslator& operator=(const StreamTranslator&) = delete;

  // message_start and one ping, once.
  void start();
  // One backend line without its line end.
  completions::LineResult line(std::string_view line) { return decoder_.Line(line); }
  // One piece of reasoning / answer text, opening its block (and closing the other) as needed.
  void thinking(std::string_view piece);
  void text(std::string_view piece);
  void closeThinking();
  void closeText();
  // Ends the round: held-back tag text, the open text or thinking block, then every tool_use
  // block of the round in opening order; the round's usage is added to the totals.
  void finishRound();
  // finishRound, message_delta and message_stop.
  void finalize();
  // Closes an open text or thinking block and writes one "error" event; nothing is written
  // afterwards. The status and headers are only recorded (the client stream stays 200).
  void fail(int status, std::string type, std::string message, apierr::Header headers = {});
  void fail(const apierr::Anthropic& error);
  // Between rounds of the search loop, after finishRound: clears the round's state; block index,
  // usage totals, search count and the message itself run on.
  void nextRound();
  // The status of the failure written into the stream, 200 when there is none.
  int status() const;
  // Writes one event unless the translator is done.
  void emit(std::string_view name, const jsonx::Value& object = {});

  const std::string& messageID() const { return messageID_; }
  bool started() const { return started_; }
  bool done() const { return done_; }
  const std::optional<apierr::Anthropic>& failure() const { return failure_; }
  // The last non-empty "finish_reason" of the current round.
  const std::string& finishReason() const { return decoder_.FinishReason(); }
  // Whether the current round opened tool_use blocks (calls the client sees).
  bool openedToolBlocks() const { return decoder_.ClientCalls(); }
  // The held "web_search" calls of the current round, in the order they appeared.
  std::vector<completions::ToolCall> held() const;
  // Search mode only: the round's answer and reasoning text, for the next round's conversation.
  const std::string& roundText() const { return roundText_; }
  const std::string& roundReason() const { return roundReason_; }
  const completions::Usage& usageSum() const { return decoder_.UsageSum(); }
  completions::StreamDecoder& decoder() { return decoder_; }

  // For the search blocks the search loop writes between rounds: the index the next block
  // takes, taking n indexes, and counting a search that was shown without an error code.
  int64_t nextIndex() const { return nextIndex_; }
  void advanceIndex(int64_t n) { nextIndex_ += n; }
  void countSearch() { ++searches_; }
  int64_t searches() const { return searches_; }

 private:
  bool Done() const override { return done_; }
  void Error(const jsonx::Value& error) override;
  void Chunk() override { start(); }
  void Reasoning(std::string_view piece) override { thinking(piece); }
  void Text(std::string_view piece) override { text(piece); }
  void CallOpened(completions::ToolCall& call, size_t pos) override;
  void CallNamed(completions::ToolCall&, size_t) override {}  // a tool_use block shows its name at its start only
  void CallArguments(const completions::ToolCall& call, size_t pos, std::string_view piece) override;

  EventSink* sink_;
  std::string model_;
  std::vector<std::string> stopSequences_;
  bool searchMode_;
  completions::StreamDecoder decoder_;
  std::string messageID_;
  bool started_ = false;
  bool done_ = false;
  int64_t nextIndex_ = 0;
  bool textOpen_ = false;
  bool thinkingOpen_ = false;
  std::string roundText_;
  std::string roundReason_;
  int64_t searches_ = 0;
  std::optional<apierr::Anthropic> failure_;
};

// Feeds the backend's lines to the translator until "[DONE]", the end of the body, a read
// failure or the translator's own stop; closes the body on every way out. True when the stream
// ended complete ("[DONE]" or the end of the body after a finish reason). The caller finalizes
// on true, and on false fails the translator with kErrStreamEnded unless it is already done.
bool pump(upstream::Response& response, StreamTranslator& translator);

}  // namespace mirefold::messages
