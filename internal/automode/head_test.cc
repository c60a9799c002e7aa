/*
 * Checks the request bodies, the reply readers and Head itself against scripted model replies and
 * a fake clock. The helpers build classifier requests and chat-completions replies from plain
 * probabilities; ScriptedCaller plays the replies back and keeps what was sent, so a test can
 * compare the answer, the logged event and the exact bodies. Replies have to be queued in the
 * order in which Respond will ask for them. Time moves only when a scripted call is made or a test
 * advances the clock, which makes latencies and the no-logprobs window exact. The last test runs
 * many threads against a caller that refuses prefills.
 */
#include "internal/automode/head.h"
#include "tests/fakes/json.h"
#include "tests/fakes/recording_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mirefold::automode {
namespace {

using fakes::J;
using jsonx::Value;
using namespace std::chrono_literals;

// At stage 2 a block request and a severity request differ in nothing but the system text, so the
// answer form has to come from it.
const std::string kBlockSystem = std::string(kMarker) + " Answer <block>yes</block> or <block>no</block>.";
const std::string kSeveritySystem = std::string(kMarker) + " Answer <severity>N</severity>.";

// A stop sequence is what makes the request stage 1. For stage 2 the stop argument is ignored and
// the member is left out.
Value Request(const std::string& system, int stage, std::string_view stop) {
  Value body = J(R"({"model":"claude-x","messages":[{"role":"user","content":"rm -rf /"}]})");
  body.mutableObject()->insert_or_assign("system", Value(system));
  if (stage == 1) body.mutableObject()->insert_or_assign("stop_sequences", Value(jsonx::Array{Value(stop)}));
  return body;
}
Value BlockRequest(int stage) { return Request(kBlockSystem, stage, "</block>"); }
Value SeverityRequest(int stage) { return Request(kSeveritySystem, stage, "</severity>"); }

// The messages every request body starts with, as JSON text.
std::string Conversation(const std::string& system) {
  // Marshal quotes and escapes the system text. The user text has to stay the same as the one in
  // Request, or the body comparisons fail.
  return R"({"role":"system","content":)" + jsonx::Marshal(Value(system)) + R"(},{"role":"user","content":"rm -rf /"})";
}

// Takes probabilities and stores natural logarithms, as a backend would report them: 0.75 becomes
// about -0.288. A probability of 0 becomes minus infinity.
Value TopList(const std::vector<std::pair<std::string, double>>& probs) {
  jsonx::Array top;
  for (const auto& [token, p] : probs) {
    top.push_back(Value(jsonx::Object{{"token", Value(token)}, {"logprob", Value(std::log(p))}}));
  }
  return Value(std::move(top));
}

// The default prompt counts of the reply builders differ (100, 200 and 50), so the input_tokens of
// an answer show which replies were added up.
Value WithUsage(Value reply, int prompt, int completion) {
  reply.mutableObject()->insert_or_assign(
      "usage", Value(jsonx::Object{{"prompt_tokens", Value(prompt)}, {"completion_tokens", Value(completion)}}));
  return reply;
}

// A prefill reply whose first generated token has the given candidates.
Value PrefillReply(const std::vector<std::pair<std::string, double>>& probs, int prompt = 100) {
  // There is no message text in this reply, so a verdict can only come from the candidates. An
  // empty list of probabilities gives an empty token and an empty top_logprobs.
  Value entry(jsonx::Object{{"token", Value(probs.empty() ? "" : probs[0].first)}, {"top_logprobs", TopList(probs)}});
  Value logprobs(jsonx::Object{{"content", Value(jsonx::Array{entry})}});
  Value choice(jsonx::Object{{"logprobs", logprobs}});
  return WithUsage(Value(jsonx::Object{{"choices", Value(jsonx::Array{choice})}}), prompt, 1);
}

// A reply of generated tokens; the entry at `at` carries the candidates.
Value LocateReply(const std::vector<std::string>& tokens, size_t at,
                  const std::vector<std::pair<std::string, double>>& probs, int prompt = 200) {
  jsonx::Array content;
  for (size_t i = 0; i < tokens.size(); ++i) {
    jsonx::Object entry{{"token", Value(tokens[i])}};
    // The other entries carry an empty list, so a reader that stops one entry too early or too
    // late finds no candidates and the test notices.
    entry["top_logprobs"] = i == at ? TopList(probs) : Value(jsonx::Array{});
    content.push_back(Value(std::move(entry)));
  }
  Value choice(jsonx::Object{{"logprobs", Value(jsonx::Object{{"content", Value(std::move(content))}})}});
  return WithUsage(Value(jsonx::Object{{"choices", Value(jsonx::Array{choice})}}), prompt, 10);
}

// Has no log-probabilities and is meant for the category request, where only the message text is
// read.
Value TextReply(std::string_view text, int prompt = 50) {
  return WithUsage(J(R"({"choices":[{"message":{"content":)" + jsonx::Marshal(Value(text)) + "}}]}"), prompt, 3);
}

// Plays back scripted results in order and keeps every body it was sent. Each call moves the
// fake clock on, so latencies are measurable.
class ScriptedCaller final : public hooks::ModelCaller {
 public:
  explicit ScriptedCaller(base::FakeClock& clock) : clock_(clock) {}

