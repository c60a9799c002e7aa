/*
 * Turns the decoder's callbacks into the numbered events of one Responses stream. Backend lines
 * enter through decoder_, which calls back into Reasoning, Text and the Call methods; these open
 * and close items and send deltas through emit. Reasoning and message items close each other, so
 * at most one of the two is open, while calls stay open until finishRound. Closed items collect in
 * finished_ and are listed by output index in the final event. A search loop runs finishRound,
 * webSearch and nextRound between rounds, and finalize or fail ends the stream by setting done_.
 */
#include "internal/responses/stream.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/text.h"
#include "internal/ids/ids.h"

namespace mirefold::responses {

using jsonx::Object;
using jsonx::Value;

namespace {

// Sent as the first summary delta when a reasoning item opens and put at the front of the finished
// summary, so both must use the same text for the deltas to add up.
constexpr std::string_view kThinking = "**Thinking**";

// The members that name an item's place; every item event carries them.
Object at(std::string_view itemID, int64_t index) { return Object{{"item_id", itemID}, {"output_index", index}}; }

// Takes the object by value and gives it back, so calls can be nested to add several members to
// the result of at().
Object with(Object o, std::string_view key, Value v) {
  o[std::string(key)] = std::move(v);
  return o;
}

Value outputTextPart(std::string_view text) {
  return Object{{"type", "output_text"}, {"text", text}, {"annotations", Value::NewArray()}};
}

}  // namespace

// The identifier and the creation time are fixed here, cut to whole seconds, so the opening events
// and the final event carry the same values however long the stream runs.
Translator::Translator(EventSink& sink, std::string model, const Registry& reg, bool jsonMode,
                       completions::Held held, const base::Clock& clock)
    : sink_(&sink),
      model_(std::move(model)),
      reg_(&reg),
      jsonMode_(jsonMode),
      decoder_(*this, completions::StreamOptions{.CallIDPrefix = "call_",
                                                 .Held = held,
                                                 .Trim = completions::PayloadTrim::kUnicode}),
      responseID_(ids::New("resp_")),
      createdAt_(std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count()) {}

// Each event of the translator leaves through here, which is what keeps the sequence numbers
// starting at 0 and free of gaps across rounds.
void Translator::emit(std::string_view name, Object object) {
  object["sequence_number"] = seq_++;
  sink_->Event(name, Value(std::move(object)));
}

Value Translator::response(std::string_view status, Value output) const {
  return Object{{"id", responseID_},     {"object", "response"}, {"created_at", createdAt_},
                {"model", model_},       {"status", status},     {"output", std::move(output)}};
}

// Reached from Chunk, finishRound, webSearch and fail, so whichever comes first opens the stream.
// The flag makes later calls do nothing.
void Translator::start() {
  if (started_) return;
  started_ = true;
  const Value opening = response("in_progress", Value::NewArray());
  emit("response.created", Object{{"response", opening}});
  emit("response.in_progress", Object{{"response", opening}});
}

void Translator::Error(const Value& error) { fail(apierr::OAIInBand(error)); }

// An empty cut_ equals no piece, so everything counts as completed unless finishRound recorded a
// cut. For a call the position must match too: with cut_ at call 1, call 0 is still completed.
ItemStatus Translator::closing(Written piece) const {
  return cut_ == piece ? ItemStatus::kIncomplete : ItemStatus::kCompleted;
}

void Translator::Text(std::string_view piece) {
  if (jsonMode_) {
    if (piece.empty()) return;
    // The text counts as written now, although it is sent later. Otherwise a round cut by the
    // output limit while writing JSON would mark an earlier piece as the cut one.
    lastWritten_ = {Piece::kMessage};
    jsonBuffer_ += piece;
  } else {
    emitText(piece);
  }
}

// Closes an open message first, so text that follows this reasoning starts a new message item with
// its own index.
void Translator::reasoningText(std::string_view text) {
  closeMessage();
  if (!reasoning_) {
    reasoning_ = OpenItem{ids::New("rs_"), allocate(), {}};
    const OpenItem& r = *reasoning_;
    emit("response.output_item.added",
         Object{{"item", Object{{"id", r.id},
                                {"type", "reasoning"},
                                {"summary", Value::NewArray()},
                                {"content", Value::NewArray()}}},
                {"output_index", r.index}});
    // The summary part and the reasoning content part are announced before their deltas, so a
    // client assembling the item has a part to append each delta to.
    emit("response.reasoning_summary_part.added",
         with(with(at(r.id, r.index), "summary_index", 0), "part", Object{{"type", "summary_text"}, {"text", ""}}));
    emit("response.reasoning_summary_text.delta",
         with(with(at(r.id, r.index), "summary_index", 0), "delta", kThinking));
    emit("response.content_part.added",
         with(with(at(r.id, r.index), "content_index", 0), "part", Object{{"type", "reasoning_text"}, {"text", ""}}));
  }
  lastWritten_ = {Piece::kReasoning};
  reasoning_->text += text;
  // Kept apart from the item's text because a round can hold several reasoning items; nextRound
  // clears this one.
  roundReason_ += text;
  emit("response.reasoning_text.delta",
       with(with(at(reasoning_->id, reasoning_->index), "content_index", 0), "delta", text));
}

void Translator::closeReasoning() {
  if (!reasoning_) return;
  // The item is moved out and reasoning_ emptied before anything is sent, so a second call finds
  // nothing to close. The trimmed view below points into this local copy.
  const OpenItem r = std::move(*reasoning_);
  reasoning_.reset();
  const std::string_view trimmed = base::TrimSpace(r.text);
  std::string summary(kThinking);
  if (!trimmed.empty()) {
    // The live deltas went to the content part only, so the summary gets its body here in one
    // piece. For the text " step one " the summary becomes "**Thinking**\n\nstep one", while the
    // content keeps its spaces; blank reasoning leaves the heading alone.
    emit("response.reasoning_summary_text.delta",
         with(with(at(r.id, r.index), "summary_index", 0), "delta", "\n\n" + std::string(trimmed)));
    summary += "\n\n";
    summary += trimmed;
  }
  emit("response.reasoning_summary_text.done", with(with(at(r.id, r.index), "summary_index", 0), "text", summary));
  emit("response.reasoning_summary_part.done",
       with(with(at(r.id, r.index), "summary_index", 0), "part", Object{{"type", "summary_text"}, {"text", summary}}));
  emit("response.reasoning_text.done", with(with(at(r.id, r.index), "content_index", 0), "text", r.text));
  emit("response.content_part.done",
       with(with(at(r.id, r.index), "content_index", 0), "part", Object{{"type", "reasoning_text"}, {"text", r.text}}));
  Value done = reasoningItem(r.id, r.text, closing({Piece::kReasoning}));
  emit("response.output_item.done", Object{{"item", done}, {"output_index", r.index}});
  finished_.push_back(FinishedItem{r.index, std::move(done)});
}

void Translator::emitText(std::string_view text) {
  closeReasoning();
  if (!message_) {
    message_ = OpenItem{ids::New("msg_"), allocate(), {}};
    const OpenItem& m = *message_;
    emit("response.output_item.added", Object{{"item", Object{{"id", m.id},
                                                              {"type", "message"},
                                                              {"role", "assistant"},
                                                              {"status", "in_progress"},
                                                              {"content", Value::NewArray()}}},
                                              {"output_index", m.index}});
    emit("response.content_part.added", with(with(at(m.id, m.index), "content_index", 0), "part", outputTextPart("")));
  }
  lastWritten_ = {Piece::kMessage};
  // The same piece goes to three buffers with different lifetimes: the item's until it closes, the
  // round's until nextRound, and the whole response's, which ends up in "output_text".
  message_->text += text;
  roundText_ += text;
  outputText_ += text;
  emit("response.output_text.delta", with(with(at(message_->id, message_->index), "content_index", 0), "delta", text));
}

void Translator::closeMessage() {
  if (!message_) return;
  const OpenItem m = std::move(*message_);
  message_.reset();
  emit("response.output_text.done", with(with(at(m.id, m.index), "content_index", 0), "text", m.text));
  emit("response.content_part.done",
       with(with(at(m.id, m.index), "content_index", 0), "part", outputTextPart(m.text)));
  Value done = Object{{"id", m.id},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"status", statusName(closing({Piece::kMessage}))},
                      {"content", jsonx::Array{outputTextPart(m.text)}}};
  emit("response.output_item.done", Object{{"item", done}, {"output_index", m.index}});
  finished_.push_back(FinishedItem{m.index, std::move(done)});
}

