/*
 * Turns a streamed chat reply into calls on an Events sink while collecting tool calls, usage and
 * the finish reason. Pump feeds lines to StreamDecoder::Line until the stream ends or the decoder
 * stops it. FinishRound has to come after that and before NextRound: it releases text still held
 * in the think filter and adds the round's usage to the running sum, both of which NextRound would
 * otherwise drop. The sum itself survives from round to round.
 */
#include <utility>

#include "base/text.h"
#include "internal/completions/completions.h"
#include "internal/ids/ids.h"

namespace mirefold::completions {

using jsonx::Value;

// Only the address of events is kept, so the sink must outlive the decoder.
StreamDecoder::StreamDecoder(Events& events, StreamOptions options) : events_(&events), options_(options) {}

LineResult StreamDecoder::Line(std::string_view l) {
  if (events_->Done()) return LineResult::kStop;
  // Event names, comments and blank lines carry nothing here.
  if (!l.starts_with("data:")) return LineResult::kContinue;
  const std::string_view payload =
      options_.Trim == PayloadTrim::kSpaceTab ? base::TrimSpaceTab(l.substr(5)) : base::TrimSpace(l.substr(5));
  if (payload == "[DONE]") return LineResult::kEnd;
  base::Result<Value> parsed = jsonx::Parse(payload);
  // A payload that is not a JSON object is skipped and the stream goes on.
  if (!parsed || parsed->object() == nullptr) return LineResult::kContinue;
  const Value& chunk = *parsed;

  // Only a chunk without any "choices" member is an error report; one with both is ordinary.
  if (const Value* error = jsonx::Member(chunk, "error"); error != nullptr && !chunk.object()->contains("choices")) {
    events_->Error(*error);
    return LineResult::kStop;
  }
  events_->Chunk();
  // A later report replaces an earlier one: 10 tokens and then 25 count as 25. This comes before
  // the choice check, so a chunk carrying only usage is not lost.
  if (std::optional<Usage> u = ParseUsage(jsonx::Member(chunk, "usage"))) usage_ = *u;

  const Value* choice = jsonx::Get(chunk, {"choices", int64_t{0}});
  if (choice == nullptr) return LineResult::kContinue;
  const Value* d = jsonx::Get(choice, {"delta"});

  std::string_view reasoning = jsonx::Str(jsonx::Get(d, {"reasoning_content"}));
  if (reasoning.empty()) reasoning = jsonx::Str(jsonx::Get(d, {"reasoning"}));
  if (!reasoning.empty()) events_->Reasoning(reasoning);
  if (std::string_view content = jsonx::Str(jsonx::Get(d, {"content"})); !content.empty()) Content(content);
  if (const jsonx::Array* calls = jsonx::Arr(jsonx::Get(d, {"tool_calls"}))) {
    for (const Value& c : *calls) toolDelta(c);
  }
  // An empty reason does not erase one that arrived earlier.
  if (std::string_view f = jsonx::Str(jsonx::Get(choice, {"finish_reason"})); !f.empty()) finishReason_ = f;
  if (std::string_view s = jsonx::Str(jsonx::Get(choice, {"stop_reason"})); !s.empty()) stopText_ = s;
  return LineResult::kContinue;
}

void StreamDecoder::Content(std::string_view text) { segments(think_.Process(text)); }

void StreamDecoder::segments(const std::vector<thinktag::Segment>& segs) {
  for (const thinktag::Segment& s : segs) {
    if (s.Reasoning) {
      events_->Reasoning(s.Text);
    } else {
      events_->Text(s.Text);
    }
  }
}

void StreamDecoder::toolDelta(const Value& element) {
  const ToolCallParts part = ReadToolCall(element);
  auto found = byIndex_.find(part.Index);
  size_t pos;
  // A known index continues its call unless the piece brings a different ID. If index 0 opened
  // with ID "a" at position 0, a piece with index 0 and ID "b" opens position 1, and later pieces
  // for index 0 go there.
  if (found != byIndex_.end() && (part.ID.empty() || part.ID == calls_[found->second].CallID)) {
    pos = found->second;
    ToolCall& call = calls_[pos];
    if (!part.Name.empty() && call.Name.empty()) {
      call.Name = part.Name;
      events_->CallNamed(call, pos);
    }
  } else {
    // A piece with no content for an unknown index must not open an empty call.
    if (found == byIndex_.end() && part.ID.empty() && part.Name.empty() && part.Args.empty()) return;
    ToolCall call;
    call.CallID = part.ID.empty() ? ids::New(options_.CallIDPrefix) : std::string(part.ID);
    call.Name = part.Name;
    call.Held = options_.Held == Held::kWebSearch && part.Name == "web_search";
    pos = calls_.size();
    // A replaced call stays in the list; the front end closes it with the others.
    byIndex_[part.Index] = pos;
    if (!call.Held) ++clientCalls_;
    calls_.push_back(std::move(call));
    // The call is announced before its first arguments, which may be in this same piece and follow
    // below.
    events_->CallOpened(calls_[pos], pos);
  }
  if (part.Args.empty()) return;
  ToolCall& call = calls_[pos];
  call.Args += part.Args;
  events_->CallArguments(call, pos, part.Args);
}

void StreamDecoder::FinishRound() {
  // Repeated calls do nothing until NextRound clears the flag.
  if (roundFinished_) return;
  roundFinished_ = true;
  segments(think_.Flush());
  if (usage_) {
    usageSum_.Add(*usage_);
    usage_.reset();
  }
}

void StreamDecoder::NextRound() {
  calls_.clear();
  byIndex_.clear();
  clientCalls_ = 0;
  finishReason_.clear();
  stopText_.clear();
  usage_.reset();
  think_ = thinktag::Filter{};
  roundFinished_ = false;
}

// True means a complete reply: the stream ended without a read error, or with its end marker, and
// a finish reason was seen. A connection that closes before any reason gives false, as does an
// error report or a sink that is done.
bool Pump(upstream::Response& reply, StreamDecoder& decoder) {
  upstream::LineReader lines = reply.Lines();
  for (;;) {
    upstream::Line next = lines.Next();
    if (!next.More) return next.Err.ok() && !decoder.FinishReason().empty();
    switch (decoder.Line(next.Text)) {
      case LineResult::kContinue:
        break;
      case LineResult::kEnd:
        return !decoder.FinishReason().empty();
      case LineResult::kStop:
        return false;
    }
  }
}

}  // namespace mirefold::completions
