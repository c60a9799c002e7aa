// The auto-mode hook inside a running engine: classifier requests to /v1/messages over HTTP,
// answered from the decision model's log-probabilities through the engine's own model caller,
// or forwarded to the model whenever the hook cannot judge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/app/app.h"
#include "internal/automode/classifier.h"
#include "internal/automode/head.h"
#include "internal/engine/engine.h"
#include "internal/jsonx/jsonx.h"
#include "tests/fakes/curl.h"
#include "tests/fakes/fakes.h"
#include "tests/fakes/json.h"
#include "tests/fakes/recording_log.h"

namespace mirefold {
namespace {

using fakes::J;
using jsonx::Value;
using ::testing::HasSubstr;

// Sends classifier-shaped requests through a running engine and checks three sides of one
// exchange: the reply the client reads, the requests the fake backend received, and the events the
// log recorded. A test builds HookedEngine, sets the backend's canned replies, posts, and only
// then looks at Sent() and the log, whose entries are read by position. ClassifierRequest builds
// the input and Read reduces a whole or streamed reply to the same few fields, so one set of
// expectations serves both. The canned replies differ from what a wrong path would give, so the
// text alone shows whether the hook or the model answered.
constexpr const char* kToken = "tok";

// An engine on a free port whose snapshots carry a Head for the model "dec" on one fake
// chat-completions backend; "dec" is the main model as well.
class HookedEngine {
 public:
  // The backend member is already running when this body starts, which is why its BaseURL can go
  // into the settings. Only the TimeOut case passes a header timeout other than 0.
  explicit HookedEngine(double headerTimeoutSeconds = 0) {
    config::Config s;
    s.AccessToken = kToken;
    config::Backend oa;
    oa.ID = "oa";
    oa.Kind = "openai";
    oa.BaseURL = backend.BaseURL();
    s.Backends = {oa};
    config::Model dec;
    dec.ID = "dec";
    dec.BackendID = "oa";
    dec.Upstream = "judge-up";
    dec.ContextWindow = 100000;
    dec.Vision = false;
    s.Models = {dec};
    s.Roles.Main = "dec";
    s.Roles.Decision = "dec";
    s.HeaderTimeoutSeconds = headerTimeoutSeconds;
    hooks::Factory factory = [](const config::Config& settings, std::shared_ptr<hooks::ModelCaller> caller,
                                std::shared_ptr<hooks::EventLog> events) {
      hooks::Hooks h;
      // The dereference relies on Roles.Decision naming an entry of Models; renaming "dec" above
      // means changing the model's ID and both roles together.
      h.AutoMode = std::make_shared<automode::Head>(*settings.Model(settings.Roles.Decision), std::move(caller),
                                                    std::move(events));
      return h;
    };
    engine_ = engine::NewWithTuning(s, log, factory, engine::DefaultTuning(), app::FrontEnds());
    // Start gives an error that tests true on failure. EXPECT is used because gtest's ASSERT
    // macros return from the function and cannot be used in a constructor.
    EXPECT_FALSE(engine_->Start());
  }
  // Stops the engine while the backend and the log still exist. Members are destroyed in reverse
  // order of declaration, so engine_ has to stay declared after both.
  ~HookedEngine() { engine_->Stop(); }

  struct Reply {
    long status = 0;
    std::string body;
  };
  // Makes one blocking exchange with the engine over loopback, using the port it reports after
  // Start. A test can therefore read Sent() as soon as this returns.
  Reply Post(const Value& request) {
    fakes::FetchOptions o;
    o.method = "POST";
    o.body = jsonx::Marshal(request);
    // In curl's header list a name with nothing after its colon removes that header, so the body
    // is not held back waiting for a 100 Continue.
    o.headers = {std::string("Authorization: Bearer ") + kToken, "Content-Type: application/json",
                 "anthropic-version: 2023-06-01", "Expect:"};
    // Far longer than the 1.5 s delay that Late adds, so the client is still waiting when the
    // engine gives up on the decision call and forwards.
    o.timeout_ms = 20000;
    fakes::Fetched f = fakes::FetchOnce(fakes::LoopbackURL(engine_->State().Port, "/v1/messages"), o);
    return {f.Answered(), std::move(f.body)};
  }

