#include "internal/documents/pdf_reader.h"

// clang 14 over libstdc++ 12 (the fuzz build) cannot compile qpdf's JSON header as C++23: the
// class holds a vector of itself, which constexpr destructors instantiate too early. Nothing
// here uses JSON, so that compiler gets a declaration instead of the header.
#if defined(__clang__) && __clang_major__ < 15
class JSON;
#define JSON_HH
#endif

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFTokenizer.hh>

#include <charconv>
#include <new>

#include "internal/documents/pdf_font.h"

namespace mirefold::documents {

static_assert(sizeof(QPDFObjectHandle) <= 16 && alignof(QPDFObjectHandle) <= 8,
              "Value keeps the reader's handle in place");

struct ValueAccess {
  static QPDFObjectHandle& of(Value& v) { return *std::launder(reinterpret_cast<QPDFObjectHandle*>(v.handle_)); }
  // qpdf's accessors are not const although they change nothing a caller can see; each use
  // works on a copy of the handle, which shares the object.
  static QPDFObjectHandle of(const Value& v) {
    return *std::launder(reinterpret_cast<const QPDFObjectHandle*>(v.handle_));
  }
  static Value make(QPDFObjectHandle h) {
    Value v;
    of(v) = std::move(h);
    return v;
  }
};

Value::Value() { new (handle_) QPDFObjectHandle(); }
Value::Value(const Value& other) { new (handle_) QPDFObjectHandle(ValueAccess::of(other)); }
Value& Value::operator=(const Value& other) {
  if (this != &other) ValueAccess::of(*this) = ValueAccess::of(other);
  return *this;
}
Value::~Value() { ValueAccess::of(*this).~QPDFObjectHandle(); }

Kind Value::kind() const {
  try {
    auto h = ValueAccess::of(*this);
    if (!h.isInitialized()) return Kind::kNull;
    switch (h.getTypeCode()) {
      case ::ot_null: return Kind::kNull;
      case ::ot_boolean: return Kind::kBoolean;
      case ::ot_integer: return Kind::kInteger;
      case ::ot_real: return Kind::kReal;
      case ::ot_string: return Kind::kString;
      case ::ot_name: return Kind::kName;
      case ::ot_array: return Kind::kArray;
      case ::ot_dictionary: return Kind::kDictionary;
      case ::ot_stream: return Kind::kStream;
      default: return Kind::kOther;
    }
  } catch (...) {
    return Kind::kNull;  // an object that cannot be read counts as missing
  }
}

double Value::number() const {
  try {
    auto h = ValueAccess::of(*this);
    if (h.isInitialized() && h.isNumber()) return h.getNumericValue();
  } catch (...) {
  }
  return 0;
}

std::optional<int64_t> Value::integer() const {
  try {
    auto h = ValueAccess::of(*this);
    if (h.isInitialized() && h.isInteger()) return h.getIntValue();
  } catch (...) {
  }
  return std::nullopt;
}

std::string Value::name() const {
  try {
    auto h = ValueAccess::of(*this);
    if (h.isInitialized() && h.isName()) {
      std::string n = h.getName();
      return n.empty() ? n : n.substr(1);
    }
  } catch (...) {
  }
  return {};
}

std::string Value::string() const {
  try {
    auto h = ValueAccess::of(*this);
    if (h.isInitialized() && h.isString()) return h.getStringValue();
  } catch (...) {
  }
  return {};
}

Value Value::get(std::string_view key) const {
  try {
    auto h = ValueAccess::of(*this);
    if (!h.isInitialized()) return {};
    std::string k = "/";
    k += key;
    if (h.isDictionary()) return ValueAccess::make(h.getKey(k));
    if (h.isStream()) return ValueAccess::make(h.getDict().getKey(k));
  } catch (...) {
  }
  return {};
}

size_t Value::size() const {
  try {
    auto h = ValueAccess::of(*this);
    if (h.isInitialized() && h.isArray()) return static_cast<size_t>(std::max(0, h.getArrayNItems()));
  } catch (...) {
  }
  return 0;
}

Value Value::at(size_t index) const {
  try {
    auto h = ValueAccess::of(*this);
    if (h.isInitialized() && h.isArray() && index < static_cast<size_t>(std::max(0, h.getArrayNItems()))) {
      return ValueAccess::make(h.getArrayItem(static_cast<int>(index)));
    }
  } catch (...) {
  }
  return {};
}

namespace {

// Collects a stream's decoded bytes, refusing to grow past the allowance: a small stream that
// inflates to gigabytes ends as a fault instead of filling memory.
class LimitedSink : public Pipeline {
 public:
  LimitedSink(std::string* out, size_t limit) : Pipeline("limited sink", nullptr), out_(out), limit_(limit) {}
  void write(unsigned char const* data, size_t len) override {
    if (len > limit_ - std::min(limit_, out_->size() - start_)) {
      overflowed_ = true;
      throw std::length_error("decoded stream over the allowance");
    }
    out_->append(reinterpret_cast<const char*>(data), len);
  }
  void finish() override {}
  bool overflowed() const { return overflowed_; }
  void begin() { start_ = out_->size(); }

