/*
 * Runs a small HTTPS server on a loopback port, with a throwaway certificate authority whose
 * certificate is written to a temporary directory. One acceptor thread waits on the listener and
 * on a wake pipe, and hands each connection to its own worker, which does the handshake, reads one
 * request head, records it, looks up a handler by path and writes the reply. Scripted routes,
 * recorded requests and the list of open sockets are shared between these threads and the test
 * under one mutex. Shutdown depends on order: stop flag and socket shutdown first, then the
 * acceptor's end, then the workers', and only then the release of what they used.
 */
#include "tests/fakes/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace mirefold::fakes {

namespace {

// Takes the oldest entry of the calling thread's OpenSSL error queue and appends its text; with an
// empty queue the message ends after what.
[[noreturn]] void Fail(const std::string& what) {
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  throw std::runtime_error("fake TLS server: " + what + (code != 0 ? std::string(": ") + buf : ""));
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) Fail("key generation");
  return key;
}

// The context gives OpenSSL both certificates because some values are computed from them: "hash"
// from the subject's public key, "keyid:always" from the issuer's key identifier. So the key must
// already be set on cert, and the issuer must already carry its identifier. X509_add_ext stores a
// copy, hence the free.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) Fail("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer makes a self-signed authority; otherwise the result is a server certificate signed
// with issuerKey. The caller owns the returned certificate and keeps ownership of the keys.
X509* NewCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuerKey) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago to a day ahead, which tolerates a small clock difference.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // For the authority the signer is cert itself, so the subject name has to be filled in before it
  // is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (issuer == nullptr) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, signer, NID_key_usage, "critical,digitalSignature");
    AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
    AddExt(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExt(cert, signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) Fail("signing");
  return cert;
}

