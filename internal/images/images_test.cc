#include "internal/images/images.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/jsonx/jsonx.h"

namespace mirefold::images {
namespace {

using jsonx::Value;

Value J(std::string_view text) {
  base::Result<Value> v = jsonx::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

Value Answer(std::string_view content) {
  return J(R"({"choices":[{"message":{"role":"assistant","content":)" + jsonx::Marshal(Value(content)) + "}}]}");
}

// Plays back scripted results in order and keeps every body it was sent.
class ScriptedCaller final : public hooks::ModelCaller {
 public:
  void Reply(int status, Value json) { script_.push_back(hooks::ChatResult{status, std::move(json)}); }
  void Fail() { script_.push_back(base::Fail(base::Error::New("connection refused"))); }

  base::Result<hooks::ChatResult> Chat(const base::Context&, const config::Model& model, const Value& body) override {
    std::lock_guard lock(mu_);
    models.push_back(model.ID);
    bodies.push_back(body);
    if (next_ >= script_.size()) {
      ADD_FAILURE() << "unscripted call with " << jsonx::Marshal(body);
      return base::Fail(base::Error::New("unscripted call"));
    }
    return script_[next_++];
  }

  std::vector<std::string> models;
  std::vector<Value> bodies;

 private:
  std::mutex mu_;
  std::vector<base::Result<hooks::ChatResult>> script_;
  size_t next_ = 0;
};

config::Model VisionModel(std::string_view thinkingOff = "") {
  config::Model m;
  m.ID = "eyes";
  m.BackendID = "local";
  m.Upstream = "eyes-vl";
  if (!thinkingOff.empty()) m.ThinkingOff = *J(thinkingOff).object();
  return m;
}

const base::Context kBg = base::Context::Background();

TEST(RequestBody, FirstAndRetry) {
  struct Case {
    const char* name;
    const char* thinkingOff;
    Attempt attempt;
    const char* want;
  };
  const std::string msg =
      R"("messages":[{"content":[{"image_url":{"url":"data:image/png;base64,iVBORw=="},"type":"image_url"},)"
      R"({"text":"Describe this image in detail for someone who cannot see it, including any text it contains.",)"
      R"("type":"text"}],"role":"user"}])";
  const Case cases[] = {
      {"no switch of its own", "", Attempt::kFirst,
       R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":1500,)"},
      // Top-level members replace the body's, max_tokens included; nested ones are not merged.
      {"model's switch", R"({"max_tokens":900,"reasoning":{"effort":"none"}})", Attempt::kFirst,
       R"({"max_tokens":900,)"},
      {"retry", R"({"reasoning":{"effort":"none"}})", Attempt::kRetry, R"({"max_tokens":8192,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Model m = VisionModel(c.thinkingOff);
    std::string got = jsonx::Marshal(requestBody("\x89PNG", "image/png", m.ThinkingOff, c.attempt));
    std::string want = std::string(c.want) + msg;
    if (std::string_view(c.name) == "model's switch") want += R"(,"reasoning":{"effort":"none"})";
    want += "}";
    EXPECT_EQ(got, want);
  }
}

TEST(StripThinking, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"<think>hmm\nlet me see</think>\n\nA red square.", "\n\nA red square."},
      {"<think>a</think>one <think>b</think>two", "one two"},
      {"reasoning without an opening tag</think>The description.", "The description."},
      {"  \n</think>Text.", "Text."},
      {"Real text </think> and an unclosed <think> tag", "Real text </think> and an unclosed <think> tag"},
      {"<think>only thoughts</think>", ""},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripThinking(c.in), c.want) << c.in;
}

struct DescriberTest : ::testing::Test {
  std::shared_ptr<ScriptedCaller> caller = std::make_shared<ScriptedCaller>();
  std::shared_ptr<Describer> d = New(VisionModel(), caller);
};

TEST_F(DescriberTest, AnswerIsCleanedAndCachedBySHA256Only) {
  caller->Reply(200, Answer("<think>looking</think>\n\nA cat on a mat.  "));
  EXPECT_EQ(d->Describe(kBg, "same bytes", "image/png"), "A cat on a mat.");
  // The same bytes under another media type: the cache answers, no second call.
  EXPECT_EQ(d->Describe(kBg, "same bytes", "image/jpeg"), "A cat on a mat.");
  EXPECT_EQ(caller->bodies.size(), 1u);
  EXPECT_EQ(caller->models, std::vector<std::string>{"eyes"});
}

// When the first answer is no description, one retry follows, without the switch and with
// more room; what the retry gives is final and only a description is cached.
TEST_F(DescriberTest, RetryRule) {
  struct Case {
    const char* name;
    std::function<void(ScriptedCaller&)> script;
    const char* want;
    size_t calls;
  };
  const Case cases[] = {
      {"only a think block", [](ScriptedCaller& c) {
         c.Reply(200, Answer("<think>nothing to say</think>"));
         c.Reply(200, Answer("A dog."));
       }, "A dog.", 2},
      {"status 500 twice", [](ScriptedCaller& c) {
         c.Reply(500, J(R"({"error":{"message":"boom"}})"));
         c.Reply(500, J(R"({"error":{"message":"boom"}})"));
       }, "", 2},
      {"call fails, retry answers", [](ScriptedCaller& c) {
         c.Fail();
         c.Reply(200, Answer("A tree."));
       }, "A tree.", 2},
      {"content not a text", [](ScriptedCaller& c) {
         c.Reply(200, J(R"({"choices":[{"message":{"content":[{"type":"text","text":"x"}]}}]})"));
         c.Reply(200, J(R"({"choices":[]})"));
       }, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto caller = std::make_shared<ScriptedCaller>();
    auto d = New(VisionModel(), caller);
    c.script(*caller);
    EXPECT_EQ(d->Describe(kBg, "img", "image/png"), c.want);
    ASSERT_EQ(caller->bodies.size(), c.calls);
    const Value& retry = caller->bodies.back();
    EXPECT_EQ(jsonx::Marshal(*jsonx::Member(retry, "max_tokens")), "8192");
    EXPECT_EQ(jsonx::Member(retry, "chat_template_kwargs"), nullptr);
    if (std::string_view(c.want).empty()) {
      // Nothing was cached: the next call asks again.
      caller->Reply(200, Answer("Later."));
      EXPECT_EQ(d->Describe(kBg, "img", "image/png"), "Later.");
    }
  }
}

TEST_F(DescriberTest, CancelledRequestIsNotRetried) {
  base::Context ctx = base::Context::WithCancel(kBg);
  ctx.Cancel();
  caller->Reply(200, Answer(""));
  EXPECT_EQ(d->Describe(ctx, "img", "image/png"), "");
  EXPECT_EQ(caller->bodies.size(), 1u);
}

TEST_F(DescriberTest, DescriptionOverTheCacheLimitIsReturnedNotStored) {
  const std::string huge(kCacheBytes + 1, 'a');
  caller->Reply(200, Answer(huge));
  caller->Reply(200, Answer("short"));
  EXPECT_EQ(d->Describe(kBg, "img", "image/png"), huge);
  EXPECT_EQ(d->Describe(kBg, "img", "image/png"), "short");
}

}  // namespace
}  // namespace mirefold::images
