/*
 * Turns the callbacks of a chat-completions decoder into Messages events on a sink. Backend lines
 * go into the decoder, which calls back into the text, thinking and tool-call handlers, and these
 * open, extend and close content blocks numbered from one counter. A text or thinking block moves
 * that counter on when it closes, while a tool block takes its index on opening and stays open
 * until the round ends. Named events pass through one gate that shuts once the message is
 * finalized or failed, so a stream runs from start through its rounds to finalize or fail.
 */
#include "internal/messages/stream.h"

#include <utility>

#include "base/text.h"
#include "internal/ids/ids.h"

namespace mirefold::messages {

using jsonx::Object;
using jsonx::Value;

namespace {

// No top-level "type" is set here; the event's name reaches the sink as a separate argument of
// emit.
Value indexed(int64_t index, std::string_view key, Value v) { return Object{{"index", index}, {std::string(key), std::move(v)}}; }

Value delta(std::string_view type, std::string_view key, std::string_view piece) {
  return Object{{"type", type}, {std::string(key), piece}};
}

}  // namespace

// The decoder receives *this before the members declared after it are initialised, so it must not
// call back during construction.
StreamTranslator::StreamTranslator(EventSink& sink, std::string model, std::vector<std::string> stopSequences,
                                   completions::Held held)
    : sink_(&sink),
      model_(std::move(model)),
      stopSequences_(std::move(stopSequences)),
      searchMode_(held == completions::Held::kWebSearch),
      decoder_(*this, completions::StreamOptions{.CallIDPrefix = "toolu_",
                                                 .Held = held,
                                                 .Trim = completions::PayloadTrim::kSpaceTab}),
      messageID_(ids::New("msg_")) {}

void StreamTranslator::emit(std::string_view name, const Value& object) {
  // Late deltas and stops are dropped here, which is why the block helpers do not test done_
  // themselves.
  if (done_) return;
  sink_->Event(name, object);
}

void StreamTranslator::start() {
  // Chunk, finishRound and fail come through here too, so repeated calls are normal.
  if (started_) return;
  started_ = true;
  emit("message_start",
       Object{{"message", Object{{"id", messageID_},
                                 {"type", "message"},
                                 {"role", "assistant"},
                                 {"content", Value::NewArray()},
                                 {"model", model_},
                                 {"stop_reason", Value()},
                                 {"stop_sequence", Value()},
                                 {"usage", anthropicUsage(completions::Usage{})}}}});
  // The ping bypasses emit and so needs its own check.
  if (!done_) sink_->Ping();
}

void StreamTranslator::Error(const Value& error) { fail(inBandError(error)); }

void StreamTranslator::thinking(std::string_view piece) {
  // Text and thinking both write under nextIndex_, so one must close and move the counter on
  // before the other opens.
  closeText();
  if (!thinkingOpen_) {
    emit("content_block_start",
         indexed(nextIndex_, "content_block", Object{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}));
    thinkingOpen_ = true;
  }
  if (searchMode_) roundReason_ += piece;
  emit("content_block_delta", indexed(nextIndex_, "delta", delta("thinking_delta", "thinking", piece)));
}

void StreamTranslator::text(std::string_view piece) {
  closeThinking();
  if (!textOpen_) {
    emit("content_block_start", indexed(nextIndex_, "content_block", Object{{"type", "text"}, {"text", ""}}));
    textOpen_ = true;
  }
  if (searchMode_) roundText_ += piece;
  emit("content_block_delta", indexed(nextIndex_, "delta", delta("text_delta", "text", piece)));
}

void StreamTranslator::closeThinking() {
  if (!thinkingOpen_) return;
  // The signature goes out under the same index while the block is still open.
  emit("content_block_delta", indexed(nextIndex_, "delta", delta("signature_delta", "signature", kThinkingSignature)));
  emit("content_block_stop", Object{{"index", nextIndex_}});
  ++nextIndex_;
  thinkingOpen_ = false;
}

void StreamTranslator::closeText() {
  if (!textOpen_) return;
  emit("content_block_stop", Object{{"index", nextIndex_}});
  ++nextIndex_;
  textOpen_ = false;
}

void StreamTranslator::CallOpened(completions::ToolCall& call, size_t) {
  // Closing happens for held calls too, so text after a hidden search starts a new block.
  closeThinking();
  closeText();
  // A replaced call's block stays open and is stopped with the others at the round's end.
  if (call.Held) return;
  // Stored through the reference so that CallArguments and finishRound find it again. With a call
  // at 1, later text runs at 2 while the call stays open.
  call.Slot = nextIndex_++;
  emit("content_block_start",
       indexed(call.Slot, "content_block",
               Object{{"type", "tool_use"}, {"id", call.CallID}, {"name", call.Name}, {"input", Value::NewObject()}}));
}

void StreamTranslator::CallArguments(const completions::ToolCall& call, size_t, std::string_view piece) {
  if (!call.Held) {
    emit("content_block_delta", indexed(call.Slot, "delta", delta("input_json_delta", "partial_json", piece)));
  }
}

void StreamTranslator::finishRound() {
  // finalize calls this again after a search round that has already finished; the second guard
  // makes that a no-op.
  if (done_ || decoder_.RoundFinished()) return;
  start();
  // May still release held-back text into thinking or text, so it has to precede the two closes.
  decoder_.FinishRound();
  closeThinking();
  closeText();
  for (const completions::ToolCall& call : decoder_.Calls()) {
    if (!call.Held) emit("content_block_stop", Object{{"index", call.Slot}});
  }
}

void StreamTranslator::finalize() {
  if (done_) return;
  finishRound();
  const bool toolUse = decoder_.ClientCalls();
  StopResult stop = resolveStopReason(decoder_.FinishReason(), decoder_.StopText(), toolUse, stopSequences_);
  // Held searches are no tool use for the client.
  if (searchMode_ && !toolUse && stop.reason == "tool_use") stop = {"end_turn", {}};
  Value usage = anthropicUsage(decoder_.UsageSum());
  if (searchMode_) {
    usage.mutableObject()->emplace("server_tool_use", Object{{"web_search_requests", searches_}});
  }
  emit("message_delta",
       Object{{"delta", Object{{"stop_reason", std::move(stop.reason)},
                               {"stop_sequence", stop.sequence ? Value(std::move(*stop.sequence)) : Value()}}},
              {"usage", std::move(usage)}});
  emit("message_stop");
  // Set last, because emit drops whatever comes after it.
  done_ = true;
}

void StreamTranslator::fail(int status, std::string type, std::string message, apierr::Header headers) {
  // The first outcome stands: a failure after finalize is not recorded and status stays 200.
  if (done_) return;
  start();  // an error is never the first event
  closeThinking();
  closeText();
  // Must read type and message before they are moved into failure_ below.
  emit("error", Object{{"error", Object{{"type", type}, {"message", message}}}});
  done_ = true;
  failure_ = apierr::Anthropic{status, std::move(type), std::move(message), std::move(headers)};
}

void StreamTranslator::fail(const apierr::Anthropic& error) { fail(error.Status, error.Type, error.Message, error.Header); }

// Leaves textOpen_ and thinkingOpen_ alone, relying on finishRound to have closed the blocks.
void StreamTranslator::nextRound() {
  decoder_.NextRound();
  roundText_.clear();
  roundReason_.clear();
}

int StreamTranslator::status() const { return failure_ ? failure_->Status : 200; }

std::vector<completions::ToolCall> StreamTranslator::held() const {
  std::vector<completions::ToolCall> out;
  for (const completions::ToolCall& call : decoder_.Calls()) {
    if (call.Held) out.push_back(call);
  }
  return out;
}

bool pump(upstream::Response& response, StreamTranslator& translator) {
  const bool complete = completions::Pump(response, translator.decoder());
  // The body is done with on every way out; a failure to close it changes nothing read.
  (void)response.Close();
  return complete;
}

}  // namespace mirefold::messages
