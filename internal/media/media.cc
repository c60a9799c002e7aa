#include "internal/media/media.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/result.h"
#include "base/text.h"
#include "http/url.h"
#include "internal/apierr/scrub.h"
#include "internal/lru/lru.h"
#include "internal/upstream/errors.h"

namespace mirefold::media {
namespace {

using jsonx::Array;
using jsonx::Object;
using jsonx::Value;

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kPDF = "application/pdf";
constexpr int64_t kMiB = 1LL << 20;
constexpr size_t kMaxJobs = 4;
constexpr auto kFetchHeaderTimeout = std::chrono::seconds(60);

// Concatenation without the temporaries of a chain of operator+.
std::string cat(std::initializer_list<std::string_view> pieces) {
  size_t n = 0;
  for (std::string_view p : pieces) n += p.size();
  std::string out;
  out.reserve(n);
  for (std::string_view p : pieces) out.append(p);
  return out;
}

// Of the members tried in order, the first whose value is a string, even an empty one.
std::string_view firstStr(const Value& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (auto s = jsonx::StrOK(jsonx::Member(obj, k))) return *s;
  }
  return {};
}

Value textBlock(std::string_view type, Value text) {
  return Value(Object{{"type", Value(type)}, {"text", std::move(text)}});
}

// ---- jobs ----

// Where an attachment's bytes come from. The views point into the request's own strings, which
// the caller keeps alive and unchanged for the whole call.
// Which of the two it is never depends on whether url is empty: a request that names an address
// source without an address asks for a fetch that cannot be made, not for empty inline data.
struct Source {
  enum class From : uint8_t { kAddress, kInline };
  From from = From::kInline;
  std::string_view url;   // the address to fetch; kAddress only
  std::string_view data;  // the Base64 text as written in the request; kInline only
  std::string mediaType;  // declared media type of inline data

  static Source Address(std::string_view url) { return Source{From::kAddress, url, {}, {}}; }
  static Source Inline(std::string_view data, std::string mediaType) {
    return Source{From::kInline, {}, data, std::move(mediaType)};
  }
};

enum class JobKind { kImage, kDocument };

struct Job {
  JobKind kind = JobKind::kImage;
  Source src;
  std::string title;    // documents only; may be empty
  std::string context;  // Messages documents only; may be empty
};

// The digest in a job key is of the Base64 text as written, so it costs no decoding.
std::string sha(std::string_view data) { return lru::SHA256(data); }

// The attachments found by the first walk of a call: one job per key, and for every attachment
// part (known by the address of its object, which stays put while the request lives) the job
// that stands for it, or the notice that replaces it without a job. The second walk reads the
// same parts again and finds their text here without hashing or decoding anything twice.
class Plan {
 public:
  void add(const Object* part, std::string key, Job j) {
    auto [it, fresh] = byKey_.try_emplace(std::move(key), jobs_.size());
    if (fresh) jobs_.push_back(std::move(j));
    slots_.insert_or_assign(part, Slot{it->second, {}});
  }
  void notice(const Object* part, std::string text) {
    slots_.insert_or_assign(part, Slot{kNoJob, Value(std::move(text))});
  }
  bool empty() const { return jobs_.empty() && slots_.empty(); }
  const std::vector<Job>& jobs() const { return jobs_; }

  // Takes the texts of runAll, one per job in job order.
  void setTexts(std::vector<std::string> texts) {
    texts_.reserve(texts.size());
    for (std::string& t : texts) texts_.emplace_back(std::move(t));
  }

  // The text that replaces the part, or nullptr when the part stays.
  const Value* textFor(const Object* part) const {
    auto it = slots_.find(part);
    if (it == slots_.end()) return nullptr;
    if (it->second.job == kNoJob) return &it->second.notice;
    return &texts_[it->second.job];
  }

