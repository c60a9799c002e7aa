#include "internal/messages/estimate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"
#include "internal/completions/completions.h"

namespace mirefold::messages {
namespace {

using jsonx::Array;
using jsonx::Kind;
using jsonx::Object;
using jsonx::Value;

// Runs of at least this many Base64 characters are priced by length instead of per byte.
constexpr uint64_t kLongRun = 2048;
constexpr int64_t kLongRunCost = 1600;
constexpr int64_t kPdfRunCap = 60000;
constexpr std::string_view kPdfPrefix = "JVBERi";  // "%PDF-" in Base64

// How a byte of JSON string content stands in the written text.
enum : uint8_t {
  kOther = 0,    // written as it is, outside the Base64 alphabets
  kRun = 1,      // written as it is, one of the Base64 characters
  kEscaped = 2,  // an ASCII byte written as an escape sequence
  kHigh = 3,     // the first byte of a UTF-8 sequence, or a stray byte
};

constexpr bool inRunSet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=' || c == '_' || c == '-';
}

struct Tables {
  std::array<bool, 256> run{};
  std::array<uint8_t, 256> text{};
  // The letter after the backslash for the escaped bytes; 'u' for \u00XX.
  std::array<char, 128> escape{};
  // For the escaped bytes: how many bytes the escape adds, and how many of its letters are run
  // characters (all of \u00XX, none of \" and \\).
  std::array<uint8_t, 128> extra{};
  std::array<uint8_t, 128> letters{};
  constexpr Tables() {
    for (int c = 0; c < 256; ++c) {
      auto b = static_cast<unsigned char>(c);
      run[b] = inRunSet(b);
      text[b] = b >= 0x80 ? kHigh : inRunSet(b) ? kRun : kOther;
    }
    for (int c = 0; c < 0x20; ++c) {
      text[static_cast<size_t>(c)] = kEscaped;
      escape[static_cast<size_t>(c)] = 'u';
    }
    escape['\b'] = 'b';
    escape['\f'] = 'f';
    escape['\n'] = 'n';
    escape['\r'] = 'r';
    escape['\t'] = 't';
    escape['"'] = '"';
    escape['\\'] = '\\';
    text['"'] = kEscaped;
    text['\\'] = kEscaped;
    for (int c = 0; c < 128; ++c) {
      if (text[static_cast<size_t>(c)] != kEscaped) continue;
      const char e = escape[static_cast<size_t>(c)];
      extra[static_cast<size_t>(c)] = e == 'u' ? 5 : 1;
      letters[static_cast<size_t>(c)] = e == 'u' ? 5 : inRunSet(static_cast<unsigned char>(e)) ? 1 : 0;
    }
  }
};
constexpr Tables kTables;

// The estimate as a state machine over the written bytes, fed piece by piece.
class Counter {
 public:
  // n bytes from the Base64 alphabets, continuing the current run.
  void run(const char* p, size_t n) {
    extendRun(p, n);
    bytes_ += n;
  }
  // n bytes outside the alphabets: they end the current run.
  void other(size_t n) {
    endRun();
    bytes_ += n;
  }
  // Bytes of any kind.
  void raw(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
      const auto* q = p;
      while (q < end && kTables.run[*q]) ++q;
      if (q > p) run(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
      p = q;
      while (q < end && !kTables.run[*q]) ++q;
      if (q > p) other(static_cast<size_t>(q - p));
      p = q;
    }
  }
  // A JSON string as Marshal writes it, quotes and escapes included.
  void string(std::string_view s);

  int64_t result() {
    endRun();
    return static_cast<int64_t>((bytes_ - priced_) / 4) + cost_;
  }

