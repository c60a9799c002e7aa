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

constexpr std::string_view kThinking = "**Thinking**";

// The members that name an item's place; every item event carries them.
Object at(std::string_view itemID, int64_t index) { return Object{{"item_id", itemID}, {"output_index", index}}; }

Object with(Object o, std::string_view key, Value v) {
  o[std::string(key)] = std::move(v);
  return o;
}

Value outputTextPart(std::string_view text) {
  return Object{{"type", "output_text"}, {"text", text}, {"annotations", Value::NewArray()}};
}

}  // namespace

translator::translator(EventSink& sink, std::string model, const registry& reg, bool jsonMode, bool searchMode,
                       const base::Clock& clock)
    : sink_(&sink),
      model_(std::move(model)),
      reg_(&reg),
      jsonMode_(jsonMode),
      searchMode_(searchMode),
      responseID_(ids::New("resp_")),
      createdAt_(std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count()) {}

void translator::emit(std::string_view name, Object object) {
  object["sequence_number"] = seq_++;
  sink_->Event(name, Value(std::move(object)));
}

Value translator::response(std::string_view status, Value output) const {
  return Object{{"id", responseID_},     {"object", "response"}, {"created_at", createdAt_},
                {"model", model_},       {"status", status},     {"output", std::move(output)}};
}

void translator::start() {
  if (started_) return;
  started_ = true;
  const Value opening = response("in_progress", Value::NewArray());
  emit("response.created", Object{{"response", opening}});
  emit("response.in_progress", Object{{"response", opening}});
}

lineResult translator::line(std::string_view l) {
  if (done_) return lineResult::kStop;
  // Event names, comments and blank lines carry nothing here.
  if (!l.starts_with("data:")) return lineResult::kContinue;
  const std::string_view payload = base::TrimSpace(l.substr(5));
  if (payload == "[DONE]") return lineResult::kEnd;
  base::Result<Value> parsed = jsonx::Parse(payload);
  if (!parsed || parsed->object() == nullptr) return lineResult::kContinue;
  const Value& chunk = *parsed;

  // Only a chunk without any "choices" member reports an error; one with both is ordinary.
  if (const Value* error = jsonx::Member(chunk, "error"); error != nullptr && !chunk.object()->contains("choices")) {
    fail(apierr::OAIInBand(*error));
    return lineResult::kStop;
  }
  start();
  if (std::optional<usage> u = parseUsage(jsonx::Member(chunk, "usage"))) usage_ = *u;

  const Value* choice = jsonx::Get(chunk, {"choices", int64_t{0}});
  if (choice == nullptr) return lineResult::kContinue;
  const Value* d = jsonx::Get(choice, {"delta"});

  std::string_view reasoning = jsonx::Str(jsonx::Get(d, {"reasoning_content"}));
  if (reasoning.empty()) reasoning = jsonx::Str(jsonx::Get(d, {"reasoning"}));
  if (!reasoning.empty()) reasoningText(reasoning);
  if (std::string_view content = jsonx::Str(jsonx::Get(d, {"content"})); !content.empty()) contentText(content);
  if (const jsonx::Array* calls = jsonx::Arr(jsonx::Get(d, {"tool_calls"}))) {
    for (const Value& c : *calls) toolDelta(c);
  }
  if (std::string_view f = jsonx::Str(jsonx::Get(choice, {"finish_reason"})); !f.empty()) finishReason_ = f;
  return lineResult::kContinue;
}

bool translator::pump(upstream::Response& reply) {
  upstream::LineReader lines = reply.Lines();
  for (;;) {
    upstream::Line next = lines.Next();
    if (!next.more) return next.err.ok() && !finishReason_.empty();
    switch (line(next.text)) {
      case lineResult::kContinue:
        break;
      case lineResult::kEnd:
        return !finishReason_.empty();
      case lineResult::kStop:
        return false;
    }
  }
}

void translator::contentText(std::string_view text) { segments(think_.Process(text)); }

void translator::segments(const std::vector<thinktag::Segment>& segs) {
  for (const thinktag::Segment& s : segs) {
    if (s.Reasoning) {
      reasoningText(s.Text);
    } else if (jsonMode_) {
      jsonBuffer_ += s.Text;
    } else {
      emitText(s.Text);
    }
  }
}

