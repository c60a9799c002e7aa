#include "tests/fakes/curl.h"

#include <string_view>

namespace mirefold::fakes {
namespace {

void initOnce() {
  static const bool ready = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
  (void)ready;
}

size_t onBody(char* p, size_t size, size_t n, void* user) {
  auto* f = static_cast<Fetched*>(user);
  f->body.append(p, size * n);
  f->writes.emplace_back(p, size * n);
  return size * n;
}

size_t onHeader(char* p, size_t size, size_t n, void* user) {
  auto* f = static_cast<Fetched*>(user);
  std::string_view line(p, size * n);
  if (line.rfind("HTTP/", 0) == 0) f->head.clear();
  f->head.append(line);
  return size * n;
}

}  // namespace

Curl::Curl() {
  initOnce();
  h_ = curl_easy_init();
}

Curl::~Curl() { curl_easy_cleanup(h_); }

Fetched Fetch(CURL* h, const std::string& url, const FetchOptions& o) {
  initOnce();
  Fetched f;
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &f);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, o.follow ? 1L : 0L);
  // Empty texts override the proxy environment: no proxy, or the given proxy for every host.
  curl_easy_setopt(h, CURLOPT_PROXY, o.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (!o.body.empty() || o.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, o.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(o.body.size()));
  }
  if (o.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!o.method.empty()) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  }
  curl_slist* list = nullptr;
  for (const auto& hd : o.headers) list = curl_slist_append(list, hd.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  f.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  curl_slist_free_all(list);
  return f;
}

}  // namespace mirefold::fakes
