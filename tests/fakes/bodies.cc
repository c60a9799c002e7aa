// Builders for event streams and the reply bodies of the fake backends.
#include <nlohmann/json.hpp>

#include "tests/fakes/fakes.h"

namespace mirefold::fakes {

using json = nlohmann::ordered_json;

// Builds the JSON bodies and event streams that the fake backends send, and cuts streams into
// pieces to imitate awkward network delivery. Small builders feed larger ones: chunk and event
// functions return JSON text, and the Sse functions frame it as server-sent events. Ids and
// timestamps are fixed and keys keep the order in which they are written, so equal arguments give
// equal bytes. Event data must be a single line, as it goes behind one "data: " prefix; dumped
// JSON meets this.
std::string SseData(std::string_view data) {
  std::string out = "data: ";
  out.append(data);
  out += "\n\n";
  return out;
}

// For "ping" and {} the result is "event: ping\ndata: {}\n\n"; the closing blank line is what ends
// an event.
std::string SseEvent(std::string_view name, std::string_view data) {
  std::string out = "event: ";
  out.append(name);
  out += "\ndata: ";
  out.append(data);
  out += "\n\n";
  return out;
}

// The [DONE] marker is a choice, so a stream that stops without it can be built too.
std::string SseChunks(const std::vector<std::string>& jsonChunks, DoneEvent done) {
  std::string out;
  for (const auto& c : jsonChunks) out += SseData(c);
  if (done == DoneEvent::kSend) out += SseData("[DONE]");
  return out;
}

std::string SseEvents(const std::vector<std::string>& jsonEvents) {
  std::string out;
  for (const auto& e : jsonEvents) {
    // Parsed without exceptions, and only to find the name. Malformed text or a missing "type"
    // gives an empty name, and the event is still sent, so broken events can be tested.
    json v = json::parse(e, nullptr, false);
    std::string name;
    if (v.is_object() && v.contains("type") && v["type"].is_string()) {
      name = v["type"].get<std::string>();
    }
    // Sends the caller's text itself and not a new dump, so its spacing and any errors in it
    // survive.
    out += SseEvent(name, e);
  }
  return out;
}

std::string Crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A newline that already follows '\r' is left alone, so converted text passes through
    // unchanged. "a\n\n" becomes "a\r\n\r\n".
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::vector<std::string> SplitEvery(std::string_view bytes, std::size_t n) {
  std::vector<std::string> out;
  // A step of 0 would never advance the loop below.
  if (n == 0) n = 1;
  // The last piece takes what is left: 5 bytes in steps of 2 give pieces of 2, 2 and 1. Cuts fall
  // on bytes, so a UTF-8 character can be split.
  for (std::size_t i = 0; i < bytes.size(); i += n) out.emplace_back(bytes.substr(i, n));
  return out;
}

std::vector<std::string> SplitAt(std::string_view bytes, const std::vector<std::size_t>& offsets) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t off : offsets) {
    // Offsets count from the start of the input and must rise. Repeats, steps back and values at
    // or past the end are skipped, so no piece is empty: "abcdef" at {2, 2, 4, 9} gives "ab",
    // "cd", "ef".
    if (off <= from || off >= bytes.size()) continue;
    out.emplace_back(bytes.substr(from, off - from));
    from = off;
  }
  if (from < bytes.size()) out.emplace_back(bytes.substr(from));
  return out;
}

std::vector<std::string> SplitBytes(std::string_view bytes) { return SplitEvery(bytes, 1); }