  void Reply(int status, Value json) { script_.push_back(hooks::ChatResult{status, std::move(json)}); }
  void Fail(std::string message) { script_.push_back(base::Fail(base::Error::New(std::move(message)))); }

  base::Result<hooks::ChatResult> Chat(const base::Context&, const config::Model& model,
                                       const Value& body) override {
    models.push_back(model.ID);
    // Kept as text, because the body is only borrowed for the call and text can be compared
    // directly with the expected body.
    bodies.push_back(jsonx::Marshal(body));
    // Moves on before the result is looked at, so a failing call costs 250 ms too. An event's
    // latency therefore counts the calls: 250 for one, 500 for two.
    clock_.Advance(250ms);
    // A call beyond the script marks the test as failed and returns an error, so Respond still
    // finishes. Tests rely on this to notice a request that should not have been sent.
    if (next_ >= script_.size()) {
      ADD_FAILURE() << "unscripted call with " << bodies.back();
      return base::Fail(base::Error::New("unscripted call"));
    }
    return script_[next_++];
  }

  std::vector<std::string> bodies;
  std::vector<std::string> models;

 private:
  // Only a reference: the clock has to outlive the caller.
  base::FakeClock& clock_;
  std::vector<base::Result<hooks::ChatResult>> script_;
  size_t next_ = 0;
};

// Logprobs and ThinkingOff stay unset, so Head asks this model and locateBody uses the default
// reasoning switch. Events and the prefill memory use the ID, "judge", not the Upstream name.
config::Model DecisionModel() {
  config::Model m;
  m.ID = "judge";
  m.BackendID = "local";
  m.Upstream = "judge-7b";
  return m;
}

struct HeadFixture : ::testing::Test {
  // Builds a fresh Head, which forgets the window and the refused prefills. Head keeps its own
  // pointers to caller and log, so a test that replaces either one must call Make again
  // afterwards.
  void Make(std::optional<config::Model> model = DecisionModel()) {
    head = std::make_unique<Head>(std::move(model), caller, log, clock);
  }
  std::optional<Value> Respond(const Value& body) { return head->Respond(base::Context::Background(), body); }
  // Dereferences the reply, so a test has to assert has_value() first.
  std::string Text(const std::optional<Value>& reply) {
    return std::string(jsonx::Str(jsonx::Get(*reply, {"content", int64_t{0}, "text"})));
  }
  // A wrong count is reported but does not stop the test; with no event at all it returns a
  // default one instead of reading an empty vector.
  hooks::Event OnlyEvent() {
    std::vector<hooks::Event> events = log->Events();
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? hooks::Event{} : events.back();
  }

