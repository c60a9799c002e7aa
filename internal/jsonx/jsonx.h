// Generic JSON values. A Value is a small handle: objects and arrays are held by shared,
// reference-counted blocks and shared on copy (like Go maps and slices); text and number text
// are immutable and shared. Clone deep-copies containers only. Change a tree only after Clone
// when anyone else may still read it. Null and "absent" are the same thing.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace mirefold::jsonx {

class Value;
// std::less<> lets lookups take a string_view without building a string.
using Object = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;

enum class Kind : uint8_t { kNull, kBool, kInt, kFloat, kNumberText, kString, kObject, kArray };

namespace detail {
// The shared payload of text, number text, objects and arrays. One reference count per
// block keeps a Value at two words; the concrete blocks follow the class below.
struct Block {
  std::atomic<uint32_t> refs{1};
};
struct Access;
// Frees a block whose last reference went away. Containers are torn down with a work list,
// so a deep tree never recurses.
void Free(Kind kind, Block* block) noexcept;
}  // namespace detail

class Value {
 public:
  Value() noexcept { u_.i = 0; }  // null
  Value(std::nullptr_t) noexcept : Value() {}  // NOLINT: null
  Value(bool b) noexcept : kind_(Kind::kBool) { u_.i = 0; u_.b = b; }  // NOLINT
  Value(int v) noexcept : Value(static_cast<int64_t>(v)) {}  // NOLINT
  Value(int64_t v) noexcept : kind_(Kind::kInt) { u_.i = v; }  // NOLINT
  Value(double v) noexcept : kind_(Kind::kFloat) { u_.f = v; }  // NOLINT
  Value(const char* s) : Value(std::string_view(s)) {}  // NOLINT
  Value(std::string_view s);  // NOLINT: text
  Value(std::string s);  // NOLINT: text
  Value(Object o);       // NOLINT
  Value(Array a);        // NOLINT