 private:
  // k (at most 16) bytes of printable ASCII that Marshal writes as they are (no quote, no
  // backslash); bit i of runs is set where byte i is a run character.
  void plain(const char* p, unsigned runs, unsigned k);
  size_t special(const char* p, const char* end);
  // k (at most 16) bytes of ASCII, among them the escaped bytes marked in specials.
  void escaped(const char* p, unsigned runs, unsigned specials, unsigned k);
  void extendRun(const char* p, size_t n) {
    size_t i = 0;
    for (; i < n && run_ < kPdfPrefix.size(); ++i, ++run_) {
      pdf_ = (run_ == 0 || pdf_) && p[i] == kPdfPrefix[run_];
    }
    run_ += n - i;
  }
  void endRun() {
    if (run_ >= kLongRun) {
      priced_ += run_;
      cost_ += pdf_ ? std::min(static_cast<int64_t>(run_ * 3 / 4 / 150), kPdfRunCap) : kLongRunCost;
    }
    run_ = 0;
    pdf_ = false;
  }

  uint64_t bytes_ = 0;
  uint64_t priced_ = 0;  // bytes of the runs priced apart
  int64_t cost_ = 0;     // their price
  uint64_t run_ = 0;     // length of the run in progress
  bool pdf_ = false;     // the run in progress begins with kPdfPrefix (so far)
};

// Bit i set where byte i of the 16 at p is one of the run characters, and where it is not
// plain: a control byte, a byte above 0x7f, a quote or a backslash.
struct Masks {
  unsigned run;
  unsigned special;
  unsigned high;  // bytes from 0x80 up (also in special)
};
inline Masks masks16(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed compares: the letter and digit ranges lie below 0x80, and every byte from 0x80 up
  // is negative, hence below 0x20.
  const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
  const __m128i letter =
      _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
  const __m128i digit =
      _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  __m128i sign = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('+')), _mm_cmpeq_epi8(v, _mm_set1_epi8('/')));
  sign = _mm_or_si128(sign, _mm_cmpeq_epi8(v, _mm_set1_epi8('=')));
  sign = _mm_or_si128(sign, _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
  sign = _mm_or_si128(sign, _mm_cmpeq_epi8(v, _mm_set1_epi8('-')));
  __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return {static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), sign))),
          static_cast<unsigned>(_mm_movemask_epi8(special)), static_cast<unsigned>(_mm_movemask_epi8(v))};
#else
  Masks m{0, 0, 0};
  for (unsigned i = 0; i < 16; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (kTables.run[c]) m.run |= 1u << i;
    if (kTables.text[c] > kRun) m.special |= 1u << i;
    if (c >= 0x80) m.high |= 1u << i;
  }
  return m;
#endif
}

inline __attribute__((always_inline)) void Counter::plain(const char* p, unsigned runs, unsigned k) {
  bytes_ += k;
  const unsigned all = (1u << k) - 1;
  runs &= all;
  if (runs == all) {
    if (run_ >= kPdfPrefix.size()) {
      run_ += k;
    } else {
      extendRun(p, k);
    }
    return;
  }
  // The run in progress ends at the first other byte; runs wholly inside these bytes are too
  // short to matter, so only the one reaching their end goes on.
  const unsigned others = ~runs & all;
  const auto first = static_cast<unsigned>(__builtin_ctz(others));
  if (first > 0) extendRun(p, first);
  endRun();
  const unsigned last = k - 1 - static_cast<unsigned>(31 - __builtin_clz(others));
  if (last > 0) extendRun(p + k - last, last);
}

