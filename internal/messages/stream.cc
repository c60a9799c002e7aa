#include "internal/messages/stream.h"

#include <utility>

#include "base/text.h"
#include "internal/ids/ids.h"

namespace mirefold::messages {

using jsonx::Object;
using jsonx::Value;

namespace {

Value indexed(int64_t index, std::string_view key, Value v) { return Object{{"index", index}, {std::string(key), std::move(v)}}; }

Value delta(std::string_view type, std::string_view key, std::string_view piece) {
  return Object{{"type", type}, {std::string(key), piece}};
}

}  // namespace

streamTranslator::streamTranslator(EventSink& sink, std::string model, std::vector<std::string> stopSequences,
                                   bool searchMode)
    : sink_(&sink),
      model_(std::move(model)),
      stopSequences_(std::move(stopSequences)),
      searchMode_(searchMode),
      messageID_(ids::New("msg_")) {}

void streamTranslator::emit(std::string_view name, const Value& object) {
  if (done_) return;
  sink_->Event(name, object);
}

void streamTranslator::start() {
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
                                 {"usage", chatUsage{}.anthropic()}}}});
  if (!done_) sink_->Ping();
}

lineResult streamTranslator::line(std::string_view l) {
  if (done_) return lineResult::kStop;
  // Event names, comments and blank lines carry nothing here.
  if (l.size() < 5 || !l.starts_with("data:")) return lineResult::kContinue;
  const std::string_view payload = base::TrimSpaceTab(l.substr(5));
  if (payload == "[DONE]") return lineResult::kEnd;
  base::Result<Value> parsed = jsonx::Parse(payload);
  if (!parsed || parsed->object() == nullptr) return lineResult::kContinue;
  const Value& chunk = *parsed;
  start();

  // Only a chunk without any "choices" member is an error report; one with both is ordinary.
  if (const Value* error = jsonx::Member(chunk, "error"); error && !chunk.object()->contains("choices")) {
    fail(inBandError(*error));
    return lineResult::kStop;
  }
  if (std::optional<chatUsage> u = parseUsage(jsonx::Member(chunk, "usage"))) usage_ = *u;

  const Value* choice = jsonx::Get(chunk, {"choices", int64_t{0}});
  if (choice == nullptr) return lineResult::kContinue;
  const Value* d = jsonx::Get(choice, {"delta"});

  std::string_view reasoning = jsonx::Str(jsonx::Get(d, {"reasoning_content"}));
  if (reasoning.empty()) reasoning = jsonx::Str(jsonx::Get(d, {"reasoning"}));
  if (!reasoning.empty()) thinking(reasoning);

  if (std::string_view content = jsonx::Str(jsonx::Get(d, {"content"})); !content.empty()) {
    segments(think_.Process(content));
  }
  if (const jsonx::Array* calls = jsonx::Arr(jsonx::Get(d, {"tool_calls"}))) {
    for (const Value& call : *calls) toolDelta(call);
  }

  if (std::string_view f = jsonx::Str(jsonx::Get(choice, {"finish_reason"})); !f.empty()) finishReason_ = f;
  if (std::string_view s = jsonx::Str(jsonx::Get(choice, {"stop_reason"})); !s.empty()) stopText_ = s;
  return lineResult::kContinue;
}

void streamTranslator::segments(const std::vector<thinktag::Segment>& segs) {
  for (const thinktag::Segment& s : segs) {
    if (s.Reasoning) {
      thinking(s.Text);
    } else {
      text(s.Text);
    }
  }
}