std::string ModelList(const std::vector<std::string>& ids, ModelListShape shape) {
  // Made an array explicitly, so that no ids gives [] and not null.
  json list = json::array();
  for (const auto& id : ids) {
    json m = {{"id", id}};
    // Only the kData shape carries these extra fields; for id "a" the others give
    // {"models":[{"id":"a"}]} and [{"id":"a"}].
    if (shape == ModelListShape::kData) {
      m["object"] = "model";
      m["owned_by"] = "fake";
    }
    list.push_back(m);
  }
  switch (shape) {
    case ModelListShape::kData:
      return json{{"object", "list"}, {"data", list}}.dump();
    case ModelListShape::kModels:
      return json{{"models", list}}.dump();
    case ModelListShape::kBare:
      return list.dump();
  }
  // Reached only by a value outside the enum; it gives every path a return.
  return list.dump();
}

std::string AnthropicModelList(const std::vector<std::string>& ids) {
  json list = json::array();
  for (const auto& id : ids) {
    list.push_back({{"type", "model"},
                    {"id", id},
                    {"display_name", id},
                    {"created_at", "2025-01-01T00:00:00Z"}});
  }
  json out = {{"data", list}, {"has_more", false}};
  // An empty list has no first or last id, so both are null; front() and back() are evaluated only
  // when there is one.
  out["first_id"] = ids.empty() ? json(nullptr) : json(ids.front());
  out["last_id"] = ids.empty() ? json(nullptr) : json(ids.back());
  return out.dump();
}

namespace {

// The total is computed, so the three numbers always agree: 5 and 1 give 6.
json Usage(int prompt, int completion) {
  return {{"prompt_tokens", prompt},
          {"completion_tokens", completion},
          {"total_tokens", prompt + completion}};
}

json Chunk(std::string_view model, json choices) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"created", 1700000000},
          {"model", model},
          {"choices", std::move(choices)}};
}

}  // namespace

std::string ChatCompletion(std::string_view model, std::string_view text,
                           std::string_view finishReason, int promptTokens,
                           int completionTokens) {
  json choice = {{"index", 0},
                 {"message", {{"role", "assistant"}, {"content", text}}},
                 {"logprobs", nullptr},
                 {"finish_reason", finishReason}};
  return json{{"id", "chatcmpl-fake"},
              {"object", "chat.completion"},
              {"created", 1700000000},
              {"model", model},
              {"choices", json::array({choice})},
              {"usage", Usage(promptTokens, completionTokens)}}
      .dump();
}

std::string LogprobsCompletion(std::string_view model, std::string_view token, double logprob,
                               const std::vector<std::pair<std::string, double>>& top) {
  // Each alternative is listed in the order given. The caller includes the chosen token itself if
  // it should appear among them.
  json tops = json::array();
  for (const auto& [t, lp] : top) tops.push_back({{"token", t}, {"logprob", lp}, {"bytes", nullptr}});
  json entry = {{"token", token}, {"logprob", logprob}, {"bytes", nullptr}, {"top_logprobs", tops}};
  // The token is the whole reply, so the finish reason is "length" and the usage counts one
  // completion token.
  json choice = {{"index", 0},
                 {"message", {{"role", "assistant"}, {"content", token}}},
                 {"logprobs", {{"content", json::array({entry})}}},
                 {"finish_reason", "length"}};
  return json{{"id", "chatcmpl-fake"},
              {"object", "chat.completion"},
              {"created", 1700000000},
              {"model", model},
              {"choices", json::array({choice})},
              {"usage", Usage(5, 1)}}
      .dump();
}

std::string ChatTextChunk(std::string_view model, std::string_view text) {
  json choice = {{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}};
  return Chunk(model, json::array({choice})).dump();
}

std::string ChatFinishChunk(std::string_view model, std::string_view finishReason) {
  // The delta is an empty object, not null, so a reader can look into it as in any other chunk.
  json choice = {{"index", 0}, {"delta", json::object()}, {"finish_reason", finishReason}};
  return Chunk(model, json::array({choice})).dump();
}

std::string ChatUsageChunk(std::string_view model, int promptTokens, int completionTokens) {
  // The usage chunk has an empty choices array, so readers must not count on a first choice in
  // every chunk.
  json c = Chunk(model, json::array());
  c["usage"] = Usage(promptTokens, completionTokens);
  return c.dump();
}

