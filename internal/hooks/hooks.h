// The seam between the engine and the optional request features (document reading, image
// description, web search, auto mode), plus the one event record and its sink.
//
// Features are abstract classes held by shared_ptr: a Hooks value is a handful of pointers, so
// copying it (into every Env, into every request's attachment context) is cheap, and every copy
// reaches the same feature objects. Those objects are shared by all requests of a snapshot and
// are called from several tasks at once; each implementation guards its own state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::config {
struct Config;
struct Model;
}  // namespace mirefold::config

namespace mirefold::hooks {

// The answer of an internal chat-completions call. Status is the backend's HTTP status as
// received; the caller decides what a 4xx or 5xx means.
struct ChatResult {
  int Status = 0;
  jsonx::Value JSON;
};

struct DocumentInput {
  std::string Data;       // the document's bytes
  std::string MediaType;  // as the caller found it, not normalised
  std::string Title;      // may be empty
};

struct DocumentOutput {
  std::string Text;   // empty or white space when nothing was read
  std::string Error;  // a sentence saying why the document could not be read; empty on success
  int Pages = 0;
  int OCRPages = 0;
  std::string Via;  // how the text was obtained ("pdf", "ocr", ...); only the reader reads it
};

struct SearchHit {
  std::string Title;
  std::string URL;
  std::string Snippet;
  std::string PageAge;  // as the search service gives it; may be empty
};

// The only failures a WebSearcher returns. Compared by identity (Error::Is, which also sees
// through wrapping); their texts are never parsed.
inline const base::Sentinel kErrSearchUnavailable{"web search unavailable"};
inline const base::Sentinel kErrSearchRateLimited{"web search rate limited"};

// Reaches a configured model with a non-streaming chat-completions request. An error means no
// answer was obtained (no backend, wrong backend kind, transport failure, cancellation).
class ModelCaller {
 public:
  virtual ~ModelCaller() = default;
  virtual base::Result<ChatResult> Chat(const base::Context& ctx, const config::Model& model,
                                        const jsonx::Value& body) = 0;
};

// Never fails as such: a failure is an output with empty Text and an Error sentence.
class DocumentReader {
 public:
  virtual ~DocumentReader() = default;
  virtual DocumentOutput Read(const base::Context& ctx, const DocumentInput& in) = 0;
};

// The empty text means no description could be made.
class ImageDescriber {
 public:
  virtual ~ImageDescriber() = default;
  virtual std::string Describe(const base::Context& ctx, std::string_view image,
                               std::string_view mediaType) = 0;
};

// The error side is always kErrSearchUnavailable or kErrSearchRateLimited (possibly wrapped).
// Callers use at most the first 5 hits.
class WebSearcher {
 public:
  virtual ~WebSearcher() = default;
  virtual base::Result<std::vector<SearchHit>> Search(const base::Context& ctx,
                                                      std::string_view query,
                                                      const std::vector<std::string>& allowedDomains,
                                                      const std::vector<std::string>& blockedDomains) = 0;
};

class AutoMode {
 public:
  virtual ~AutoMode() = default;
  // The model that classifier requests go to when Respond gives none; nullopt when none applies.
  virtual std::optional<config::Model> DecisionModel() = 0;
  // Whether a parsed Messages request body is the coding agent's auto-mode classifier request.
  virtual bool IsClassifierRequest(const jsonx::Value& body) = 0;
  // A complete Anthropic Messages reply object, or nullopt when the request is to be sent to a
  // model instead.
  virtual std::optional<jsonx::Value> Respond(const base::Context& ctx, const jsonx::Value& body) = 0;
};

// The features of one settings snapshot; a null member means the feature is off.
struct Hooks {
  std::shared_ptr<DocumentReader> Documents;
  std::shared_ptr<ImageDescriber> Images;
  std::shared_ptr<WebSearcher> WebSearch;
  std::shared_ptr<hooks::AutoMode> AutoMode;
};

// The one event record of the system. Kind is one of "request", "error", "document",
// "websearch", "decision" or "notice"; each kind sets only some of the other fields.
struct Event {
  std::string Kind;
  std::string Route;
  std::string Model;
  int Status = 0;
  int64_t LatencyMS = 0;  // whole milliseconds, truncated
  int Stage = 0;
  double PBlock = 0;
  int Severity = 0;
  std::string Fallback;
  std::string Name;
  int Pages = 0;
  int OCRPages = 0;
  std::string Query;
  int Results = 0;
  std::string Message;
};

// Switches a model's reasoning off in a feature's own chat request: every top-level member of
// the model's thinkingOff (deep-copied) replaces the body's member of that name, unlike the front
// ends' deep merge; a model without one gets {"chat_template_kwargs":{"enable_thinking":false}}.
void SwitchThinkingOff(jsonx::Object& body, const jsonx::Object& thinkingOff);

// The JSON form of an event: keys are the field names; "Kind" is always present and every
// other key is left out when its value is empty or zero.
jsonx::Value ToJSON(const Event& e);

// The two events the front ends record: `request` (route, model, status, latency) once per
// call, and `error` ("<model>: <message>") for a failure of status 500 and up.
Event RequestEvent(std::string_view route, std::string_view model, int status, int64_t latencyMS);
Event ErrorEvent(std::string_view model, std::string_view message);

// The sink of events. Record is called from any task, also while the engine holds its own
// lock, so it must return promptly and must not call back into the engine.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual void Record(const Event& e) = 0;
};

// The log used wherever none is given: it discards every event.
class NopLog final : public EventLog {
 public:
  void Record(const Event&) override {}
};

// Builds the features of one snapshot from its settings (which nobody changes afterwards; the
// features may keep what they need), a caller bound to that snapshot and the engine's log
// (never null). It does not fail. An empty Factory stands for "no features".
using Factory = std::function<Hooks(const config::Config& settings, std::shared_ptr<ModelCaller> caller,
                                    std::shared_ptr<EventLog> log)>;

}  // namespace mirefold::hooks
