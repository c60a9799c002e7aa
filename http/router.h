// Requests to handlers by method and path.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace mirefold::http {

// Routes by method and exact path (the query plays no part). A GET route also answers HEAD.
// A path with routes for other methods only gets 405 "Method Not Allowed\n" with Allow (sorted,
// HEAD included beside GET); a path with no route at all gets 404 "404 page not found\n".
// Prefix routes take any method and every path that begins with the prefix; an exact route of
// the request's method comes first, then the longest prefix, then 405.
class Router {
 public:
  void Handle(std::string_view method, std::string_view path, Handler h);
  void HandlePrefix(std::string_view prefix, Handler h);
  void Serve(ResponseWriter& w, Request& r) const;
  // A Handler serving a copy of the routes as they stand now.
  Handler AsHandler() const;

 private:
  std::map<std::string, std::map<std::string, Handler>, std::less<>> exact_;  // path -> method
  std::map<std::string, Handler, std::less<>> prefix_;
};

}  // namespace mirefold::http