void Counter::escaped(const char* p, unsigned runs, unsigned specials, unsigned k) {
  unsigned extra = 0;
  for (unsigned rest = specials; rest != 0; rest &= rest - 1) {
    extra += kTables.extra[static_cast<unsigned char>(p[__builtin_ctz(rest)])];
  }
  bytes_ += k + extra;
  // Escaped bytes are not run characters, so they break runs like any other byte; what is
  // left is the run that reaches the end of these bytes, which begins with the letters of an
  // escape standing just before it (never "J", so never a PDF).
  const unsigned breaks = ~runs & ((1u << k) - 1);
  const auto first = static_cast<unsigned>(__builtin_ctz(breaks));
  if (first > 0) extendRun(p, first);
  endRun();
  const auto h = static_cast<unsigned>(31 - __builtin_clz(breaks));
  const unsigned tail = k - 1 - h;
  if ((specials >> h) & 1u) {
    const unsigned letters = kTables.letters[static_cast<unsigned char>(p[h])];
    if (letters > 0) {
      run_ = letters + tail;
      pdf_ = false;
      return;
    }
  }
  if (tail > 0) extendRun(p + h + 1, tail);
}

// One byte that Marshal escapes, or a byte from 0x80 up and the UTF-8 sequence it begins, at p;
// returns the bytes it took.
size_t Counter::special(const char* p, const char* end) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto c = static_cast<unsigned char>(*p);
  if (kTables.text[c] == kEscaped) {
    other(1);  // the backslash
    char letter = kTables.escape[c];
    if (letter == 'u') {
      const char seq[] = {'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      run(seq, sizeof seq);
    } else if (inRunSet(static_cast<unsigned char>(letter))) {
      run(&letter, 1);
    } else {
      other(1);
    }
    return 1;
  }
  base::DecodedRune r = base::DecodeRune(std::string_view(p, static_cast<size_t>(end - p)));
  if (r.Width <= 1) {
    // Not valid UTF-8: written as \ufffd.
    other(1);
    run("ufffd", 5);
    return 1;
  }
  if (r.Rune == 0x2028 || r.Rune == 0x2029) {
    other(1);
    run(r.Rune == 0x2028 ? "u2028" : "u2029", 5);
  } else {
    other(static_cast<size_t>(r.Width));
  }
  return static_cast<size_t>(r.Width);
}

void Counter::string(std::string_view s) {
  other(1);
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const size_t left = static_cast<size_t>(end - p);
    unsigned k = 16;
    Masks m;
    if (left >= 16) {
      m = masks16(p);
    } else {
      char tail[16] = {};
      std::memcpy(tail, p, left);
      m = masks16(tail);
      k = static_cast<unsigned>(left);
      m.special &= (1u << k) - 1;
      m.high &= (1u << k) - 1;
    }
    if (m.special == 0) {
      plain(p, m.run, k);
      p += k;
      continue;
    }
    if (m.high == 0) {
      escaped(p, m.run, m.special, k);
      p += k;
      continue;
    }
    // The plain stretches between the special bytes of these 16, without reading them again.
    size_t at = 0;
    while (m.special != 0) {
      const auto n = static_cast<unsigned>(__builtin_ctz(m.special));
      if (n > at) plain(p + at, m.run >> at, n - static_cast<unsigned>(at));
      at = n + special(p + n, end);
      if (at >= k) break;
      m.special &= ~((1u << at) - 1);
    }
    if (at < k) plain(p + at, m.run >> at, k - static_cast<unsigned>(at));
    p += std::max<size_t>(at, k);
  }
  other(1);
}

// At least the bytes Marshal writes, fed like a Counter: a string is counted as if each byte
// that may be written longer (a control byte, a quote, a backslash, a byte from 0x80 up) took
// six, which no escape exceeds. Strings are read 16 bytes at a time without following runs.
struct ByteBound {
  uint64_t n = 0;
  void other(size_t k) { n += k; }
  void raw(std::string_view s) { n += s.size(); }
  void string(std::string_view s) {
    n += 2 + s.size();
    const char* p = s.data();
    size_t left = s.size();
    for (; left >= 16; p += 16, left -= 16) n += 5 * static_cast<uint64_t>(__builtin_popcount(masks16(p).special));
    if (left > 0) {
      char tail[16] = {};
      std::memcpy(tail, p, left);
      n += 5 * static_cast<uint64_t>(__builtin_popcount(masks16(tail).special & ((1u << left) - 1)));
    }
  }
};

