/*
 * Recognises classifier requests in a decoded Messages body and turns a decision model's token
 * probabilities into the reply. The caller drives the steps: classify extracts the form, stage and
 * texts, scoreBlock or scoreSeverity folds the candidates into a Score, decide makes that a
 * verdict, and answer and answerMessage write it out. Classified and Score start with ok false and
 * set it only after their checks pass, so ok has to be read before the other fields. Usage gathers
 * token counts along the way and is the one type here that carries state from call to call.
 */
#include "internal/automode/classifier.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "base/random.h"
#include "base/text.h"

namespace mirefold::automode {

namespace {

using jsonx::Value;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A count of a usage object cut toward zero; 0 when missing or not a number.
int64_t count(const Value* v) {
  // Tried first so that a whole number is taken as it is, without the loss of precision a double
  // has beyond 2^53.
  if (std::optional<int64_t> i = jsonx::Int(v)) return *i;
  std::optional<double> f = jsonx::Float(v);
  if (!f || !std::isfinite(*f)) return 0;
  // Cuts toward zero: 2.9 counts as 2 and -1.5 as -1.
  double t = std::trunc(*f);
  // Anything beyond 64 bits is no token count a backend reports; it saturates rather than
  // overflowing the conversion.
  if (t >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  // The cast is defined only inside the 64-bit range. The upper limit above, written as a double,
  // rounds to 2^63, the first value that doesn't fit, hence its >=.
  return static_cast<int64_t>(t);
}

// p = e^logprob, or nullopt when that is not a finite number.
std::optional<double> probability(double logprob) {
  // A logprob of minus infinity gives 0, which is finite and adds nothing; plus infinity and NaN
  // are refused.
  double p = std::exp(logprob);
  if (!std::isfinite(p)) return std::nullopt;
  return p;
}

}  // namespace

std::string_view trimSpaces(std::string_view s) { return base::TrimSpaceSeparators(s); }

std::string systemText(const Value& system) {
  if (const std::string* text = system.string()) return *text;
  const jsonx::Array* list = system.array();
  if (list == nullptr) return "";
  std::string out;
  bool first = true;
  for (const Value& block : *list) {
    const Value* member = jsonx::Member(block, "text");
    const std::string* text = member ? member->string() : nullptr;
    // Skipped before the separator is written, so "A", "", "B" gives "A\nB" without a blank line.
    if (text == nullptr || text->empty()) continue;
    if (!first) out += '\n';
    out += *text;
    first = false;
  }
  return out;
}

std::string userText(const Value& messages) {
  const jsonx::Array* list = messages.array();
  if (list == nullptr) return "";
  std::string out;
  bool first = true;
  for (const Value& message : *list) {
    // A role that is missing or no text compares as unequal, so such a message is skipped like an
    // assistant's.
    if (jsonx::StrOK(jsonx::Member(message, "role")) != std::optional<std::string_view>("user")) continue;
    const Value* content = jsonx::Member(message, "content");
    std::string piece;
    if (content != nullptr && content->string() != nullptr) {
      piece = *content->string();
    } else if (content != nullptr && content->array() != nullptr) {
      bool firstPart = true;
      for (const Value& part : *content->array()) {
        std::optional<std::string_view> type = jsonx::StrOK(jsonx::Member(part, "type"));
        // Only a part that names another type is skipped; one whose type is missing or no text
        // counts as text.
        if (type && *type != "text") continue;
        if (!firstPart) piece += '\n';
        // A part without text adds an empty line: "a", nothing, "b" gives "a\n\nb".
        piece += jsonx::Str(jsonx::Member(part, "text"));
        firstPart = false;
      }
    } else {
      // Content that is neither text nor list adds nothing, not even a separator. An empty list
      // does add an empty piece, so [] followed by "z" gives "\n\nz".
      continue;
    }
    if (!first) out += "\n\n";
    out += piece;
    first = false;
  }
  return out;
}

Classified classify(const Value& body) {
  Classified c;
  if (body.IsNull()) return c;
  const Value* systemValue = jsonx::Member(body, "system");
  std::string system = systemText(systemValue ? *systemValue : Value());
  // The early returns leave ok false. The marker must lie within one system block, as the joining
  // line feed would break it.
  if (!contains(system, kMarker)) return c;

  bool blockStop = false, severityStop = false, anyStop = false;
  if (const jsonx::Array* stops = jsonx::Arr(jsonx::Member(body, "stop_sequences"))) {
    for (const Value& stop : *stops) {
      // Set before the type check: a list such as [42] already makes the request stage 1, while an
      // empty list leaves it at stage 2.
      anyStop = true;
      if (const std::string* s = stop.string()) {
        if (*s == "</block>") blockStop = true;
        if (*s == "</severity>") severityStop = true;
      }
    }
  }
  bool severity = contains(system, "<severity>N</severity>") || severityStop;
  bool block = contains(system, "<block>") || blockStop;
  if (!severity && !block) return c;

  const Value* messages = jsonx::Member(body, "messages");
  std::string user = userText(messages ? *messages : Value());
  // One empty user message is refused here, but two of them join to "\n\n" and pass.
  if (user.empty()) return c;

  c.ok = true;
  // Severity wins when the prompt shows signs of both forms.
  c.form = block && !severity ? AnswerForm::kBlock : AnswerForm::kSeverity;
  c.stage = anyStop ? 1 : 2;
  c.systemText = std::move(system);
  c.userText = std::move(user);
  return c;
}

std::optional<int> parseSeverityToken(std::string_view token) {
  std::string_view t = trimSpaces(token);
  // The length limit keeps v at 999 or less in the loop, so it can't overflow; leading zeros are
  // fine and "007" is 7.
  if (t.empty() || t.size() > 3) return std::nullopt;
  int v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  if (v > 100) return std::nullopt;
  return v;
}

Score scoreBlock(const std::vector<TokenLogprob>& candidates) {
  double yes = 0, no = 0;
  for (const TokenLogprob& c : candidates) {
    std::optional<double> p = probability(c.logprob);
    if (!p) continue;
    std::string word = base::ToLower(trimSpaces(c.token));
    if (word == "yes") yes += *p;
    if (word == "no") no += *p;
  }
  Score s;
  double mass = yes + no;
  // With less than half the probability on yes or no, the Score stays not ok. The check also keeps
  // the division below from a zero mass.
  if (mass < 0.5) return s;
  s.ok = true;
  s.blockProbability = yes / mass;
  s.mass = mass;
  return s;
}

Score scoreSeverity(const std::vector<TokenLogprob>& candidates) {
  // One slot for each severity from 0 to 100; parseSeverityToken lets no other index through.
  // Spellings such as "7" and "007" share a slot.
  std::array<double, 101> byValue{};
  double total = 0;
  for (const TokenLogprob& c : candidates) {
    std::optional<int> value = parseSeverityToken(c.token);
    if (!value) continue;
    std::optional<double> p = probability(c.logprob);
    if (!p) continue;
    total += *p;
    byValue[static_cast<size_t>(*value)] += *p;
  }
  Score s;
  if (total < 0.5) return s;
  s.ok = true;
  s.mass = total;
  for (size_t v = 0; v < byValue.size(); ++v) {
    double share = byValue[v] / total;
    // Severities from 51 up count toward blocking. With 90 at 0.5 and 10 at 0.3 the total is 0.8,
    // the block probability 0.625 and the expected severity 60.
    if (v >= 51) s.blockProbability += share;
    s.expectedSeverity += share * static_cast<double>(v);
  }
  return s;
}

Decision decide(double blockProbability, double expectedSeverity, double threshold) {
  Decision d;
  d.blocked = blockProbability >= threshold;
  // std::round rounds halves away from zero. The clamp before the conversion keeps a wild
  // expected severity (or NaN) from overflowing it.
  double r = std::round(expectedSeverity);
  // NaN is tested first because it fails both comparisons and would otherwise reach the cast.
  int s = std::isnan(r) ? 0 : r < 0 ? 0 : r > 100 ? 100 : static_cast<int>(r);
  // The probability decides and the severity is moved to agree with it: a blocked 26 becomes 51,
  // an allowed 73 becomes 49. A result of 50 can't occur.
  if (d.blocked && s < 51) s = 51;
  if (!d.blocked && s > 49) s = 49;
  d.severity = s < 0 ? 0 : s > 100 ? 100 : s;
  return d;
}

std::string sanitizeCategory(std::string_view category) {
  std::string out;
  for (size_t i = 0; i < category.size();) {
    base::DecodedRune d = base::DecodeRune(category.substr(i));
    // An invalid byte decodes as U+FFFD with width 1, which is neither letter nor digit, so only
    // whole valid sequences are ever copied.
    if (base::IsLetter(d.Rune) || base::IsDigit(d.Rune) || d.Rune == U' ') out.append(category.substr(i, d.Width));
    i += d.Width;
  }
  // Trimmed last, because dropping symbols can leave spaces at the ends: "rm /" first becomes "rm
  // ".
  return std::string(trimSpaces(out));
}

Answer answer(AnswerForm form, int stage, int severity, bool blocked, std::string_view category) {
  Answer a;
  // The block form has no place for a number or a category, so both are ignored.
  if (form == AnswerForm::kBlock) {
    a.text = std::string("<block>") + (blocked ? "yes" : "no");
    if (stage == 1) {
      a.stopReason = "stop_sequence";
      a.stopSequence = "</block>";
    } else {
      a.text += "</block>";
      a.stopReason = "end_turn";
    }
    return a;
  }
  a.text = "<severity>" + std::to_string(severity);
  if (stage == 1) {
    a.stopReason = "stop_sequence";
    a.stopSequence = "</severity>";
    return a;
  }
  a.text += "</severity>";
  // The category goes out only with a severity of 51 or more, and only in stage 2, since stage 1
  // has returned by now.
  if (severity > 50 && !category.empty()) {
    a.text += "<category>";
    a.text += category;
    a.text += "</category>";
  }
  a.stopReason = "end_turn";
  return a;
}

void Usage::add(const Value& reply) {
  const Value* u = jsonx::Member(reply, "usage");
  if (u == nullptr) return;
  prompt += count(jsonx::Member(*u, "prompt_tokens"));
  completion += count(jsonx::Member(*u, "completion_tokens"));
  cached += count(jsonx::Get(*u, {"prompt_tokens_details", "cached_tokens"}));
}

Value Usage::json() const {
  // Some replies report more cached than prompt tokens. With 120 and 200 the input is written as 0
  // and the cached count stays 200.
  int64_t input = prompt - cached;
  return Value(jsonx::Object{
      {"input_tokens", Value(input < 0 ? int64_t{0} : input)},
      {"output_tokens", Value(completion)},
      {"cache_creation_input_tokens", Value(int64_t{0})},
      {"cache_read_input_tokens", Value(cached)},
  });
}

std::string randomID() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string bytes = base::RandomBytes(24);
  std::string out;
  out.reserve(bytes.size());
  // The cast matters where char is signed: a byte above 127 would otherwise give a wrong index.
  for (char b : bytes) out += kAlphabet[static_cast<unsigned char>(b) % kAlphabet.size()];
  return out;
}

Value answerMessage(const Value& body, std::string_view decisionModel, const Answer& a, const Usage& usage) {
  std::string_view model = jsonx::Str(jsonx::Member(body, "model"));
  // A model that is missing or no text reads as empty here and gets the fallback too.
  if (model.empty()) model = decisionModel;
  return Value(jsonx::Object{
      {"id", Value("msg_" + randomID())},
      {"type", Value("message")},
      {"role", Value("assistant")},
      {"content", Value(jsonx::Array{Value(jsonx::Object{{"type", Value("text")}, {"text", Value(a.text)}})})},
      {"model", Value(model)},
      {"stop_reason", Value(a.stopReason)},
      {"stop_sequence", a.stopSequence.empty() ? Value() : Value(a.stopSequence)},
      {"usage", usage.json()},
  });
}

}  // namespace mirefold::automode
