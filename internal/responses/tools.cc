/*
 * Turns a request's tool list into flat chat functions and turns the model's calls back into
 * output items. translateTools collects the function and custom definitions, reserves the
 * top-level names, then names the namespaced tools around them and fills the three registry maps.
 * flatName and toolChoice later go from client names to flat ones, while resolve, isCustom and
 * outputItem go the other way. A custom tool travels as a function whose single string argument,
 * input, is declared by customParameters and unwrapped by customInput.
 */
#include "internal/responses/tools.h"

#include <fmt/format.h>

#include <set>
#include <utility>
#include <vector>

#include "base/text.h"

namespace mirefold::responses {

using jsonx::Array;
using jsonx::Object;
using jsonx::Value;

namespace {

constexpr size_t kMaxFlatName = 64;
// The prefix, one underscore and eight hex digits make 55 + 1 + 8 = 64 bytes, so this value must
// change together with kMaxFlatName.
constexpr size_t kHashedPrefix = 55;
constexpr size_t kMaxGrammar = 4000;
constexpr std::string_view kCustomBase =
    "This tool takes freeform text: pass it verbatim as the `input` string argument.";

// One tool waiting for its flat name; tool is null for an entry that is not an object.
struct Def {
  // Both members point into the array given to translateTools, which must outlive every Def.
  std::string_view ns;
  const Value* tool;
};

bool flatNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The longest prefix of at most n bytes that ends before a character's first byte.
std::string_view cutBeforeRuneStart(std::string_view s, size_t n) {
  // Past this line s[n] exists, because s is longer than n. The loop steps back while the first
  // byte left out is a UTF-8 continuation byte: with n = 4000 and a two-byte character at 3999,
  // the cut moves to 3999.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// For a custom tool the client's own parameters and strict are not read, since the model must fill
// the one schema that customInput can unwrap.
Value chatTool(const Value& tool, const std::string& flat, bool custom) {
  Object fn;
  fn.emplace("name", Value(flat));
  if (custom) {
    fn.emplace("description",
               Value(customDescription(jsonx::Str(jsonx::Member(tool, "description")), jsonx::Member(tool, "format"))));
    fn.emplace("parameters", customParameters());
  } else {
    if (const Value* d = jsonx::Member(tool, "description"); d != nullptr && !jsonx::Str(d).empty()) {
      fn.emplace("description", *d);
    }
    if (const Value* p = jsonx::Member(tool, "parameters")) fn.emplace("parameters", *p);
    if (const Value* s = jsonx::Member(tool, "strict"); s != nullptr && s->kind() == jsonx::Kind::kBool) {
      fn.emplace("strict", *s);
    }
  }
  Object out;
  out.emplace("type", Value("function"));
  out.emplace("function", Value(std::move(fn)));
  return Value(std::move(out));
}

}  // namespace

// The zero byte keeps apart pairs that plain joining would merge: a with bc and ab with c both
// join to abc.
std::string toolKey(std::string_view ns, std::string_view name) {
  std::string key;
  key.reserve(ns.size() + 1 + name.size());
  key.append(ns);
  key.push_back('\0');
  key.append(name);
  return key;
}

uint32_t fnv32a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(flatNameByte(c) ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    out.push_back('_');
    i += base::DecodeRune(s.substr(i)).Width;  // width 1 for a byte that does not decode
  }
  // The limit applies to the cleaned text: 40 two-byte characters are 80 bytes of input but only
  // 40 underscores, so they are not hashed. By now out is pure ASCII, so the resize cannot split a
  // character.
  if (out.size() <= kMaxFlatName) return out;
  out.resize(kHashedPrefix);
  // Hashing s rather than out lets long names differ even when their cleaned prefixes are equal.
  out += fmt::format("_{:08x}", fnv32a(s));
  return out;
}

std::string customDescription(std::string_view description, const Value* format) {
  std::string text(kCustomBase);
  if (format != nullptr && jsonx::Type(format) == "grammar") {
    std::string_view definition = base::TrimSpace(jsonx::Str(jsonx::Member(*format, "definition")));
    if (!definition.empty()) {
      text += "\nThe input must match this ";
      text += jsonx::Str(jsonx::Member(*format, "syntax"));
      text += " grammar:\n";
      text += cutBeforeRuneStart(definition, kMaxGrammar);
    }
  }
  if (description.empty()) return text;
  std::string out;
  out.reserve(description.size() + 2 + text.size());
  out.append(description).append("\n\n").append(text);
  return out;
}

Value customParameters() {
  Object input;
  input.emplace("type", Value("string"));
  input.emplace("description", Value("The raw tool input, passed verbatim."));
  Object properties;
  properties.emplace("input", Value(std::move(input)));
  Object schema;
  schema.emplace("type", Value("object"));
  schema.emplace("properties", Value(std::move(properties)));
  schema.emplace("required", Value(Array{Value("input")}));
  schema.emplace("additionalProperties", Value(false));
  return Value(std::move(schema));
}

// Arguments that do not fit the schema are handed on, not rejected: JSON cut off in the middle
// does not parse and comes back as written, and {"input":5} comes back whole because its input is
// no string.
std::string customInput(std::string_view args) {
  base::Result<Value> parsed = jsonx::Parse(args);
  if (!parsed) return std::string(args);
  if (const std::string* s = parsed->string()) return *s;
  if (std::optional<std::string_view> input = jsonx::StrOK(jsonx::Member(*parsed, "input"))) {
    return std::string(*input);
  }
  return std::string(args);
}

TranslatedTools translateTools(const Array& tools) {
  TranslatedTools out;
  std::vector<Def> defs;
  defs.reserve(tools.size());
  for (const Value& t : tools) {
    std::string_view type = jsonx::Type(t);
    if (type == "function" || type == "custom") {
      defs.push_back({{}, &t});
    } else if (type == "namespace") {
      // Without a name ns is empty, so the members are handled as top-level tools and keep their
      // declared names.
      std::string_view ns = jsonx::Str(jsonx::Member(t, "name"));
      if (const Array* members = jsonx::Arr(jsonx::Member(t, "tools"))) {
        for (const Value& m : *members) {
          std::string_view mt = jsonx::Type(m);
          if (mt == "function" || mt == "custom") defs.push_back({ns, &m});
        }
      }
    } else {
      out.untranslated.push_back(t);
    }
  }

  // Top-level names are offered unchanged, so they are all taken before any namespaced tool is
  // named: a namespaced tool never pushes a client's own top-level name aside.
  std::set<std::string, std::less<>> taken;
  for (const Def& d : defs) {
    if (d.ns.empty()) taken.emplace(jsonx::Str(jsonx::Member(*d.tool, "name")));
  }

  Registry& reg = out.reg;
  for (const Def& d : defs) {
    std::string_view name = jsonx::Str(jsonx::Member(*d.tool, "name"));
    bool custom = jsonx::Type(d.tool) == "custom";
    std::string key = toolKey(d.ns, name);
    // Skipping before a flat name is chosen keeps a repeated tool from getting a suffix. The key
    // holds no type, so a custom run after a function run is dropped too.
    if (reg.byKey.contains(key)) continue;

    std::string flat;
    if (d.ns.empty()) {
      flat = std::string(name);
    } else {
      std::string joined = fmt::format("{}__{}", d.ns, name);
      std::string candidate;
      // Members of this namespace go by their bare name while it is free: exec stays exec, or
      // becomes functions__exec when exec is taken.
      if (d.ns == "functions") {
        candidate = sanitize(name);
        if (taken.contains(candidate)) candidate = sanitize(joined);
      } else {
        candidate = sanitize(joined);
      }
      flat = candidate;
      // Each try starts from candidate, giving a__b_2 and then a__b_3, not a__b_2_3. A 64-byte
      // candidate grows to 66 bytes with its suffix, so sanitize hashes it again and the name
      // stays within the limit.
      for (int n = 2; taken.contains(flat); ++n) flat = sanitize(fmt::format("{}_{}", candidate, n));
      taken.insert(flat);
    }

    reg.byKey.emplace(std::move(key), flat);
    reg.byFlat.emplace(flat, Binding{std::string(d.ns), std::string(name), custom});
    reg.byName.try_emplace(std::string(name), flat);
    out.tools.push_back(chatTool(*d.tool, flat, custom));
  }
  return out;
}

std::string Registry::flatName(std::string_view ns, std::string_view name) const {
  // The exact pair comes first so that a top-level run wins over a namespaced run that was listed
  // earlier and holds the byName entry.
  if (auto it = byKey.find(toolKey(ns, name)); it != byKey.end()) return it->second;
  if (!ns.empty()) return sanitize(fmt::format("{}__{}", ns, name));
  if (auto it = byName.find(name); it != byName.end()) return it->second;
  return std::string(name);
}

const Binding* Registry::resolve(std::string_view flat) const {
  auto it = byFlat.find(flat);
  return it == byFlat.end() ? nullptr : &it->second;
}

bool Registry::isCustom(std::string_view flat) const {
  const Binding* b = resolve(flat);
  return b != nullptr && b->Custom;
}

Value Registry::toolChoice(const Value* choice) const {
  if (choice == nullptr) return Value("auto");
  if (choice->string() != nullptr) return *choice;
  if (choice->object() == nullptr) return Value("auto");
  std::string_view type = jsonx::Type(choice);
  if (type == "allowed_tools") {
    // Only the mode is carried over: the tools list is not read, and a mode other than required
    // becomes auto.
    return Value(jsonx::Str(jsonx::Member(*choice, "mode")) == "required" ? "required" : "auto");
  }
  if (type == "function" || type == "custom") {
    std::string_view name = jsonx::Str(jsonx::Member(*choice, "name"));
    if (name.empty()) name = jsonx::Str(jsonx::Get(*choice, {"function", "name"}));
    if (name.empty()) return Value("auto");
    Object fn;
    fn.emplace("name", Value(flatName(jsonx::Str(jsonx::Member(*choice, "namespace")), name)));
    Object out;
    out.emplace("type", Value("function"));
    out.emplace("function", Value(std::move(fn)));
    return Value(std::move(out));
  }
  return Value("auto");
}

std::string_view statusName(ItemStatus status) {
  switch (status) {
    case ItemStatus::kInProgress:
      return "in_progress";
    case ItemStatus::kCompleted:
      return "completed";
    case ItemStatus::kIncomplete:
      return "incomplete";
  }
  return "completed";
}

Value Registry::outputItem(std::string_view itemID, std::string_view callID, std::string_view flat,
                           std::string_view args, ItemStatus status) const {
  const bool inProgress = status == ItemStatus::kInProgress;
  const Binding* b = resolve(flat);
  Object item;
  item.emplace("id", Value(itemID));
  item.emplace("call_id", Value(callID));
  item.emplace("status", Value(statusName(status)));
  if (b != nullptr && b->Custom) {
    item.emplace("type", Value("custom_tool_call"));
    item.emplace("name", Value(b->Name));
    // During streaming args can be a partial JSON wrapper, which customInput would return as if it
    // were the raw input, so the input stays empty until the call ends.
    item.emplace("input", Value(inProgress ? std::string() : customInput(args)));
  } else {
    item.emplace("type", Value("function_call"));
    item.emplace("arguments", Value(args));
    item.emplace("name", Value(b != nullptr ? std::string_view(b->Name) : flat));
  }
  if (b != nullptr && !b->Namespace.empty()) item.emplace("namespace", Value(b->Namespace));
  return Value(std::move(item));
}

}  // namespace mirefold::responses
