/*
 * Opens a PDF held in memory and turns the text operators of its pages into plain text. openPDF
 * repairs the outer bytes, hands them to the reader and sets the budget; pageText then walks one
 * page with a new TextWalker and tidies the result. The walker receives operators one by one,
 * tracks the text position, calls itself for nested Forms and guesses spaces and line breaks from
 * the gaps between strings. The budget is shared by the whole document: once it runs out, the
 * current page keeps its text and later pages come back empty.
 */
#include "internal/documents/pdf.h"

#include <cmath>

#include "base/text.h"

namespace mirefold::documents {
namespace {

// Forms nest at most this deep below the page's content; a Do met deeper is ignored.
constexpr int kMaxFormDepth = 8;

}  // namespace

std::string normalizePDF(std::string_view data) {
  std::string out(data);
  if (data.size() < 9 || !data.starts_with("%PDF-")) return out;
  // Three bytes replace three, so "%PDF-2.0" becomes "%PDF-1.7" and the byte offsets recorded in
  // the file's cross-reference data still hold.
  if (out[5] == '2') out.replace(5, 3, "1.7");
  // The ninth byte is overwritten, not pushed along, for the same reason.
  if (out[8] != '\n' && out[8] != '\r') out[8] = '\n';
  // The search runs from the end because a PDF saved in increments has several such markers.
  // Anything but white space after the last one is cut off; a blank tail stays.
  size_t eof = out.rfind("%%EOF");
  if (eof != std::string::npos) {
    size_t end = eof + 5;
    if (!base::TrimSpace(std::string_view(out).substr(end)).empty()) out.resize(end);
  }
  return out;
}

std::string tidy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The state of reading one page.
class TextWalker {
 public:
  explicit TextWalker(PDFDoc* doc) : doc_(doc) {}

  // Walks one content value with its resources; false when the budget ran out, which ends the
  // enclosing walks too.
  bool run(const Value& content, const Value& resources, int depth);
  void show(std::string_view raw);
  double advance(std::string_view raw) const;
  void newline();
  void space();

  std::string& out() { return out_; }

 private:
  bool op(std::string_view name, std::span<const Operand> args, const Value& resources, int depth);
  // The step starts from the beginning of the line, not from where the last string ended: with
  // leading 12 and an unscaled matrix, y goes from 700 to 688.
  void nextLine() {
    state_.tlm.translate(0, -state_.leading);
    state_.tm = state_.tlm;
  }
  bool spend(int64_t* count) {
    if (*count <= 0) {
      doc_->exhausted_ = true;
      return false;
    }
    --*count;
    return true;
  }

