#pragma once

// The settings page, embedded into the program at build time: the files of frontend/dist (the
// HTML page, its one script and its one stylesheet), or, in a build without node, the small
// placeholder page of frontend/stub. The desktop shell serves them from memory.

#include <span>
#include <string_view>

namespace mirefold::webui {

struct File {
  std::string_view Path;         // relative to the page's root: "index.html", "assets/index.js"
  std::string_view ContentType;  // with charset for text
  std::string_view Bytes;
};

// Every embedded file, in byte order of their paths.
std::span<const File> Files();

// Whether the real page is embedded (false: the placeholder of a build without node).
bool Built();

// The file a page address names: "/" (or nothing) is index.html, a leading "/" is dropped and
// so are a query and a fragment. Only the embedded paths themselves match; nullptr otherwise.
const File* Find(std::string_view path);

}  // namespace mirefold::webui
