// libcurl's process-wide set-up, done once by whichever part of http/ needs libcurl first.
#pragma once

#include <curl/curl.h>

#include <mutex>

namespace mirefold::http {

inline void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace mirefold::http