void Translator::flushJSON(Cleanup cleanup) {
  if (jsonBuffer_.empty()) return;
  // The buffer is cleared after the move because a moved-from string has no specified content, and
  // the emptiness test above must hold on the next call.
  std::string text = std::move(jsonBuffer_);
  jsonBuffer_.clear();
  if (cleanup == Cleanup::kStructured) text = cleanStructuredOutput(text);
  emitText(text);
}

void Translator::CallOpened(completions::ToolCall& call, size_t pos) {
  // Held JSON text came before this call, so it must become a message with a lower output index.
  // It goes out uncleaned, and it has to be sent before closeMessage, since flushing opens a
  // message.
  if (!jsonBuffer_.empty()) flushJSON(Cleanup::kNone);
  closeReasoning();
  closeMessage();
  // Held calls get an entry as well, which keeps items_ in step with the decoder's positions. They
  // return below before taking an output index, so the client sees no gap in the numbering.
  if (items_.size() <= pos) items_.resize(pos + 1);
  lastWritten_ = {Piece::kCall, pos};
  CallItem& it = items_[pos];
  it.itemID = ids::New("fc_");
  it.custom = reg_->isCustom(call.Name);
  if (call.Held) return;
  call.Slot = allocate();
  emit("response.output_item.added", Object{{"item", item(call, it, ItemStatus::kInProgress)}, {"output_index", call.Slot}});
}