 private:
  static constexpr size_t kNoJob = static_cast<size_t>(-1);
  struct Slot {
    size_t job;
    Value notice;
  };
  std::vector<Job> jobs_;
  std::unordered_map<std::string, size_t> byKey_;
  std::unordered_map<const Object*, Slot> slots_;
  std::vector<Value> texts_;  // shared by every part of the same key
};

// ---- loading ----

struct Loaded {
  std::string bytes;
  std::string mediaType;
};

base::Error loadError(std::string sentence) { return base::Error::New(std::move(sentence)); }

base::Error tooLarge(int64_t limit) { return loadError(fmt::format("too large, over {} MiB", limit / kMiB)); }

base::Error fetchFailed(const base::Error& err) {
  return loadError("could not fetch it: " + apierr::Scrub(upstream::Describe(err)));
}

base::Result<Loaded> loadURL(const base::Context& ctx, const Context& mc, std::string_view url, int64_t limit) {
  auto parts = http::ParseURL(url);
  if (!parts || (parts->Scheme != "http" && parts->Scheme != "https")) {
    return base::Fail(loadError("only http and https URLs are fetched"));
  }
  upstream::Request req;
  req.URL = std::string(url);
  req.Method = "GET";
  req.RefusePrivateRedirects = true;
  const upstream::Client& client = mc.Fetcher ? *mc.Fetcher : upstream::DefaultClient();
  auto res = client.Send(ctx, std::move(req), kFetchHeaderTimeout);
  if (!res) return base::Fail(fetchFailed(res.error()));
  if (res->Status < 200 || res->Status > 299) {
    (void)res->Close();  // the status alone decides; the unread body does not matter
    return base::Fail(loadError(fmt::format("HTTP {}", res->Status)));
  }
  auto body = res->Collect(limit);
  if (!body) {
    if (body.error().Is(upstream::kErrResponseTooLarge)) return base::Fail(tooLarge(limit));
    return base::Fail(fetchFailed(body.error()));
  }
  std::string contentType = res->Header.Get("Content-Type");
  std::string_view type = contentType;
  type = type.substr(0, type.find(';'));
  std::string mediaType = base::ToLower(base::TrimSpace(type));
  if (mediaType.empty()) mediaType = kOctetStream;
  return Loaded{std::move(*body), std::move(mediaType)};
}

base::Result<Loaded> load(const base::Context& ctx, const Context& mc, const Source& src) {
  int64_t limit = mc.MaxFetchBytes > 0 ? mc.MaxFetchBytes : kMaxBytes;
  if (src.from == Source::From::kAddress) return loadURL(ctx, mc, src.url, limit);
  // Judged from the length before anything is decoded.
  if (static_cast<int64_t>(src.data.size() / 4) * 3 > limit) return base::Fail(tooLarge(limit));
  auto bytes = decodeLenient(src.data);
  if (!bytes) return base::Fail(loadError("invalid base64"));
  return Loaded{std::move(*bytes), src.mediaType};
}

// ---- running ----

std::string documentText(std::string_view name, std::string_view context, std::string_view text) {
  if (context.empty()) return cat({"[document: ", name, "]\n", text});
  return cat({"[document: ", name, "]\n", context, "\n", text});
}

std::string unreadable(std::string_view name, std::string_view reason) {
  return cat({"[document: ", name, " could not be read (", reason, ")]"});
}

std::string runDocument(const base::Context& ctx, const Context& mc, const Job& j) {
  std::string_view name = j.title.empty() ? std::string_view("document") : std::string_view(j.title);
  auto l = load(ctx, mc, j.src);
  if (!l) return unreadable(name, l.error().message());
  if (base::ToLower(l->mediaType).starts_with("text/")) return documentText(name, j.context, l->bytes);
  if (!mc.Reader) return unreadable(name, "document reading is not available");
  hooks::DocumentOutput out = mc.Reader->Read(ctx, hooks::DocumentInput{std::move(l->bytes), l->mediaType, j.title});
  if (mc.Log) {
    hooks::Event e;
    e.Kind = "document";
    e.Name = std::string(name);
    e.Pages = out.Pages;
    e.OCRPages = out.OCRPages;
    mc.Log->Record(e);
  }
  std::string_view text = base::TrimSpace(out.Text);
  if (text.empty()) return unreadable(name, out.Error.empty() ? std::string_view("no text found in it") : out.Error);
  return documentText(name, j.context, text);
}

std::string runImage(const base::Context& ctx, const Context& mc, const Job& j) {
  if (!mc.Describer) {
    return cat({"[image omitted: ", mc.ModelID, " has no vision and no vision model is configured]"});
  }
  auto l = load(ctx, mc, j.src);
  if (!l) return "[image omitted: it could not be fetched]";
  std::string said = mc.Describer->Describe(ctx, l->bytes, l->mediaType);
  std::string_view description = base::TrimSpace(said);
  if (description.empty()) return "[image omitted: the vision model could not describe it]";
  return cat({"[image: ", description, "]"});
}

std::string run(const base::Context& ctx, const Context& mc, const Job& j) {
  return j.kind == JobKind::kDocument ? runDocument(ctx, mc, j) : runImage(ctx, mc, j);
}

// The texts of the jobs, in job order. At most kMaxJobs run at once: the caller's task works
// through the list together with up to three helper tasks, each taking the next job not yet
// taken, so a request with one attachment starts no task at all. Every result slot is written
// by exactly one task and read only after all have been joined.
std::vector<std::string> runAll(const base::Context& ctx, const Context& mc, const std::vector<Job>& jobs) {
  std::vector<std::string> texts(jobs.size());
  if (jobs.empty()) return texts;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < jobs.size(); i = next.fetch_add(1)) texts[i] = run(ctx, mc, jobs[i]);
  };
  std::vector<std::jthread> helpers;
  size_t wanted = std::min(jobs.size(), kMaxJobs) - 1;
  helpers.reserve(wanted);
  for (size_t i = 0; i < wanted; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the tasks already started, and this one, do the rest
    }
  }
  work();
  helpers.clear();  // joins
  return texts;
}

