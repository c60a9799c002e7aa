#include "internal/websearch/websearch.h"

#include <re2/re2.h>

#include <array>
#include <utility>

#include "base/text.h"
#include "http/url.h"

namespace mirefold::websearch {
namespace {

using hooks::kErrSearchRateLimited;
using hooks::kErrSearchUnavailable;
using hooks::SearchHit;

// Built before any search and only read afterwards.
const RE2& tagPattern() {
  static const RE2* re = new RE2("<[^>]+>");
  return *re;
}

struct Entity {
  std::string_view from;
  std::string_view to;
};
constexpr std::array<Entity, 6> kEntities{{
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&#x27;", "'"},
    {"&#39;", "'"},
}};

const upstream::Client& clientOr(const std::optional<upstream::Client>& c) {
  return c ? *c : upstream::DefaultClient();
}

// A string member's text, or nullopt when the member is missing or not a string.
std::optional<std::string> text(const jsonx::Value& element, std::string_view key) {
  std::optional<std::string_view> s = jsonx::StrOK(jsonx::Member(element, key));
  if (!s) return std::nullopt;
  return std::string(*s);
}

jsonx::Value stringList(const std::vector<std::string>& items) {
  jsonx::Array out;
  out.reserve(items.size());
  for (const std::string& s : items) out.emplace_back(s);
  return jsonx::Value(std::move(out));
}

// Go's url.QueryEscape: unreserved bytes stay, a space becomes "+", everything else %XX.
void appendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::vector<std::string> cleanDomains(const std::vector<std::string>& domains) {
  std::vector<std::string> out;
  for (const std::string& d : domains) {
    std::string_view t = base::TrimSpace(d);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string composeQuery(std::string_view query, const std::vector<std::string>& allowed,
                         const std::vector<std::string>& blocked) {
  std::string out(query);
  std::vector<std::string> allow = cleanDomains(allowed);
  if (allow.size() == 1) {
    out += " site:" + allow[0];
  } else if (allow.size() > 1) {
    out += " (";
    for (size_t i = 0; i < allow.size(); ++i) {
      if (i > 0) out += " OR ";
      out += "site:" + allow[i];
    }
    out += ")";
  }
  for (const std::string& d : cleanDomains(blocked)) out += " -site:" + d;
  return out;
}

std::string stripMarkup(std::string_view text) {
  std::string untagged(text);
  RE2::GlobalReplace(&untagged, tagPattern(), "");
  std::string out;
  out.reserve(untagged.size());
  std::string_view rest = untagged;
  while (!rest.empty()) {
    bool replaced = false;
    if (rest.front() == '&') {
      for (const Entity& e : kEntities) {
        if (rest.starts_with(e.from)) {
          out += e.to;
          rest.remove_prefix(e.from.size());
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) {
      out += rest.front();
      rest.remove_prefix(1);
    }
  }
  return out;
}

base::Result<jsonx::Value> send(const base::Context& ctx, const upstream::Client& client, upstream::Request req,
                                base::Duration limit) {
  base::Context bounded = base::Context::WithTimeout(ctx, limit);
  base::Result<upstream::Response> resp = client.Send(bounded, std::move(req), limit);
  if (!resp) return base::Fail(kErrSearchUnavailable);
  if (resp->Status == 429) {
    (void)resp->Close();  // the status is the whole answer
    return base::Fail(kErrSearchRateLimited);
  }
  if (resp->Status < 200 || resp->Status > 299) {
    (void)resp->Close();  // the status is the whole answer
    return base::Fail(kErrSearchUnavailable);
  }
  base::Result<std::string> body = resp->Collect(kMaxReplyBytes);
  if (!body) return base::Fail(kErrSearchUnavailable);
  base::Result<jsonx::Value> doc = jsonx::Parse(*body);
  if (!doc) return base::Fail(kErrSearchUnavailable);
  return std::move(*doc);
}

base::Result<std::vector<SearchHit>> Tavily::Search(const base::Context& ctx, std::string_view query,
                                                    const std::vector<std::string>& allowed,
                                                    const std::vector<std::string>& blocked) {
  if (Key.empty()) return base::Fail(kErrSearchUnavailable);
  jsonx::Object body;
  body.emplace("api_key", jsonx::Value(Key));
  body.emplace("query", jsonx::Value(std::string(query)));
  body.emplace("max_results", jsonx::Num(kResults));
  if (std::vector<std::string> d = cleanDomains(allowed); !d.empty()) body.emplace("include_domains", stringList(d));
  if (std::vector<std::string> d = cleanDomains(blocked); !d.empty()) body.emplace("exclude_domains", stringList(d));

  upstream::Request req;
  req.URL = Endpoint.empty() ? std::string(kTavilyEndpoint) : Endpoint;
  req.Method = "POST";
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Authorization", "Bearer " + Key);
  req.Body = jsonx::Marshal(jsonx::Value(std::move(body)));

  base::Result<jsonx::Value> reply = send(ctx, clientOr(Client), std::move(req), Timeout);
  if (!reply) return base::Fail(reply.error());
  const jsonx::Array* results = jsonx::Arr(jsonx::Member(*reply, "results"));
  if (results == nullptr) return base::Fail(kErrSearchUnavailable);

  std::vector<SearchHit> hits;
  for (const jsonx::Value& r : *results) {
    std::optional<std::string> url = text(r, "url");
    if (!url || url->empty()) continue;
    SearchHit h;
    h.URL = *url;
    h.Title = text(r, "title").value_or(*url);
    h.Snippet = text(r, "content").value_or("");
    if (std::optional<std::string> date = text(r, "published_date")) {
      h.PageAge = *date;
    } else {
      h.PageAge = text(r, "age").value_or("");
    }
    hits.push_back(std::move(h));
  }
  return hits;
}

base::Result<std::vector<SearchHit>> Brave::Search(const base::Context& ctx, std::string_view query,
                                                   const std::vector<std::string>& allowed,
                                                   const std::vector<std::string>& blocked) {
  if (Key.empty()) return base::Fail(kErrSearchUnavailable);
  std::string endpoint = Endpoint.empty() ? std::string(kBraveEndpoint) : Endpoint;
  if (!http::ParseURL(endpoint)) return base::Fail(kErrSearchUnavailable);
  // The parameters replace any query (and fragment) the configured address carries.
  std::string url = endpoint.substr(0, endpoint.find_first_of("?#"));
  url += "?count=" + std::to_string(kResults) + "&q=";
  appendQueryEscaped(url, composeQuery(query, allowed, blocked));

  upstream::Request req;
  req.URL = std::move(url);
  req.Method = "GET";
  req.Header.Set("X-Subscription-Token", Key);
  req.Header.Set("Accept", "application/json");

  base::Result<jsonx::Value> reply = send(ctx, clientOr(Client), std::move(req), Timeout);
  if (!reply) return base::Fail(reply.error());
  std::vector<SearchHit> hits;
  const jsonx::Array* results = jsonx::Arr(jsonx::Get(*reply, {"web", "results"}));
  if (results == nullptr) return hits;
  for (const jsonx::Value& r : *results) {
    std::optional<std::string> url = text(r, "url");
    if (!url || url->empty()) continue;
    SearchHit h;
    h.URL = *url;
    h.Title = stripMarkup(text(r, "title").value_or(*url));
    h.Snippet = stripMarkup(text(r, "description").value_or(""));
    h.PageAge = text(r, "age").value_or("");
    hits.push_back(std::move(h));
  }
  return hits;
}

base::Result<std::vector<SearchHit>> Unavailable::Search(const base::Context&, std::string_view,
                                                         const std::vector<std::string>&,
                                                         const std::vector<std::string>&) {
  return base::Fail(kErrSearchUnavailable);
}

}  // namespace mirefold::websearch