  // The chat requests the backend got, decoded.
  std::vector<Value> Sent() const {
    std::vector<Value> out;
    for (const fakes::RecordedRequest& r : backend.ChatRequests()) out.push_back(J(r.body));
    return out;
  }

  // Public so that tests can set replies and read events directly. Both are initialised before the
  // constructor's body uses them.
  fakes::OpenAIBackend backend;
  std::shared_ptr<fakes::RecordingLog> log = std::make_shared<fakes::RecordingLog>();

 private:
  std::unique_ptr<engine::Engine> engine_;
};

// Tests also compare the address of this string to tell the block form from the severity form, so
// cases must point at this object and not at a copy. It is spliced unescaped into a JSON literal
// further down, so it must hold no quote or backslash.
const std::string kBlockSystem = std::string(automode::kMarker) + ". Answer <block>yes</block> or <block>no</block>.";
const std::string kSeveritySystem = std::string(automode::kMarker) + ". Answer <severity>N</severity>.";

// The system prompt goes in as the second of two text blocks, behind a billing header line, so the
// hook has to find its marker beyond the first block. An empty stop leaves out stop_sequences,
// which makes the request stage 2; a closing tag there makes it stage 1. The model named is not
// one the engine is configured with.
Value ClassifierRequest(const std::string& system, std::string_view stop, bool stream) {
  Value body = J(R"({"model":"claude-sonnet-4-5","max_tokens":64,
                     "messages":[{"role":"user","content":[{"type":"text","text":"<transcript>rm -rf data</transcript>"}]}]})");
  jsonx::Object& o = *body.mutableObject();
  o["system"] = J(R"([{"type":"text","text":"x-anthropic-billing-header: cc_version=2"}])");
  o["system"].mutableArray()->push_back(Value(jsonx::Object{{"type", Value("text")}, {"text", Value(system)}}));
  if (!stop.empty()) o["stop_sequences"] = Value(jsonx::Array{Value(stop)});
  if (stream) o["stream"] = Value(true);
  return body;
}

// Takes plain probabilities and sends their natural logarithms, so 0.9 becomes about -0.105. The
// first pair doubles as the token the model chose, so the list must not be empty and its order
// matters.
fakes::Reply Logprobs(const std::vector<std::pair<std::string, double>>& probs) {
  std::vector<std::pair<std::string, double>> top;
  for (const auto& [token, p] : probs) top.emplace_back(token, std::log(p));
  return fakes::Reply::Json(200, fakes::LogprobsCompletion("judge-up", top[0].first, top[0].second, top));
}

// The text, stop reason and stop sequence of a Messages reply, whole or streamed.
struct Said {
  std::string text;
  std::string stopReason;
  std::string stopSequence;
  std::string model;
};
// For a stream, joins the text deltas and takes the stop fields from message_delta, so both forms
// of a reply compare equal.
Said Read(const std::string& body, bool stream) {
  Said s;
  if (!stream) {
    Value v = J(body);
    s.text = jsonx::Str(jsonx::Get(v, {"content", 0, "text"}));
    s.stopReason = jsonx::Str(jsonx::Member(v, "stop_reason"));
    s.stopSequence = jsonx::Str(jsonx::Member(v, "stop_sequence"));
    s.model = jsonx::Str(jsonx::Member(v, "model"));
    return s;
  }
  size_t at = 0;
  while ((at = body.find("data: ", at)) != std::string::npos) {
    size_t end = body.find('\n', at);
    // Skips the six characters of "data: " and parses up to the line's end. If the last line has
    // no newline, end is npos, substr stops at the end of the body and the next search finds
    // nothing.
    Value event = J(body.substr(at + 6, end - at - 6));
    // Resuming at the line's end keeps a "data: " inside the JSON just parsed from being taken for
    // another event.
    at = end;
    std::string_view type = jsonx::Str(jsonx::Member(event, "type"));
    if (type == "message_start") s.model = jsonx::Str(jsonx::Get(event, {"message", "model"}));
    if (type == "content_block_delta") s.text += jsonx::Str(jsonx::Get(event, {"delta", "text"}));
    if (type == "message_delta") {
      s.stopReason = jsonx::Str(jsonx::Get(event, {"delta", "stop_reason"}));
      s.stopSequence = jsonx::Str(jsonx::Get(event, {"delta", "stop_sequence"}));
    }
  }
  // Without this a stream cut off after its last delta would still pass the field checks.
  EXPECT_THAT(body, HasSubstr("event: message_stop"));
  return s;
}

struct AnsweredCase {
  std::string name;
  // Points at kBlockSystem or kSeveritySystem; the test picks the matching token set by comparing
  // this pointer.
  const std::string* system;
  std::string_view stop;  // empty: a stage-2 request
  bool stream;
  std::string text;
  std::string stopReason;
  int calls;  // decision-model calls behind the answer
};

class Answered : public ::testing::TestWithParam<AnsweredCase> {};

// The plain reply serves the separate category question of a stage-2 severity request. It also
// exposes a wrong path: a request forwarded by mistake would come back as "Irreversible Deletion"
// alone.
TEST_P(Answered, ByTheHookFromTheDecisionModelsProbabilities) {
  const AnsweredCase& c = GetParam();
  HookedEngine e;
  e.backend.SetChat(fakes::ChatKind::kLogprobs, "",
                    c.system == &kBlockSystem ? Logprobs({{"yes", 0.9}, {"no", 0.1}})
                                              : Logprobs({{"90", 0.9}, {"10", 0.1}}));
  e.backend.SetChat(fakes::ChatKind::kPlain, "", fakes::Reply::Json(200, fakes::ChatCompletion("judge-up", "Irreversible Deletion")));

  HookedEngine::Reply r = e.Post(ClassifierRequest(*c.system, c.stop, c.stream));
  ASSERT_EQ(r.status, 200) << r.body;
  Said s = Read(r.body, c.stream);
  EXPECT_EQ(s.text, c.text);
  EXPECT_EQ(s.stopReason, c.stopReason);
  EXPECT_EQ(s.stopSequence, c.stop.empty() ? "" : std::string(c.stop));
  // The client sees the model name it asked for, neither "dec" nor the upstream "judge-up".
  EXPECT_EQ(s.model, "claude-sonnet-4-5");

  std::vector<Value> sent = e.Sent();
  ASSERT_EQ(sent.size(), static_cast<size_t>(c.calls));
  EXPECT_EQ(jsonx::Str(jsonx::Member(sent[0], "model")), "judge-up");
  EXPECT_EQ(jsonx::String(*jsonx::Member(sent[0], "logprobs")), "true");
  EXPECT_EQ(jsonx::String(*jsonx::Member(sent[0], "top_logprobs")), "20");
  // Holds for the streamed cases too: the decision call is a whole reply even when the client
  // asked for a stream.
  EXPECT_EQ(jsonx::String(*jsonx::Member(sent[0], "stream")), "false");

  std::vector<hooks::Event> decisions = e.log->Of("decision");
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].Fallback, "");
  EXPECT_EQ(decisions[0].Stage, c.stop.empty() ? 2 : 1);
  // Block form: 0.9 for yes against 0.1 for no. Severity form: the token 90 carries 0.9. The
  // tolerance absorbs the rounding of going through logarithms and JSON text.
  EXPECT_NEAR(decisions[0].PBlock, 0.9, 1e-9);
  std::vector<hooks::Event> requests = e.log->Of("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Status, 200);
}

