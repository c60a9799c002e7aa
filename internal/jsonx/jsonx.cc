#include "internal/jsonx/jsonx.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mirefold::jsonx {

// A kind and one word: copies are cheap and arrays of values stay dense.
static_assert(sizeof(Value) == 16);

namespace detail {

// The one door into Value's representation for the parser, the writer and the tear-down.
struct Access {
  static Kind& kind(Value& v) { return v.kind_; }
  static Block* block(const Value& v) { return v.u_.p; }
  // Puts a fresh block into a value known to be null, skipping the swap of an assignment.
  static void adopt(Value& v, Kind k, Block* b) {
    v.kind_ = k;
    v.u_.p = b;
  }
  static void setBool(Value& v, bool b) {
    v.kind_ = Kind::kBool;
    v.u_.b = b;
  }
};

}  // namespace detail

using detail::Access;
using detail::ArrayBlock;
using detail::Block;
using detail::ObjectBlock;
using detail::TextBlock;

namespace {

// Go's encoding/json refuses nesting deeper than this.
constexpr size_t kMaxDepth = 10000;

// A stack that lives on the C++ stack while shallow and moves to the heap when deep, so the
// common small document costs no allocation for its work list.
template <class T, size_t N>
class SmallStack {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  T& top() { return data()[size_ - 1]; }
  void push(const T& v) {
    if (size_ == capacity()) grow();
    data()[size_++] = v;
  }
  void pop() { --size_; }

 private:
  T* data() { return heap_.empty() ? inline_ : heap_.data(); }
  size_t capacity() const { return heap_.empty() ? N : heap_.size(); }
  void grow() {
    if (heap_.empty()) {
      heap_.assign(inline_, inline_ + N);
      heap_.resize(2 * N);
    } else {
      heap_.resize(2 * heap_.size());
    }
  }

