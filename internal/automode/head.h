// The auto-mode hook of one settings snapshot: it answers classifier requests from the decision
// model's probabilities for the one verdict token.
//
// Normally the request ends with an assistant message holding the verdict's opening tag and asks
// the backend to continue it ("prefill"), so the first generated token is the verdict. Backends
// that refuse to continue a message get the bare conversation instead and the verdict position
// is located in the returned token list. A backend that gives no log-probabilities at all is
// left alone for a while, so classifier requests go straight to an ordinary model.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "internal/automode/classifier.h"
#include "internal/config/config.h"
#include "internal/hooks/hooks.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::automode {

// How long a model that gave no log-probabilities is not asked again.
inline constexpr base::Duration kNoLogprobsWindow = std::chrono::seconds(600);

// The request bodies; the caller adds "model" and "stream".
// The prefill request: one token, its 20 most likely candidates.
jsonx::Value decisionBody(const Classified& c);
// The request without an assistant message, with the model's reasoning switched off.
jsonx::Value locateBody(const Classified& c, const config::Model& model);
// The prefill request for the category after a blocking severity.
jsonx::Value categoryBody(const Classified& c, int severity);

// Readers of a decoded chat-completions reply. parseTop takes a top_logprobs list (anything
// else gives nothing) and keeps the elements with a text token and a numeric logprob.
std::vector<TokenLogprob> parseTop(const jsonx::Value* list);
// The candidates of the first generated token.
std::vector<TokenLogprob> topOf(const jsonx::Value& reply);
// The candidates of the first token after the first place where the generated text, trimmed
// of white space, ends with the tag.
std::vector<TokenLogprob> topAfter(const jsonx::Value& reply, std::string_view tag);
// The sanitised text between "<category>" and the next "</" of the generated tokens.
std::string locatedCategory(const jsonx::Value& reply);
// The first non-blank text of the message's content, reasoning or reasoning_content, untrimmed.
std::string generatedText(const jsonx::Value& reply);
// Whether the backend refused to continue the prefilled assistant message.
bool refusesPrefill(int status, const jsonx::Value& reply);
// A 2xx status.
bool ok(int status);

class Head final : public hooks::AutoMode {
 public:
  // A null log discards the events. The clock must outlive the Head.
  Head(std::optional<config::Model> model, std::shared_ptr<hooks::ModelCaller> caller,
       std::shared_ptr<hooks::EventLog> log, const base::Clock& clock = base::Clock::Real());

  std::optional<config::Model> DecisionModel() override;
  bool IsClassifierRequest(const jsonx::Value& body) override;
  // Never fails: whatever goes wrong gives nullopt and a "decision" event saying why.
  std::optional<jsonx::Value> Respond(const base::Context& ctx, const jsonx::Value& body) override;

 private:
  void record(int stage, int severity, base::MonoTime start, std::string_view fallback, double pBlock,
              const config::Model& model);
  bool logprobsKnownMissing() const;
  void markNoLogprobs();
  bool usesLocate(const config::Model& model) const;
  void markNoPrefill(const config::Model& model);

  const std::optional<config::Model> model_;
  const std::shared_ptr<hooks::ModelCaller> caller_;
  const double threshold_ = kThreshold;
  const std::shared_ptr<hooks::EventLog> log_;
  const base::Clock* const clock_;

  // A leaf lock: held for one read or write, never across a model call or an event.
  mutable std::mutex mu_;  // guards: noLogprobsUntil_, noPrefill_
  base::MonoTime noLogprobsUntil_{};  // the steady clock's epoch: closed
  std::set<std::string, std::less<>> noPrefill_;
};

}  // namespace mirefold::automode
