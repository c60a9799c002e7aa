// The PaddleOCR layout-parsing client: the probe, its cached answer and the exchange.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

#include "base/base64.h"
#include "base/text.h"
#include "http/url.h"
#include "internal/documents/service.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::documents {
namespace {

constexpr int64_t kProbeBodyBytes = 64 << 10;

base::Error paddleFailure(PaddleError e) {
  // The text is taken first because the next line moves e away; as two arguments of one call their
  // order would not be fixed.
  std::string text = e.text();
  return base::Error::WithPayload(std::move(e), std::move(text));
}

base::Error paddleFailure(std::string kind, int status = 0, std::string message = {}) {
  return paddleFailure(PaddleError{std::move(kind), status, std::move(message)});
}

// "error " and the code cut to a whole number, for a server that gave no message.
std::string codeText(double code) {
  constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max());
  double whole = std::trunc(code);
  if (!(whole > -kMax && whole < kMax)) whole = whole < 0 ? -kMax : kMax;
  return fmt::format("error {}", static_cast<int64_t>(whole));
}

}  // namespace

// Three kinds have fixed wording and ignore message; the rest, such as "server", show the message
// they were built with.
std::string PaddleError::text() const {
  if (kind == "unreachable") return "connection failed";
  if (kind == "http") return fmt::format("HTTP {}", status);
  if (kind == "empty") return "no text returned";
  return message;
}

PaddleClient::PaddleClient(std::string endpoint, std::string key, upstream::Client client, const base::Clock& clock,
                           PaddleTuning tuning)
    : key_(std::move(key)), endpoint_(std::move(endpoint)), client_(std::move(client)), clock_(&clock),
      tuning_(tuning) {}

// Both the probe and a failed read store their outcome here. It takes the lock itself, so
// reachable leaves its own locked block before calling.
void PaddleClient::remember(bool reachable, base::MonoTime at) {
  std::lock_guard lock(mu_);
  probed_ = Probe{reachable, at};
}

// A fresh cached answer is returned without a request. The lock is not held while the probe runs,
// so a slow server does not block other callers on it; callers that find the answer stale together
// may each send a probe.
bool PaddleClient::reachable(const base::Context& ctx) {
  const base::MonoTime t = clock_->Monotonic();
  {
    std::lock_guard lock(mu_);
    if (probed_ && t - probed_->at < tuning_.probeTTL) return probed_->reachable;
  }
  bool answer = false;
  upstream::Request req;
  req.URL = endpoint_;
  req.Method = "GET";
  base::Context bounded = base::Context::WithTimeout(ctx, tuning_.probeTimeout);
  if (base::Result<upstream::Response> resp = client_.Send(bounded, std::move(req), tuning_.probeTimeout)) {
    // Replies below 500 count as reachable: a 404 or 405 to this GET still shows that a server is
    // answering, while a 503 does not.
    answer = resp->Status < 500;
    (void)resp->Collect(kProbeBodyBytes);  // read only to let the connection be reused; the status decides
  }
  // The probe's own timeout ends only the bounded context, so a slow server is remembered as down,
  // but a caller's cancellation is not. The answer ages from t, taken before the request was sent.
  if (!ctx.Done()) remember(answer, t);
  return answer;
}

// Returns one trimmed text per entry of the reply, in the reply's order. Failures carry a
// PaddleError, except an unsupported type, which is refused before anything is sent.
base::Result<std::vector<std::string>> PaddleClient::read(const base::Context& ctx, std::string_view data,
                                                          std::string_view mediaType) {
  int fileType = 0;
  if (mediaType == "application/pdf") {
    fileType = 0;
  } else if (mediaType.size() >= 6 && mediaType.starts_with("image/")) {
    fileType = 1;
  } else {
    return base::Fail(kErrUnsupported);
  }
  // An endpoint that cannot be parsed is reported like a failed connection, but nothing is stored
  // for the next probe.
  if (!http::ParseURL(endpoint_)) return base::Fail(paddleFailure("unreachable"));

  jsonx::Object body{
      {"file", jsonx::Value(base::Base64Encode(data, base::Base64::kStd))},
      {"fileType", jsonx::Value(fileType)},
      {"returnMarkdownImages", jsonx::Value(false)},
      {"visualize", jsonx::Value(false)},
  };
  upstream::Request req;
  req.URL = endpoint_;
  req.Method = "POST";
  req.Header.Set("Content-Type", "application/json");
  if (!key_.empty()) req.Header.Set("Authorization", "Bearer " + key_);
  req.Body = jsonx::Marshal(jsonx::Value(std::move(body)));

  // The deadline sits on a derived context, so ctx stays open when only the read timeout passes;
  // that case then counts against the server below.
  base::Context bounded = base::Context::WithTimeout(ctx, tuning_.readTimeout);
  base::Result<upstream::Response> resp = client_.Send(bounded, std::move(req), tuning_.readTimeout);
  if (!resp) {
    // A server that did not answer is skipped for a while; a caller that left says nothing
    // about the server.
    if (!ctx.Done()) remember(false, clock_->Monotonic());
    return base::Fail(paddleFailure("unreachable"));
  }
  // Even other success codes such as 204 fail here. The remembered probe answer is left alone,
  // since the server did reply.
  if (resp->Status != 200) {
    (void)resp->Close();  // the status is the whole answer
    return base::Fail(paddleFailure("http", resp->Status));
  }
  base::Result<std::string> raw = resp->Collect(kMaxDocumentBytes);
  if (!raw) {
    // Bytes beyond the limit are no reply this client will read; anything else is a broken
    // connection.
    if (raw.error().Is(upstream::kErrResponseTooLarge)) return base::Fail(paddleFailure("server", 0, "invalid response"));
    return base::Fail(paddleFailure("unreachable"));
  }
  base::Result<jsonx::Value> doc = jsonx::Parse(*raw);
  if (!doc) return base::Fail(paddleFailure("server", 0, "invalid response"));

  // A reply with status 200 can still report a failure in its body. A code of 0 counts as success;
  // 500 with an empty errorMsg becomes "error 500".
  if (std::optional<double> code = jsonx::Float(jsonx::Member(*doc, "errorCode")); code && *code != 0) {
    std::optional<std::string_view> msg = jsonx::StrOK(jsonx::Member(*doc, "errorMsg"));
    return base::Fail(paddleFailure("server", 0, msg && !msg->empty() ? std::string(*msg) : codeText(*code)));
  }
  std::vector<std::string> pages;
  bool any = false;
  // A reply without this array falls through with no pages and ends as "empty", the same as one
  // whose pages are all blank.
  if (const jsonx::Array* results = jsonx::Arr(jsonx::Get(*doc, {"result", "layoutParsingResults"}))) {
    for (const jsonx::Value& r : *results) {
      std::string text(base::TrimSpace(jsonx::Str(jsonx::Get(r, {"markdown", "text"}))));
      any = any || !text.empty();
      // Blank pages are kept so that positions still match the reply: a blank first entry and
      // "abc" give two entries, not one.
      pages.push_back(std::move(text));
    }
  }
  if (!any) return base::Fail(paddleFailure("empty"));
  return pages;
}

}  // namespace mirefold::documents
