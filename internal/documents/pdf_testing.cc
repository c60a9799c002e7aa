/*
 * Builds small PDF files as strings for the tests. PDFWriter collects object bodies under numbers
 * given out in order, and finish() then adds the catalog and page tree and lays everything out
 * with a cross-reference table. The free functions wrap this for common fixtures, and encrypted()
 * passes a finished file through qpdf.
 */
#include "internal/documents/pdf_testing.h"

#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <memory>

namespace mirefold::documents::testing {

// Objects 1 and 2 are the catalog and the page tree's root, written by finish().
PDFWriter::PDFWriter() : bodies_(2) {}

// An object's number is its index in bodies_ plus one. The first two slots are taken, so the first
// call returns 3.
int PDFWriter::reserve() {
  bodies_.emplace_back();
  return static_cast<int>(bodies_.size());
}

// The number must come from reserve() or add(). Bodies set for 1 and 2 are overwritten by
// finish().
void PDFWriter::set(int number, std::string body) { bodies_[static_cast<size_t>(number - 1)] = std::move(body); }

int PDFWriter::add(std::string body) {
  int n = reserve();
  set(n, std::move(body));
  return n;
}

// Length counts the data alone, without the line feed put before endstream.
int PDFWriter::stream(std::string_view data, std::string_view entries) {
  std::string body = "<< /Length " + std::to_string(data.size()) + " " + std::string(entries) + " >>\nstream\n";
  body += data;
  body += "\nendstream";
  return add(std::move(body));
}

int PDFWriter::flateStream(std::string_view data, std::string_view entries) {
  Pl_Buffer out("flate out");
  Pl_Flate flate("flate", &out, Pl_Flate::a_deflate);
  flate.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Flushes the rest of the compressed data into out, so the buffer may be fetched only after
  // this.
  flate.finish();
  auto buf = out.getBufferSharedPointer();
  std::string packed(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
  return stream(packed, "/Filter /FlateDecode " + std::string(entries));
}

int PDFWriter::page(std::string_view content, std::string_view resources) {
  int c = stream(content);
  return pageWith("/Contents " + std::to_string(c) + " 0 R /Resources " + std::string(resources));
}

int PDFWriter::pageWith(std::string_view entries) {
  int n = add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + std::string(entries) + " >>");
  // The order of these numbers is the page order in Kids.
  pages_.push_back(n);
  return n;
}

std::string PDFWriter::finish() {
  bodies_[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  std::string kids;
  for (int p : pages_) kids += std::to_string(p) + " 0 R ";
  bodies_[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages_.size()) + " " +
               pagesEntries_ + " >>";
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < bodies_.size(); ++i) {
    // The offset is taken before the object is appended. The first one is 15, the length of the
    // header and the comment below it.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + bodies_[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(bodies_.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    std::string num = std::to_string(off);
    // Entries must be exactly 20 bytes, so offsets are padded to ten digits: 15 becomes
    // 0000000015.
    out += std::string(10 - num.size(), '0') + num + " 00000 n \n";
  }
  out += "trailer\n<< /Size " + std::to_string(bodies_.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n" + trailing_;
  return out;
}

std::string fontResources(std::string_view fontDict) {
  return "<< /Font << /F1 " + std::string(fontDict) + " >> >>";
}

std::string document(const std::vector<std::string>& contents, std::string_view fontDict) {
  PDFWriter w;
  for (const auto& c : contents) w.page(c, fontResources(fontDict));
  return w.finish();
}

std::string encrypted(const std::string& pdf, const char* userPassword) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("fixture", pdf.data(), pdf.size());
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setStaticID(true);
  // The owner password is fixed, so the file is encrypted even when userPassword is empty.
  w.setR6EncryptionParameters(userPassword, "owner secret", true, true, true, true, true, true, qpdf_r3p_full, true);
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

}  // namespace mirefold::documents::testing
