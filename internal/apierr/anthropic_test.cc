#include "internal/apierr/anthropic.h"

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "internal/jsonx/jsonx.h"
#include "internal/upstream/errors.h"

namespace mirefold::apierr {
namespace {

// Every body shape backends answer errors with, and what is read from it.
TEST(ParseUpstream, ErrorBodyZoo) {
  const struct {
    const char* name;
    std::string body;
    UpstreamError want;
  } cases[] = {
      {"openai style",
       R"({"error":{"message":"The model `gpt-x` does not exist","type":"invalid_request_error","param":null,"code":"model_not_found"}})",
       {"The model `gpt-x` does not exist", "invalid_request_error", 0, 0}},
      {"anthropic style", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       {"Overloaded", "overloaded_error", 0, 0}},
      {"error string", R"({"error":"model not loaded"})", {"model not loaded", "", 0, 0}},
      {"error object with empty message uses detail", R"({"error":{"message":"","detail":"model is warming up"}})",
       {"model is warming up", "", 0, 0}},
      {"error object without message falls to top level", R"({"error":{"type":"server_error"},"message":"top"})",
       {"top", "server_error", 0, 0}},
      {"error type of another kind ignored", R"({"error":{"message":"m","type":7}})", {"m", "", 0, 0}},
      {"token counts",
       R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error","n_prompt_tokens":9000,"n_ctx":8192}})",
       {"the request exceeds the available context size, try increasing it", "exceed_context_size_error", 9000, 8192}},
      {"token counts not integral", R"({"error":{"message":"m","n_prompt_tokens":"9000","n_ctx":8192.5}})",
       {"m", "", 0, 0}},
      {"token counts written as floats", R"({"error":{"message":"m","n_prompt_tokens":9e3,"n_ctx":8192.0}})",
       {"m", "", 9000, 8192}},
      {"error of another kind", R"({"error":5,"message":"m"})", {"m", "", 0, 0}},
      {"error null", R"({"error":null,"detail":"d"})", {"d", "", 0, 0}},
      {"top-level message", R"({"message":"Internal server error"})", {"Internal server error", "", 0, 0}},
      {"top-level msg", R"({"msg":"bad"})", {"bad", "", 0, 0}},
      {"empty message passes to detail", R"({"message":"","detail":"Not Found"})", {"Not Found", "", 0, 0}},
      {"detail object passed over", R"({"detail":{"a":1},"msg":"m"})", {"m", "", 0, 0}},
      {"message of another kind passed over", R"({"message":5,"detail":"d"})", {"d", "", 0, 0}},
      {"detail list joined",
       R"({"detail":[{"loc":["body","model"],"msg":"field required","type":"missing"},{"msg":"value is not a valid integer"}]})",
       {"field required; value is not a valid integer", "", 0, 0}},
      {"detail list skips empty and non-object items", R"({"detail":[{"msg":""},"x",{"msg":"a"},{"msg":7},{"msg":"b"}]})",
       {"a; b", "", 0, 0}},
      {"detail list without messages stops the search", R"({"detail":[{"loc":1}],"msg":"later"})",
       {R"({"detail":[{"loc":1}],"msg":"later"})", "", 0, 0}},
      {"empty detail list", R"(  {"detail":[]}  )", {R"({"detail":[]})", "", 0, 0}},
      {"empty object", "{}", {"{}", "", 0, 0}},
      {"nested error in message member ignored", R"({"message":{"error":"x"}})", {R"({"message":{"error":"x"}})", "", 0, 0}},
      {"plain text", "  upstream connect error or disconnect/reset before headers\n",
       {"upstream connect error or disconnect/reset before headers", "", 0, 0}},
      {"html", "<html><body><h1>502 Bad Gateway</h1></body></html>\n",
       {"<html><body><h1>502 Bad Gateway</h1></body></html>", "", 0, 0}},
      {"truncated json", R"({"error": {"message": "cut)", {R"({"error": {"message": "cut)", "", 0, 0}},
      {"json array", R"([{"error":"x"}])", {R"([{"error":"x"}])", "", 0, 0}},
      {"json string", R"("just a string")", {R"("just a string")", "", 0, 0}},
      {"empty", "", {"", "", 0, 0}},
      {"white space only", " \r\n\t ", {"", "", 0, 0}},
  };
  for (const auto& c : cases) {
    const UpstreamError got = ParseUpstream(c.body);
    EXPECT_EQ(got.Message, c.want.Message) << c.name;
    EXPECT_EQ(got.Type, c.want.Type) << c.name;
    EXPECT_EQ(got.PromptTokens, c.want.PromptTokens) << c.name;
    EXPECT_EQ(got.ContextSize, c.want.ContextSize) << c.name;
  }
}

TEST(FromUpstream, StatusMapping) {
  const struct {
    int backend;
    int status;
    const char* type;
  } cases[] = {
      {400, 400, "invalid_request_error"}, {422, 400, "invalid_request_error"}, {401, 502, "api_error"},
      {403, 502, "api_error"},           {404, 404, "not_found_error"},      {413, 413, "request_too_large"},
      {429, 429, "rate_limit_error"},    {503, 503, "overloaded_error"},     {529, 529, "overloaded_error"},
      {500, 500, "api_error"},           {502, 502, "api_error"},            {504, 504, "api_error"},
      {418, 400, "invalid_request_error"}, {409, 400, "invalid_request_error"}, {302, 502, "api_error"},
      {200, 502, "api_error"},           {0, 502, "api_error"},
  };
  for (const auto& c : cases) {
    for (BackendType keep : {BackendType::kDrop, BackendType::kKeep}) {
      const Anthropic got = FromUpstream(c.backend, "", {}, keep);
      EXPECT_EQ(got.Status, c.status) << c.backend;
      EXPECT_EQ(got.Type, c.type) << c.backend;
      if (c.backend == 401 || c.backend == 403) {
        EXPECT_EQ(got.Message, "the model backend rejected mirefold's credentials") << c.backend;
      } else {
        EXPECT_EQ(got.Message, "backend returned HTTP " + std::to_string(c.backend)) << c.backend;
      }
    }
  }
}

TEST(FromUpstream, MessagesAndKeptTypes) {
  const std::string wordingA =
      R"({"error":{"type":"request_too_large","message":"This model's maximum context length is 8192 tokens. However, you requested 9000 tokens (7000 in the messages, 2000 in the completion)."}})";
  const struct {
    const char* name;
    int backend;
    std::string body;
    bool keep;
    int status;
    const char* type;
    std::string message;
  } cases[] = {
      {"credentials with the backend's message", 401,
       R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})", true, 502,
       "api_error", "the model backend rejected mirefold's credentials: invalid x-api-key"},
      {"credentials message scrubbed", 403, R"({"error":{"message":"Incorrect API key provided: sk-abcdefgh1234"}})",
       false, 502, "api_error", "the model backend rejected mirefold's credentials: Incorrect API key provided: [redacted]"},
      {"credentials never keep the type", 401, R"({"error":{"type":"invalid_request_error","message":"no"}})", true,
       502, "api_error", "the model backend rejected mirefold's credentials: no"},
      {"context wording rewritten despite keep", 400, wordingA, true, 400, "invalid_request_error",
       "input length and `max_tokens` exceed context limit: 7000 + 2000 > 8192"},
      {"token counts on 413", 413,
       R"({"error":{"message":"the request exceeds the available context size","type":"exceed_context_size_error","n_prompt_tokens":9000,"n_ctx":8192}})",
       false, 400, "invalid_request_error", "prompt is too long: 9000 tokens > 8192 maximum"},
      {"context-size type on 422", 422, R"({"error":{"message":"slots full","type":"exceed_context_size_error"}})",
       false, 400, "invalid_request_error", "prompt is too long: slots full"},
      {"no rewrite outside 400, 413 and 422", 429,
       R"({"error":{"type":"rate_limit_error","message":"too many tokens in the context window per minute"}})", false,
       429, "rate_limit_error", "too many tokens in the context window per minute"},
      {"no rewrite on 500", 500, wordingA, false, 500, "api_error",
       "This model's maximum context length is 8192 tokens. However, you requested 9000 tokens (7000 in the "
       "messages, 2000 in the completion)."},
      {"too long without context is no overflow", 400, "The prompt is too long", false, 400, "invalid_request_error",
       "The prompt is too long"},
      {"kept type", 500, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", true, 500,
       "overloaded_error", "Overloaded"},
      {"type not kept without the flag", 500, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       false, 500, "api_error", "Overloaded"},
      {"kept type leaves the status", 404, R"({"error":{"type":"rate_limit_error","message":"slow down"}})", true, 404,
       "rate_limit_error", "slow down"},
      {"unknown type not kept", 400, R"({"error":{"type":"authentication_error","message":"bad"}})", true, 400,
       "invalid_request_error", "bad"},
      {"overloaded stays 529", 529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       false, 529, "overloaded_error", "Overloaded"},
      {"html scrubbed and trimmed", 502, "<html><a href=\"http://10.0.0.1/x\">gateway</a></html>\n", false, 502,
       "api_error", "<html><a href=\"[url]\">gateway</a></html>"},
      {"message scrubbed to nothing", 500, R"({"error":{"message":"   "}})", false, 500, "api_error",
       "backend returned HTTP 500"},
  };
  for (const auto& c : cases) {
    const Anthropic got = FromUpstream(c.backend, c.body, {}, c.keep ? BackendType::kKeep : BackendType::kDrop);
    EXPECT_EQ(got.Status, c.status) << c.name;
    EXPECT_EQ(got.Type, c.type) << c.name;
    EXPECT_EQ(got.Message, c.message) << c.name;
  }
}

TEST(FromUpstream, CarriesRetryHeadersOnEveryPath) {
  const Header reply = {{"Retry-After", "5"}, {"Content-Type", "application/json"}};
  const Header want = {{"Retry-After", "5"}};
  EXPECT_EQ(FromUpstream(429, "", reply, BackendType::kDrop).Header, want);
  EXPECT_EQ(FromUpstream(400, R"({"error":{"n_prompt_tokens":9,"n_ctx":8}})", reply, BackendType::kDrop).Header, want);
}

TEST(RetryHeaders, PassesRetryAndAnthropicRateLimitHeadersOnly) {
  const Header reply = {
      {"Retry-After", "5"},
      {"Retry-After", "6"},
      {"retry-after-ms", "5000"},
      {"X-Should-Retry", ""},
      {"anthropic-ratelimit-requests-limit", "50"},
      {"anthropic-ratelimit-requests-limit", "51"},
      {"Anthropic-Ratelimit-Tokens-Remaining", "1000"},
      {"Content-Type", "application/json"},
      {"request-id", "req_1"},
      {"X-Ratelimit-Limit-Requests", "60"},
      {"anthropic-version", "2023-06-01"},
  };
  const Header want = {
      {"Retry-After", "5"},
      {"Retry-After-Ms", "5000"},
      {"Anthropic-Ratelimit-Requests-Limit", "50"},
      {"Anthropic-Ratelimit-Requests-Limit", "51"},
      {"Anthropic-Ratelimit-Tokens-Remaining", "1000"},
  };
  EXPECT_EQ(RetryHeaders(reply), want);
  EXPECT_TRUE(RetryHeaders({}).empty());
}

TEST(Transport, SendFailures) {
  const struct {
    const char* name;
    base::Error failure;
    int status;
    std::string message;
  } cases[] = {
      {"no answer", upstream::kErrNoAnswer, 504, "the backend did not answer in time"},
      {"wrapped no answer", base::Error::Wrap("send", upstream::kErrNoAnswer), 504,
       "the backend did not answer in time"},
      {"cancelled", base::kCanceled, 499, "cancelled"},
      {"transport failure scrubbed",
       upstream::MakeTransportError(base::Error::New("Post \"https://api.example/v1/messages\": dial tcp 10.1.2.3:443: connection refused")),
       502, "the backend could not be reached: Post \"[url]\": dial tcp [host]: connection refused"},
      {"caller deadline", upstream::MakeTransportError(base::kDeadlineExceeded), 502,
       "the backend could not be reached: context deadline exceeded"},
      {"other failure", base::Error::New("boom"), 502, "the backend could not be reached: boom"},
  };
  for (const auto& c : cases) {
    const Anthropic got = Transport(c.failure);
    EXPECT_EQ(got.Status, c.status) << c.name;
    EXPECT_EQ(got.Type, "api_error") << c.name;
    EXPECT_EQ(got.Message, c.message) << c.name;
    EXPECT_TRUE(got.Header.empty()) << c.name;
  }
}

TEST(Anthropic, ConstructorsAndEnvelope) {
  const struct {
    Anthropic err;
    int status;
    std::string body;
  } cases[] = {
      {API(503, "down"), 503, R"({"error":{"message":"down","type":"api_error"},"type":"error"})"},
      {Invalid("bad \"x\" <b> & c"), 400,
       R"({"error":{"message":"bad \"x\" <b> & c","type":"invalid_request_error"},"type":"error"})"},
      {NotFound("no model"), 404, R"({"error":{"message":"no model","type":"not_found_error"},"type":"error"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Status, c.status);
    EXPECT_TRUE(c.err.Header.empty());
    EXPECT_EQ(jsonx::Marshal(c.err.Body()), c.body);
  }
}

}  // namespace
}  // namespace mirefold::apierr
