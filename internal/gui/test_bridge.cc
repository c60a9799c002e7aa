/*
 * Serves the embedded page over HTTP, together with its calls and events, so that a page outside
 * the desktop shell can talk to the same Settings. A POST to /bridge/call runs the call handler
 * and wraps its answer in JSON, while /bridge/events holds a stream open for as long as its client
 * stays. Emit puts text into each open stream's queue, and the task serving that stream writes it
 * out. TestBridgeListen ties a bridge to a GUI and its settings.
 */
#include "internal/gui/test_bridge.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <utility>

#include "base/base64.h"
#include "base/random.h"
#include "http/server.h"
#include "internal/gui/gui.h"
#include "internal/jsonx/jsonx.h"

namespace mirefold::gui {

namespace {

// Room for the call's envelope around the largest argument list.
constexpr size_t kMaxBodyBytes = kMaxCallBytes + (64u << 10);

// One open event stream.
struct Listener {
  std::mutex mu;  // guards: queue, ended; a leaf
  std::condition_variable cv;
  std::deque<std::string> queue;
  // Set when the request ends or the bridge is destroyed. Text still queued at that point is tried
  // first, because the stream loop stops on an empty queue and not on this flag.
  bool ended = false;
};

void writeJSON(http::ResponseWriter& w, int status, const jsonx::Value& body) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(jsonx::Marshal(body));  // a client that left needs no answer
}

jsonx::Value errorBody(std::string text) {
  jsonx::Object o;
  o["error"] = jsonx::Value(std::move(text));
  return jsonx::Value(std::move(o));
}

// The value of one query parameter, as sent.
std::string_view queryValue(std::string_view query, std::string_view key) {
  // For "a=1&token=xyz" and key token, the pair a=1 is skipped and xyz returned. The character
  // after the key must be '=', so tokens=1 doesn't match. Nothing is percent-decoded, which suits
  // the URL form of base64 used for the token.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=') {
      return pair.substr(key.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

// call, files and token are set before the server starts and not changed afterwards, so requests
// read them without the lock.
struct TestBridge::Impl {
  CallHandler call;
  Assets files;
  std::string token;
  std::unique_ptr<http::Server> server;

  std::mutex mu;  // guards: listeners, closed; taken before a Listener's own lock
  std::list<std::shared_ptr<Listener>> listeners;
  bool closed = false;

  bool tokenOK(std::string_view presented) const {
    return !presented.empty() && base::ConstantTimeEqual(presented, token);
  }

  void serve(http::ResponseWriter& w, http::Request& r) {
    if (r.Path == "/bridge/call") return callReply(w, r);
    if (r.Path == "/bridge/events") return events(w, r);
    if (r.Method != "GET" && r.Method != "HEAD") {
      w.WriteHeader(405);
      return;
    }
    std::optional<Asset> a = files ? files(r.Path) : std::nullopt;
    if (!a) {
      w.WriteHeader(404);
      return;
    }
    w.Header().Set("Content-Type", std::string(a->ContentType));
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    if (r.Method == "GET") (void)w.Write(a->Bytes);  // a client that left needs no page
  }

  void callReply(http::ResponseWriter& w, http::Request& r) {
    if (r.Method != "POST") {
      w.WriteHeader(405);
      return;
    }
    if (!tokenOK(r.Header.Get("X-Bridge-Token"))) {
      // The body hasn't been read yet; on a connection kept open its bytes would be taken for the
      // next request.
      w.CloseAfterReply();
      return writeJSON(w, 403, errorBody("forbidden"));
    }
    std::string body;
    char buf[64 << 10];
    for (;;) {
      base::Result<size_t> n = r.Body->Read(buf, sizeof buf);
      if (!n) {
        w.CloseAfterReply();
        return writeJSON(w, 400, errorBody("The call could not be read."));
      }
      if (*n == 0) break;
      // Checked before appending, so body stays within the limit, and a call of exactly that size
      // is accepted.
      if (body.size() + *n > kMaxBodyBytes) {
        w.CloseAfterReply();
        return writeJSON(w, 413, errorBody(fmt::format("The call is too large (at most {} bytes).", kMaxCallBytes)));
      }
      body.append(buf, *n);
    }
    base::Result<jsonx::Value> parsed = jsonx::Parse(body);
    if (!parsed || parsed->object() == nullptr) return writeJSON(w, 400, errorBody("The call is not a JSON object."));
    std::optional<std::string_view> method = jsonx::StrOK(jsonx::Get(*parsed, {"method"}));
    if (!method) return writeJSON(w, 400, errorBody("The call names no method."));
    // Absent or null args count as an empty list. Any other value is passed on as it is, leaving
    // the check for a list to the handler.
    const jsonx::Value* args = jsonx::Get(*parsed, {"args"});
    std::string argsJSON = args == nullptr || args->IsNull() ? "[]" : jsonx::Marshal(*args);
    base::Result<std::string> result = call(r.Ctx, *method, argsJSON);
    // A call that fails is still answered with 200 and an error field; the 4xx replies are for
    // requests that never reached the handler.
    if (!result) return writeJSON(w, 200, errorBody(result.error().message()));
    // The result is JSON text already, so null becomes {"result":null}; marshalling it again would
    // turn it into a quoted string.
    std::string out = "{\"result\":" + *result + "}";
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    (void)w.Write(out);  // a client that left needs no answer
  }

  void events(http::ResponseWriter& w, http::Request& r) {
    if (r.Method != "GET") {
      w.WriteHeader(405);
      return;
    }
    if (!tokenOK(queryValue(r.Query, "token"))) {
      w.CloseAfterReply();
      w.WriteHeader(403);
      return;
    }
    auto l = std::make_shared<Listener>();
    {
      std::lock_guard lk(mu);
      // Checked under the lock the destructor takes, so a stream is either in the list to be woken
      // or sees closed and leaves.
      if (closed) return;
      listeners.push_back(l);
    }
    base::Context::Registration reg = r.Ctx.OnDone([l] {
      std::lock_guard lk(l->mu);
      l->ended = true;
      l->cv.notify_all();
    });
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    // A line starting with a colon is a comment in an event stream. Flushing it lets the client
    // see at once that the stream is open.
    bool ok = !w.Write(": open\n\n") && !w.Flush();
    while (ok) {
      std::unique_lock lk(l->mu);
      l->cv.wait(lk, [&] { return l->ended || !l->queue.empty(); });
      if (l->queue.empty()) break;
      std::string out;
      while (!l->queue.empty()) {
        out += l->queue.front();
        l->queue.pop_front();
      }
      // Writing happens without the lock, so a slow client doesn't hold up Emit or the destructor.
      lk.unlock();
      ok = !w.Write(out) && !w.Flush();
    }
    std::lock_guard lk(mu);
    listeners.remove(l);
  }
};

TestBridge::TestBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<TestBridge>> TestBridge::Start(CallHandler call, Assets files) {
  auto impl = std::make_unique<Impl>();
  impl->call = std::move(call);
  impl->files = std::move(files);
  impl->token = base::Base64Encode(base::RandomBytes(32), base::Base64::kRawURL);
  // The address stays valid when impl is moved into the TestBridge, since the move hands over the
  // pointer and not the object.
  Impl* raw = impl.get();
  impl->server = std::make_unique<http::Server>([raw](http::ResponseWriter& w, http::Request& r) { raw->serve(w, r); });
  base::Result<int> port = impl->server->Listen(0);
  if (!port) return std::unexpected(port.error());
  impl->server->Start();
  return std::unique_ptr<TestBridge>(new TestBridge(std::move(impl)));
}

// Streams are woken before the server closes, so that none is left waiting on its queue. The
// server is reset by hand because Impl declares it before mu and listeners: left to the default
// order, those would be destroyed first while handlers could still use them.
TestBridge::~TestBridge() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    for (const auto& l : impl_->listeners) {
      std::lock_guard llk(l->mu);
      l->ended = true;
      l->cv.notify_all();
    }
  }
  impl_->server->Close();
  impl_->server.reset();
}

int TestBridge::Port() const { return impl_->server->Port(); }
const std::string& TestBridge::Token() const { return impl_->token; }
std::string TestBridge::URL() const { return fmt::format("http://127.0.0.1:{}/?bridge={}", Port(), impl_->token); }

// The payload must be a single line, as a line break would end the data field. Each stream gets
// events in the order they were queued, and one opened later doesn't get earlier ones.
void TestBridge::Emit(std::string_view name, const std::string& payloadJSON) {
  std::string text = fmt::format("event: {}\ndata: {}\n\n", name, payloadJSON);
  std::lock_guard lk(impl_->mu);
  for (const auto& l : impl_->listeners) {
    std::lock_guard llk(l->mu);
    l->queue.push_back(text);
    l->cv.notify_all();
  }
}

// The returned pointer owns the bridge, so the bridge ends when its last holder lets go. settings
// is captured by reference and must outlive it. A failed start gives null.
Listen TestBridgeListen(Assets files) {
  return [files = std::move(files)](GUI& g, Settings& settings) -> std::shared_ptr<void> {
    CallHandler call = [&settings](const base::Context& ctx, std::string_view method, std::string_view args) {
      return settings.Call(ctx, method, args);
    };
    base::Result<std::unique_ptr<TestBridge>> started = TestBridge::Start(call, files);
    if (!started) {
      std::fprintf(stderr, "mirefold: the test bridge could not start: %s\n", started.error().message().c_str());
      return nullptr;
    }
    std::shared_ptr<TestBridge> bridge = std::move(*started);
    // A weak pointer, so the listener left in the GUI neither keeps the bridge alive nor calls one
    // that is gone.
    g.AddListener([weak = std::weak_ptr<TestBridge>(bridge)](std::string_view name, const std::string& payload) {
      if (auto b = weak.lock()) b->Emit(name, payload);
    });
    std::fprintf(stderr, "mirefold: test bridge on %s\n", bridge->URL().c_str());
    return bridge;
  };
}

}  // namespace mirefold::gui
