/*
 * Tests the embedded settings page through Find, Files and Built. Lookups are compared by pointer,
 * so every spelling of the start page must lead to the same record, and the content checks read
 * the embedded bytes whichever page was built in.
 */
#include "internal/webui/webui.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace mirefold::webui {
namespace {

TEST(WebUI, FindsTheFilesOfAPageAddress) {
  const File* index = Find("index.html");
  ASSERT_NE(index, nullptr);
  struct Case {
    std::string_view path;
    const File* want;
  };
  // "/?bridge=abc#/launch/codex" is cut at "?" to "/", then to nothing, which means index.html.
  // "//index.html" loses only one slash, and the "/index.html" left over matches no path.
  const Case cases[] = {
      {"", index},
      {"/", index},
      {"/index.html", index},
      {"index.html", index},
      {"/?bridge=abc#/launch/codex", index},
      {"/index.html#/update", index},
      {"/missing.js", nullptr},
      {"/../CMakeLists.txt", nullptr},
      {"//index.html", nullptr},
      {"/INDEX.HTML", nullptr},
      {"/assets", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Find(c.path), c.want) << c.path;
  }
}

TEST(WebUI, IndexNamesItsPageAndEveryFileItLoadsIsEmbedded) {
  const File* index = Find("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->ContentType, "text/html; charset=utf-8");
  const std::string html(index->Bytes);
  EXPECT_NE(html.find("<title>mirefold Settings</title>"), std::string::npos);
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);

  // The page loads its assets by relative address; each must be served from memory.
  const std::regex ref(R"re((?:src|href)="\./([^"]+)")re");
  int refs = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
    ++refs;
    // The capture leaves out "./", so src="./assets/index.js" gives "assets/index.js"; the slash
    // added below makes it a page address.
    const std::string path = (*it)[1];
    const File* f = Find("/" + path);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_FALSE(f->Bytes.empty()) << path;
  }
  // The real page is one script and one stylesheet; the placeholder loads nothing.
  EXPECT_EQ(refs, Built() ? 2 : 0);
}

TEST(WebUI, TypesFollowTheFileNames) {
  ASSERT_FALSE(Files().empty());
  for (const File& f : Files()) {
    const std::string_view p = f.Path;
    if (p.ends_with(".js")) {
      EXPECT_EQ(f.ContentType, "text/javascript; charset=utf-8") << p;
    } else if (p.ends_with(".css")) {
      EXPECT_EQ(f.ContentType, "text/css; charset=utf-8") << p;
    } else if (p.ends_with(".html")) {
      EXPECT_EQ(f.ContentType, "text/html; charset=utf-8") << p;
    }
    EXPECT_FALSE(p.starts_with('/')) << p;
  }
  // The placeholder has neither file, so these hold for the real page only.
  if (Built()) {
    EXPECT_NE(Find("/assets/index.js"), nullptr);
    EXPECT_NE(Find("/assets/index.css"), nullptr);
  }
}

}  // namespace
}  // namespace mirefold::webui