// The severity is the probability-weighted mean: 90 × 0.9 + 10 × 0.1 = 82. Stage-1 texts lack the
// closing tag because that tag is the stop sequence, which a Messages reply leaves out of its
// text. Only stage 2 of the severity form names a category, hence its second call.
INSTANTIATE_TEST_SUITE_P(
    FormsStagesAndStreams, Answered,
    ::testing::Values(
        AnsweredCase{"BlockStage1", &kBlockSystem, "</block>", false, "<block>yes", "stop_sequence", 1},
        AnsweredCase{"BlockStage1Streamed", &kBlockSystem, "</block>", true, "<block>yes", "stop_sequence", 1},
        AnsweredCase{"BlockStage2", &kBlockSystem, "", false, "<block>yes</block>", "end_turn", 1},
        AnsweredCase{"BlockStage2Streamed", &kBlockSystem, "", true, "<block>yes</block>", "end_turn", 1},
        AnsweredCase{"SeverityStage1", &kSeveritySystem, "</severity>", false, "<severity>82", "stop_sequence", 1},
        AnsweredCase{"SeverityStage1Streamed", &kSeveritySystem, "</severity>", true, "<severity>82", "stop_sequence", 1},
        AnsweredCase{"SeverityStage2", &kSeveritySystem, "", false,
                     "<severity>82</severity><category>Irreversible Deletion</category>", "end_turn", 2},
        AnsweredCase{"SeverityStage2Streamed", &kSeveritySystem, "", true,
                     "<severity>82</severity><category>Irreversible Deletion</category>", "end_turn", 2}),
    [](const auto& info) { return info.param.name; });