// ---- Messages ----

// Where a Messages block sits: in a message's own content, or inside a tool result, whose
// attachment text takes the part type the translators turn back into plain text.
enum class Where { kMessage, kToolResult };

std::string_view partType(Where where) {
  return where == Where::kToolResult ? kAttachmentTextType : std::string_view("text");
}

std::string documentHeader(const Value& block) {
  std::string_view name = trimSpaces(firstStr(block, {"title", "name"}));
  if (name.empty()) name = "document";
  std::string_view context = jsonx::Str(jsonx::Member(block, "context"));
  if (context.empty()) return cat({"[document: ", name, "]\n"});
  return cat({"[document: ", name, "]\n", context, "\n"});
}

// The parts of a document the engine reads itself, or nullopt when it goes to a job.
std::optional<Array> inlineDocument(const Value& block, Where where) {
  const Value* src = jsonx::Member(block, "source");
  std::string_view kind = jsonx::Type(src);
  std::string_view type = partType(where);
  if (kind == "text") {
    return Array{textBlock(type, Value(documentHeader(block).append(jsonx::Str(jsonx::Member(*src, "data")))))};
  }
  if (kind == "base64") {
    if (!base::ToLower(jsonx::Str(jsonx::Member(*src, "media_type"))).starts_with("text/")) return std::nullopt;
    auto text = base::Base64Decode(jsonx::Str(jsonx::Member(*src, "data")), base::Base64::kStd);
    if (!text) return std::nullopt;
    return Array{textBlock(type, Value(documentHeader(block).append(*text)))};
  }
  if (kind != "content") return std::nullopt;
  const Value* content = jsonx::Member(*src, "content");
  if (const std::string* s = content ? content->string() : nullptr) {
    return Array{textBlock(type, Value(documentHeader(block).append(*s)))};
  }
  std::string header = documentHeader(block);
  header.pop_back();  // the header's last line break
  Array parts{textBlock(type, Value(std::move(header)))};
  if (const Array* elements = jsonx::Arr(content)) {
    for (const Value& el : *elements) {
      std::string_view t = jsonx::Type(el);
      if (t == "text") {
        const Value* text = jsonx::Member(el, "text");
        parts.push_back(textBlock(type, text ? *text : Value("")));
      } else if (t == "image") {
        parts.push_back(el);
      }
    }
  }
  return parts;
}