 private:
  std::string* out_;
  size_t limit_;
  size_t start_ = 0;
  bool overflowed_ = false;
};

// Appends the decoded bytes of one stream to *out within *allowance; false when the stream
// cannot be decoded whole.
// A stream that overflows the allowance uses it up. What a failed stream decoded is dropped,
// so a walk never reads half a stream.
bool decodeStream(QPDFObjectHandle stream, std::string* out, size_t* allowance) {
  size_t before = out->size();
  LimitedSink sink(out, *allowance);
  sink.begin();
  bool ok = false;
  try {
    bool filtered = false;
    ok = stream.pipeStreamData(&sink, &filtered, 0, qpdf_dl_generalized, /*suppress_warnings=*/true) && filtered;
  } catch (...) {
    ok = false;
  }
  if (sink.overflowed()) {
    *allowance = 0;
    ok = false;
  } else {
    *allowance -= std::min(*allowance, out->size() - before);
  }
  if (!ok) out->resize(before);
  return ok;
}

std::shared_ptr<QPDFLogger> silentLogger() {
  auto logger = QPDFLogger::create();
  logger->setInfo(logger->discard());
  logger->setWarn(logger->discard());
  logger->setError(logger->discard());
  return logger;
}

bool parseNumber(const std::string& text, double* out) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  auto [p, ec] = std::from_chars(begin, end, *out);
  return ec == std::errc() && p == end;
}

// How many operands an operator keeps, and how many array elements one operand holds in all.
// No operator the walker reads takes more than six operands, so the first 64 keep every count
// the walker tells apart; the rest only cost memory.
constexpr size_t kMaxOperands = 64;
constexpr size_t kMaxArrayItems = 1 << 16;

}  // namespace

WalkEnd interpretData(std::string_view data, const OperatorCallback& callback) {
  try {
    Buffer buffer(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())), data.size());
    auto input = std::make_shared<BufferInputSource>("content", &buffer);
    static const std::string kContext = "content";
    QPDFTokenizer tokenizer;
    tokenizer.allowEOF();

    std::vector<Operand> stack;
    // Open arrays, innermost last; arrays past the depth limit are counted but not kept.
    std::vector<Operand> open;
    int droppedDepth = 0;
    int dictDepth = 0;
    size_t arrayItems = 0;

    auto push = [&](Operand op) {
      if (dictDepth > 0 || droppedDepth > 0) return;
      if (!open.empty()) {
        if (arrayItems < kMaxArrayItems) {
          ++arrayItems;
          open.back().items.push_back(std::move(op));
        }
      } else if (stack.size() < kMaxOperands) {
        stack.push_back(std::move(op));
      }
    };

    while (true) {
      QPDFTokenizer::Token t = tokenizer.readToken(input, kContext, true, 0);
      switch (t.getType()) {
        case QPDFTokenizer::tt_eof:
          return WalkEnd::kEnd;
        case QPDFTokenizer::tt_integer:
        case QPDFTokenizer::tt_real: {
          Operand op;
          op.kind = t.getType() == QPDFTokenizer::tt_integer ? Kind::kInteger : Kind::kReal;
          if (!parseNumber(t.getValue(), &op.number)) op.number = 0;
          push(std::move(op));
          break;
        }
        case QPDFTokenizer::tt_string: {
          Operand op;
          op.kind = Kind::kString;
          op.text = t.getValue();
          push(std::move(op));
          break;
        }
        case QPDFTokenizer::tt_name: {
          Operand op;
          op.kind = Kind::kName;
          const std::string& v = t.getValue();
          op.text = v.empty() ? v : v.substr(1);
          push(std::move(op));
          break;
        }
        case QPDFTokenizer::tt_bool:
          push(Operand{Kind::kBoolean, 0, {}, {}});
          break;
        case QPDFTokenizer::tt_null:
          push(Operand{Kind::kNull, 0, {}, {}});
          break;
        case QPDFTokenizer::tt_array_open:
          if (dictDepth > 0) break;
          if (droppedDepth > 0 || open.size() >= static_cast<size_t>(kMaxOperandDepth)) {
            ++droppedDepth;
          } else {
            open.push_back(Operand{Kind::kArray, 0, {}, {}});
          }
          break;
        case QPDFTokenizer::tt_array_close:
          if (dictDepth > 0) break;
          if (droppedDepth > 0) {
            --droppedDepth;
          } else if (!open.empty()) {
            Operand done = std::move(open.back());
            open.pop_back();
            push(std::move(done));
          }
          break;
        case QPDFTokenizer::tt_dict_open:
          // Dictionaries (marked-content properties, inline image parameters) carry nothing
          // the walker reads; each counts as one operand.
          ++dictDepth;
          break;
        case QPDFTokenizer::tt_dict_close:
          if (dictDepth > 0 && --dictDepth == 0) push(Operand{Kind::kDictionary, 0, {}, {}});
          break;
        case QPDFTokenizer::tt_word: {
          // An operator ends whatever arrays or dictionaries were left open before it.
          open.clear();
          droppedDepth = 0;
          dictDepth = 0;
          arrayItems = 0;
          const std::string& op = t.getValue();
          bool more = callback(op, std::span<const Operand>(stack));
          stack.clear();
          if (!more) return WalkEnd::kStopped;
          if (op == "ID") {
            // The inline image's data runs to EI and is no content to tokenise.
            char ch = 0;
            input->read(&ch, 1);
            tokenizer.expectInlineImage(input);
            (void)tokenizer.readToken(input, kContext, true, 0);  // the image data is skipped
          }
          break;
        }
        default:
          break;  // bad tokens, braces: skipped as the document's own parser would
      }
    }
  } catch (...) {
    return WalkEnd::kFault;
  }
}

