// A small PDF writer for tests and benchmarks: numbered objects written as text, pages under
// one page tree, and a correct cross-reference table, so every fixture is made by the test
// that reads it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirefold::documents::testing {

// A simple font without widths: every byte measures 500.
inline constexpr std::string_view kHelvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

class PDFWriter {
 public:
  PDFWriter();

  // A fresh object number, set later with set().
  int reserve();
  void set(int number, std::string body);
  int add(std::string body);
  // A stream whose dictionary holds Length and then the given entries; the data as it is.
  int stream(std::string_view data, std::string_view entries = "");
  // The same data compressed, with the FlateDecode filter.
  int flateStream(std::string_view data, std::string_view entries = "");

  // A page with one content stream and the given resources (a dictionary's text, or an
  // object reference).
  int page(std::string_view content, std::string_view resources);
  // A page whose dictionary holds the given entries besides Type and Parent.
  int pageWith(std::string_view entries);

  // Entries the page tree's root holds besides Type, Kids and Count (inherited resources).
  void setPagesEntries(std::string entries) { pagesEntries_ = std::move(entries); }
  // Text inserted at the very end of the file, after %%EOF.
  void setTrailingText(std::string text) { trailing_ = std::move(text); }

  std::string finish();

 private:
  std::vector<std::string> bodies_;  // by object number - 1
  std::vector<int> pages_;
  std::string pagesEntries_;
  std::string trailing_;
};

// Resources naming one font F1 with the given dictionary.
std::string fontResources(std::string_view fontDict);

// A document of one page per content, each with F1 set to fontDict.
std::string document(const std::vector<std::string>& contents, std::string_view fontDict = kHelvetica);

// The document encrypted with AES-256 and the given user password ("" opens without one).
std::string encrypted(const std::string& pdf, const char* userPassword);

}  // namespace mirefold::documents::testing