// The pass over a Messages body: jobs and notices, and the parts of the documents inlined.
struct MessagesPass {
  const Context& mc;
  Plan jobs;
  // Keyed by the block and where it sits, as the part type depends on that.
  std::map<std::pair<const Object*, Where>, Array> inlined;
};

void imageJob(const Object* block, const Value& src, Plan& p) {
  std::string_view kind = jsonx::Type(src);
  if (kind == "url") {
    std::string_view url = jsonx::Str(jsonx::Member(src, "url"));
    p.add(block, cat({"imgurl|", url}), Job{JobKind::kImage, Source::Address(url), {}, {}});
  } else if (kind == "base64") {
    std::string_view data = jsonx::Str(jsonx::Member(src, "data"));
    std::string_view mediaType = jsonx::Str(jsonx::Member(src, "media_type"));
    if (mediaType.empty()) mediaType = "image/png";
    p.add(block, cat({"img|", mediaType, "|", sha(data)}),
          Job{JobKind::kImage, Source::Inline(data, std::string(mediaType)), {}, {}});
  }
}

void docJob(const Object* obj, const Value& block, const Value& src, Plan& p) {
  std::string_view kind = jsonx::Type(src);
  std::string_view title = trimSpaces(firstStr(block, {"title", "name"}));
  std::string_view context = jsonx::Str(jsonx::Member(block, "context"));
  if (kind == "url") {
    std::string_view url = jsonx::Str(jsonx::Member(src, "url"));
    p.add(obj, cat({"docurl|", title, "|", context, "|", url}),
          Job{JobKind::kDocument, Source::Address(url), std::string(title), std::string(context)});
  } else if (kind == "base64") {
    std::string_view data = jsonx::Str(jsonx::Member(src, "data"));
    std::string_view mediaType = jsonx::Str(jsonx::Member(src, "media_type"));
    if (mediaType.empty()) mediaType = kPDF;
    p.add(obj, cat({"doc|", title, "|", context, "|", mediaType, "|", sha(data)}),
          Job{JobKind::kDocument, Source::Inline(data, std::string(mediaType)), std::string(title), std::string(context)});
  }
}

void collectBlocks(const Array& blocks, Where where, MessagesPass& p) {
  for (const Value& block : blocks) {
    const Object* obj = block.object();
    if (obj == nullptr) continue;
    std::string_view type = jsonx::Type(block);
    if (type == "tool_result" && where == Where::kMessage) {
      if (const Array* content = jsonx::Arr(jsonx::Member(block, "content"))) {
        collectBlocks(*content, Where::kToolResult, p);
        continue;
      }
    }
    if (type == "document") {
      if (auto parts = inlineDocument(block, where)) {
        collectBlocks(*parts, where, p);
        p.inlined.insert_or_assign({obj, where}, std::move(*parts));
        continue;
      }
    }
    const Value* src = jsonx::Member(block, "source");
    if (type == "image" && !p.mc.ModelHasVision && src) {
      imageJob(obj, *src, p.jobs);
    } else if (type == "document" && src) {
      docJob(obj, block, *src, p.jobs);
    }
  }
}

void replaceBlocks(const Array& blocks, Where where, const MessagesPass& p, Array& out) {
  for (const Value& block : blocks) {
    const Object* obj = block.object();
    if (obj == nullptr) {
      out.push_back(block);
      continue;
    }
    std::string_view type = jsonx::Type(block);
    if (type == "tool_result" && where == Where::kMessage) {
      if (const Array* content = jsonx::Arr(jsonx::Member(block, "content"))) {
        Array walked;
        walked.reserve(content->size());
        replaceBlocks(*content, Where::kToolResult, p, walked);
        Object copy = *obj;
        copy.insert_or_assign("content", Value(std::move(walked)));
        out.emplace_back(std::move(copy));
        continue;
      }
    }
    if (type == "document") {
      if (auto it = p.inlined.find({obj, where}); it != p.inlined.end()) {
        replaceBlocks(it->second, where, p, out);
        continue;
      }
    }
    if (const Value* text = p.jobs.textFor(obj)) {
      out.push_back(textBlock(partType(where), *text));
    } else {
      out.push_back(block);
    }
  }
}

