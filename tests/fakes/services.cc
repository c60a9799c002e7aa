// The fake feature services: PaddleOCR layout parsing and the two search APIs.
#include <nlohmann/json.hpp>

#include "tests/fakes/fakes.h"

namespace mirefold::fakes {

using json = nlohmann::ordered_json;

namespace {

// Built on the first call and reused by reference afterwards, so the constructors and the gateway
// routes below start from the same single hit.
const std::vector<FakeHit>& defaultHits() {
  static const std::vector<FakeHit> hits{
      {"Fake result", "https://example.test/fake", "A snippet from the fake search service.", "2026-01-02"}};
  return hits;
}

}  // namespace

// An empty age leaves published_date out altogether rather than sending an empty string, so a
// caller can script a hit without a date.
std::string TavilyResults(const std::vector<FakeHit>& hits) {
  json results = json::array();
  for (const FakeHit& h : hits) {
    json r = {{"title", h.title}, {"url", h.url}, {"content", h.snippet}};
    if (!h.age.empty()) r["published_date"] = h.age;
    results.push_back(std::move(r));
  }
  return json{{"query", "fake"}, {"results", std::move(results)}}.dump();
}

std::string BraveResults(const std::vector<FakeHit>& hits) {
  json results = json::array();
  for (const FakeHit& h : hits) {
    json r = {{"title", h.title}, {"url", h.url}, {"description", h.snippet}};
    if (!h.age.empty()) r["age"] = h.age;
    results.push_back(std::move(r));
  }
  // The doubled braces matter: {{"results", x}} builds an object with one key, while {"results",
  // x} would build a two-element array.
  return json{{"type", "search"}, {"web", {{"results", std::move(results)}}}}.dump();
}

// Yields one layoutParsingResults entry per page, in order, with the text at markdown.text; no
// pages gives an empty array under the same success envelope.
std::string LayoutParsing(const std::vector<std::string>& pages) {
  json results = json::array();
  for (const std::string& p : pages) results.push_back({{"markdown", {{"text", p}}}});
  return json{{"errorCode", 0}, {"errorMsg", "Success"}, {"result", {{"layoutParsingResults", std::move(results)}}}}
      .dump();
}

TavilyServer::TavilyServer() : ScriptedBackend("") { SetSearch(Reply::Json(200, TavilyResults(defaultHits()))); }

BraveServer::BraveServer() : ScriptedBackend("/res/v1/web") {
  SetSearch(Reply::Json(200, BraveResults(defaultHits())));
}

PaddleOCRServer::PaddleOCRServer() : ScriptedBackend("") {
  SetProbe(Reply::Text(200, "ok"));
  SetParse(Reply::Json(200, LayoutParsing({"Fake OCR text."})));
}

// The prefix applies to search alone: "/t" gives POST /t/search, while both layout routes stay at
// /layout-parsing whatever the prefix.
void AddGatewayServices(Server& server, const std::string& prefix) {
  server.Route("POST", prefix + "/search", Reply::Json(200, TavilyResults(defaultHits())));
  server.Route("GET", "/layout-parsing", Reply::Text(200, "ok"));
  server.Route("POST", "/layout-parsing", Reply::Json(200, LayoutParsing({"Fake OCR text."})));
}

}  // namespace mirefold::fakes