  T inline_[N];
  std::vector<T> heap_;
  size_t size_ = 0;
};

// ---- Scanning string bytes ---------------------------------------------------------------

// A byte that a JSON string cannot carry as it is ('"', '\\', a control character) or that
// needs a UTF-8 check (0x80 and up).
inline bool isSpecial(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// High bit set in the special bytes of w. Only the lowest flagged byte is exact (borrows can
// flag bytes above it), which is all the callers use.
inline uint64_t specialMask(uint64_t w) {
  uint64_t quote = w ^ (kOnes * '"');
  uint64_t slash = w ^ (kOnes * '\\');
  uint64_t zeroQuote = (quote - kOnes) & ~quote;
  uint64_t zeroSlash = (slash - kOnes) & ~slash;
  uint64_t control = (w - kOnes * 0x20) & ~w;
  return ((zeroQuote | zeroSlash | control) & kHighs) | (w & kHighs);
}

#if defined(__SSE2__)
// Bit i set when byte i of the 16 at p is special. Signed comparison with 0x20 catches the
// control characters and, as negative numbers, every byte from 0x80 up.
inline unsigned specialBits16(const char* p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                           _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// The first special byte in [p, end), or end.
inline const char* findSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    if (unsigned bits = specialBits16(p)) return p + std::countr_zero(bits);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    if (uint64_t mask = specialMask(load8(p))) return p + (std::countr_zero(mask) >> 3);
    p += 8;
  }
  while (p < end && !isSpecial(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Copies the plain bytes from p to w up to the first special byte or end, and moves both on.
// Whole blocks are stored before they are checked, so w needs 16 bytes of room beyond what
// is kept.
[[gnu::always_inline]] inline void copyPlain(const char*& p, const char* end, char*& w) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (unsigned bits = specialBits16(p)) {
      size_t n = static_cast<size_t>(std::countr_zero(bits));
      p += n;
      w += n;
      return;
    }
    p += 16;
    w += 16;
  }
#endif
  while (end - p >= 8) {
    std::memcpy(w, p, 8);
    if (uint64_t mask = specialMask(load8(p))) {
      size_t n = static_cast<size_t>(std::countr_zero(mask) >> 3);
      p += n;
      w += n;
      return;
    }
    p += 8;
    w += 8;
  }
  while (p < end && !isSpecial(static_cast<unsigned char>(*p))) *w++ = *p++;
}

// The length of the well-formed UTF-8 sequence at p, whose first byte is 0x80 or above, or 0
// when it is not one: the sequences that Go's utf8.DecodeRune accepts (no overlong forms, no
// surrogates, nothing above U+10FFFF).
inline size_t utf8Width(const char* s, const char* end) {
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t avail = static_cast<size_t>(end - s);
  unsigned c = p[0];
  auto cont = [p](size_t i) { return (p[i] & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Skips bytes that stand in a JSON string as they are: printable ASCII other than '"' and
// '\\', and well-formed UTF-8. Stops at the first other byte or at end.
const char* skipPlain(const char* s, const char* end) {
  for (;;) {
    s = findSpecial(s, end);
    if (s == end || static_cast<unsigned char>(*s) < 0x80) return s;
    size_t width = utf8Width(s, end);
    if (width == 0) return s;
    s += width;
  }
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the JSON number that starts at s, or nullptr when the grammar is not met there.
const char* scanNumber(const char* s, const char* end) {
  if (s < end && *s == '-') ++s;
  if (s == end) return nullptr;
  if (*s == '0') {
    ++s;
  } else if (*s >= '1' && *s <= '9') {
    ++s;
    while (s < end && isDigit(*s)) ++s;
  } else {
    return nullptr;
  }
  if (s < end && *s == '.') {
    ++s;
    if (s == end || !isDigit(*s)) return nullptr;
    while (s < end && isDigit(*s)) ++s;
  }
  if (s < end && (*s == 'e' || *s == 'E')) {
    ++s;
    if (s < end && (*s == '+' || *s == '-')) ++s;
    if (s == end || !isDigit(*s)) return nullptr;
    while (s < end && isDigit(*s)) ++s;
  }
  return s;
}

bool validNumber(std::string_view s) {
  const char* end = s.data() + s.size();
  return scanNumber(s.data(), end) == end;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at p as a code unit, or -1.
int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexValue(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Writes the UTF-8 form of r, a code point that is no surrogate, and gives the new end.
inline char* encodeUTF8(char* w, char32_t r) {
  if (r < 0x80) {
    *w++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *w++ = static_cast<char>(0xC0 | (r >> 6));
    *w++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (r >> 12));
    *w++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (r >> 18));
    *w++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return w;
}

// ---- Parser ------------------------------------------------------------------------------

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Parser {
 public:
  explicit Parser(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

  bool run(Value& root);

 private:
  struct Frame {
    Kind kind;
    Block* block;
  };

  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }
  bool readString(std::string& out);
  bool readEscaped(std::string& out);
  // Reads `"key" :` and gives the slot of that member (an existing one is reset: last wins).
  Value* member(Object& obj);

  const char* p_;
  const char* end_;
  std::string key_;
};

// Called just after the opening quote; leaves p_ after the closing one.
bool Parser::readString(std::string& out) {
  const char* s = skipPlain(p_, end_);
  if (s == end_) return false;
  out.assign(p_, static_cast<size_t>(s - p_));
  p_ = s;
  if (*s == '"') {
    ++p_;
    return true;
  }
  return readEscaped(out);
}

// The slow road of a string: escapes, and bad UTF-8 that becomes U+FFFD, as Go decodes them.
// out already holds the plain bytes before p_. Written through a raw cursor a chunk at a time:
// no input byte yields more than three output bytes (a bad byte becomes U+FFFD).
bool Parser::readEscaped(std::string& out) {
  size_t n = out.size();
  // Chunks start small so that a short text does not take a large buffer.
  size_t chunkLimit = 256;
  while (p_ < end_) {
    size_t chunk = std::min<size_t>(static_cast<size_t>(end_ - p_), chunkLimit);
    chunkLimit = std::min<size_t>(2 * chunkLimit, 16384);
    // An escape or a sequence may run past the chunk (12 bytes in, 4 out); the block copy
    // needs 16 bytes of slack.
    size_t need = n + 3 * chunk + 4 + 16;
    if (out.size() < need) {
      size_t want = std::max(need, 2 * n);
      out.resize(n);
#if defined(__cpp_lib_string_resize_and_overwrite)
      out.resize_and_overwrite(want, [](char*, size_t m) { return m; });
#else
      out.resize(want);
#endif
    }
    char* w = out.data() + n;
    const char* limit = p_ + chunk;
    while (p_ < limit) {
      copyPlain(p_, limit, w);
      if (p_ == limit) break;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        out.resize(static_cast<size_t>(w - out.data()));
        // The text is kept as long as the tree lives: hand back the worst-case room.
        if (out.capacity() - out.size() > out.size() / 4 + 64) out.shrink_to_fit();
        return true;
      }
      if (c == '\\') {
        if (end_ - p_ < 2) return false;
        char e = p_[1];
        p_ += 2;
        switch (e) {
          case '"':
          case '\\':
          case '/':
            *w++ = e;
            break;
          case 'b':
            *w++ = '\b';
            break;
          case 'f':
            *w++ = '\f';
            break;
          case 'n':
            *w++ = '\n';
            break;
          case 'r':
            *w++ = '\r';
            break;
          case 't':
            *w++ = '\t';
            break;
          case 'u': {
            if (end_ - p_ < 4) return false;
            int r = hex4(p_);
            if (r < 0) return false;
            p_ += 4;
            if (r >= 0xD800 && r < 0xE000) {
              // Only a high surrogate directly followed by an escaped low one makes a pair;
              // anything else is U+FFFD and the next escape is read on its own.
              int low = -1;
              if (r < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') low = hex4(p_ + 2);
              if (low >= 0xDC00 && low < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
                p_ += 6;
              } else {
                r = 0xFFFD;
              }
            }
            w = encodeUTF8(w, static_cast<char32_t>(r));
            break;
          }
          default:
            return false;
        }
        continue;
      }
      if (c < 0x20) return false;
      size_t width = utf8Width(p_, end_);
      if (width == 0) {
        std::memcpy(w, "\xEF\xBF\xBD", 3);
        w += 3;
        ++p_;
      } else {
        std::memcpy(w, p_, width);
        w += width;
        p_ += width;
      }
    }
    n = static_cast<size_t>(w - out.data());
  }
  return false;
}

Value* Parser::member(Object& obj) {
  skipSpace();
  if (p_ == end_ || *p_ != '"') return nullptr;
  ++p_;
  if (!readString(key_)) return nullptr;
  skipSpace();
  if (p_ == end_ || *p_ != ':') return nullptr;
  ++p_;
  // Members usually come in no order; the end hint makes sorted input cheap.
  auto it = obj.try_emplace(obj.end(), key_);
  if (!it->second.IsNull()) it->second = Value();
  return &it->second;
}

bool Parser::run(Value& root) {
  SmallStack<Frame, 64> stack;
  Value* dest = &root;
  for (;;) {
    // One value into *dest, which is null.
    skipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': {
        ++p_;
        auto* b = new ObjectBlock();
        Access::adopt(*dest, Kind::kObject, b);
        stack.push({Kind::kObject, b});
        if (stack.size() > kMaxDepth) return false;
        skipSpace();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          stack.pop();
          break;
        }
        dest = member(b->object);
        if (dest == nullptr) return false;
        continue;
      }
      case '[': {
        ++p_;
        auto* b = new ArrayBlock();
        Access::adopt(*dest, Kind::kArray, b);
        stack.push({Kind::kArray, b});
        if (stack.size() > kMaxDepth) return false;
        skipSpace();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          stack.pop();
          break;
        }
        dest = &b->array.emplace_back();
        continue;
      }
      case '"': {
        ++p_;
        std::string text;
        if (!readString(text)) return false;
        Access::adopt(*dest, Kind::kString, new TextBlock(std::move(text)));
        break;
      }
      case 't':
        if (end_ - p_ < 4 || std::memcmp(p_, "true", 4) != 0) return false;
        p_ += 4;
        Access::setBool(*dest, true);
        break;
      case 'f':
        if (end_ - p_ < 5 || std::memcmp(p_, "false", 5) != 0) return false;
        p_ += 5;
        Access::setBool(*dest, false);
        break;
      case 'n':
        if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) return false;
        p_ += 4;
        break;
      default: {
        const char* e = scanNumber(p_, end_);
        if (e == nullptr) return false;
        Access::adopt(*dest, Kind::kNumberText, new TextBlock(std::string(p_, e)));
        p_ = e;
        break;
      }
    }
    // After a value: close containers until one wants another element.
    for (;;) {
      skipSpace();
      if (stack.empty()) return p_ == end_;
      if (p_ == end_) return false;
      Frame& f = stack.top();
      char c = *p_++;
      if (c == ',') {
        if (f.kind == Kind::kObject) {
          dest = member(static_cast<ObjectBlock*>(f.block)->object);
          if (dest == nullptr) return false;
        } else {
          dest = &static_cast<ArrayBlock*>(f.block)->array.emplace_back();
        }
        break;
      }
      if (c != (f.kind == Kind::kObject ? '}' : ']')) return false;
      stack.pop();
    }
  }
}

// ---- Scanner: checks JSON text as Parse would, building nothing ------------------------

class Scanner {
 public:
  Scanner(const char* p, const char* end) : p_(p), end_(end) {}

  const char* pos() const { return p_; }
  bool atEnd() const { return p_ == end_; }
  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A string from its opening quote; leaves p_ after the closing one. Bad UTF-8 stands, as
  // Parse reads it as U+FFFD.
  bool string() {
    if (!take('"')) return false;
    for (;;) {
      p_ = skipPlain(p_, end_);
      if (p_ == end_) return false;
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        ++p_;
        continue;
      }
      if (c != '\\' || end_ - p_ < 2) return false;
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u':
          // A lone or mismatched surrogate reads as U+FFFD; only the digits can be wrong.
          if (end_ - p_ < 4 || hex4(p_) < 0) return false;
          p_ += 4;
          break;
        default:
          return false;
      }
    }
  }