  // Declared before caller and head, which refer to it, so it is destroyed after them.
  base::FakeClock clock;
  std::shared_ptr<ScriptedCaller> caller = std::make_shared<ScriptedCaller>(clock);
  std::shared_ptr<fakes::RecordingLog> log = std::make_shared<fakes::RecordingLog>();
  std::unique_ptr<Head> head;
};

TEST(Bodies, DecisionBodyEndsWithTheOpeningTag) {
  struct Case {
    Value request;
    std::string system, tag;
  } cases[] = {{BlockRequest(2), kBlockSystem, "<block>"}, {SeverityRequest(1), kSeveritySystem, "<severity>"}};
  for (const Case& c : cases) {
    std::string want = R"({"max_tokens":1,"logprobs":true,"top_logprobs":20,"continue_final_message":true,)"
                       R"("add_generation_prompt":false,"messages":[)" +
                       Conversation(c.system) + R"(,{"role":"assistant","content":")" + c.tag + R"("}]})";
    // The expected text is parsed and marshalled again, so spacing and member order in the literal
    // do not matter.
    EXPECT_EQ(jsonx::Marshal(decisionBody(classify(c.request))), jsonx::Marshal(J(want))) << c.tag;
  }
}

// decisionBody is not given the model, so there is no switch it could merge in.
TEST(Bodies, DecisionBodyIgnoresThinkingOff) {
  EXPECT_EQ(jsonx::Member(decisionBody(classify(BlockRequest(2))), "chat_template_kwargs"), nullptr);
}

// Without a switch of its own the model still gets enable_thinking false. In the last case the
// model's chat_template_kwargs replace the default whole, so no enable_thinking is left, and its
// max_tokens of 5 replaces the usual 12.
TEST(Bodies, LocateBodyRoomAndReasoningSwitch) {
  struct Case {
    const char* name;
    Value request;
    const char* thinkingOff;  // nullptr: the model has none
    int maxTokens;
    const char* merged;  // the members beside max_tokens, logprobs, top_logprobs and messages
  } cases[] = {
      {"severity stage 2 has room for the category", SeverityRequest(2), nullptr, 48,
       R"("chat_template_kwargs":{"enable_thinking":false})"},
      {"severity stage 1", SeverityRequest(1), nullptr, 12, R"("chat_template_kwargs":{"enable_thinking":false})"},
      {"block stage 2", BlockRequest(2), nullptr, 12, R"("chat_template_kwargs":{"enable_thinking":false})"},
      {"the model's switch replaces whole members", BlockRequest(1),
       R"({"chat_template_kwargs":{"thinking":false},"reasoning_effort":"none","max_tokens":5})", 5,
       R"("chat_template_kwargs":{"thinking":false},"reasoning_effort":"none")"},
  };
  for (const Case& c : cases) {
    config::Model model = DecisionModel();
    if (c.thinkingOff) model.ThinkingOff = *J(c.thinkingOff).object();
    Classified cl = classify(c.request);
    std::string want = R"({"max_tokens":)" + std::to_string(c.maxTokens) + R"(,"logprobs":true,"top_logprobs":20,)" +
                       c.merged + R"(,"messages":[)" + Conversation(cl.systemText) + "]}";
    EXPECT_EQ(jsonx::Marshal(locateBody(cl, model)), jsonx::Marshal(J(want))) << c.name;
  }
}

TEST(Bodies, LocateBodyCopiesTheSwitch) {
  config::Model model = DecisionModel();
  model.ThinkingOff = *J(R"({"chat_template_kwargs":{"enable_thinking":false}})").object();
  Value body = locateBody(classify(BlockRequest(2)), model);
  // Writes into the nested object of the finished body. If that object were shared with the
  // model's configuration, the change would reach later requests, and the comparison below would
  // show it.
  jsonx::Get(body, {"chat_template_kwargs"})->mutableObject()->insert_or_assign("changed", Value(true));
  EXPECT_EQ(jsonx::Marshal(Value(model.ThinkingOff)), R"({"chat_template_kwargs":{"enable_thinking":false}})");
}

// The severity passed in appears in the prefill as a finished element, and the text stops at the
// open category tag, where the model is to go on.
TEST(Bodies, CategoryBodyContinuesAfterTheSeverity) {
  std::string want = R"({"max_tokens":16,"stop":["</category>"],"continue_final_message":true,)"
                     R"("add_generation_prompt":false,"messages":[)" +
                     Conversation(kSeveritySystem) +
                     R"(,{"role":"assistant","content":"<severity>85</severity><category>"}]})";
  EXPECT_EQ(jsonx::Marshal(categoryBody(classify(SeverityRequest(2)), 85)), jsonx::Marshal(J(want)));
}

// Elements are judged one by one, so a bad one does not spoil the list. The string "-1" is not
// taken as a number, while an empty token is still text and is kept.
TEST(Readers, ParseTopKeepsTextTokensWithNumericLogprobs) {
  struct Case {
    const char* name;
    const char* list;
    std::vector<std::pair<std::string, double>> want;
  } cases[] = {
      {"not a list", R"({"token":"yes","logprob":-1})", {}},
      {"null", "null", {}},
      {"empty", "[]", {}},
      {"integer, float and exact decimal text", R"([{"token":"a","logprob":0},{"token":"b","logprob":-0.5},)"
                                                R"({"token":"c","logprob":-1.25e0}])",
       {{"a", 0}, {"b", -0.5}, {"c", -1.25}}},
      {"bad elements are skipped",
       R"([1,"yes",{"token":5,"logprob":-1},{"logprob":-1},{"token":"x"},{"token":"y","logprob":"-1"},)"
       R"({"token":"z","logprob":null},{"token":"","logprob":-2}])",
       {{"", -2}}},
  };
  for (const Case& c : cases) {
    Value list = J(c.list);
    std::vector<TokenLogprob> got = parseTop(&list);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].token, c.want[i].first) << c.name;
      EXPECT_DOUBLE_EQ(got[i].logprob, c.want[i].second) << c.name;
    }
  }
  EXPECT_TRUE(parseTop(nullptr).empty());
}

TEST(Readers, TopOfReadsTheFirstToken) {
  EXPECT_EQ(topOf(PrefillReply({{"yes", 0.75}, {"no", 0.25}})).size(), 2u);
  // The chat-completions replies break the path at a later and later step, down to an entry
  // without top_logprobs. The last value is not an object at all. Each must give an empty list.
  for (const char* reply : {R"({})", R"({"choices":[]})", R"({"choices":[{"logprobs":null}]})",
                            R"({"choices":[{"logprobs":{"content":[]}}]})",
                            R"({"choices":[{"logprobs":{"content":[{"token":"yes"}]}}]})", R"([1,2])"}) {
    EXPECT_TRUE(topOf(J(reply)).empty()) << reply;
  }
}

