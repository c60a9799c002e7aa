/*
 * Reduces a page address to a bare path, cutting before the empty check so that "/?a" becomes
 * index.html, then scans Files().
 */
#include "internal/webui/webui.h"

namespace mirefold::webui {

const File* Find(std::string_view path) {
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) {
    path = path.substr(0, cut);
  }
  if (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  if (path.empty()) {
    path = "index.html";
  }
  for (const File& f : Files()) {
    if (f.Path == path) {
      return &f;
    }
  }
  return nullptr;
}

}  // namespace mirefold::webui