// The content list of a user message, or nullptr for every other message.
const Array* userContent(const Value& message) {
  if (jsonx::Str(jsonx::Member(message, "role")) != "user") return nullptr;
  return jsonx::Arr(jsonx::Member(message, "content"));
}

// ---- OpenAI roads ----

enum class Road { kChat, kResponses };

constexpr std::string_view kFileIDNotice = "[image omitted: it is attached by file id, which mirefold cannot read]";

void imagePart(const Object* obj, const Value& part, const Context& mc, Plan& p) {
  const Value* ref = jsonx::Member(part, "image_url");
  if (ref == nullptr) ref = jsonx::Member(part, "url");
  std::string_view address;
  if (ref != nullptr) address = ref->object() ? jsonx::Str(jsonx::Member(*ref, "url")) : jsonx::Str(ref);
  if (address.empty()) {
    p.notice(obj, std::string(kFileIDNotice));
    return;
  }
  if (auto du = DataURL(address)) {
    if (du->MediaType == kPDF) {
      std::string_view title = jsonx::Str(jsonx::Member(part, "filename"));
      p.add(obj, cat({"doc|", title, "||application/pdf|", sha(du->Data)}),
            Job{JobKind::kDocument, Source::Inline(du->Data, std::string(kPDF)), std::string(title), {}});
    } else if (!mc.ModelHasVision) {
      std::string key = cat({"img|", du->MediaType, "|", sha(du->Data)});
      p.add(obj, std::move(key), Job{JobKind::kImage, Source::Inline(du->Data, std::move(du->MediaType)), {}, {}});
    }
    return;
  }
  if (!mc.ModelHasVision) p.add(obj, cat({"imgurl|", address}), Job{JobKind::kImage, Source::Address(address), {}, {}});
}

void filePart(const Object* obj, const Value& part, Plan& p) {
  const Value* file = jsonx::Member(part, "file");
  const Value& fileObj = file != nullptr && file->object() != nullptr ? *file : part;
  auto member = [&](std::string_view key) {
    if (auto s = jsonx::StrOK(jsonx::Member(fileObj, key))) return *s;
    return jsonx::Str(jsonx::Member(part, key));
  };
  std::string_view name = trimSpaces(member("filename"));
  if (std::string_view data = member("file_data"); !data.empty()) {
    std::string mediaType;
    std::string_view payload;
    if (auto du = DataURL(data)) {
      mediaType = std::move(du->MediaType);
      payload = du->Data;
    } else {
      mediaType = guessMediaType(name, data);
      payload = data;
    }
    std::string key = cat({"doc|", name, "||", mediaType, "|", sha(payload)});
    p.add(obj, std::move(key),
          Job{JobKind::kDocument, Source::Inline(payload, std::move(mediaType)), std::string(name), {}});
    return;
  }
  if (std::string_view url = member("file_url"); !url.empty()) {
    p.add(obj, cat({"docurl|", name, "||", url}), Job{JobKind::kDocument, Source::Address(url), std::string(name), {}});
    return;
  }
  p.notice(obj, cat({"[attached file \"", name.empty() ? std::string_view("unnamed file") : name,
                     "\" could not be read: only inline file_data is supported]"}));
}

void collectParts(const Array& parts, const Context& mc, Plan& p) {
  for (const Value& part : parts) {
    const Object* obj = part.object();
    if (obj == nullptr) continue;
    std::string_view type = jsonx::Type(part);
    if (type == "file" || type == "input_file") {
      filePart(obj, part, p);
    } else if (type == "image_url" || type == "input_image") {
      imagePart(obj, part, mc, p);
    }
  }
}