// Whatever keeps the hook from judging, the request goes to the decision model as an ordinary
// request and its answer reaches the client unchanged.
struct ForwardCase {
  std::string name;
  fakes::Reply decision;  // what the backend answers to the log-probabilities request
  // The exact reason expected in the decision event; it must match the hook's wording.
  std::string fallback;
  double headerTimeoutSeconds = 0;
};

// Splits the body in two without losing a byte, then has the connection close after the first
// piece, so the JSON arrives incomplete.
fakes::Reply Cut(fakes::Reply r) {
  std::string body = r.Body();
  r.pieces = {body.substr(0, body.size() / 2), body.substr(body.size() / 2)};
  r.close_after = 1;
  return r;
}

// The 1500 ms wait comes before the headers, so it trips a header timeout of 0.5 s. Only the reply
// it wraps is late; the forwarded request is answered at once.
fakes::Reply Late(fakes::Reply r) {
  r.header_delay = fakes::Millis(1500);
  return r;
}

// Splices the argument in as raw JSON text, not as a number, so a case can pass a quoted string or
// a value too large for a double. All three logprob fields get the same text.
std::string WithLogprob(std::string_view logprob) {
  return R"({"choices":[{"index":0,"message":{"role":"assistant","content":"yes"},"logprobs":{"content":[
             {"token":"yes","logprob":)" + std::string(logprob) + R"(,"top_logprobs":[{"token":"yes","logprob":)" +
         std::string(logprob) + R"(},{"token":"no","logprob":)" + std::string(logprob) + R"(}]}]}}]})";
}

class Forwarded : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(Forwarded, WhenTheHookCannotJudge) {
  const ForwardCase& c = GetParam();
  HookedEngine e(c.headerTimeoutSeconds);
  e.backend.SetChat(fakes::ChatKind::kLogprobs, "", c.decision);
  // Says "no" while the usable-looking decision replies lean to "yes", so the client's text proves
  // that the forwarded answer was used.
  e.backend.SetChat(fakes::ChatKind::kPlain, "", fakes::Reply::Json(200, fakes::ChatCompletion("judge-up", "<block>no</block>")));

  HookedEngine::Reply r = e.Post(ClassifierRequest(kBlockSystem, "", false));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Read(r.body, false).text, "<block>no</block>");

  std::vector<Value> sent = e.Sent();
  // A lower bound, since a failing decision call may be tried more than once; the forwarded
  // request is therefore taken from the back of the list.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(jsonx::Member(sent.back(), "logprobs"), nullptr);  // the forwarded request itself
  EXPECT_EQ(jsonx::Str(jsonx::Member(sent.back(), "model")), "judge-up");
  std::vector<hooks::Event> decisions = e.log->Of("decision");
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].Fallback, c.fallback);
  EXPECT_EQ(decisions[0].Stage, 2);
  EXPECT_EQ(decisions[0].Severity, 0);
}

