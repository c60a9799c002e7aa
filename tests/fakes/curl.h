// A libcurl client for tests that talk to a server on loopback: one request on an easy handle
// (reused handles keep their connection alive), with what came back as curl handed it over.
#pragma once

#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

namespace mirefold::fakes {

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::string> writes;  // body bytes as curl handed them over
  std::string head;                 // raw header lines of the last response

  // The status of a transfer that completed, 0 when nothing (or not all) came back.
  long Answered() const { return code == CURLE_OK ? status : 0; }
};

struct FetchOptions {
  std::string method;  // empty: GET, or POST when body is set; "HEAD" asks for no body
  std::string body;
  std::vector<std::string> headers;
  long timeout_ms = 10000;
  bool follow = false;
  std::string proxy;   // empty: no proxy, whatever the environment says

  FetchOptions& Method(std::string m) { method = std::move(m); return *this; }
  FetchOptions& Body(std::string b) { body = std::move(b); return *this; }
  FetchOptions& Header(std::string h) { headers.push_back(std::move(h)); return *this; }
  FetchOptions& Timeout(long ms) { timeout_ms = ms; return *this; }
  FetchOptions& Follow() { follow = true; return *this; }
  FetchOptions& Proxy(std::string p) { proxy = std::move(p); return *this; }
};

// One request on h. libcurl is initialised once, before the first request.
Fetched Fetch(CURL* h, const std::string& url, const FetchOptions& o = {});

// An easy handle for a run of requests over one kept-alive connection.
class Curl {
 public:
  Curl();
  ~Curl();
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  Fetched Get(const std::string& url, const FetchOptions& o = {}) { return Fetch(h_, url, o); }
  CURL* handle() const { return h_; }

 private:
  CURL* h_;
};

// One request on a handle of its own.
inline Fetched FetchOnce(const std::string& url, const FetchOptions& o = {}) { return Curl().Get(url, o); }

// "http://127.0.0.1:<port><path>".
inline std::string LoopbackURL(int port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

}  // namespace mirefold::fakes
