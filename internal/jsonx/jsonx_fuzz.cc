// libFuzzer target. Any input either fails to parse or parses, writes, parses again and writes
// the same bytes again; any input taken as text writes as a JSON string that reads back; and
// LocateMember takes the objects Parse takes, finding the member Parse keeps; what is written
// reads back the same laid out by Indent or escaped by HTMLEscape.
// Nothing may crash or draw a sanitizer report on the way.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/jsonx/jsonx.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b = "") {
  std::fprintf(stderr, "%s\n%s\n%s\n", what, a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mirefold;
  using namespace mirefold::jsonx;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The bytes as text: bad UTF-8 becomes \ufffd, and the result is one JSON string.
  std::string quoted = Marshal(Value(in));
  base::Result<Value> text = Parse(quoted);
  if (!text || text->string() == nullptr) fail("written text does not read back", quoted);
  if (*text->string() == in && Marshal(*text) != quoted) fail("text is not a fixed point", quoted, Marshal(*text));

  base::Result<Value> first = Parse(in);
  const Located at = LocateMember(in, "a");
  const Object* object = first ? first->object() : nullptr;
  if ((object != nullptr) != (at.result == Located::kFound || at.result == Located::kAbsent)) {
    fail("LocateMember and Parse disagree on the text", std::string(in));
  }
  if (object != nullptr) {
    auto member = object->find("a");
    if ((member != object->end()) != (at.result == Located::kFound)) fail("LocateMember misses the member", std::string(in));
    if (member != object->end()) {
      base::Result<Value> value = Parse(in.substr(at.begin, at.end - at.begin));
      if (!value || Marshal(*value) != Marshal(member->second)) fail("LocateMember finds another value", std::string(in));
    }
  }
  if (!first) return 0;
  std::string once = Marshal(*first);
  base::Result<Value> second = Parse(once);
  if (!second) fail("written JSON does not parse", once);
  std::string twice = Marshal(*second);
  if (twice != once) fail("not a fixed point", once, twice);
  for (const std::string& changed : {Indent(once, "", "  "), HTMLEscape(once)}) {
    base::Result<Value> back = Parse(changed);
    if (!back || Marshal(*back) != once) fail("laid out or escaped JSON reads back otherwise", once, changed);
  }
  // Clone walks the same tree; the getters must take any value.
  if (Marshal(Clone(*second)) != once) fail("clone differs", once);
  (void)Int(*second);
  (void)Float(*second);
  (void)Type(*second);
  return 0;
}