  // One value of any kind, nested ones with a work list; depth counts the containers around it.
  bool value(size_t depth) {
    SmallStack<char, 64> open;  // the closing brackets still owed
    for (;;) {
      skipSpace();
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        if (depth + open.size() + 1 > kMaxDepth) return false;
        skipSpace();
        if (!take(c == '{' ? '}' : ']')) {
          open.push(c == '{' ? '}' : ']');
          if (c == '{' && !memberName()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: close containers until one wants another element.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (take(',')) {
          if (open.top() == '}' && !memberName()) return false;
          break;
        }
        if (!take(open.top())) return false;
        open.pop();
      }
    }
  }

  // A member name and its colon.
  bool memberName() {
    skipSpace();
    if (!string()) return false;
    skipSpace();
    return take(':');
  }

 private:
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }
  bool scalar() {
    switch (*p_) {
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        const char* e = scanNumber(p_, end_);
        if (e == nullptr) return false;
        p_ = e;
        return true;
      }
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

Located LocateMember(std::string_view json, std::string_view key) {
  const char* const begin = json.data();
  Scanner sc(begin, begin + json.size());
  sc.skipSpace();
  if (!sc.take('{')) return {Located::kNotObject};
  Located out{Located::kAbsent};
  sc.skipSpace();
  if (!sc.take('}')) {
    for (;;) {
      sc.skipSpace();
      const char* name = sc.pos();
      if (!sc.string()) return {Located::kMalformed};
      const std::string_view raw(name + 1, static_cast<size_t>(sc.pos() - name) - 2);
      sc.skipSpace();
      if (!sc.take(':')) return {Located::kMalformed};
      sc.skipSpace();
      const char* from = sc.pos();
      if (!sc.value(1)) return {Located::kMalformed};
      // Names are compared as Parse reads them: one with escapes or bytes from 0x80 up (bad
      // UTF-8 reads as U+FFFD) is read first; plain ASCII names, nearly all, are compared as
      // they stand.
      bool same;
      if (std::none_of(raw.begin(), raw.end(), [](char c) { return c == '\\' || (c & 0x80) != 0; })) {
        same = raw == key;
      } else {
        base::Result<Value> text = Parse(std::string_view(name, raw.size() + 2));
        same = text && text->string() != nullptr && *text->string() == key;
      }
      if (same) out = {Located::kFound, static_cast<size_t>(from - begin), static_cast<size_t>(sc.pos() - begin)};
      sc.skipSpace();
      if (sc.take(',')) continue;
      if (sc.take('}')) break;
      return {Located::kMalformed};
    }
  }
  sc.skipSpace();
  if (!sc.atEnd()) return {Located::kMalformed};
  return out;
}

namespace {

// ---- Writer ------------------------------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

// For ASCII bytes that must be escaped: the letter after the backslash, or 'u' for \u00XX.
struct EscapeTable {
  char letter[128] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) letter[c] = 'u';
    letter[int{'\b'}] = 'b';
    letter[int{'\f'}] = 'f';
    letter[int{'\n'}] = 'n';
    letter[int{'\r'}] = 'r';
    letter[int{'\t'}] = 't';
    letter[int{'"'}] = '"';
    letter[int{'\\'}] = '\\';
  }
};
constexpr EscapeTable kEscapes;

// Output that grows without zero-filling: out's size runs ahead of what is written, and
// finish() cuts it back.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out), n_(out.size()) {}
  // Room for k more bytes at the returned cursor; commit() the new cursor after writing.
  char* room(size_t k) {
    if (out_.size() - n_ < k) grow(k);
    return out_.data() + n_;
  }
  void commit(char* w) { n_ = static_cast<size_t>(w - out_.data()); }
  // Bytes that fit without a reallocation.
  size_t spare() const { return out_.capacity() - n_; }
  void put(char c) { *room(1) = c, ++n_; }
  void put(const char* s, size_t k) {
    std::memcpy(room(k), s, k);
    n_ += k;
  }
  void finish() { out_.resize(n_); }