std::string ChatStream(std::string_view model, const std::vector<std::string>& texts,
                       std::string_view finishReason) {
  // Order: texts, finish, usage, [DONE]. Two texts make five events, and the usage reports two
  // completion tokens, one for each text.
  std::vector<std::string> chunks;
  for (const auto& t : texts) chunks.push_back(ChatTextChunk(model, t));
  chunks.push_back(ChatFinishChunk(model, finishReason));
  chunks.push_back(ChatUsageChunk(model, 5, static_cast<int>(texts.size())));
  return SseChunks(chunks, DoneEvent::kSend);
}

std::string AnthropicMessage(std::string_view model, std::string_view text,
                             std::string_view stopReason, int inputTokens, int outputTokens) {
  return json{{"id", "msg_fake"},
              {"type", "message"},
              {"role", "assistant"},
              {"model", model},
              {"content", json::array({{{"type", "text"}, {"text", text}}})},
              {"stop_reason", stopReason},
              {"stop_sequence", nullptr},
              {"usage", {{"input_tokens", inputTokens}, {"output_tokens", outputTokens}}}}
      .dump();
}

std::vector<std::string> AnthropicStreamEvents(std::string_view model,
                                               const std::vector<std::string>& texts,
                                               std::string_view stopReason) {
  // The order is the protocol's: message start, block start, ping, deltas, block stop, message
  // delta, message stop. Two texts make eight events; none still gives a complete message of six.
  std::vector<std::string> out;
  out.push_back(json{{"type", "message_start"},
                     {"message",
                      {{"id", "msg_fake"},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", model},
                       {"content", json::array()},
                       {"stop_reason", nullptr},
                       {"stop_sequence", nullptr},
                       {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}}}}
                    .dump());
  // The block opens with empty text; the deltas that follow refer to it by the same index 0.
  out.push_back(json{{"type", "content_block_start"},
                     {"index", 0},
                     {"content_block", {{"type", "text"}, {"text", ""}}}}
                    .dump());
  out.push_back(json{{"type", "ping"}}.dump());
  for (const auto& t : texts) {
    out.push_back(json{{"type", "content_block_delta"},
                       {"index", 0},
                       {"delta", {{"type", "text_delta"}, {"text", t}}}}
                      .dump());
  }
  out.push_back(json{{"type", "content_block_stop"}, {"index", 0}}.dump());
  // The stop reason comes here, being null in message_start; the output count is one for each
  // text.
  out.push_back(json{{"type", "message_delta"},
                     {"delta", {{"stop_reason", stopReason}, {"stop_sequence", nullptr}}},
                     {"usage", {{"output_tokens", static_cast<int>(texts.size())}}}}
                    .dump());
  out.push_back(json{{"type", "message_stop"}}.dump());
  return out;
}

std::string AnthropicStream(std::string_view model, const std::vector<std::string>& texts,
                            std::string_view stopReason) {
  // SseEvents takes each event's name from its "type", so name and payload cannot differ.
  return SseEvents(AnthropicStreamEvents(model, texts, stopReason));
}

std::string CapabilitiesJson(const Capabilities& caps) {
  json out = {{"service", caps.service}};
  // Empty values leave their key out, so the reader sees a missing capability and not an empty
  // one.
  if (!caps.web_search.empty()) out["web_search"] = caps.web_search;
  if (!caps.documents.empty()) out["documents"] = caps.documents;
  // Always written, as {} when there are no defaults.
  json defaults = json::object();
  for (const auto& [role, model] : caps.defaults) defaults[role] = model;
  out["defaults"] = defaults;
  // Left out only when unset; a value that is set but empty is still written, which keeps the two
  // cases apart.
  if (caps.models) out["models"] = *caps.models;
  return out.dump();
}

}  // namespace mirefold::fakes