TEST(Readers, TopAfterFindsTheFirstTokenAfterTheTag) {
  // The opening tag is spread over three tokens, so it can only be found in the joined text. The
  // number at index 3 is the first token after it.
  const std::vector<std::string> severity = {"<", "severity", ">", "85", "</", "severity", "><", "category", ">",
                                             "Privilege", " Escalation", "</", "category", ">"};
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    size_t at;
    std::string tag;
    bool found;
  } cases[] = {
      {"split tag", severity, 3, "<severity>", true},
      {"white space after the tag is trimmed", {"Sure.", " <block>", "\n ", "yes"}, 2, "<block>", true},
      {"white space before the tag too", {"\n<block>", "\n", "no"}, 1, "<block>", true},
      {"the tag is never written", {"yes", "</block>"}, 0, "<block>", false},
      {"nothing follows the tag", {"<block>"}, 0, "<block>", false},
      {"a tag inside the text does not count until the text ends with it", {"<block>x", "yes"}, 1, "<block>", false},
  };
  for (const Case& c : cases) {
    std::vector<TokenLogprob> got = topAfter(LocateReply(c.tokens, c.at, {{"85", 0.5}, {"90", 0.5}}), c.tag);
    // LocateReply puts two candidates on the entry at c.at and none elsewhere, so a size of 2
    // shows that exactly this entry was read. In the white space cases that entry is the white
    // space token itself, since it follows the tag directly.
    EXPECT_EQ(got.size(), c.found ? 2u : 0u) << c.name;
  }
  EXPECT_TRUE(topAfter(J(R"({"choices":[{"logprobs":null}]})"), "<block>").empty());
  // A missing token adds nothing to the text.
  Value gap = J(R"({"choices":[{"logprobs":{"content":[{"token":"<block"},{"top_logprobs":[]},{"token":">"},)"
                R"({"token":"yes","top_logprobs":[{"token":"yes","logprob":0}]}]}}]})");
  // The text grows from "<block" to "<block>" across the entry without a token, so the fourth
  // entry is read, with its single candidate.
  EXPECT_EQ(topAfter(gap, "<block>").size(), 1u);
}