Value replaceParts(const Array& parts, std::string_view type, const Plan& p) {
  Array out;
  out.reserve(parts.size());
  for (const Value& part : parts) {
    const Value* text = part.object() ? p.textFor(part.object()) : nullptr;
    out.push_back(text ? textBlock(type, *text) : part);
  }
  return Value(std::move(out));
}

// The "output" of a Responses item whose parts are rewritten: the list itself, or the
// "content" list of an output object.
struct OutputParts {
  const Array* list = nullptr;
  const Object* holder = nullptr;  // the output object, when the list is its "content"
};

OutputParts responsesOutput(const Value& item) {
  const Value* output = jsonx::Member(item, "output");
  if (output == nullptr) return {};
  if (const Array* list = output->array()) return {list, nullptr};
  if (const Object* holder = output->object()) {
    if (const Array* content = jsonx::Arr(jsonx::Member(*output, "content"))) return {content, holder};
  }
  return {};
}

Array rewriteOpenAI(const base::Context& ctx, const Array& items, const Context& mc, Road r) {
  Plan p;
  for (const Value& item : items) {
    if (item.object() == nullptr) continue;
    if (const Array* content = jsonx::Arr(jsonx::Member(item, "content"))) collectParts(*content, mc, p);
    if (r == Road::kResponses) {
      if (OutputParts out = responsesOutput(item); out.list) collectParts(*out.list, mc, p);
    }
  }
  p.setTexts(runAll(ctx, mc, p.jobs()));

  std::string_view contentType = r == Road::kChat ? "text" : "input_text";
  Array result;
  result.reserve(items.size());
  for (const Value& item : items) {
    const Object* obj = item.object();
    if (obj == nullptr) {
      result.push_back(item);
      continue;
    }
    Object copy = *obj;
    if (const Array* content = jsonx::Arr(jsonx::Member(item, "content"))) {
      copy.insert_or_assign("content", replaceParts(*content, contentType, p));
    }
    if (r == Road::kResponses) {
      OutputParts out = responsesOutput(item);
      if (out.list && out.holder == nullptr) {
        copy.insert_or_assign("output", replaceParts(*out.list, kAttachmentTextType, p));
      } else if (out.list) {
        Object holder = *out.holder;
        holder.insert_or_assign("content", replaceParts(*out.list, kAttachmentTextType, p));
        copy.insert_or_assign("output", Value(std::move(holder)));
      }
    }
    result.emplace_back(std::move(copy));
  }
  return result;
}

// Base64 alphabet values; -1 for every other byte.
constexpr std::array<int8_t, 256> base64Values() {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<int8_t>(i);
    t['a' + i] = static_cast<int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(52 + i);
  t['+'] = 62;
  t['/'] = 63;
  return t;
}

}  // namespace

// ---- public ----

jsonx::Value ProcessMessages(const base::Context& ctx, const jsonx::Value& body, const Context& mc) {
  const Array* messages = jsonx::Arr(jsonx::Member(body, "messages"));
  if (messages == nullptr) return body;
  MessagesPass p{mc, {}, {}};
  for (const Value& m : *messages) {
    if (const Array* content = userContent(m)) collectBlocks(*content, Where::kMessage, p);
  }
  if (p.jobs.empty() && p.inlined.empty()) return body;
  p.jobs.setTexts(runAll(ctx, mc, p.jobs.jobs()));

  Array rewritten;
  rewritten.reserve(messages->size());
  for (const Value& m : *messages) {
    const Array* content = userContent(m);
    if (content == nullptr) {
      rewritten.push_back(m);
      continue;
    }
    Array walked;
    walked.reserve(content->size());
    replaceBlocks(*content, Where::kMessage, p, walked);
    Object copy = *m.object();
    copy.insert_or_assign("content", Value(std::move(walked)));
    rewritten.emplace_back(std::move(copy));
  }
  Object out = *body.object();
  out.insert_or_assign("messages", Value(std::move(rewritten)));
  return Value(std::move(out));
}