void Translator::CallNamed(completions::ToolCall& call, size_t pos) {
  lastWritten_ = {Piece::kCall, pos};
  // A name that comes after the opening can change the answer found in CallOpened, so the lookup
  // is repeated.
  items_[pos].custom = reg_->isCustom(call.Name);
}

void Translator::CallArguments(const completions::ToolCall& call, size_t pos, std::string_view piece) {
  lastWritten_ = {Piece::kCall, pos};
  const CallItem& it = items_[pos];
  // A custom call's arguments are JSON wrapped around its input. The input can be taken out only
  // once they are whole, so closeCall sends it as a single delta.
  if (!call.Held && !it.custom) {
    emit("response.function_call_arguments.delta", with(at(it.itemID, call.Slot), "delta", piece));
  }
}

// An opening item shows empty arguments even when some have arrived. A finished one with no
// arguments gets "{}", the same text closeCall puts in the arguments done event.
Value Translator::item(const completions::ToolCall& c, const CallItem& it, ItemStatus status) const {
  if (status == ItemStatus::kInProgress) return reg_->outputItem(it.itemID, c.CallID, c.Name, "", status);
  return reg_->outputItem(it.itemID, c.CallID, c.Name, c.Args.empty() ? std::string_view("{}") : c.Args, status);
}

void Translator::closeCall(const completions::ToolCall& c, const CallItem& it, ItemStatus status) {
  if (it.custom) {
    const std::string input = customInput(c.Args);
    emit("response.custom_tool_call_input.delta", with(at(it.itemID, c.Slot), "delta", input));
    emit("response.custom_tool_call_input.done", with(at(it.itemID, c.Slot), "input", input));
  } else {
    emit("response.function_call_arguments.done",
         with(at(it.itemID, c.Slot), "arguments", c.Args.empty() ? std::string_view("{}") : c.Args));
  }
  Value done = item(c, it, status);
  emit("response.output_item.done", Object{{"item", done}, {"output_index", c.Slot}});
  finished_.push_back(FinishedItem{c.Slot, std::move(done)});
}

void Translator::finishRound() {
  // The round check lets a caller finish the round itself and still call finalize, without closing
  // items or counting usage twice.
  if (done_ || decoder_.RoundFinished()) return;
  start();
  decoder_.FinishRound();
  // After the decoder's flush: held-back think-tag bytes are the round's last content.
  if (decoder_.FinishReason() == "length") cut_ = lastWritten_;
  // cut_ must be settled before this line, because emitText sets lastWritten_ to the message. With
  // held text followed by reasoning and then "length", the reasoning is the cut item and the
  // message flushed here is completed.
  flushJSON(decoder_.ClientCalls() ? Cleanup::kNone : Cleanup::kStructured);
  closeReasoning();
  closeMessage();
  const std::vector<completions::ToolCall>& calls = decoder_.Calls();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].Held) closeCall(calls[i], items_[i], closing({Piece::kCall, i}));
  }
}