  Value(const Value& o) noexcept : kind_(o.kind_), u_(o.u_) {
    if (hasBlock()) u_.p->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Value(Value&& o) noexcept : kind_(o.kind_), u_(o.u_) { o.kind_ = Kind::kNull; }
  // Both assignments take the new content before letting go of the old, so assigning a value
  // that lives inside this one is safe.
  Value& operator=(const Value& o) noexcept {
    Value t(o);
    swap(t);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    Value t(std::move(o));
    swap(t);
    return *this;
  }
  ~Value() { release(); }
  void swap(Value& o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(u_, o.u_);
  }

  // A number kept as its decimal text exactly as given (not checked here).
  static Value NumberText(std::string text);
  static Value NewObject() { return Value(Object{}); }
  static Value NewArray() { return Value(Array{}); }

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsNumber() const { return kind_ == Kind::kInt || kind_ == Kind::kFloat || kind_ == Kind::kNumberText; }

  // Raw access; nullptr when the value is of another kind.
  const std::string* string() const;
  const std::string* numberText() const;
  const Object* object() const;
  const Array* array() const;
  // Mutable access to a shared container: Clone first when another holder may read it.
  Object* mutableObject() const;
  Array* mutableArray() const;
  // The native scalar; false / 0 when the value is of another kind.
  bool boolean() const { return kind_ == Kind::kBool && u_.b; }
  int64_t integer() const { return kind_ == Kind::kInt ? u_.i : 0; }
  double floating() const { return kind_ == Kind::kFloat ? u_.f : 0; }

 private:
  friend struct detail::Access;
  Value(Kind kind, detail::Block* block) noexcept : kind_(kind) { u_.p = block; }
  bool hasBlock() const { return kind_ >= Kind::kNumberText; }
  void release() noexcept {
    if (!hasBlock()) return;
    detail::Block* b = u_.p;
    // A sole owner needs no atomic read-modify-write: nobody else can add a reference.
    if (b->refs.load(std::memory_order_acquire) == 1 || b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      detail::Free(kind_, b);
    }
  }

  Kind kind_ = Kind::kNull;
  union {
    bool b;
    int64_t i;
    double f;
    detail::Block* p;
  } u_;
};

namespace detail {
struct TextBlock : Block {
  explicit TextBlock(std::string s) : text(std::move(s)) {}
  std::string text;
};
struct ObjectBlock : Block {
  ObjectBlock() = default;
  explicit ObjectBlock(Object o) : object(std::move(o)) {}
  Object object;
};
struct ArrayBlock : Block {
  ArrayBlock() = default;
  explicit ArrayBlock(Array a) : array(std::move(a)) {}
  Array array;
};
}  // namespace detail

inline const std::string* Value::string() const {
  return kind_ == Kind::kString ? &static_cast<detail::TextBlock*>(u_.p)->text : nullptr;
}
inline const std::string* Value::numberText() const {
  return kind_ == Kind::kNumberText ? &static_cast<detail::TextBlock*>(u_.p)->text : nullptr;
}
inline const Object* Value::object() const { return mutableObject(); }
inline const Array* Value::array() const { return mutableArray(); }
inline Object* Value::mutableObject() const {
  return kind_ == Kind::kObject ? &static_cast<detail::ObjectBlock*>(u_.p)->object : nullptr;
}
inline Array* Value::mutableArray() const {
  return kind_ == Kind::kArray ? &static_cast<detail::ArrayBlock*>(u_.p)->array : nullptr;
}

// One element of a Get path: a member name or an array index.
using PathElem = std::variant<std::string_view, int64_t>;

// The syntax error of Parse; its text is of no use beyond "there is an error".
base::Result<Value> Parse(std::string_view bytes);
// The object, or a null Value when the bytes are not valid JSON or not an object.
Value ParseObject(std::string_view bytes);

// Where the value of the last member named `key` of the object in `json` lies (a parser keeps
// the last of duplicate members). The whole text is checked as Parse checks it, but nothing is
// built: for rewriting one member of a large body where it stands.
struct Located {
  enum Result : uint8_t { kFound, kAbsent, kNotObject, kMalformed };
  Result result;
  size_t begin = 0, end = 0;  // the value's bytes in json, when kFound
};
Located LocateMember(std::string_view json, std::string_view key);

// Compact JSON, members in ascending byte order of their keys, no HTML escaping, no newline.
// A value that cannot be written (a non-finite float, number text that is no JSON number)
// makes the whole result "null".
std::string Marshal(const Value& v);
// Appends Marshal(v) to out.
void MarshalTo(std::string& out, const Value& v);
// Appends what MarshalTo would of a copy of `object` (the empty object unless it is one) with
// `key` set to `value`, without making the copy.
void MarshalWithMemberTo(std::string& out, const Value& object, std::string_view key, const Value& value);
inline std::string String(const Value& v) { return Marshal(v); }

// The JSON text `json` laid out one member or element a line: each starts on a new line of
// `prefix` and then `indent` once per level of nesting, a member's name is followed by ": ",
// and empty objects and arrays stay "{}" and "[]". Nothing is added before the first byte or
// after the last, and whitespace between tokens in `json` is dropped. `json` must be JSON text
// that Parse accepts (what Marshal writes, say); the layout of anything else is unspecified.
std::string Indent(std::string_view json, std::string_view prefix, std::string_view indent);
// The JSON text `json` with "<", ">" and "&" written as \u003c, \u003e and \u0026, and U+2028
// and U+2029 as \u2028 and \u2029, so that it can stand inside an HTML script element. JSON
// holds these characters only inside strings, so the value the text stands for is unchanged.
std::string HTMLEscape(std::string_view json);

// The value at the path, or nullptr (a JSON null counts as absent). Pointers stay valid while
// the tree lives unchanged.
const Value* Get(const Value& v, std::initializer_list<PathElem> path);
const Value* Get(const Value* v, std::initializer_list<PathElem> path);

std::string_view Str(const Value* v);
inline std::string_view Str(const Value& v) { return Str(&v); }
std::optional<std::string_view> StrOK(const Value* v);
inline std::optional<std::string_view> StrOK(const Value& v) { return StrOK(&v); }
// Str of the "type" member.
std::string_view Type(const Value* v);
inline std::string_view Type(const Value& v) { return Type(&v); }
const Object* Obj(const Value* v);
inline const Object* Obj(const Value& v) { return Obj(&v); }
const Array* Arr(const Value* v);
inline const Array* Arr(const Value& v) { return Arr(&v); }
bool Bool(const Value* v);
inline bool Bool(const Value& v) { return Bool(&v); }
std::optional<bool> BoolOK(const Value* v);
inline std::optional<bool> BoolOK(const Value& v) { return BoolOK(&v); }
std::optional<int64_t> Int(const Value* v);
inline std::optional<int64_t> Int(const Value& v) { return Int(&v); }
std::optional<double> Float(const Value* v);
inline std::optional<double> Float(const Value& v) { return Float(&v); }
// A number value holding the integer's decimal text.
Value Num(int64_t n);
Value Clone(const Value& v);

// Member lookup on an object value; nullptr when absent, null, or v is no object.
const Value* Member(const Value& v, std::string_view key);

}  // namespace mirefold::jsonx
