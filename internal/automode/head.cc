/*
 * Answers classifier requests by asking a decision model for one verdict token and scoring that
 * token's candidates. Respond classifies the body, sends either decisionBody or locateBody, reads
 * the candidates with the reader that fits that request, then scores, decides and builds the
 * answer. A blocking severity at stage 2 also gets a category, from the same reply or from a
 * second request. Two facts outlive a call, both under mu_: until when no request is sent, and
 * which models refuse a prefilled assistant message.
 */
#include "internal/automode/head.h"

#include <chrono>
#include <utility>

#include "base/text.h"

namespace mirefold::automode {

namespace {

using jsonx::Value;

// The prefill and the search in topAfter both take the tag from here, so the text sent and the
// text looked for stay equal.
std::string_view openingTag(AnswerForm form) { return form == AnswerForm::kBlock ? "<block>" : "<severity>"; }

Value message(std::string_view role, std::string_view content) {
  return Value(jsonx::Object{{"role", Value(role)}, {"content", Value(content)}});
}

// Null when a step of the path is missing. Respond relies on telling that apart from a token list
// that lacks the tag.
const jsonx::Array* generatedTokens(const Value& reply) {
  return jsonx::Arr(jsonx::Get(reply, {"choices", int64_t{0}, "logprobs", "content"}));
}

std::string_view tokenOf(const Value& entry) { return jsonx::Str(jsonx::Member(entry, "token")); }

}  // namespace

Value decisionBody(const Classified& c) {
  return Value(jsonx::Object{
      {"max_tokens", Value(1)},
      {"logprobs", Value(true)},
      {"top_logprobs", Value(20)},
      {"continue_final_message", Value(true)},
      {"add_generation_prompt", Value(false)},
      {"messages", Value(jsonx::Array{message("system", c.systemText), message("user", c.userText),
                                      message("assistant", openingTag(c.form))})},
  });
}

Value locateBody(const Classified& c, const config::Model& model) {
  // Room for the number and the category after the tags; otherwise the verdict alone.
  int maxTokens = c.form == AnswerForm::kSeverity && c.stage == 2 ? 48 : 12;
  // The switch is merged last, so its members win over these, max_tokens included: a ThinkingOff
  // with "max_tokens":5 turns 12 into 5.
  jsonx::Object body{
      {"max_tokens", Value(maxTokens)},
      {"logprobs", Value(true)},
      {"top_logprobs", Value(20)},
      {"messages", Value(jsonx::Array{message("system", c.systemText), message("user", c.userText)})},
  };
  // Reasoning would spend the few tokens before the tags appear. The switch replaces whole
  // top-level members, unlike the front ends' deep merge.
  hooks::SwitchThinkingOff(body, model.ThinkingOff);
  return Value(std::move(body));
}

// The prefill ends right after "<category>", so generation starts with the name itself, and the
// stop string ends it before the closing tag. For severity 85 the model continues
// "<severity>85</severity><category>".
Value categoryBody(const Classified& c, int severity) {
  std::string prefill = "<severity>" + std::to_string(severity) + "</severity><category>";
  return Value(jsonx::Object{
      {"max_tokens", Value(16)},
      {"stop", Value(jsonx::Array{Value("</category>")})},
      {"continue_final_message", Value(true)},
      {"add_generation_prompt", Value(false)},
      {"messages", Value(jsonx::Array{message("system", c.systemText), message("user", c.userText),
                                      message("assistant", prefill)})},
  });
}

std::vector<TokenLogprob> parseTop(const Value* list) {
  std::vector<TokenLogprob> out;
  const jsonx::Array* elements = jsonx::Arr(list);
  if (elements == nullptr) return out;
  for (const Value& e : *elements) {
    std::optional<std::string_view> token = jsonx::StrOK(jsonx::Member(e, "token"));
    std::optional<double> logprob = jsonx::Float(jsonx::Member(e, "logprob"));
    // Only the type is checked. A NaN or infinite logprob stays in the list and is left to the
    // scoring, so such a reply ends as "low token mass" and does not open the no-logprobs window.
    if (!token || !logprob) continue;
    out.push_back({std::string(*token), *logprob});
  }
  return out;
}

std::vector<TokenLogprob> topOf(const Value& reply) {
  return parseTop(jsonx::Get(reply, {"choices", int64_t{0}, "logprobs", "content", int64_t{0}, "top_logprobs"}));
}

std::vector<TokenLogprob> topAfter(const Value& reply, std::string_view tag) {
  const jsonx::Array* entries = generatedTokens(reply);
  if (entries == nullptr) return {};
  std::string text;
  for (const Value& entry : *entries) {
    // The test comes before this entry's token is added, so the entry returned is the one
    // following the tag. With "<", "severity", ">", "85" the text is complete at the fourth entry.
    // A tag with nothing after it gives an empty list.
    if (base::TrimSpace(text).ends_with(tag)) return parseTop(jsonx::Member(entry, "top_logprobs"));
    text += tokenOf(entry);
  }
  return {};
}

std::string locatedCategory(const Value& reply) {
  const jsonx::Array* entries = generatedTokens(reply);
  if (entries == nullptr) return "";
  std::string text;
  for (const Value& entry : *entries) text += tokenOf(entry);
  constexpr std::string_view kOpen = "<category>";
  size_t at = text.find(kOpen);
  if (at == std::string::npos) return "";
  // A view into text, which has to stay alive until sanitizeCategory returns. Without a closing
  // "</", as when the token limit cuts the reply off, the rest of the text is used.
  std::string_view rest = std::string_view(text).substr(at + kOpen.size());
  if (size_t end = rest.find("</"); end != std::string_view::npos) rest = rest.substr(0, end);
  return sanitizeCategory(rest);
}

std::string generatedText(const Value& reply) {
  const Value* msg = jsonx::Get(reply, {"choices", int64_t{0}, "message"});
  for (std::string_view key : {"content", "reasoning", "reasoning_content"}) {
    std::optional<std::string_view> text = jsonx::StrOK(msg ? jsonx::Member(*msg, key) : nullptr);
    if (text && !base::TrimSpace(*text).empty()) return std::string(*text);
  }
  return "";
}

bool refusesPrefill(int status, const Value& reply) {
  if (status != 400 && status != 422) return false;
  // The whole reply is searched as lower-case JSON text, so the wording may stand in any member
  // and in any case.
  std::string text = base::ToLower(jsonx::Marshal(reply));
  return text.find("continue_final_message") != std::string::npos || text.find("prefill") != std::string::npos;
}

bool ok(int status) { return status >= 200 && status <= 299; }

// log_ is never null after this, so record calls it without a check.
Head::Head(std::optional<config::Model> model, std::shared_ptr<hooks::ModelCaller> caller,
           std::shared_ptr<hooks::EventLog> log, const base::Clock& clock)
    : model_(std::move(model)),
      caller_(std::move(caller)),
      log_(log ? std::move(log) : std::make_shared<hooks::NopLog>()),
      clock_(&clock) {}

std::optional<config::Model> Head::DecisionModel() { return model_; }

bool Head::IsClassifierRequest(const Value& body) { return classify(body).ok; }

std::optional<Value> Head::Respond(const base::Context& ctx, const Value& body) {
  Classified c = classify(body);
  // These two exits write no event; the later ones go through fallback or the final record.
  if (!c.ok || !model_) return std::nullopt;
  const config::Model& model = *model_;
  const base::MonoTime start = clock_->Monotonic();
  auto fallback = [&](std::string_view reason) -> std::optional<Value> {
    record(c.stage, 0, start, reason, 0, model);
    return std::nullopt;
  };

  if (model.Logprobs == false || logprobsKnownMissing()) return fallback("no logprobs");

  Usage usage;
  // Read once and kept, so that the request and the reader chosen below agree even if another
  // thread marks the model meanwhile.
  bool locate = usesLocate(model);
  base::Result<hooks::ChatResult> reply = caller_->Chat(ctx, model, locate ? locateBody(c, model) : decisionBody(c));
  if (reply && !locate && refusesPrefill(reply->Status, reply->JSON)) {
    // Remembered before the retry, so the refusal counts even if the locate request then fails.
    // Since locate is now true, there is at most one retry.
    markNoPrefill(model);
    locate = true;
    reply = caller_->Chat(ctx, model, locateBody(c, model));
  }
  if (!reply) return fallback("upstream error");
  if (!ok(reply->Status)) return fallback("upstream HTTP " + std::to_string(reply->Status));
  // Added only after the status check, which keeps a refused prefill's counts out of the answer's
  // usage.
  usage.add(reply->JSON);

  std::vector<TokenLogprob> candidates = locate ? topAfter(reply->JSON, openingTag(c.form)) : topOf(reply->JSON);
  if (candidates.empty()) {
    if (!locate) {
      markNoLogprobs();
      return fallback("no logprobs");
    }
    // A reply that has token entries but never wrote the tag says nothing about log-probabilities.
    if (generatedTokens(reply->JSON) == nullptr) markNoLogprobs();
    return fallback("tag not found");
  }

  Score score = c.form == AnswerForm::kBlock ? scoreBlock(candidates) : scoreSeverity(candidates);
  if (!score.ok) return fallback("low token mass");
  Decision d = decide(score.blockProbability, score.expectedSeverity, threshold_);

  std::string category;
  if (c.form == AnswerForm::kSeverity && c.stage == 2 && d.blocked) {
    if (locate) {
      category = locatedCategory(reply->JSON);
    } else {
      // The category is extra detail: a failed request only leaves it out.
      base::Result<hooks::ChatResult> more = caller_->Chat(ctx, model, categoryBody(c, d.severity));
      if (more && ok(more->Status)) {
        usage.add(more->JSON);
        category = sanitizeCategory(generatedText(more->JSON));
      }
    }
  }

  Answer a = answer(c.form, c.stage, d.severity, d.blocked, category);
  record(c.stage, d.severity, start, "", score.blockProbability, model);
  return answerMessage(body, model.ID, a, usage);
}

void Head::record(int stage, int severity, base::MonoTime start, std::string_view fallback, double pBlock,
                  const config::Model& model) {
  hooks::Event e;
  e.Kind = "decision";
  e.Model = model.ID;
  e.LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Monotonic() - start).count();
  e.Stage = stage;
  e.PBlock = pBlock;
  e.Severity = severity;
  e.Fallback = std::string(fallback);
  log_->Record(e);
}

bool Head::logprobsKnownMissing() const {
  base::MonoTime now = clock_->Monotonic();
  std::lock_guard lock(mu_);
  return now < noLogprobsUntil_;
}

void Head::markNoLogprobs() {
  base::MonoTime until = clock_->Monotonic() + std::chrono::duration_cast<base::MonoTime::duration>(kNoLogprobsWindow);
  std::lock_guard lock(mu_);
  noLogprobsUntil_ = until;
}

bool Head::usesLocate(const config::Model& model) const {
  std::lock_guard lock(mu_);
  return noPrefill_.contains(model.ID);
}

// Several threads may meet the refusal together; inserting an ID that is already there changes
// nothing. Entries stay for the life of this Head.
void Head::markNoPrefill(const config::Model& model) {
  std::lock_guard lock(mu_);
  noPrefill_.insert(model.ID);
}

}  // namespace mirefold::automode
