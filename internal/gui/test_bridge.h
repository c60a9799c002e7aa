// A second road to the page's bridge, for tests only: loopback HTTP with server-sent events.
// It serves the same embedded page, runs the same bound methods and sends the same events as
// the desktop shell's web views, so that a browser driven by a test can use the page against a
// real application. The program starts it only when the environment asks for it for that run.
//
//   GET  /, /index.html, /assets/...     the page (open: it holds nothing secret)
//   POST /bridge/call                    {"method", "args"} with the token in X-Bridge-Token;
//                                        {"result": value} or {"error": text}
//   GET  /bridge/events?token=TOKEN      the events: "event: NAME" and "data: JSON"
//
// A missing or wrong token gets 403. The token is 32 random bytes in URL-safe Base64, made
// for each start and never written anywhere but to the one line the program prints.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "internal/gui/gui.h"
#include "internal/gui/shell.h"

namespace mirefold::gui {

// The variable that turns the test bridge on for a run ("1").
inline constexpr std::string_view kTestBridgeVariable = "MIREFOLD_TEST_BRIDGE";

class TestBridge {
 public:
  // Listens on 127.0.0.1 at a port the system chooses.
  static base::Result<std::unique_ptr<TestBridge>> Start(CallHandler call, Assets files);
  // Ends every event stream and closes the listener.
  ~TestBridge();
  TestBridge(const TestBridge&) = delete;
  TestBridge& operator=(const TestBridge&) = delete;

  int Port() const;
  const std::string& Token() const;
  // The page's address with the token, as the browser opens it.
  std::string URL() const;
  // Sends an event to every open event stream.
  void Emit(std::string_view name, const std::string& payloadJSON);

  struct Impl;

 private:
  explicit TestBridge(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What gui::Run is given to serve the page and its bound methods on the test bridge as well:
// every event reaches the bridge too, and its address, token included, is printed once on
// standard error ("mirefold: test bridge on URL").
Listen TestBridgeListen(Assets files);

}  // namespace mirefold::gui