void streamTranslator::thinking(std::string_view piece) {
  closeText();
  if (!thinkingOpen_) {
    emit("content_block_start",
         indexed(nextIndex_, "content_block", Object{{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}));
    thinkingOpen_ = true;
  }
  if (searchMode_) roundReason_ += piece;
  emit("content_block_delta", indexed(nextIndex_, "delta", delta("thinking_delta", "thinking", piece)));
}

void streamTranslator::text(std::string_view piece) {
  closeThinking();
  if (!textOpen_) {
    emit("content_block_start", indexed(nextIndex_, "content_block", Object{{"type", "text"}, {"text", ""}}));
    textOpen_ = true;
  }
  if (searchMode_) roundText_ += piece;
  emit("content_block_delta", indexed(nextIndex_, "delta", delta("text_delta", "text", piece)));
}

void streamTranslator::closeThinking() {
  if (!thinkingOpen_) return;
  emit("content_block_delta", indexed(nextIndex_, "delta", delta("signature_delta", "signature", kThinkingSignature)));
  emit("content_block_stop", Object{{"index", nextIndex_}});
  ++nextIndex_;
  thinkingOpen_ = false;
}

void streamTranslator::closeText() {
  if (!textOpen_) return;
  emit("content_block_stop", Object{{"index", nextIndex_}});
  ++nextIndex_;
  textOpen_ = false;
}

void streamTranslator::toolDelta(const Value& element) {
  const int64_t index = jsonx::Int(jsonx::Get(element, {"index"})).value_or(0);
  const std::string_view id = jsonx::Str(jsonx::Get(element, {"id"}));
  const std::string_view name = jsonx::Str(jsonx::Get(element, {"function", "name"}));
  const std::string_view args = jsonx::Str(jsonx::Get(element, {"function", "arguments"}));

  auto entry = tools_.find(index);
  const bool fresh = entry == tools_.end() || (!id.empty() && id != calls_[entry->second].callID);
  if (fresh) {
    if (entry == tools_.end() && id.empty() && name.empty() && args.empty()) return;
    closeThinking();
    closeText();
    toolState call{.callID = id.empty() ? ids::New("toolu_") : std::string(id),
                   .name = std::string(name),
                   .blockIndex = -1,
                   .held = searchMode_ && name == "web_search",
                   .args = {}};
    const size_t pos = calls_.size();
    // A replaced call's block stays open and is stopped with the others at the round's end.
    tools_[index] = pos;
    if (call.held) {
      held_.push_back(pos);
    } else {
      call.blockIndex = nextIndex_++;
      toolOrder_.push_back(pos);
      emit("content_block_start",
           indexed(call.blockIndex, "content_block",
                   Object{{"type", "tool_use"}, {"id", call.callID}, {"name", call.name}, {"input", Value::NewObject()}}));
    }
    calls_.push_back(std::move(call));
    entry = tools_.find(index);
  }

  if (args.empty()) return;
  toolState& call = calls_[entry->second];
  call.args += args;
  if (!call.held) {
    emit("content_block_delta", indexed(call.blockIndex, "delta", delta("input_json_delta", "partial_json", args)));
  }
}

void streamTranslator::finishRound() {
  if (roundClosed_ || done_) return;
  roundClosed_ = true;
  start();
  segments(think_.Flush());
  closeThinking();
  closeText();
  for (size_t pos : toolOrder_) emit("content_block_stop", Object{{"index", calls_[pos].blockIndex}});
  if (usage_) {
    usageSum_.add(*usage_);
    usage_.reset();
  }
}

void streamTranslator::finalize() {
  if (done_) return;
  finishRound();
  stopResult stop = resolveStopReason(finishReason_, stopText_, !toolOrder_.empty(), stopSequences_);
  // Held searches are no tool use for the client.
  if (searchMode_ && toolOrder_.empty() && stop.reason == "tool_use") stop = {"end_turn", {}};
  Value usage = usageSum_.anthropic();
  if (searchMode_) {
    usage.mutableObject()->emplace("server_tool_use", Object{{"web_search_requests", searches_}});
  }
  emit("message_delta",
       Object{{"delta", Object{{"stop_reason", std::move(stop.reason)},
                               {"stop_sequence", stop.sequence ? Value(std::move(*stop.sequence)) : Value()}}},
              {"usage", std::move(usage)}});
  emit("message_stop");
  done_ = true;
}

void streamTranslator::fail(int status, std::string type, std::string message, apierr::Header headers) {
  if (done_) return;
  start();  // an error is never the first event
  closeThinking();
  closeText();
  emit("error", Object{{"error", Object{{"type", type}, {"message", message}}}});
  done_ = true;
  failure_ = apierr::Anthropic{status, std::move(type), std::move(message), std::move(headers)};
}

void streamTranslator::fail(const apierr::Anthropic& error) { fail(error.Status, error.Type, error.Message, error.Header); }

void streamTranslator::nextRound() {
  tools_.clear();
  calls_.clear();
  toolOrder_.clear();
  held_.clear();
  finishReason_.clear();
  stopText_.clear();
  usage_.reset();
  roundClosed_ = false;
  think_ = thinktag::Filter{};
  roundText_.clear();
  roundReason_.clear();
}

int streamTranslator::status() const { return failure_ ? failure_->Status : 200; }

std::vector<toolState> streamTranslator::held() const {
  std::vector<toolState> out;
  out.reserve(held_.size());
  for (size_t pos : held_) out.push_back(calls_[pos]);
  return out;
}

bool pump(upstream::Response& response, streamTranslator& translator) {
  struct closer {
    upstream::Response& r;
    ~closer() { r.Close(); }
  } closeBody{response};
  upstream::LineReader lines = response.Lines();
  for (;;) {
    upstream::Line next = lines.Next();
    if (!next.more) return next.err.ok() && !translator.finishReason().empty();
    switch (translator.line(next.text)) {
      case lineResult::kContinue:
        break;
      case lineResult::kEnd:
        return !translator.finishReason().empty();
      case lineResult::kStop:
        return false;
    }
  }
}

}  // namespace mirefold::messages
