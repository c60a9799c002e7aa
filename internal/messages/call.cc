/*
 * Sends one chat-completions body to the backend and turns the outcome into the client's reply. A
 * reply that is not streamed is collected, parsed and translated whole, while an event stream is
 * pumped through a translator into the client's stream. Failures found before that stream opens go
 * out as error bodies through fail; later ones must go through the translator, because status 200
 * is already committed.
 */
#include "internal/messages/call.h"

#include <utility>

#include "internal/httpx/httpx.h"
#include "internal/messages/response.h"
#include "internal/messages/stream.h"

namespace mirefold::messages {

using jsonx::Object;
using jsonx::Value;

// ---- call ----

void Call::log(int status) const { completions::Record(env, kRoute, target.Model.ID, status, started); }

void Call::fail(int status, std::string_view type, std::string_view message, const apierr::Header& headers) const {
  log(status);
  if (status >= 500) env.Log->Record(hooks::ErrorEvent(target.Model.ID, message));
  (void)httpx::WriteAnthropic(w, status, type, message, headers);
}

SendResult Call::send(const Value& body, completions::Reply reply) const {
  return completions::Word<apierr::Anthropic>(
      completions::Send(env, ctx, target, body, reply), [](const base::Error& err) { return apierr::Transport(err); },
      [](int status, const http::Header& header, std::string_view text) {
        return apierr::FromUpstream(status, text, header, apierr::BackendType::kDrop);
      });
}

void Call::run() const {
  SendResult sent = send(chatReq, completions::ReplyFor(stream));
  if (!sent.ok()) {
    fail(sent.Error);
    return;
  }
  upstream::Response& response = *sent.Response;

  // A client that asked for a stream also lands here when the backend answers with another content
  // type; replyMessage then replays the finished message as events.
  if (!stream || !response.IsEventStream()) {
    base::Result<std::string> text = response.Collect(0);
    // A failed read is carried on as a failed parse, so both end in the same 502.
    base::Result<Value> reply = text ? jsonx::Parse(*text) : base::Result<Value>(base::Fail(text.error()));
    if (!reply) {
      fail(502, "api_error", "the backend returned an invalid response");
      return;
    }
    if (std::optional<Value> message = translateMessage(*reply, requested, stopSequences)) {
      log(200);
      replyMessage(w, *message, stream);
      return;
    }
    // Looked at only once translation has yielded no message, so a translatable reply wins over an
    // "error" member beside it.
    if (const Value* error = jsonx::Member(*reply, "error")) {
      fail(inBandError(*error));
      return;
    }
    fail(502, "api_error", "the backend returned no choices");
    return;
  }

  httpx::Stream client = httpx::StartStream(w, 200, {}, env.Tuning.PingInterval, httpx::Pings::kEvent);
  StreamSink sink(client);
  StreamTranslator translator(sink, requested, stopSequences, completions::Held::kNone);
  translator.start();
  if (pump(response, translator)) {
    translator.finalize();
  } else if (!translator.done()) {
    translator.fail(kErrStreamEnded);
  }
  client.Close();
  // The translator's status is logged, since the HTTP status was fixed at 200 before the outcome
  // was known.
  log(translator.status());
}

// ---- replies ----

void replyMessage(http::ResponseWriter& w, const Value& message, bool stream) {
  if (!stream) {
    (void)httpx::WriteJSON(w, 200, message);
    return;
  }
  httpx::Stream client = httpx::StartStream(w, 200, {}, base::Duration::zero(), httpx::Pings::kEvent);
  emitMessageAsSSE(message, client);
  client.Close();
}

}  // namespace mirefold::messages