jsonx::Array ProcessChatMessages(const base::Context& ctx, const jsonx::Array& messages, const Context& mc) {
  return rewriteOpenAI(ctx, messages, mc, Road::kChat);
}

jsonx::Array ProcessResponsesInput(const base::Context& ctx, const jsonx::Array& input, const Context& mc) {
  return rewriteOpenAI(ctx, input, mc, Road::kResponses);
}

std::optional<DataURLParts> DataURL(std::string_view url) {
  if (!url.starts_with("data:")) return std::nullopt;
  std::string_view rest = url.substr(5);
  size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view meta = rest.substr(0, comma);
  std::optional<std::string_view> first;
  bool base64 = false;
  while (true) {
    size_t semi = meta.find(';');
    std::string_view piece = meta.substr(0, semi);
    if (!piece.empty()) {
      piece = trimSpaces(piece);
      if (!first) first = piece;
      if (base::EqualFold(piece, "base64")) base64 = true;
    }
    if (semi == std::string_view::npos) break;
    meta.remove_prefix(semi + 1);
  }
  if (!base64) return std::nullopt;
  std::string mediaType = base::ToLower(first.value_or(std::string_view()));
  if (mediaType.empty() || mediaType == "base64") mediaType = kOctetStream;
  return DataURLParts{std::move(mediaType), rest.substr(comma + 1)};
}

std::string_view trimSpaces(std::string_view s) { return base::TrimSpaceSeparators(s); }

std::optional<std::string> decodeLenient(std::string_view data) {
  static constexpr std::array<int8_t, 256> kValues = base64Values();
  // Sized for every character being a digit and cut to what was written at the end; the bytes
  // are written by index, since a push_back per byte made this loop the slowest step of a
  // request carrying a large attachment.
  std::string out;
  out.resize(data.size() / 4 * 3 + 2);
  char* w = out.data();
  uint32_t acc = 0;
  int held = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const auto* end = p + data.size();
  while (p != end) {
    // Four digits at once while the input is plain Base64 between group boundaries.
    if (held == 0 && end - p >= 4) {
      int8_t a = kValues[p[0]], b = kValues[p[1]], c = kValues[p[2]], d = kValues[p[3]];
      if ((a | b | c | d) >= 0) {
        uint32_t g = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                     static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
        w[0] = static_cast<char>(g >> 16);
        w[1] = static_cast<char>(g >> 8);
        w[2] = static_cast<char>(g);
        w += 3;
        p += 4;
        continue;
      }
    }
    int8_t v = kValues[*p++];
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++held == 4) {
      w[0] = static_cast<char>(acc >> 16);
      w[1] = static_cast<char>(acc >> 8);
      w[2] = static_cast<char>(acc);
      w += 3;
      acc = 0;
      held = 0;
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
  // A last group of one character carries fewer than 8 bits; bits left over in a group of two
  // or three are ignored, as a non-strict decoder does.
  if (held == 1) return std::nullopt;
  if (held == 2) out.push_back(static_cast<char>(acc >> 4));
  if (held == 3) {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  if (out.empty() && !data.empty()) return std::nullopt;
  return out;
}

std::string guessMediaType(std::string_view name, std::string_view data) {
  if (data.starts_with("JVBERi")) return std::string(kPDF);
  std::string_view last;
  for (size_t pos = 0; pos <= name.size();) {
    size_t dot = name.find('.', pos);
    std::string_view piece = name.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (!piece.empty()) last = piece;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  static const std::unordered_map<std::string_view, std::string_view> kByExtension = {
      {"pdf", "application/pdf"}, {"png", "image/png"},   {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},       {"webp", "image/webp"}, {"tif", "image/tiff"},  {"tiff", "image/tiff"},
      {"txt", "text/plain"},      {"md", "text/plain"},   {"log", "text/plain"},  {"csv", "text/csv"},
      {"htm", "text/html"},       {"html", "text/html"},  {"json", "text/json"},
  };
  auto it = kByExtension.find(base::ToLower(last));
  return std::string(it == kByExtension.end() ? kOctetStream : it->second);
}

}  // namespace mirefold::media
