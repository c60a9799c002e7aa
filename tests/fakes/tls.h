// An HTTPS server on 127.0.0.1 for tests of clients that only speak https: a certificate
// authority made when the server starts (OpenSSL, a fresh P-256 key each time), a server
// certificate it signed for 127.0.0.1 and localhost, and routes the test scripts by path.
//
// Clients trust the authority through CAFile(), a PEM file that lives as long as the server
// (libcurl's CURLOPT_CAINFO, curl's CURL_CA_BUNDLE). Every connection serves one request and
// is closed after the reply. Everything starts in the constructor and stops in the destructor,
// which closes every socket and joins every thread; only the constructor throws.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/fakes.h"

namespace mirefold::fakes {

// One reply of the HTTPS server.
struct TLSReply {
  int status = 200;
  Headers headers;  // written as given, after the status line
  std::string body;
  // The Content-Length announced; absent: the body's own length. A value above the body's
  // length leaves the reply short (the connection closes after the body).
  std::optional<std::size_t> contentLength;
  bool untilClose = false;  // no Content-Length at all: the body ends with the connection

  static TLSReply Text(int status, std::string body, std::string contentType = "text/plain");
  static TLSReply Json(int status, std::string body);
  static TLSReply Redirect(int status, std::string location);
};

using TLSHandler = std::function<TLSReply(const RecordedRequest&)>;

class TLSServer {
 public:
  TLSServer();
  ~TLSServer();
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  int port() const;
  std::string url() const;          // "https://127.0.0.1:PORT"
  const std::string& CAFile() const;  // the authority's certificate, PEM

  // Routes match the path exactly (the query is ignored); a later Route for a path replaces
  // the earlier one. Unrouted paths get 404 "fake: no route for PATH".
  void Route(std::string path, TLSHandler handler);
  void Route(std::string path, TLSReply reply);

  // Every request read so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view path) const;

  struct Impl;  // internal

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirefold::fakes