void translator::reasoningText(std::string_view text) {
  closeMessage();
  if (!reasoning_) {
    reasoning_ = openItem{ids::New("rs_"), allocate(), {}};
    const openItem& r = *reasoning_;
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
  reasoning_->text += text;
  roundReason_ += text;
  emit("response.reasoning_text.delta",
       with(with(at(reasoning_->id, reasoning_->index), "content_index", 0), "delta", text));
}

void translator::closeReasoning() {
  if (!reasoning_) return;
  const openItem r = std::move(*reasoning_);
  reasoning_.reset();
  const std::string_view trimmed = base::TrimSpace(r.text);
  std::string summary(kThinking);
  if (!trimmed.empty()) {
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
  Value done = reasoningItem(r.id, r.text);
  emit("response.output_item.done", Object{{"item", done}, {"output_index", r.index}});
  finished_.push_back(finishedItem{r.index, std::move(done)});
}

void translator::emitText(std::string_view text) {
  closeReasoning();
  if (!message_) {
    message_ = openItem{ids::New("msg_"), allocate(), {}};
    const openItem& m = *message_;
    emit("response.output_item.added", Object{{"item", Object{{"id", m.id},
                                                              {"type", "message"},
                                                              {"role", "assistant"},
                                                              {"status", "in_progress"},
                                                              {"content", Value::NewArray()}}},
                                              {"output_index", m.index}});
    emit("response.content_part.added", with(with(at(m.id, m.index), "content_index", 0), "part", outputTextPart("")));
  }
  message_->text += text;
  roundText_ += text;
  outputText_ += text;
  emit("response.output_text.delta", with(with(at(message_->id, message_->index), "content_index", 0), "delta", text));
}

void translator::closeMessage() {
  if (!message_) return;
  const openItem m = std::move(*message_);
  message_.reset();
  emit("response.output_text.done", with(with(at(m.id, m.index), "content_index", 0), "text", m.text));
  emit("response.content_part.done",
       with(with(at(m.id, m.index), "content_index", 0), "part", outputTextPart(m.text)));
  Value done = Object{{"id", m.id},
                      {"type", "message"},
                      {"role", "assistant"},
                      {"status", "completed"},
                      {"content", jsonx::Array{outputTextPart(m.text)}}};
  emit("response.output_item.done", Object{{"item", done}, {"output_index", m.index}});
  finished_.push_back(finishedItem{m.index, std::move(done)});
}

void translator::flushJSON(bool clean) {
  if (jsonBuffer_.empty()) return;
  std::string text = std::move(jsonBuffer_);
  jsonBuffer_.clear();
  if (clean) text = cleanStructuredOutput(text);
  emitText(text);
}

void translator::toolDelta(const Value& element) {
  const int64_t index = jsonx::Int(jsonx::Member(element, "index")).value_or(0);
  const std::string_view id = jsonx::Str(jsonx::Member(element, "id"));
  const std::string_view name = jsonx::Str(jsonx::Get(element, {"function", "name"}));
  const std::string_view piece = jsonx::Str(jsonx::Get(element, {"function", "arguments"}));

  auto found = tools_.find(index);
  size_t slot;
  if (found != tools_.end() && (id.empty() || id == calls_[found->second].callID)) {
    slot = found->second;
    streamCall& c = calls_[slot];
    if (!name.empty() && c.name.empty()) {
      c.name = name;
      c.custom = reg_->isCustom(name);
    }
  } else {
    if (found == tools_.end() && id.empty() && name.empty() && piece.empty()) return;
    if (!jsonBuffer_.empty()) flushJSON(false);
    closeReasoning();
    closeMessage();
    streamCall c;
    c.callID = id.empty() ? ids::New("call_") : std::string(id);
    c.itemID = ids::New("fc_");
    c.name = name;
    c.custom = reg_->isCustom(name);
    c.held = searchMode_ && name == "web_search";
    slot = calls_.size();
    calls_.push_back(std::move(c));
    tools_[index] = slot;
    streamCall& added = calls_[slot];
    if (added.held) {
      held_.push_back(slot);
    } else {
      added.outputIndex = allocate();
      toolOrder_.push_back(slot);
      emit("response.output_item.added", Object{{"item", item(added, true)}, {"output_index", added.outputIndex}});
    }
  }
  if (piece.empty()) return;
  streamCall& c = calls_[slot];
  c.args += piece;
  if (!c.held && !c.custom) {
    emit("response.function_call_arguments.delta", with(at(c.itemID, c.outputIndex), "delta", piece));
  }
}

Value translator::item(const streamCall& c, bool inProgress) const {
  if (inProgress) return reg_->outputItem(c.itemID, c.callID, c.name, "", true);
  return reg_->outputItem(c.itemID, c.callID, c.name, c.args.empty() ? std::string_view("{}") : c.args, false);
}

void translator::closeCall(const streamCall& c) {
  if (c.custom) {
    const std::string input = customInput(c.args);
    emit("response.custom_tool_call_input.delta", with(at(c.itemID, c.outputIndex), "delta", input));
    emit("response.custom_tool_call_input.done", with(at(c.itemID, c.outputIndex), "input", input));
  } else {
    emit("response.function_call_arguments.done",
         with(at(c.itemID, c.outputIndex), "arguments", c.args.empty() ? std::string_view("{}") : c.args));
  }
  Value done = item(c, false);
  emit("response.output_item.done", Object{{"item", done}, {"output_index", c.outputIndex}});
  finished_.push_back(finishedItem{c.outputIndex, std::move(done)});
}

void translator::finishRound() {
  if (roundClosed_ || done_) return;
  roundClosed_ = true;
  start();
  segments(think_.Flush());
  flushJSON(toolOrder_.empty());
  closeReasoning();
  closeMessage();
  for (size_t i : toolOrder_) closeCall(calls_[i]);
  if (usage_) {
    usageSum_.add(*usage_);
    usage_.reset();
  }
}

void translator::nextRound() {
  tools_.clear();
  calls_.clear();
  toolOrder_.clear();
  held_.clear();
  finishReason_.clear();
  usage_.reset();
  roundClosed_ = false;
  think_ = thinktag::Filter();
  jsonBuffer_.clear();
  roundText_.clear();
  roundReason_.clear();
}

void translator::webSearch(std::string_view query, const std::vector<hooks::SearchHit>& hits,
                           std::string_view errorCode) {
  if (done_) return;
  start();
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
  finished_.push_back(finishedItem{index, std::move(done)});
}

void translator::finalize() {
  if (done_) return;
  finishRound();
  if (finishReason_ == "content_filter") {
    fail(apierr::OAIServer(502, "content_filter", "the response was blocked by the backend's content filter"));
    return;
  }
  const bool incomplete = finishReason_ == "length";
  Value r = response(incomplete ? "incomplete" : "completed", outputItems());
  Object& o = *r.mutableObject();
  o["error"] = Value();
  o["incomplete_details"] = incomplete ? Value(Object{{"reason", "max_output_tokens"}}) : Value();
  o["output_text"] = outputText_;
  o["usage"] = usageSum_.responses();
  emit(incomplete ? "response.incomplete" : "response.completed", Object{{"response", std::move(r)}});
  done_ = true;
}

void translator::fail(const apierr::OpenAI& error) {
  if (done_) return;
  start();
  done_ = true;
  failure_ = error;
  Value r = response("failed", outputItems());
  (*r.mutableObject())["error"] = error.Object();
  emit("response.failed", Object{{"response", std::move(r)}});
}

jsonx::Array translator::outputItems() const {
  std::vector<finishedItem> sorted = finished_;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const finishedItem& a, const finishedItem& b) { return a.index < b.index; });
  jsonx::Array out;
  out.reserve(sorted.size());
  for (finishedItem& f : sorted) out.push_back(std::move(f.item));
  return out;
}

int translator::status() const { return failure_ ? failure_->Status : 200; }

std::vector<searchCall> translator::heldCalls() const {
  std::vector<searchCall> out;
  out.reserve(held_.size());
  for (size_t i : held_) out.push_back(searchCall{calls_[i].callID, calls_[i].args});
  return out;
}

}  // namespace mirefold::responses