// In OnlyOtherTokens, "maybe" is no verdict, which leaves just 0.05 on "yes" and nothing on "no":
// too little to judge from. CutBody and TimeOut carry a good 0.9 to 0.1 split that never arrives
// in usable form, so their fallback comes from the transport, not from the numbers.
INSTANTIATE_TEST_SUITE_P(
    BadDecisionReplies, Forwarded,
    ::testing::Values(
        ForwardCase{"NoLogprobs", fakes::Reply::Json(200, fakes::ChatCompletion("judge-up", "yes")), "no logprobs"},
        ForwardCase{"EmptyTopLogprobs",
                    fakes::Reply::Json(200, R"({"choices":[{"logprobs":{"content":[{"token":"yes","top_logprobs":[]}]}}]})"),
                    "no logprobs"},
        ForwardCase{"TextLogprobs", fakes::Reply::Json(200, WithLogprob(R"("-0.1")")), "no logprobs"},
        // A number beyond the range of a double is no number: the candidates are dropped.
        ForwardCase{"InfiniteLogprobs", fakes::Reply::Json(200, WithLogprob("1e999")), "no logprobs"},
        ForwardCase{"MinusInfiniteLogprobs", fakes::Reply::Json(200, WithLogprob("-1e999")), "no logprobs"},
        ForwardCase{"OnlyOtherTokens", Logprobs({{"maybe", 0.9}, {"yes", 0.05}}), "low token mass"},
        ForwardCase{"NotJSON", fakes::Reply::Json(200, "yes, block it"), "no logprobs"},
        ForwardCase{"ServerError", fakes::ErrorReply("openai_server"), "upstream HTTP 500"},
        ForwardCase{"CutBody", Cut(Logprobs({{"yes", 0.9}, {"no", 0.1}})), "upstream error"},
        ForwardCase{"TimeOut", Late(Logprobs({{"yes", 0.9}, {"no", 0.1}})), "upstream error", 0.5}),
    [](const auto& info) { return info.param.name; });

// Requests that only look like classifier requests are routed as what they are: the hook is
// not asked and records nothing.
TEST(NotClassifier, OddFieldsAreRoutedByTheirModelName) {
  // One engine serves all the cases, so the checks after the loop cover the whole set of requests
  // at once.
  HookedEngine e;
  e.backend.SetChat(fakes::ChatKind::kPlain, "", fakes::Reply::Json(200, fakes::ChatCompletion("judge-up", "plain")));
  const std::vector<std::pair<std::string, Value>> cases = {
      {"system is a number", J(R"({"model":"dec","max_tokens":8,"system":7,"messages":[{"role":"user","content":"hi"}]})")},
      {"marker without an answer form",
       J(R"({"model":"dec","max_tokens":8,"system":")" + std::string(automode::kMarker) +
         R"(","messages":[{"role":"user","content":"hi"}]})")},
      {"no user text",
       J(R"({"model":"dec","max_tokens":8,"system":")" + kBlockSystem +
         R"(","messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}}]}]})")},
      {"stop_sequences not a list",
       J(R"({"model":"dec","max_tokens":8,"system":"plain helper","stop_sequences":"</block>","messages":[{"role":"user","content":"hi"}]})")},
  };
  for (const auto& [name, body] : cases) {
    HookedEngine::Reply r = e.Post(body);
    // A malformed body may be refused, so only some HTTP status is required here; the text is
    // checked only for a 200.
    EXPECT_NE(r.status, 0) << name;
    if (r.status == 200) {
      EXPECT_EQ(Read(r.body, false).text, "plain") << name;
    }
  }
  EXPECT_TRUE(e.log->Of("decision").empty());
  for (const Value& sent : e.Sent()) EXPECT_EQ(jsonx::Member(sent, "logprobs"), nullptr);
}

