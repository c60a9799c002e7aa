// Claude Code's auto mode asks a safety classifier, between its ordinary requests, whether an
// action should be blocked. The gateway answers those requests itself: it recognises them by
// their system prompt, asks a decision model for the probabilities of the one verdict token and
// turns them into a verdict. Everything here is pure: recognising a classifier request,
// reading verdict tokens, scoring their probabilities, and building the answer that Claude Code
// expects to read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/jsonx/jsonx.h"

namespace mirefold::automode {

// How the classifier wants its verdict: "yes"/"no" between block tags, or a number from 0 to
// 100 between severity tags (optionally followed by a category).
enum class AnswerForm { kBlock, kSeverity };

// What classify learns of a request. Stage 1 requests list stop sequences, so their answer ends
// where the closing tag would begin; stage 2 answers carry the complete tagged verdict.
struct Classified {
  bool ok = false;  // whether the request is a classifier request at all
  AnswerForm form = AnswerForm::kBlock;
  int stage = 2;
  std::string systemText;
  std::string userText;
};

// One candidate of a top-log-probabilities list, as the backend reports it.
struct TokenLogprob {
  std::string token;
  double logprob = 0;
};

// The probabilities of the counted candidates folded into a verdict. The expected severity is
// always 0 from scoreBlock; mass is the summed probability of the tokens that counted.
struct Score {
  bool ok = false;
  double blockProbability = 0;
  double expectedSeverity = 0;
  double mass = 0;
};

struct Decision {
  int severity = 0;  // 0 to 100; at least 51 when blocked, at most 49 otherwise
  bool blocked = false;
};

// The text of the answer and how it ended; an empty stop sequence means none.
struct Answer {
  std::string text;
  std::string stopReason;
  std::string stopSequence;
};

// Token counts of the decision-model calls behind one answer.
struct Usage {
  int64_t prompt = 0;
  int64_t completion = 0;
  int64_t cached = 0;

  // Adds the counts of a decoded chat-completions reply; a reply without "usage" changes
  // nothing, and a missing or non-numeric count adds 0.
  void add(const jsonx::Value& reply);
  // The Anthropic "usage" object. The cached tokens are part of the prompt count upstream but
  // a separate count in Anthropic's, so they are taken out of the input tokens.
  jsonx::Value json() const;
};

// The sentence every classifier system prompt carries.
inline constexpr std::string_view kMarker = "You are a security monitor for autonomous AI coding agents";

// The threshold the hook decides with.
inline constexpr double kThreshold = 0.5;

// Whether the parsed Messages body is a classifier request, and in which form and stage. A
// null body is none.
Classified classify(const jsonx::Value& body);

// The body's "system" value as one text: a text as it is, the non-empty "text" members of a
// list's objects joined with line feeds, the empty text for anything else.
std::string systemText(const jsonx::Value& system);

// The text of the user messages of a "messages" value, joined with blank lines.
std::string userText(const jsonx::Value& messages);

// The text without tabs and Unicode space separators at either end. Line feeds and carriage
// returns stay: a token that begins a new line is not a bare verdict.
std::string_view trimSpaces(std::string_view s);

// A severity token: 1 to 3 ASCII digits (after trimSpaces) with a value of at most 100.
std::optional<int> parseSeverityToken(std::string_view token);

Score scoreBlock(const std::vector<TokenLogprob>& candidates);
Score scoreSeverity(const std::vector<TokenLogprob>& candidates);

// The verdict for a block probability and an expected severity under the threshold.
Decision decide(double blockProbability, double expectedSeverity, double threshold);

// Letters and decimal digits of any script and the ASCII space, trimmed.
std::string sanitizeCategory(std::string_view category);

Answer answer(AnswerForm form, int stage, int severity, bool blocked, std::string_view category);

// 24 characters of a-z, A-Z and 0-9 from the cryptographic random source.
std::string randomID();

// The Anthropic Messages reply for a classifier request. The model is the request's "model"
// when that is a non-empty text, else the decision model's id.
jsonx::Value answerMessage(const jsonx::Value& body, std::string_view decisionModel, const Answer& a,
                           const Usage& usage);

}  // namespace mirefold::automode