  PDFDoc* doc_;
  std::string out_;
  TextState state_;
  // Stays false until something other than white space is written; before that, show adds no
  // separators, as there is no earlier position to compare with.
  bool sawText_ = false;
  double lastX_ = 0, lastY_ = 0;
};

bool TextWalker::run(const Value& content, const Value& resources, int depth) {
  // Missing content is an empty page or Form, not the end of the budget, so the enclosing walk
  // goes on.
  if (content.isNull()) return true;
  // Only scaling and matrices start afresh; font, size, spacing and leading carry over into a Form
  // from its caller.
  state_.hscale = 1;
  state_.tm = state_.tlm = Matrix::identity();
  WalkEnd end = doc_->r_->interpret(content, &doc_->left_.contentBytes,
                                    [&](std::string_view name, std::span<const Operand> args) {
                                      return op(name, args, resources, depth);
                                    });
  // A fault with no content bytes left means the budget ended. A fault with bytes left is damage
  // in this content alone, and the enclosing walk continues.
  if (end == WalkEnd::kFault && doc_->left_.contentBytes == 0) doc_->exhausted_ = true;
  return !doc_->exhausted_;
}

bool TextWalker::op(std::string_view name, std::span<const Operand> args, const Value& resources, int depth) {
  // Unknown operators are paid for too, so a page full of them also comes to an end.
  if (!spend(&doc_->left_.operators)) return false;
  // A missing operand reads as zero.
  auto num = [&](size_t i) { return i < args.size() ? args[i].asNumber() : 0.0; };
  TextState& s = state_;
  // Every text operator has one or two letters; a code of its letters picks the case.
  if (name.empty() || name.size() > 2) return true;
  auto letter = [&](size_t i) { return static_cast<int>(static_cast<unsigned char>(name[i])); };
  // For example, Tj becomes 84 * 256 + 106 = 21610, while a one-letter name stays below 256.
  switch (name.size() == 1 ? letter(0) : letter(0) << 8 | letter(1)) {
    case 'B' << 8 | 'T':
      s.tm = s.tlm = Matrix::identity();
      break;
    case 'T' << 8 | 'f':
      if (args.size() == 2) {
        s.font = doc_->font(resources, args[0].asName());
        s.size = args[1].asNumber();
      }
      break;
    case 'T' << 8 | 'L':
      s.leading = num(0);
      break;
    case 'T' << 8 | 'c':
      s.charSp = num(0);
      break;
    case 'T' << 8 | 'w':
      s.wordSp = num(0);
      break;
    case 'T' << 8 | 'z':
      s.hscale = num(0) / 100;
      break;
    case 'T' << 8 | 'D':
      // Sets the leading before the move: "0 -14 TD" stores 14 and goes down 14, so a later T*
      // repeats the same step.
      s.leading = -num(1);
      [[fallthrough]];
    case 'T' << 8 | 'd':
      s.tlm.translate(num(0), num(1));
      s.tm = s.tlm;
      break;
    case 'T' << 8 | '*':
      nextLine();
      break;
    case 'T' << 8 | 'm':
      if (args.size() == 6) {
        s.tm = s.tlm = Matrix{num(0), num(1), num(2), num(3), num(4), num(5)};
      }
      break;
    case 'T' << 8 | 'j':
      if (args.size() == 1) show(args[0].asString());
      break;
    case '\'':
      if (args.size() == 1) {
        nextLine();
        show(args[0].asString());
      }
      break;
    case '"':
      if (args.size() == 3) {
        // Both spacings stay in force for later strings, not just this one.
        s.wordSp = num(0);
        s.charSp = num(1);
        nextLine();
        show(args[2].asString());
      }
      break;
    case 'T' << 8 | 'J':
      if (args.size() == 1) {
        for (const Operand& item : args[0].items) {
          if (item.kind == Kind::kString) {
            show(item.text);
          } else {
            // Numbers are thousandths of the font size and are subtracted. At size 12 with no
            // scaling, -250 moves right by 3; that exceeds the 1.8 gap limit in show, so the next
            // string gets a space before it.
            s.tm.translate(-item.asNumber() / 1000 * s.size * s.hscale, 0);
          }
        }
      }
      break;
    case 'D' << 8 | 'o': {
      if (args.size() != 1 || depth >= kMaxFormDepth) break;
      Value form = resources.get("XObject").get(args[0].asName());
      if (form.get("Subtype").name() != "Form") break;
      if (!spend(&doc_->left_.forms)) return false;
      Value own = form.get("Resources");
      // The copy keeps the Form's font and matrices from leaking into the caller. The output and
      // the last position are outside this state, so spacing is still judged across the Form's
      // edge.
      TextState kept = s;
      // A fault inside the Form ends only the Form; the text it wrote stays.
      bool more = run(form, own.isNull() ? resources : own, depth + 1);
      s = kept;
      if (!more) return false;
      break;
    }
    default:
      break;
  }
  return !doc_->exhausted_;
}

void TextWalker::show(std::string_view raw) {
  if (raw.empty()) return;
  const PDFFont* font = state_.font;
  std::string decoded;
  std::string_view text = raw;
  if (font != nullptr && font->enc != nullptr) {
    decoded = font->enc->decode(raw);
    text = decoded;
  }
  const Matrix& tm = state_.tm;
  // The height includes the matrix's vertical scale, since many files set size 1 and scale by 12
  // in Tm. A zero height would make the limits below zero, hence the fallback to 1.
  double h = std::abs(state_.size) * std::sqrt(tm.c * tm.c + tm.d * tm.d);
  if (h == 0) h = 1;
  double x = tm.e, y = tm.f;
  if (sawText_) {
    // At height 10, a shift of more than 6 starts a new line, so a superscript raised by 4 stays
    // on its line. On the same line, a gap over 1.5 or a jump back over 20 gives a space.
    if (std::abs(y - lastY_) > 0.6 * h) {
      newline();
    } else if (x - lastX_ > 0.15 * h || x - lastX_ < -2 * h) {
      space();
    }
  }
  size_t& left = doc_->left_.textBytes;
  while (!text.empty()) {
    auto [rune, width] = base::DecodeRune(text);
    text.remove_prefix(width == 0 ? 1 : width);
    if (rune == 0) continue;
    size_t before = out_.size();
    base::AppendRune(out_, rune);
    size_t added = out_.size() - before;
    // A character that does not fit is taken back whole, so the output never ends inside a UTF-8
    // sequence.
    if (added > left) {
      out_.resize(before);
      left = 0;
      doc_->exhausted_ = true;
      break;
    }
    left -= added;
    if (!base::IsSpace(rune)) sawText_ = true;
  }
  // Measured on the raw bytes, since the font's widths are indexed by character code and not by
  // decoded text.
  double tx = advance(raw);
  lastY_ = y;
  state_.tm.translate(tx, 0);
  lastX_ = state_.tm.e;
}

// Widths are in thousandths of the font size. Type0 strings are taken as two bytes per glyph, each
// 500 wide: four bytes at size 12 advance 2 * 500 / 1000 * 12 = 12 with no extra spacing. In other
// fonts a missing or zero width also counts as 500.
double TextWalker::advance(std::string_view raw) const {
  const PDFFont* font = state_.font;
  double n = static_cast<double>(raw.size());
  double spaces = 0;
  double w = 0;
  if (font != nullptr && font->type0) {
    n = static_cast<double>(raw.size() / 2);
    w = 500 * n;
  } else {
    for (unsigned char v : raw) {
      if (v == ' ') ++spaces;
      double width = 0;
      if (font != nullptr && font->first <= static_cast<int64_t>(v)) {
        // Unsigned, since FirstChar may be any integer: v - first is then exact.
        uint64_t index = static_cast<uint64_t>(v) - static_cast<uint64_t>(font->first);
        if (index < font->widths.size()) width = font->widths[index];
      }
      w += width > 0 ? width : 500;
    }
  }
  return (w / 1000 * state_.size + n * state_.charSp + spaces * state_.wordSp) * state_.hscale;
}

void TextWalker::newline() {
  if (!out_.empty() && out_.back() != '\n') out_ += '\n';
}

void TextWalker::space() {
  if (!out_.empty() && out_.back() != ' ' && out_.back() != '\n') out_ += ' ';
}

// Fonts are cached for the whole document. The key joins the resource name and the base font,
// because two pages may use one name for different fonts. The map owns each font, so the pointer
// kept in the walker's state stays valid while the document lives.
const PDFFont* PDFDoc::font(const Value& resources, std::string_view name) {
  Value dict = resources.get("Font").get(name);
  std::string key(name);
  key += '|';
  key += dict.get("BaseFont").name();
  auto [it, fresh] = fonts_.try_emplace(std::move(key));
  if (!fresh) return it->second.get();
  auto f = std::make_unique<PDFFont>();
  f->type0 = dict.get("Subtype").name() == "Type0";
  f->first = dict.get("FirstChar").integer().value_or(0);
  try {
    f->enc = r_->decoder(dict, &left_.contentBytes);
  } catch (...) {
    f->enc = nullptr;  // the strings of this font are written as their bytes
  }
  Value widths = dict.get("Widths");
  // Only the widths a byte can reach are kept: bytes are 0 to 255, counted from FirstChar.
  size_t reach = f->first >= 0 ? 256 : (f->first > -(int64_t{1} << 20) ? static_cast<size_t>(256 - f->first) : 0);
  // With FirstChar -10 the reach is 266, because byte 255 has index 265.
  size_t n = std::min(widths.size(), reach);
  f->widths.reserve(n);
  for (size_t i = 0; i < n; ++i) f->widths.push_back(widths.at(i).number());
  it->second = std::move(f);
  return it->second.get();
}

std::string PDFDoc::pageText(int index) {
  if (exhausted_ || index < 0 || index >= pages_) return {};
  TextWalker walker(this);
  try {
    // The index counts from 0, the reader's pages from 1.
    Value page = r_->page(index + 1);
    if (page.isNull()) return {};
    (void)walker.run(page.get("Contents"), r_->pageEntry(page, "Resources"), 0);  // an ended budget keeps the text so far
  } catch (...) {
    // A fault that no Form caught ends the page with what was written before it.
  }
  return tidy(walker.out());
}

base::Result<std::unique_ptr<PDFDoc>> openPDF(std::string_view bytes, const Budget& budget) {
  try {
    std::unique_ptr<PDFDoc> doc(new PDFDoc());
    // The reader is opened on the document's own copy, so the bytes must be in place before the
    // open call.
    doc->bytes_ = normalizePDF(bytes);
    doc->left_ = budget;
    auto r = Reader::open(doc->bytes_);
    if (!r) {
      const base::Error& err = r.error();
      if (err.Is(kErrNeedsPassword)) return base::Fail(kErrPasswordProtected);
      // This case is recognised by the word in the reader's message; if that wording changed, such
      // files would be reported as not readable.
      if (err.message().find("encryption") != std::string::npos) return base::Fail(kErrEncryptionUnsupported);
      return base::Fail(kErrNotReadable);
    }
    doc->r_ = std::move(*r);
    doc->pages_ = doc->r_->pageCount();
    return doc;
  } catch (...) {
    return base::Fail(kErrNotReadable);
  }
}

}  // namespace mirefold::documents
