#include "http/router.h"

#include <memory>
#include <set>
#include <utility>

namespace mirefold::http {

void Router::Handle(std::string_view method, std::string_view path, Handler h) {
  exact_[std::string(path)][std::string(method)] = std::move(h);
}

void Router::HandlePrefix(std::string_view prefix, Handler h) { prefix_[std::string(prefix)] = std::move(h); }

void Router::Serve(ResponseWriter& w, Request& r) const {
  auto path = exact_.find(r.Path);
  if (path != exact_.end()) {
    const auto& methods = path->second;
    auto m = methods.find(r.Method);
    if (m == methods.end() && r.Method == "HEAD") m = methods.find("GET");
    if (m != methods.end()) {
      m->second(w, r);
      return;
    }
  }
  const Handler* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [prefix, h] : prefix_) {
    if (r.Path.starts_with(prefix) && (best == nullptr || prefix.size() > bestLen)) {
      best = &h;
      bestLen = prefix.size();
    }
  }
  if (best != nullptr) {
    (*best)(w, r);
    return;
  }
  if (path != exact_.end()) {
    std::set<std::string> allow;
    for (const auto& [method, h] : path->second) {
      allow.insert(method);
      if (method == "GET") allow.insert("HEAD");
    }
    std::string list;
    for (const auto& m : allow) {
      if (!list.empty()) list += ", ";
      list += m;
    }
    w.Header().Set("Allow", list);
    Error(w, "Method Not Allowed", 405);
    return;
  }
  NotFound(w, r);
}

Handler Router::AsHandler() const {
  auto self = std::make_shared<const Router>(*this);
  return [self](ResponseWriter& w, Request& r) { self->Serve(w, r); };
}

}  // namespace mirefold::http
