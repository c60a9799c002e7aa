// The PDF reader under the text layer: opening a document from bytes, its pages, looking up
// dictionaries and arrays, interpreting content with a call per operator, and a text decoder
// for each font. qpdf does the file format underneath; nothing here shows its types, and none
// of its exceptions leaves this interface: a lookup that faults gives a null value, a content
// walk that faults ends with kFault, and opening gives an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace mirefold::documents {

class TextDecoder;

enum class Kind { kNull, kBoolean, kInteger, kReal, kString, kName, kArray, kDictionary, kStream, kOther };

// The opening failures the reader tells apart. A document that needs a password gives exactly
// kErrNeedsPassword; other encryption problems give an error whose text holds "encryption".
inline const base::Sentinel kErrNeedsPassword{"invalid password"};

// One object of an open document, with indirect references followed. Copying is cheap (the
// object is shared). Values of a document must not outlive its Reader.
class Value {
 public:
  Value();
  Value(const Value& other);
  Value& operator=(const Value& other);
  ~Value();

  Kind kind() const;
  bool isNull() const { return kind() == Kind::kNull; }
  // An integer or a real as a float; 0 for anything else.
  double number() const;
  // The value when it is an integer.
  std::optional<int64_t> integer() const;
  // The name without its slash, or "" when this is no name.
  std::string name() const;
  // The raw bytes of a string, or "" when this is no string.
  std::string string() const;
  // An entry of a dictionary, or of a stream's dictionary; null when missing or when this is
  // neither.
  Value get(std::string_view key) const;
  // The length of an array, 0 for anything else, and one element (null out of range).
  size_t size() const;
  Value at(size_t index) const;

 private:
  friend struct ValueAccess;
  // The reader's handle lives in place, so a value costs no allocation of its own.
  alignas(8) unsigned char handle_[16];
};

// An operand of a content operator. Content operands are parsed here, not by the document's
// object parser, so a walk leaves nothing behind in the document.
struct Operand {
  Kind kind = Kind::kNull;
  double number = 0;            // kInteger, kReal
  std::string text;             // kString (raw bytes), kName (without the slash)
  std::vector<Operand> items;   // kArray

  // The conversions the walker uses: a number, and 0 for any other kind; a name or a string,
  // and "" for any other kind.
  double asNumber() const { return kind == Kind::kInteger || kind == Kind::kReal ? number : 0; }
  std::string_view asName() const { return kind == Kind::kName ? std::string_view(text) : std::string_view(); }
  std::string_view asString() const { return kind == Kind::kString ? std::string_view(text) : std::string_view(); }
};

// How a content walk ended: at the end of the content, at a fault in the data (a stream that
// cannot be decoded, more decoded bytes than allowed), or because the callback asked to stop.
enum class WalkEnd { kEnd, kFault, kStopped };

// Called once per operator with its operands, first operand first; returns false to stop.
using OperatorCallback = std::function<bool(std::string_view op, std::span<const Operand> operands)>;

// Arrays in content nest at most this deep; deeper elements are dropped, so a hostile array
// cannot exhaust the stack or memory.
inline constexpr int kMaxOperandDepth = 32;

class Reader {
 public:
  // Opens the document held in bytes, which must stay alive and unchanged as long as the
  // reader; no password is tried.
  static base::Result<std::unique_ptr<Reader>> open(std::string_view bytes);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  int pageCount() const;
  // A page by its number counted from 1; null when out of range.
  Value page(int number) const;
  // An entry of a page looked up through the page tree, so a page without the entry gets its
  // nearest ancestor's.
  Value pageEntry(const Value& page, std::string_view key) const;

  // Interprets content: one stream, or an array of streams read one after another. At most
  // *allowance decoded bytes are read in all; what is read is taken off *allowance. A stream
  // that cannot be decoded ends the walk with kFault after the operators before it.
  WalkEnd interpret(const Value& content, size_t* allowance, const OperatorCallback& callback) const;

  // The text decoder for a font dictionary; nullptr when the value is no dictionary. A
  // ToUnicode map is read within *allowance, like content.
  std::unique_ptr<TextDecoder> decoder(const Value& font, size_t* allowance) const;

 private:
  struct Impl;
  explicit Reader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Content bytes given as data, interpreted as a content stream would be. The reader uses it
// for decoded streams; tests and the fuzz target reach the operand parser with it directly.
WalkEnd interpretData(std::string_view data, const OperatorCallback& callback);

}  // namespace mirefold::documents