// Returns false as soon as a write fails, leaving the rest unsent. Empty input returns true
// without calling SSL_write.
bool WriteAll(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

TLSReply TLSReply::Text(int status, std::string body, std::string contentType) {
  TLSReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

TLSReply TLSReply::Json(int status, std::string body) { return Text(status, std::move(body), "application/json"); }

TLSReply TLSReply::Redirect(int status, std::string location) {
  TLSReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Lives on the heap behind impl_, so the reference the acceptor holds and the this pointer each
// worker holds stay valid until the destructor has joined them.
struct TLSServer::Impl {
  std::filesystem::path dir;
  std::string caFile;
  SSL_CTX* ctx = nullptr;
  int listenFD = -1;
  int wake[2] = {-1, -1};
  int port = 0;
  std::thread acceptor;

  mutable std::mutex mu;  // guards: routes, requests, workers, openFDs, stopping
  std::map<std::string, TLSHandler, std::less<>> routes;
  std::vector<RecordedRequest> requests;
  std::vector<std::thread> workers;
  std::vector<int> openFDs;
  bool stopping = false;
  int connections = 0;

  void Accept() {
    for (;;) {
      pollfd fds[2] = {{listenFD, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // The wake pipe is checked before the listener, so a pending connection cannot delay
      // shutdown.
      if (fds[1].revents != 0) return;
      int fd = ::accept(listenFD, nullptr, nullptr);
      if (fd < 0) continue;
      timeval tv{10, 0};  // a client that stalls cannot hold the test's end up for long
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::lock_guard lk(mu);
      // Covers a connection accepted while the destructor was setting the flag: it is not in
      // openFDs, so nobody else would shut it down, and no new worker may start now.
      if (stopping) {
        ::close(fd);
        return;
      }
      openFDs.push_back(fd);
      // Numbers start at 1 and follow accept order; they end up in RecordedRequest::connection.
      int number = ++connections;
      workers.emplace_back([this, fd, number] { Serve(fd, number); });
    }
  }

  void Serve(int fd, int number) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      // A head can arrive over several reads, so the whole buffer is searched again after each
      // one. The size test stops a head that never ends at about 1 MiB; without the blank line
      // nothing is answered or recorded.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1u << 20)) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) Answer(ssl, head.substr(0, end), number);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // Removing the descriptor and closing it under one lock keeps the destructor from calling
    // shutdown on a number the system has already reused. SSL_free leaves the socket open, since
    // SSL_set_fd does not pass ownership.
    std::lock_guard lk(mu);
    std::erase(openFDs, fd);
    ::close(fd);
  }

  void Answer(SSL* ssl, const std::string& head, int number) {
    RecordedRequest req;
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    // The target lies between the first and last space: "GET /a?x=1 HTTP/1.1" gives method GET,
    // target /a?x=1, path /a and query x=1. With fewer than two spaces the request is dropped
    // without a record or a reply.
    size_t sp1 = first.find(' ');
    size_t sp2 = first.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) return;
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    // Serve cut off the final blank line, so a request without headers has no line break left and
    // the loop is skipped. For the same reason the last header runs to the end of head.
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t v = line.find_first_not_of(" \t", colon + 1);
        req.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
      }
      pos = e + 2;
    }
    req.connection = number;
    // The handler is copied under the lock but called after its release, so it may itself call
    // Route or Requests, and a slow one does not hold up other connections.
    TLSHandler handler;
    {
      std::lock_guard lk(mu);
      // Counts from 1 in the order heads were completely read, which can differ from the
      // connection numbers when clients overlap.
      req.sequence = static_cast<int>(requests.size()) + 1;
      requests.push_back(req);
      auto it = routes.find(req.path);
      if (it != routes.end()) handler = it->second;
    }
    TLSReply reply = handler ? handler(req) : TLSReply::Text(404, "fake: no route for " + req.path);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    if (!reply.untilClose) {
      out += "Content-Length: " + std::to_string(reply.contentLength.value_or(reply.body.size())) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    if (WriteAll(ssl, out)) (void)WriteAll(ssl, reply.body);  // a client that left needs nothing more
  }
};

TLSServer::TLSServer() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  // OpenSSL writes with write(2): a client that hangs up mid-reply must not end the test with
  // SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/mirefold-tls-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("fake TLS server: mkdtemp");
  s.dir = tmpl;
  s.caFile = (s.dir / "ca.pem").string();

  EVP_PKEY* caKey = NewKey();
  X509* ca = NewCert(caKey, "mirefold test authority", 1, nullptr, nullptr);
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, "127.0.0.1", 2, ca, caKey);
  FILE* f = std::fopen(s.caFile.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("fake TLS server: writing the authority");
  PEM_write_X509(f, ca);
  std::fclose(f);

  // The context takes its own references to the certificate and key, so the local ones can be
  // freed afterwards.
  s.ctx = SSL_CTX_new(TLS_server_method());
  if (s.ctx == nullptr || SSL_CTX_use_certificate(s.ctx, cert) != 1 || SSL_CTX_use_PrivateKey(s.ctx, key) != 1) {
    Fail("server context");
  }
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);

  s.listenFD = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the system picks a free one at bind and getsockname writes
  // it back. Listening starts before the constructor returns, so a client can connect right away.
  socklen_t len = sizeof addr;
  if (s.listenFD < 0 || ::bind(s.listenFD, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listenFD, 64) != 0 || ::getsockname(s.listenFD, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(s.wake, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake TLS server: no loopback listener");
  }
  s.port = ntohs(addr.sin_port);
  s.acceptor = std::thread([&s] { s.Accept(); });
}

TLSServer::~TLSServer() {
  Impl& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.stopping = true;
    // Shutdown wakes workers blocked in a read or write but leaves the descriptors open; each
    // worker closes its own.
    for (int fd : s.openFDs) ::shutdown(fd, SHUT_RDWR);
  }
  (void)!::write(s.wake[1], "x", 1);  // the acceptor also ends when the pipe is closed below
  // Once the acceptor has ended no worker can be added, so the swap below catches them all.
  s.acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(s.mu);
    workers.swap(s.workers);
  }
  // Joined without holding mu, because each worker locks it at its end and would otherwise
  // deadlock with this thread.
  for (auto& t : workers) t.join();
  ::close(s.listenFD);
  ::close(s.wake[0]);
  ::close(s.wake[1]);
  SSL_CTX_free(s.ctx);
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
}

int TLSServer::port() const { return impl_->port; }
std::string TLSServer::url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
const std::string& TLSServer::CAFile() const { return impl_->caFile; }

void TLSServer::Route(std::string path, TLSHandler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->routes[std::move(path)] = std::move(handler);
}

void TLSServer::Route(std::string path, TLSReply reply) {
  // The lambda keeps the reply and returns a fresh copy for each request, so a fixed route can be
  // hit repeatedly.
  Route(std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

std::vector<RecordedRequest> TLSServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> TLSServer::Requests(std::string_view path) const {
  std::vector<RecordedRequest> out;
  // Filters a snapshot taken under the lock, so moving entries out leaves the server's record
  // intact. Sequence numbers stay those of the full list and may have gaps here.
  for (auto& r : Requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace mirefold::fakes