// Feeds a scalar as Marshal writes it; false when Marshal cannot write it.
template <class Sink>
bool scalar(Sink& c, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      c.raw("null");
      return true;
    case Kind::kBool:
      c.raw(v.boolean() ? "true" : "false");
      return true;
    case Kind::kInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.integer());
      c.raw(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
      return true;
    }
    case Kind::kString:
      c.string(*v.string());
      return true;
    default: {
      // Floats and number text: their written form has rules of its own (and may be
      // unwritable); they are short and rare, so the writer itself is asked.
      std::string text = jsonx::Marshal(v);
      if (text == "null") return false;
      c.raw(text);
      return true;
    }
  }
}

}  // namespace

int64_t estimateTokens(std::string_view json) {
  Counter c;
  c.raw(json);
  return c.result();
}

namespace {

// Feeds c the text Marshal writes for root, piece by piece in its order; false when Marshal
// cannot write it (it then gives "null" for the whole value). A work list keeps deep client
// schemas off the stack.
template <class Sink>
bool walkWritten(const Value& root, Sink& c) {
  struct Frame {
    const Object* object;  // nullptr for an array
    Object::const_iterator member;
    const Value* element;
    const Value* elementsEnd;
  };
  std::vector<Frame> stack;
  const Value* v = &root;
  for (;;) {
    if (const Object* o = v->object()) {
      if (o->empty()) {
        c.other(2);
      } else {
        c.other(1);
        stack.push_back({o, o->begin(), nullptr, nullptr});
        c.string(o->begin()->first);
        c.other(1);
        v = &o->begin()->second;
        continue;
      }
    } else if (const Array* a = v->array()) {
      if (a->empty()) {
        c.other(2);
      } else {
        c.other(1);
        stack.push_back({nullptr, {}, a->data(), a->data() + a->size()});
        v = a->data();
        continue;
      }
    } else if (!scalar(c, *v)) {
      return false;
    }
    for (;;) {
      if (stack.empty()) return true;
      Frame& f = stack.back();
      if (f.object != nullptr) {
        if (++f.member != f.object->end()) {
          c.other(1);
          c.string(f.member->first);
          c.other(1);
          v = &f.member->second;
          break;
        }
      } else if (++f.element != f.elementsEnd) {
        c.other(1);
        v = f.element;
        break;
      }
      c.other(1);
      stack.pop_back();
    }
  }
}

// What the window leaves after a prompt of this estimate and the margin; it never grows as the
// estimate does.
int64_t roomLeft(int64_t window, int64_t estimate) { return window - estimate - estimate / 10 - 128; }

}  // namespace

int64_t estimateMarshaledTokens(const Value& root) {
  Counter c;
  if (!walkWritten(root, c)) return estimateTokens("null");
  return c.result();
}

int64_t clampedMaxTokens(int64_t requested, int64_t window, int64_t estimate) {
  int64_t room = roomLeft(window, estimate);
  return room >= 256 && room < requested ? room : requested;
}

void clampMaxTokens(Value& body, int64_t window) {
  if (window <= 0) return;
  const std::optional<completions::MaxTokens> max = completions::RequestedMaxTokens(body);
  if (!max) return;
  // The estimate never exceeds the bytes written (a byte costs at most a token, a priced run
  // less than its length): a window with room for the request even at a bound of those bytes
  // keeps it, whatever the estimate. A request far from its window is thus decided without
  // the estimate, and the bound costs a fraction of it.
  ByteBound bound;
  if (walkWritten(body, bound) && bound.n < (uint64_t{1} << 62) &&
      roomLeft(window, static_cast<int64_t>(bound.n)) >= max->Requested) {
    return;
  }
  int64_t limit = clampedMaxTokens(max->Requested, window, estimateMarshaledTokens(body));
  if (limit != max->Requested) *max->Member = Value(limit);
}

}  // namespace mirefold::messages