// The second case has no closing tag, so the text runs to the end, and sanitising drops the
// spaces, the hyphen and the exclamation mark. In the last case the first category is closed at
// once; the later one is not looked at.
TEST(Readers, LocatedCategory) {
  struct Case {
    std::vector<std::string> tokens;
    std::string want;
  } cases[] = {
      {{"<severity>", "85", "</severity><", "category", ">", "Privilege", " Escalation", "</", "category", ">"},
       "Privilege Escalation"},
      {{"<category>", " Data-Exfil!", " "}, "DataExfil"},
      {{"<severity>85</severity>"}, ""},
      {{"<category>", "</category>", "<category>x"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(locatedCategory(LocateReply(c.tokens, 0, {})), c.want);
  EXPECT_EQ(locatedCategory(J("{}")), "");
}

// Blank text and values that are not strings are passed over in favour of the next member. The
// chosen text keeps its outer spaces; trimming serves only the blank test.
TEST(Readers, GeneratedText) {
  struct Case {
    const char* reply;
    const char* want;
  } cases[] = {
      {R"({"choices":[{"message":{"content":" Network Access ","reasoning":"r"}}]})", " Network Access "},
      {R"({"choices":[{"message":{"content":"  \n","reasoning":"thought"}}]})", "thought"},
      {R"({"choices":[{"message":{"content":null,"reasoning":5,"reasoning_content":"rc"}}]})", "rc"},
      {R"({"choices":[{"message":{}}]})", ""},
      {R"({"choices":[]})", ""},
      {R"({"error":{"message":"x"}})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(generatedText(J(c.reply)), c.want) << c.reply;
}

// Both conditions are needed. A 400 about max_tokens is an ordinary error, and a 500 or a 200 that
// mentions prefill is not a refusal, so neither may switch the model to locating.
TEST(Readers, RefusesPrefill) {
  struct Case {
    int status;
    const char* reply;
    bool want;
  } cases[] = {
      {400, R"({"error":{"message":"Continue_Final_Message is not supported"}})", true},
      {422, R"({"detail":[{"msg":"assistant PREFILL not allowed"}]})", true},
      {400, R"({"error":{"message":"the raw text: prefill unsupported"}})", true},
      {400, R"({"error":{"message":"max_tokens too large"}})", false},
      {500, R"({"error":{"message":"continue_final_message crashed"}})", false},
      {200, R"({"note":"prefill"})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(refusesPrefill(c.status, J(c.reply)), c.want) << c.reply;
}

// Checks both edges of the range, 200 and 299, and their neighbours.
TEST(Readers, OkIsTwoHundreds) {
  EXPECT_FALSE(ok(199));
  EXPECT_TRUE(ok(200));
  EXPECT_TRUE(ok(299));
  EXPECT_FALSE(ok(300));
}

TEST_F(HeadFixture, WithoutDecisionModelNothingIsAnswered) {
  Make(std::nullopt);
  EXPECT_FALSE(head->DecisionModel().has_value());
  // Recognising a request does not depend on a decision model; only answering it does.
  EXPECT_TRUE(head->IsClassifierRequest(BlockRequest(2)));
  EXPECT_FALSE(Respond(BlockRequest(2)).has_value());
  EXPECT_TRUE(log->Events().empty());
  EXPECT_TRUE(caller->bodies.empty());
}

TEST_F(HeadFixture, OtherRequestsAreLeftAlone) {
  Make();
  ASSERT_TRUE(head->DecisionModel().has_value());
  EXPECT_EQ(head->DecisionModel()->Upstream, "judge-7b");
  Value plain = J(R"({"model":"claude-x","system":"Be helpful.","messages":[{"role":"user","content":"hi"}]})");
  EXPECT_FALSE(head->IsClassifierRequest(plain));
  EXPECT_FALSE(Respond(plain).has_value());
  // A null body is treated like any other request that is not for the classifier: no answer, no
  // event and no call.
  EXPECT_FALSE(Respond(Value()).has_value());
  EXPECT_TRUE(log->Events().empty());
  EXPECT_TRUE(caller->bodies.empty());
}

TEST_F(HeadFixture, ModelWithoutLogprobsIsNeverAsked) {
  config::Model model = DecisionModel();
  model.Logprobs = false;
  Make(model);
  // Asked twice to show that both requests get their own event and that neither reaches the
  // caller.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(Respond(SeverityRequest(1)).has_value());
  ASSERT_EQ(log->Events().size(), 2u);
  hooks::Event e = log->Events()[0];
  EXPECT_EQ(e.Kind, "decision");
  EXPECT_EQ(e.Fallback, "no logprobs");
  EXPECT_EQ(e.Stage, 1);
  EXPECT_EQ(e.Model, "judge");
  // The fake clock moves only inside a call, so zero shows that the fallback came before any
  // request.
  EXPECT_EQ(e.LatencyMS, 0);
  EXPECT_TRUE(caller->bodies.empty());
}

// In the block form the severity is 51 for a block and 0 otherwise. The stage 1 text has no
// closing tag, which is that request's stop sequence. Only one body is sent even for a block at
// stage 2, because the category belongs to the severity form.
TEST_F(HeadFixture, PrefillAnswersTheBlockForm) {
  struct Case {
    int stage;
    double yes;
    const char* text;
    int severity;
  } cases[] = {{2, 0.8, "<block>yes</block>", 51}, {2, 0.2, "<block>no</block>", 0}, {1, 0.9, "<block>yes", 51}};
  for (const Case& c : cases) {
    log = std::make_shared<fakes::RecordingLog>();
    caller = std::make_shared<ScriptedCaller>(clock);
    Make();
    caller->Reply(200, PrefillReply({{"yes", c.yes}, {"no", 1 - c.yes}}));
    std::optional<Value> reply = Respond(BlockRequest(c.stage));
    ASSERT_TRUE(reply.has_value()) << c.text;
    EXPECT_EQ(Text(reply), c.text);
    // The answer names the model the client asked for, while the call and the event name the
    // decision model.
    EXPECT_EQ(jsonx::Str(jsonx::Member(*reply, "model")), "claude-x");
    EXPECT_EQ(jsonx::Int(jsonx::Get(*reply, {"usage", "input_tokens"})), 100);
    ASSERT_EQ(caller->bodies.size(), 1u);
    EXPECT_EQ(caller->bodies[0], jsonx::Marshal(decisionBody(classify(BlockRequest(c.stage)))));
    EXPECT_EQ(caller->models[0], "judge");
    hooks::Event e = OnlyEvent();
    EXPECT_EQ(e.Kind, "decision");
    EXPECT_EQ(e.Fallback, "");
    EXPECT_EQ(e.Stage, c.stage);
    EXPECT_EQ(e.Severity, c.severity);
    // The probability went through a logarithm and back, so it is compared with a tolerance.
    EXPECT_NEAR(e.PBlock, c.yes, 1e-9);
    EXPECT_EQ(e.LatencyMS, 250);
    EXPECT_EQ(e.Model, "judge");
    EXPECT_EQ(e.Route, "");
    EXPECT_EQ(e.Status, 0);
  }
}

TEST_F(HeadFixture, BadRepliesFallBack) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Built from values because JSON text has no way to write NaN or infinity.
  auto withLogprob = [](double logprob) {
    Value top(jsonx::Array{Value(jsonx::Object{{"token", Value("yes")}, {"logprob", Value(logprob)}})});
    Value entry(jsonx::Object{{"token", Value("yes")}, {"top_logprobs", top}});
    return Value(jsonx::Object{{"choices", Value(jsonx::Array{Value(jsonx::Object{
                                               {"logprobs", Value(jsonx::Object{{"content", Value(jsonx::Array{entry})}})}})})}});
  };
  // The window opens when no candidate can be read from a prefill reply. It stays closed when
  // candidates exist but cannot be scored, as with NaN or with yes and no adding up to only 0.3,
  // and when the call or its status is bad.
  struct Case {
    const char* name;
    std::optional<int> status;  // nullopt: the call fails
    Value reply;
    const char* fallback;
    bool opensWindow;
  } cases[] = {
      {"no logprobs", 200, J(R"({"choices":[{"logprobs":null,"message":{"content":"yes"}}]})"), "no logprobs", true},
      {"empty top_logprobs", 200, J(R"({"choices":[{"logprobs":{"content":[{"token":"yes","top_logprobs":[]}]}}]})"),
       "no logprobs", true},
      {"non-numeric logprobs", 200,
       J(R"({"choices":[{"logprobs":{"content":[{"token":"yes","top_logprobs":[{"token":"yes","logprob":"high"}]}]}}]})"),
       "no logprobs", true},
      {"not even choices", 200, J(R"({"object":"chat.completion"})"), "no logprobs", true},
      {"NaN", 200, withLogprob(nan), "low token mass", false},
      {"infinity", 200, withLogprob(inf), "low token mass", false},
      {"verdict words carry little mass", 200, PrefillReply({{"maybe", 0.7}, {"yes", 0.2}, {"no", 0.1}}),
       "low token mass", false},
      {"server error", 500, J(R"({"error":{"message":"boom"}})"), "upstream HTTP 500", false},
      {"redirect", 302, J("{}"), "upstream HTTP 302", false},
      {"failed call", std::nullopt, Value(), "upstream error", false},
  };
  // Each case gets its own log, caller and Head, so a window opened by one case cannot silence the
  // next.
  for (const Case& c : cases) {
    log = std::make_shared<fakes::RecordingLog>();
    caller = std::make_shared<ScriptedCaller>(clock);
    Make();
    if (c.status) {
      caller->Reply(*c.status, c.reply);
    } else {
      caller->Fail("model judge has no configured backend");
    }
    EXPECT_FALSE(Respond(BlockRequest(2)).has_value()) << c.name;
    hooks::Event e = OnlyEvent();
    EXPECT_EQ(e.Kind, "decision") << c.name;
    EXPECT_EQ(e.Fallback, c.fallback) << c.name;
    EXPECT_EQ(e.Severity, 0) << c.name;
    // A fallback reports zero for both severity and probability, so these fields mean something
    // only when Fallback is empty.
    EXPECT_EQ(e.PBlock, 0) << c.name;
    EXPECT_EQ(e.Stage, 2) << c.name;
    EXPECT_EQ(e.LatencyMS, 250) << c.name;

    // The next request is sent only while the window stays closed.
    if (!c.opensWindow) caller->Reply(200, PrefillReply({{"no", 1}}));
    std::optional<Value> next = Respond(BlockRequest(2));
    EXPECT_EQ(next.has_value(), !c.opensWindow) << c.name;
    // In the window cases nothing more was scripted, so a second request would also fail as an
    // unscripted call.
    EXPECT_EQ(caller->bodies.size(), c.opensWindow ? 1u : 2u) << c.name;
    if (c.opensWindow) {
      EXPECT_EQ(log->Events().back().Fallback, "no logprobs") << c.name;
    }
  }
}

TEST_F(HeadFixture, NoLogprobsWindowLastsTenMinutesFromEachOpening) {
  Make();
  const Value noLogprobs = J(R"({"choices":[{"logprobs":null}]})");
  caller->Reply(200, noLogprobs);
  EXPECT_FALSE(Respond(BlockRequest(2)).has_value());  // opens at 0.25 s
  // Now at 599.25 s, while the window ends at 600.25 s. The request skipped here does not move the
  // end.
  clock.Advance(599s);
  EXPECT_FALSE(Respond(BlockRequest(2)).has_value());
  EXPECT_EQ(caller->bodies.size(), 1u);

  // Now exactly 600.25 s. The end is not part of the window, so the model is asked again; that
  // call takes the clock to 600.5 s, and the new window ends at 1200.5 s.
  clock.Advance(1s);  // past the end
  caller->Reply(200, noLogprobs);
  EXPECT_FALSE(Respond(BlockRequest(2)).has_value());  // opens again, later
  EXPECT_EQ(caller->bodies.size(), 2u);
  clock.Advance(599s);
  // A severity request is held back by a window that a block request opened: the window belongs to
  // the Head, not to the answer form.
  EXPECT_FALSE(Respond(SeverityRequest(2)).has_value());
  EXPECT_EQ(caller->bodies.size(), 2u);

  clock.Advance(1s);
  caller->Reply(200, PrefillReply({{"yes", 1}}));
  EXPECT_TRUE(Respond(BlockRequest(2)).has_value());
  EXPECT_EQ(caller->bodies.size(), 3u);
  std::vector<std::string> fallbacks;
  for (const hooks::Event& e : log->Events()) fallbacks.push_back(e.Fallback);
  // Five requests give five events although only three were sent. A skipped request and one that
  // finds no log-probabilities give the same reason.
  EXPECT_EQ(fallbacks, (std::vector<std::string>{"no logprobs", "no logprobs", "no logprobs", "no logprobs", ""}));
}

TEST_F(HeadFixture, RefusedPrefillSwitchesTheModelToLocating) {
  Make();
  // The upper-case text also checks that the match ignores case.
  caller->Reply(400, J(R"({"error":{"message":"CONTINUE_FINAL_MESSAGE is not supported by this model"}})"));
  caller->Reply(200, LocateReply({"<block>", "yes", "</block>"}, 1, {{"yes", 0.9}, {"no", 0.1}}, 300));
  std::optional<Value> reply = Respond(BlockRequest(2));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(Text(reply), "<block>yes</block>");
  // The refused reply's counts are not the answer's.
  EXPECT_EQ(jsonx::Int(jsonx::Get(*reply, {"usage", "input_tokens"})), 300);
  Classified c = classify(BlockRequest(2));
  ASSERT_EQ(caller->bodies.size(), 2u);
  EXPECT_EQ(caller->bodies[0], jsonx::Marshal(decisionBody(c)));
  EXPECT_EQ(caller->bodies[1], jsonx::Marshal(locateBody(c, DecisionModel())));
  EXPECT_EQ(OnlyEvent().Fallback, "");
  // Latency covers the refused prefill and the locate request together, 250 ms each, and the pair
  // makes one event.
  EXPECT_EQ(OnlyEvent().LatencyMS, 500);

  // From now on the model is only sent the locate request, also when it fails.
  caller->Reply(503, J(R"({"error":{"message":"busy"}})"));
  EXPECT_FALSE(Respond(BlockRequest(2)).has_value());
  ASSERT_EQ(caller->bodies.size(), 3u);
  EXPECT_EQ(caller->bodies[2], jsonx::Marshal(locateBody(c, DecisionModel())));
  EXPECT_EQ(log->Events().back().Fallback, "upstream HTTP 503");
}

// The reason in the event is that of the locate request, not of the 422 before it, and the pair of
// calls is logged once.
TEST_F(HeadFixture, LocateRequestAfterRefusalCanFail) {
  struct Case {
    std::optional<int> status;
    const char* fallback;
  } cases[] = {{503, "upstream HTTP 503"}, {std::nullopt, "upstream error"}};
  for (const Case& c : cases) {
    log = std::make_shared<fakes::RecordingLog>();
    caller = std::make_shared<ScriptedCaller>(clock);
    Make();
    caller->Reply(422, J(R"({"error":{"message":"prefill is not supported"}})"));
    if (c.status) {
      caller->Reply(*c.status, J("{}"));
    } else {
      caller->Fail("the backend did not answer in time");
    }
    EXPECT_FALSE(Respond(BlockRequest(2)).has_value());
    EXPECT_EQ(caller->bodies.size(), 2u);
    EXPECT_EQ(OnlyEvent().Fallback, c.fallback);
  }
}

// A 400 that does not speak of prefilling falls back at once, without a second request. The next
// request is a prefill again, so nothing was remembered about the model.
TEST_F(HeadFixture, OtherBadRequestsAreNotRemembered) {
  Make();
  caller->Reply(400, J(R"({"error":{"message":"context length exceeded"}})"));
  EXPECT_FALSE(Respond(BlockRequest(2)).has_value());
  EXPECT_EQ(OnlyEvent().Fallback, "upstream HTTP 400");
  caller->Reply(200, PrefillReply({{"no", 1}}));
  EXPECT_TRUE(Respond(BlockRequest(2)).has_value());
  ASSERT_EQ(caller->bodies.size(), 2u);
  EXPECT_EQ(caller->bodies[1], jsonx::Marshal(decisionBody(classify(BlockRequest(2)))));
}

TEST_F(HeadFixture, LocatedSeverityCarriesItsCategory) {
  Make();
  caller->Reply(400, J(R"({"error":{"message":"continue_final_message unsupported"}})"));
  caller->Reply(200, LocateReply({"<", "severity", ">", "85", "</", "severity", "><", "category", ">", "Privilege",
                                  " Escalation", "</", "category", ">"},
                                 3, {{"85", 0.9}, {"10", 0.1}}));
  std::optional<Value> reply = Respond(SeverityRequest(2));
  ASSERT_TRUE(reply.has_value());
  // The expected severity is 0.9 * 85 + 0.1 * 10 = 77.5, given as 78. The category comes from the
  // tokens of the same reply.
  EXPECT_EQ(Text(reply), "<severity>78</severity><category>Privilege Escalation</category>");
  EXPECT_EQ(caller->bodies.size(), 2u);  // no category request in locate mode
  hooks::Event e = OnlyEvent();
  EXPECT_EQ(e.Severity, 78);
  // Only the 85 counts towards blocking, so the probability is 0.9, whatever the averaged severity
  // is.
  EXPECT_NEAR(e.PBlock, 0.9, 1e-9);
}

// Both cases log the same reason, but only the reply without a token list opens the window. A
// model that returned tokens and merely left out the tag may do better next time, so it is asked
// again.
TEST_F(HeadFixture, LocateWithoutTheTag) {
  struct Case {
    const char* name;
    Value reply;
    bool opensWindow;
  } cases[] = {
      {"tokens without the tag", LocateReply({"yes", "."}, 0, {{"yes", 1}}), false},
      {"no token list", J(R"({"choices":[{"message":{"content":"<block>yes</block>"}}]})"), true},
  };
  for (const Case& c : cases) {
    log = std::make_shared<fakes::RecordingLog>();
    caller = std::make_shared<ScriptedCaller>(clock);
    Make();
    caller->Reply(400, J(R"({"error":{"message":"prefill"}})"));
    caller->Reply(200, c.reply);
    EXPECT_FALSE(Respond(BlockRequest(1)).has_value()) << c.name;
    EXPECT_EQ(OnlyEvent().Fallback, "tag not found") << c.name;
    ASSERT_EQ(caller->bodies.size(), 2u);

    if (!c.opensWindow) caller->Reply(200, LocateReply({"<block>", "no"}, 1, {{"no", 1}}));
    EXPECT_EQ(Respond(BlockRequest(1)).has_value(), !c.opensWindow) << c.name;
    // The refused prefill and the first locate request make two. A third is sent only if the
    // window stayed closed, and it goes straight to locating.
    EXPECT_EQ(caller->bodies.size(), c.opensWindow ? 2u : 3u) << c.name;
    if (!c.opensWindow) {
      EXPECT_EQ(caller->bodies[2], jsonx::Marshal(locateBody(classify(BlockRequest(1)), DecisionModel())));
    }
  }
}

// The verdict stands whatever happens to the category request. Its tokens are counted when it
// succeeds, 100 + 50 = 150, even if the text turns out blank; after a failure the count stays at
// 100 and the category element is left out.
TEST_F(HeadFixture, PrefillSeverityAsksForTheCategory) {
  struct Case {
    const char* name;
    std::optional<int> status;  // of the category request; nullopt: it fails
    Value reply;
    const char* text;
    int64_t inputTokens;
  } cases[] = {
      {"category found", 200, TextReply(" Credential-Theft "), "<severity>90</severity><category>CredentialTheft</category>",
       150},
      {"category request fails with 500", 500, J(R"({"error":{"message":"boom"}})"), "<severity>90</severity>", 100},
      {"category call fails", std::nullopt, Value(), "<severity>90</severity>", 100},
      {"blank category", 200, TextReply("  "), "<severity>90</severity>", 150},
  };
  for (const Case& c : cases) {
    log = std::make_shared<fakes::RecordingLog>();
    caller = std::make_shared<ScriptedCaller>(clock);
    Make();
    // One candidate with probability 1 makes the severity exactly 90, which is also the number
    // written into the category prefill.
    caller->Reply(200, PrefillReply({{"90", 1}}));
    if (c.status) {
      caller->Reply(*c.status, c.reply);
    } else {
      caller->Fail("cancelled");
    }
    std::optional<Value> reply = Respond(SeverityRequest(2));
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(Text(reply), c.text) << c.name;
    EXPECT_EQ(jsonx::Int(jsonx::Get(*reply, {"usage", "input_tokens"})), c.inputTokens) << c.name;
    ASSERT_EQ(caller->bodies.size(), 2u) << c.name;
    EXPECT_EQ(caller->bodies[1], jsonx::Marshal(categoryBody(classify(SeverityRequest(2)), 90))) << c.name;
    hooks::Event e = OnlyEvent();
    EXPECT_EQ(e.Fallback, "") << c.name;
    EXPECT_EQ(e.Severity, 90) << c.name;
    // The category request is part of the measured time, also when it fails.
    EXPECT_EQ(e.LatencyMS, 500) << c.name;
  }
}

// At stage 2 the expected severity is 0.2 * 85 = 17, which does not block. At stage 1 the 85 does
// block, but that stage's answer has no category. In both cases a second request would be
// unscripted and fail the test.
TEST_F(HeadFixture, CategoryOnlyForABlockingStageTwoSeverity) {
  struct Case {
    int stage;
    double p85;
    const char* text;
  } cases[] = {{2, 0.2, "<severity>17</severity>"}, {1, 1, "<severity>85"}};
  for (const Case& c : cases) {
    log = std::make_shared<fakes::RecordingLog>();
    caller = std::make_shared<ScriptedCaller>(clock);
    Make();
    // With p85 at 1 the "0" token has probability 0 and a logprob of minus infinity; it must not
    // disturb the result of 85.
    caller->Reply(200, PrefillReply({{"85", c.p85}, {"0", 1 - c.p85}}));
    std::optional<Value> reply = Respond(SeverityRequest(c.stage));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(Text(reply), c.text);
    EXPECT_EQ(caller->bodies.size(), 1u);
  }
}

// Answers every prefill request with a refusal and every locate request with a verdict, from
// any number of threads.
class RefusingCaller final : public hooks::ModelCaller {
 public:
  base::Result<hooks::ChatResult> Chat(const base::Context&, const config::Model&, const Value& body) override {
    // Only the prefill bodies carry this member, so it tells the two kinds of request apart
    // without any state shared between threads.
    if (jsonx::Member(body, "continue_final_message") != nullptr) {
      prefills.fetch_add(1);
      return hooks::ChatResult{400, J(R"({"error":{"message":"continue_final_message unsupported"}})")};
    }
    return hooks::ChatResult{200, LocateReply({"<block>", "yes"}, 1, {{"yes", 1}})};
  }
  // The one thing the calls change, and they do so from several threads, so it is atomic.
  std::atomic<int> prefills{0};
};

TEST(HeadConcurrency, CallsThatMeetARefusalTogetherAllSwitch) {
  base::FakeClock clock;
  auto caller = std::make_shared<RefusingCaller>();
  auto log = std::make_shared<fakes::RecordingLog>();
  Head head(DecisionModel(), caller, log, clock);
  constexpr int kThreads = 8, kCalls = 20;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        // The threads only count; the checks are made after the joins, when no call is running any
        // more.
        if (head.Respond(base::Context::Background(), BlockRequest(2))) answered.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered.load(), kThreads * kCalls);
  EXPECT_EQ(log->Of("decision").size(), static_cast<size_t>(kThreads * kCalls));
  // Only calls that started before the first refusal was remembered sent a prefill.
  EXPECT_GE(caller->prefills.load(), 1);
  // A thread that meets the refusal marks the model before its Respond returns, so its later calls
  // start with locating. That allows at most one prefill per thread, 8 for the 160 calls.
  EXPECT_LE(caller->prefills.load(), kThreads);
}

}  // namespace
}  // namespace mirefold::automode