 private:
  void grow(size_t k) {
    size_t need = n_ + k;
    size_t want = need <= out_.capacity() ? out_.capacity() : std::max(need, 2 * n_ + 256);
    out_.resize(n_);  // a reallocation then copies only what is written
#if defined(__cpp_lib_string_resize_and_overwrite)
    out_.resize_and_overwrite(want, [](char*, size_t m) { return m; });
#else
    out_.resize(want);
#endif
  }

  std::string& out_;
  size_t n_;
};

// The exact written size of the text in [p, end) without its quotes.
size_t escapedSize(const char* p, const char* end) {
  size_t n = 0;
  while (p < end) {
    const char* q = findSpecial(p, end);
    n += static_cast<size_t>(q - p);
    p = q;
    if (p == end) break;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      n += kEscapes.letter[c] == 'u' ? 6 : 2;
      ++p;
      continue;
    }
    size_t width = utf8Width(p, end);
    if (width == 0) {
      n += 6;
      ++p;
    } else {
      bool separator = width == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
                       (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8;
      n += separator ? 6 : width;
      p += width;
    }
  }
  return n;
}

void writeString(Sink& sink, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  sink.put('"');
  // Every byte grows to at most six; a sequence may run three bytes past a chunk's end; the
  // block copy needs 16 bytes of slack.
  constexpr size_t kSlack = 3 + 16;
  while (p < end) {
    // A chunk at a time, so that a huge text never asks for six times its size at once.
    const char* limit = p + std::min<size_t>(static_cast<size_t>(end - p), 16384);
    size_t room = 6 * static_cast<size_t>(limit - p) + kSlack;
    // When the worst case does not fit, ask for what the chunk needs, so that the output does
    // not grow for escapes that are not there. (A sequence cut by the limit counts as bad
    // bytes there, more than it takes.)
    if (room > sink.spare()) room = escapedSize(p, limit) + kSlack;
    char* w = sink.room(room);
    while (p < limit) {
      copyPlain(p, limit, w);
      if (p == limit) break;
      unsigned char c = static_cast<unsigned char>(*p);
      if (c < 0x80) {
        char letter = kEscapes.letter[c];
        *w++ = '\\';
        if (letter == 'u') {
          std::memcpy(w, "u00", 3);
          w[3] = kHex[c >> 4];
          w[4] = kHex[c & 0xF];
          w += 5;
        } else {
          *w++ = letter;
        }
        ++p;
        continue;
      }
      size_t width = utf8Width(p, end);
      if (width == 0) {
        std::memcpy(w, "\\ufffd", 6);
        w += 6;
        ++p;
      } else if (width == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
                 (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {
        // U+2028 and U+2029 end lines in JavaScript; Go escapes them even without HTML
        // escaping.
        std::memcpy(w, p[2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
        w += 6;
        p += 3;
      } else {
        std::memcpy(w, p, width);
        w += width;
        p += width;
      }
    }
    sink.commit(w);
  }
  sink.put('"');
}

void writeInt(Sink& sink, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  sink.put(buf, static_cast<size_t>(r.ptr - buf));
}

// Go's float64 form: the shortest digits that read back the same, in plain notation unless the
// magnitude is below 1e-6 or from 1e21 up, and a one-digit negative exponent unpadded. Plain
// notation pads the shortest digits with zeros (1.2345678901234568e20 is written
// 123456789012345680000), so it is laid out here from the scientific digits.
bool writeFloat(Sink& sink, double f) {
  if (!std::isfinite(f)) return false;
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  size_t n = static_cast<size_t>(r.ptr - buf);
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    sink.put(buf, n);
    return true;
  }
  // buf holds [-]d[.ddd]e(+|-)dd with at most 17 digits and an exponent from -7 to 20.
  std::string_view sci(buf, n);
  size_t ePos = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + ePos + (sci[ePos + 1] == '+' ? 2 : 1), sci.data() + n, exp);
  char digits[20];
  size_t nd = 0;
  size_t i = 0;
  char plain[48];
  char* w = plain;
  if (sci[0] == '-') {
    *w++ = '-';
    i = 1;
  }
  for (; i < ePos; ++i) {
    if (sci[i] != '.') digits[nd++] = sci[i];
  }
  if (exp >= 0) {
    size_t intLen = static_cast<size_t>(exp) + 1;
    if (nd <= intLen) {
      w = std::copy(digits, digits + nd, w);
      w = std::fill_n(w, intLen - nd, '0');
    } else {
      w = std::copy(digits, digits + intLen, w);
      *w++ = '.';
      w = std::copy(digits + intLen, digits + nd, w);
    }
  } else {
    *w++ = '0';
    *w++ = '.';
    w = std::fill_n(w, static_cast<size_t>(-exp - 1), '0');
    w = std::copy(digits, digits + nd, w);
  }
  sink.put(plain, static_cast<size_t>(w - plain));
  return true;
}

bool writeNumberText(Sink& sink, const std::string& text) {
  // Go writes an empty json.Number as 0.
  if (text.empty()) {
    sink.put('0');
    return true;
  }
  if (!validNumber(text)) return false;
  sink.put(text.data(), text.size());
  return true;
}

bool writeValue(Sink& out, const Value& root) {
  struct Frame {
    const Object* object;  // nullptr for an array
    Object::const_iterator member;
    const Value* element;
    const Value* elementsEnd;
  };
  SmallStack<Frame, 32> stack;
  const Value* v = &root;
  for (;;) {
    switch (v->kind()) {
      case Kind::kNull:
        out.put("null", 4);
        break;
      case Kind::kBool:
        if (v->boolean()) {
          out.put("true", 4);
        } else {
          out.put("false", 5);
        }
        break;
      case Kind::kInt:
        writeInt(out, v->integer());
        break;
      case Kind::kFloat:
        if (!writeFloat(out, v->floating())) return false;
        break;
      case Kind::kNumberText:
        if (!writeNumberText(out, *v->numberText())) return false;
        break;
      case Kind::kString:
        writeString(out, *v->string());
        break;
      case Kind::kObject: {
        const Object& o = *v->object();
        if (o.empty()) {
          out.put("{}", 2);
          break;
        }
        out.put('{');
        stack.push({&o, o.begin(), nullptr, nullptr});
        writeString(out, o.begin()->first);
        out.put(':');
        v = &o.begin()->second;
        continue;
      }
      case Kind::kArray: {
        const Array& a = *v->array();
        if (a.empty()) {
          out.put("[]", 2);
          break;
        }
        out.put('[');
        stack.push({nullptr, {}, a.data(), a.data() + a.size()});
        v = a.data();
        continue;
      }
    }
    // The value is written: move to the next element of the innermost open container.
    for (;;) {
      if (stack.empty()) return true;
      Frame& f = stack.top();
      if (f.object != nullptr) {
        if (++f.member != f.object->end()) {
          out.put(',');
          writeString(out, f.member->first);
          out.put(':');
          v = &f.member->second;
          break;
        }
        out.put('}');
      } else {
        if (++f.element != f.elementsEnd) {
          out.put(',');
          v = f.element;
          break;
        }
        out.put(']');
      }
      stack.pop();
    }
  }
}

// The written size when no text needs escapes, found without looking at any text. Reserving
// it up front allocates a large output once: grown by doubling, a buffer costs about twice its
// size in fresh pages, and the allocator may hand them back to the system after every call.
size_t sizeHint(const Value& root) {
  auto scalar = [](const Value& v) -> size_t {
    switch (v.kind()) {
      case Kind::kNull:
        return 4;
      case Kind::kBool:
        return 5;
      case Kind::kInt:
        return 20;
      case Kind::kFloat:
        return 24;
      case Kind::kNumberText:
        return v.numberText()->size();
      case Kind::kString:
        return v.string()->size() + 2;
      default:
        return 2;
    }
  };
  auto isContainer = [](const Value& v) { return v.kind() == Kind::kObject || v.kind() == Kind::kArray; };
  size_t n = scalar(root);
  if (!isContainer(root)) return n;
  SmallStack<const Value*, 64> work;
  work.push(&root);
  while (!work.empty()) {
    const Value* c = work.top();
    work.pop();
    if (const Object* o = c->object()) {
      for (const auto& [key, child] : *o) {
        n += key.size() + 4 + scalar(child);
        if (isContainer(child)) work.push(&child);
      }
    } else {
      for (const Value& child : *c->array()) {
        n += 1 + scalar(child);
        if (isContainer(child)) work.push(&child);
      }
    }
  }
  return n;
}

// ---- Number reading ----------------------------------------------------------------------

constexpr double kTwo63 = 9223372036854775808.0;

std::optional<int64_t> floatToInt(double f) {
  if (!(f == std::trunc(f))) return std::nullopt;  // also refuses NaN
  if (f >= -kTwo63 && f < kTwo63) return static_cast<int64_t>(f);
  return std::nullopt;
}

// The decimal exponent of the leading significant digit of decimal text (sign, digits, an
// optional fraction and exponent), used to tell overflow from underflow.
int64_t leadingExponent(std::string_view t) {
  size_t i = 0, n = t.size();
  if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
  bool seen = false;
  int64_t mag = 0, intDigits = 0;
  for (; i < n && isDigit(t[i]); ++i) {
    if (seen) {
      ++intDigits;
    } else if (t[i] != '0') {
      seen = true;
      intDigits = 1;
    }
  }
  if (seen) mag = intDigits - 1;
  if (i < n && t[i] == '.') {
    int64_t k = 0;
    for (++i; i < n && isDigit(t[i]); ++i) {
      ++k;
      if (!seen && t[i] != '0') {
        seen = true;
        mag = -k;
      }
    }
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    int64_t e = 0;
    for (; i < n && isDigit(t[i]); ++i) e = std::min<int64_t>(e * 10 + (t[i] - '0'), 1'000'000'000);
    mag += neg ? -e : e;
  }
  return mag;
}

// strconv.ParseFloat(s, 64): an error on bad syntax or overflow; underflow gives zero.
std::optional<double> parseFloat(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ptr != t.data() + t.size()) return std::nullopt;
  if (ec == std::errc()) return d;
  if (ec == std::errc::result_out_of_range && leadingExponent(t) < 0) return t[0] == '-' ? -0.0 : 0.0;
  return std::nullopt;
}

// strconv.ParseInt(s, 10, 64), then the integral floats that fit.
std::optional<int64_t> textToInt(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t[0] == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (!t.empty() && ptr == t.data() + t.size()) {
    if (ec == std::errc()) return v;
    if (ec == std::errc::result_out_of_range) return std::nullopt;  // an integer beyond 64 bits
  }
  std::optional<double> f = parseFloat(s);
  if (!f) return std::nullopt;
  return floatToInt(*f);
}

}  // namespace

// ---- Value -------------------------------------------------------------------------------

Value::Value(std::string_view s) : kind_(Kind::kString) { u_.p = new TextBlock(std::string(s)); }
Value::Value(std::string s) : kind_(Kind::kString) { u_.p = new TextBlock(std::move(s)); }
Value::Value(Object o) : kind_(Kind::kObject) { u_.p = new ObjectBlock(std::move(o)); }
Value::Value(Array a) : kind_(Kind::kArray) { u_.p = new ArrayBlock(std::move(a)); }

Value Value::NumberText(std::string text) { return Value(Kind::kNumberText, new TextBlock(std::move(text))); }

namespace detail {

void Free(Kind kind, Block* block) noexcept {
  if (kind == Kind::kString || kind == Kind::kNumberText) {
    delete static_cast<TextBlock*>(block);
    return;
  }
  struct Item {
    Kind kind;
    Block* block;
  };
  SmallStack<Item, 16> work;
  work.push({kind, block});
  // Children whose last reference this is are taken out of their parent before it is
  // deleted, so deleting a block never reaches a deeper container.
  auto detach = [&work](Value& child) {
    Kind k = Access::kind(child);
    if (k != Kind::kObject && k != Kind::kArray) return;
    Block* b = Access::block(child);
    if (b->refs.load(std::memory_order_acquire) == 1 || b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      work.push({k, b});
    }
    Access::kind(child) = Kind::kNull;
  };
  while (!work.empty()) {
    Item item = work.top();
    work.pop();
    if (item.kind == Kind::kObject) {
      auto* b = static_cast<ObjectBlock*>(item.block);
      for (auto& member : b->object) detach(member.second);
      delete b;
    } else {
      auto* b = static_cast<ArrayBlock*>(item.block);
      for (Value& element : b->array) detach(element);
      delete b;
    }
  }
}

}  // namespace detail

// ---- Public functions --------------------------------------------------------------------

base::Result<Value> Parse(std::string_view bytes) {
  Value root;
  Parser parser(bytes);
  if (!parser.run(root)) return base::Fail(base::Error::New("invalid JSON"));
  return root;
}

Value ParseObject(std::string_view bytes) {
  base::Result<Value> v = Parse(bytes);
  if (!v || v->kind() != Kind::kObject) return Value();
  return std::move(*v);
}

namespace {

// Appends what write puts through a Sink, with room reserved for about hint bytes; "null"
// instead of all of it when write reports a value that cannot be written.
template <typename Write>
void appendWritten(std::string& out, size_t hint, Write write) {
  const size_t mark = out.size();
  out.reserve(mark + hint + hint / 64 + 64);
  Sink sink(out);
  const bool ok = write(sink);
  sink.finish();
  if (!ok) {
    out.resize(mark);
    out.append("null", 4);
  }
}

}  // namespace

void MarshalTo(std::string& out, const Value& v) {
  appendWritten(out, sizeHint(v), [&](Sink& sink) { return writeValue(sink, v); });
}

void MarshalWithMemberTo(std::string& out, const Value& object, std::string_view key, const Value& value) {
  const Object* o = object.object();
  const size_t hint = (o != nullptr ? sizeHint(object) : 2) + key.size() + sizeHint(value) + 8;
  appendWritten(out, hint, [&](Sink& sink) {
    bool ok = true;
    bool first = true;
    auto member = [&](std::string_view k, const Value& v) {
      if (!first) sink.put(',');
      first = false;
      writeString(sink, k);
      sink.put(':');
      ok = writeValue(sink, v) && ok;
    };
    sink.put('{');
    bool placed = false;
    if (o != nullptr) {
      for (const auto& [k, v] : *o) {
        if (!placed && std::string_view(k) >= key) {
          member(key, value);
          placed = true;
          if (k == key) continue;
        }
        member(k, v);
      }
    }
    if (!placed) member(key, value);
    sink.put('}');
    return ok;
  });
}

std::string Marshal(const Value& v) {
  std::string out;
  MarshalTo(out, v);
  // Results are often kept (tool arguments, event data): return the writer's spare room when
  // it is large next to a small result.
  if (out.capacity() - out.size() > out.size() / 8 + 64) out.shrink_to_fit();
  return out;
}

std::string Indent(std::string_view json, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(json.size() * 2);
  size_t depth = 0;
  // An object or array was just opened: its first member goes on a new line, unless it is
  // empty and closes at once.
  bool opened = false;
  auto newline = [&] {
    out += '\n';
    out += prefix;
    for (size_t i = 0; i < depth; ++i) out += indent;
  };
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (opened && c != '}' && c != ']') {
      opened = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"': {
        // Copies the whole string; an escaped quote does not end it.
        size_t end = i + 1;
        while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
        end = std::min(end + 1, json.size());
        out.append(json.substr(i, end - i));
        i = end - 1;
        break;
      }
      case '{':
      case '[':
        opened = true;
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (opened) {
          opened = false;
        } else {
          if (depth > 0) --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string HTMLEscape(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(json[i]);
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xE2 && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

const Value* Get(const Value& v, std::initializer_list<PathElem> path) {
  const Value* cur = &v;
  for (const PathElem& e : path) {
    if (const std::string_view* key = std::get_if<std::string_view>(&e)) {
      const Object* o = cur->object();
      if (o == nullptr) return nullptr;
      auto it = o->find(*key);
      if (it == o->end()) return nullptr;
      cur = &it->second;
    } else {
      const Array* a = cur->array();
      int64_t i = std::get<int64_t>(e);
      if (a == nullptr || i < 0 || static_cast<uint64_t>(i) >= a->size()) return nullptr;
      cur = &(*a)[static_cast<size_t>(i)];
    }
  }
  return cur->IsNull() ? nullptr : cur;
}

const Value* Get(const Value* v, std::initializer_list<PathElem> path) {
  return v == nullptr ? nullptr : Get(*v, path);
}

const Value* Member(const Value& v, std::string_view key) {
  const Object* o = v.object();
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  if (it == o->end() || it->second.IsNull()) return nullptr;
  return &it->second;
}

std::string_view Str(const Value* v) {
  const std::string* s = v == nullptr ? nullptr : v->string();
  return s == nullptr ? std::string_view() : std::string_view(*s);
}

std::optional<std::string_view> StrOK(const Value* v) {
  const std::string* s = v == nullptr ? nullptr : v->string();
  if (s == nullptr) return std::nullopt;
  return std::string_view(*s);
}

std::string_view Type(const Value* v) { return v == nullptr ? std::string_view() : Str(Member(*v, "type")); }

const Object* Obj(const Value* v) { return v == nullptr ? nullptr : v->object(); }
const Array* Arr(const Value* v) { return v == nullptr ? nullptr : v->array(); }

bool Bool(const Value* v) { return v != nullptr && v->boolean(); }

std::optional<bool> BoolOK(const Value* v) {
  if (v == nullptr || v->kind() != Kind::kBool) return std::nullopt;
  return v->boolean();
}

std::optional<int64_t> Int(const Value* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->kind()) {
    case Kind::kInt:
      return v->integer();
    case Kind::kFloat:
      return floatToInt(v->floating());
    case Kind::kNumberText:
      return textToInt(*v->numberText());
    default:
      return std::nullopt;
  }
}

std::optional<double> Float(const Value* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->kind()) {
    case Kind::kInt:
      return static_cast<double>(v->integer());
    case Kind::kFloat:
      return v->floating();
    case Kind::kNumberText:
      return parseFloat(*v->numberText());
    default:
      return std::nullopt;
  }
}

Value Num(int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  return Value::NumberText(std::string(buf, r.ptr));
}

Value Clone(const Value& v) {
  if (v.kind() != Kind::kObject && v.kind() != Kind::kArray) return v;
  struct Item {
    const Value* from;
    Value* to;
  };
  Value root;
  SmallStack<Item, 32> work;
  work.push({&v, &root});
  // Containers are copied a level at a time; a nested container gets a null slot that its own
  // turn fills. Map nodes and fixed-size vectors keep those slots where they are.
  while (!work.empty()) {
    Item item = work.top();
    work.pop();
    if (const Object* from = item.from->object()) {
      auto* b = new ObjectBlock();
      Access::adopt(*item.to, Kind::kObject, b);
      for (const auto& [key, child] : *from) {
        auto it = b->object.emplace_hint(b->object.end(), key, Value());
        if (child.kind() == Kind::kObject || child.kind() == Kind::kArray) {
          work.push({&child, &it->second});
        } else {
          it->second = child;
        }
      }
    } else {
      const Array& elements = *item.from->array();
      auto* b = new ArrayBlock(Array(elements.size()));
      Access::adopt(*item.to, Kind::kArray, b);
      for (size_t i = 0; i < elements.size(); ++i) {
        const Value& child = elements[i];
        if (child.kind() == Kind::kObject || child.kind() == Kind::kArray) {
          work.push({&child, &b->array[i]});
        } else {
          b->array[i] = child;
        }
      }
    }
  }
  return root;
}

}  // namespace mirefold::jsonx