// Call after finishRound and after heldCalls has been read, since the decoder's calls and the
// round texts start afresh. cut_ is dropped so that a "length" ending marks nothing in the next
// round.
void Translator::nextRound() {
  decoder_.NextRound();
  items_.clear();
  lastWritten_ = {};
  cut_.reset();
  jsonBuffer_.clear();
  roundText_.clear();
  roundReason_.clear();
}

void Translator::webSearch(std::string_view query, const std::vector<hooks::SearchHit>& hits,
                           std::string_view errorCode) {
  if (done_) return;
  start();
  // No open item is closed here, so the caller finishes the round first. Taking the index now
  // places the search after that round's items and before those of the next round.
  const int64_t index = allocate();
  const std::string id = ids::New("ws_");
  emit("response.output_item.added", Object{{"item", Object{{"id", id},
                                                            {"type", "web_search_call"},
                                                            {"status", "in_progress"},
                                                            {"action", Object{{"type", "search"}, {"query", query}}}}},
                                            {"output_index", index}});
  // All three are sent for a failed search too; the finished item carries the failure.
  emit("response.web_search_call.in_progress", at(id, index));
  emit("response.web_search_call.searching", at(id, index));
  emit("response.web_search_call.completed", at(id, index));
  Value done = webSearchItem(id, query, hits, errorCode);
  emit("response.output_item.done", Object{{"item", done}, {"output_index", index}});
  finished_.push_back(FinishedItem{index, std::move(done)});
}

void Translator::finalize() {
  if (done_) return;
  // Runs before the finish reason is looked at, so even a reply stopped by the content filter
  // lists its closed items in "response.failed".
  finishRound();
  const std::string& finishReason = decoder_.FinishReason();
  if (finishReason == "content_filter") {
    fail(apierr::OAIServer(502, "content_filter", "the response was blocked by the backend's content filter"));
    return;
  }
  const bool incomplete = finishReason == "length";
  Value r = response(incomplete ? "incomplete" : "completed", outputItems());
  Object& o = *r.mutableObject();
  o["error"] = Value();
  o["incomplete_details"] = incomplete ? Value(Object{{"reason", "max_output_tokens"}}) : Value();
  o["output_text"] = outputText_;
  o["usage"] = responsesUsage(decoder_.UsageSum());
  emit(incomplete ? "response.incomplete" : "response.completed", Object{{"response", std::move(r)}});
  done_ = true;
}

// Open items are left unclosed and so are missing from the output list. done_ is set before the
// event goes out, and the first error stays in failure_ for status().
void Translator::fail(const apierr::OpenAI& error) {
  if (done_) return;
  start();
  done_ = true;
  failure_ = error;
  Value r = response("failed", outputItems());
  (*r.mutableObject())["error"] = error.Object();
  emit("response.failed", Object{{"response", std::move(r)}});
}

jsonx::Array Translator::outputItems() const {
  // Items are stored in the order they finished, which can differ from their indexes: a call
  // opened at index 1 closes after a message opened at index 2. The sort works on a copy, so
  // finished_ stays as it is.
  std::vector<FinishedItem> sorted = finished_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const FinishedItem& a, const FinishedItem& b) { return a.index < b.index; });
  jsonx::Array out;
  out.reserve(sorted.size());
  for (FinishedItem& f : sorted) out.push_back(std::move(f.item));
  return out;
}

int Translator::status() const { return failure_ ? failure_->Status : 200; }

std::vector<hooks::SearchCall> Translator::heldCalls() const {
  std::vector<hooks::SearchCall> out;
  for (const completions::ToolCall& call : decoder_.Calls()) {
    if (call.Held) out.push_back(hooks::SearchCall{call.CallID, call.Args});
  }
  return out;
}

}  // namespace mirefold::responses