struct Reader::Impl {
  QPDF qpdf;
  std::vector<QPDFObjectHandle> pages;
};

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::~Reader() = default;

base::Result<std::unique_ptr<Reader>> Reader::open(std::string_view bytes) {
  auto impl = std::make_unique<Impl>();
  try {
    impl->qpdf.setLogger(silentLogger());
    impl->qpdf.setSuppressWarnings(true);
    impl->qpdf.processMemoryFile("document", bytes.data(), bytes.size(), nullptr);
    impl->pages = impl->qpdf.getAllPages();
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) return base::Fail(kErrNeedsPassword);
    return base::Fail(base::Error::New(e.what()));
  } catch (const std::exception& e) {
    return base::Fail(base::Error::New(e.what()));
  } catch (...) {
    return base::Fail(base::Error::New("the document could not be opened"));
  }
  return std::unique_ptr<Reader>(new Reader(std::move(impl)));
}

int Reader::pageCount() const { return static_cast<int>(impl_->pages.size()); }

Value Reader::page(int number) const {
  if (number < 1 || static_cast<size_t>(number) > impl_->pages.size()) return {};
  return ValueAccess::make(impl_->pages[static_cast<size_t>(number - 1)]);
}

Value Reader::pageEntry(const Value& page, std::string_view key) const {
  try {
    auto h = ValueAccess::of(page);
    if (!h.isInitialized() || !h.isDictionary()) return {};
    QPDFPageObjectHelper helper(h);
    return ValueAccess::make(helper.getAttribute("/" + std::string(key), false));
  } catch (...) {
    return {};
  }
}

WalkEnd Reader::interpret(const Value& content, size_t* allowance, const OperatorCallback& callback) const {
  std::string data;
  bool fault = false;
  try {
    auto h = ValueAccess::of(content);
    if (!h.isInitialized()) return WalkEnd::kEnd;
    if (h.isStream()) {
      fault = !decodeStream(h, &data, allowance);
    } else if (h.isArray()) {
      // The streams of an array are read as one content, with a line break between them (an
      // operator may not span two). A stream that cannot be decoded ends the content there,
      // and what came before it is still walked.
      int n = h.getArrayNItems();
      for (int i = 0; i < n && !fault; ++i) {
        auto item = h.getArrayItem(i);
        if (!item.isStream()) continue;
        fault = !decodeStream(item, &data, allowance);
        data.push_back('\n');
      }
    }
  } catch (...) {
    fault = true;
  }
  WalkEnd end = interpretData(data, callback);
  return end == WalkEnd::kEnd && fault ? WalkEnd::kFault : end;
}

std::unique_ptr<TextDecoder> Reader::decoder(const Value& font, size_t* allowance) const {
  if (font.kind() != Kind::kDictionary) return nullptr;
  FontFacts facts;
  facts.subtype = font.get("Subtype").name();
  auto baseOf = [](std::string_view name) {
    if (name == "WinAnsiEncoding") return BaseEncoding::kWinAnsi;
    if (name == "MacRomanEncoding") return BaseEncoding::kMacRoman;
    if (name == "StandardEncoding") return BaseEncoding::kStandard;
    return BaseEncoding::kNone;
  };
  Value encoding = font.get("Encoding");
  if (encoding.kind() == Kind::kName) {
    facts.encodingName = encoding.name();
    facts.base = baseOf(facts.encodingName);
  } else if (encoding.kind() == Kind::kDictionary) {
    facts.base = baseOf(encoding.get("BaseEncoding").name());
    Value diffs = encoding.get("Differences");
    int64_t code = -1;
    for (size_t i = 0, n = diffs.size(); i < n; ++i) {
      Value item = diffs.at(i);
      if (auto c = item.integer()) {
        code = *c;
      } else if (item.kind() == Kind::kName) {
        if (code >= 0 && code < 256) facts.differences.emplace_back(static_cast<int>(code), item.name());
        if (code >= 0 && code < 256) ++code;
      }
    }
  }
  Value toUnicode = font.get("ToUnicode");
  if (toUnicode.kind() == Kind::kStream) {
    // A map that cannot be decoded is left out; the encoding still gives the text.
    std::string map;
    if (decodeStream(ValueAccess::of(toUnicode), &map, allowance)) facts.toUnicode = std::move(map);
  }
  return makeDecoder(facts);
}

}  // namespace mirefold::documents