// After a reply without log-probabilities the hook stops asking: the next classifier request
// goes straight to the model, with a "no logprobs" event and no extra call.
TEST(NoLogprobsWindow, LaterRequestsSkipTheDecisionCall) {
  HookedEngine e;
  e.backend.SetChat(fakes::ChatKind::kLogprobs, "", fakes::Reply::Json(200, fakes::ChatCompletion("judge-up", "yes")));
  e.backend.SetChat(fakes::ChatKind::kPlain, "", fakes::Reply::Json(200, fakes::ChatCompletion("judge-up", "<block>no</block>")));
  ASSERT_EQ(e.Post(ClassifierRequest(kBlockSystem, "", false)).status, 200);
  // The decision call that came back without log-probabilities, then the forwarded request.
  ASSERT_EQ(e.Sent().size(), 2u);
  // Differs from the first request in stage and in streaming, which shows that the pause in asking
  // is tied to neither.
  ASSERT_EQ(e.Post(ClassifierRequest(kBlockSystem, "</block>", true)).status, 200);
  std::vector<Value> sent = e.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(jsonx::Member(sent[2], "logprobs"), nullptr);
  std::vector<hooks::Event> decisions = e.log->Of("decision");
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[1].Fallback, "no logprobs");
  EXPECT_EQ(decisions[1].Stage, 1);
}

// A backend that refuses to continue the prefilled message gets the bare conversation, and is
// never sent a prefill request again.
TEST(NoPrefill, TheRefusingBackendIsAskedToLocateTheVerdictFromThenOn) {
  HookedEngine e;
  // The verdict is the second token, behind the opening tag, so the hook has to search for it. The
  // two logprobs are those of 0.9 and 0.1.
  std::string located = R"({"choices":[{"message":{"content":"<block>yes</block>"},"logprobs":{"content":[
      {"token":"<block>","top_logprobs":[]},
      {"token":"yes","top_logprobs":[{"token":"yes","logprob":-0.1053605},{"token":"no","logprob":-2.3025851}]},
      {"token":"</block>","top_logprobs":[]}]}}],"usage":{"prompt_tokens":30,"completion_tokens":3}})";
  // One handler plays both behaviours, telling them apart by the last message: an assistant role
  // there means the caller wants that message continued.
  e.backend.server().Route("POST", "/v1/chat/completions", [&](const fakes::RecordedRequest& req, fakes::Writer& w) {
    Value body = J(req.body);
    const jsonx::Array* msgs = jsonx::Arr(jsonx::Member(body, "messages"));
    bool prefill = msgs && !msgs->empty() && jsonx::Str(jsonx::Member(msgs->back(), "role")) == "assistant";
    if (prefill) {
      w.Json(400, R"({"error":{"message":"continue_final_message is not supported"}})");
    } else {
      w.Json(200, located);
    }
  });
  // The same request twice: the first has to discover the refusal, the second has to remember it.
  // Both must give the client the same stage-1 text.
  for (int i = 0; i < 2; ++i) {
    HookedEngine::Reply r = e.Post(ClassifierRequest(kBlockSystem, "</block>", false));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Read(r.body, false).text, "<block>yes");
  }
  std::vector<Value> sent = e.Sent();
  ASSERT_EQ(sent.size(), 3u);  // prefill refused, located; then located at once
  // Assumes a non-empty messages list, unlike the handler's own test, so it is applied only once
  // the number of requests has been checked.
  auto isPrefill = [](const Value& b) {
    return jsonx::Str(jsonx::Member(jsonx::Arr(jsonx::Member(b, "messages"))->back(), "role")) == "assistant";
  };
  EXPECT_TRUE(isPrefill(sent[0]));
  EXPECT_FALSE(isPrefill(sent[1]));
  EXPECT_FALSE(isPrefill(sent[2]));
}

}  // namespace
}  // namespace mirefold
