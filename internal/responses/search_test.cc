/*
 * Feeds JSON tool lists through translateTools, as the route does, and checks what findSearchTool
 * makes of the leftovers and the registry. Each row gives the client's list, whether a hosted tool
 * should be found and the domains it should carry.
 */
#include "internal/responses/search.h"
#include "tests/fakes/json.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mirefold::responses {
namespace {

using jsonx::Value;

using fakes::J;

TEST(FindSearchToolTest, Cases) {
  struct TestCase {
    std::string name;
    std::string clientTools;  // what translateTools gets
    bool found;
    std::vector<std::string> allowed;
  };
  // The last three rows turn on the flat name. A function under the namespace "functions" still
  // registers as plain "web_search" and so blocks the hosted tool, while one under "tools" gets
  // another flat name and leaves it available.
  const std::vector<TestCase> cases = {
      {"plain hosted tool", R"([{"type":"web_search"}])", true, {}},
      {"dated type", R"([{"type":"web_search_preview_2025_03_11"}])", true, {}},
      {"shorter type", R"([{"type":"web_searc"}])", false, {}},
      {"no hosted tool", R"([{"type":"function","name":"exec"},{"type":"file_search"}])", false, {}},
      {"domains: strings kept in order, others skipped",
       R"([{"type":"web_search","filters":{"allowed_domains":["b.example",7," a.example ",null]}}])",
       true,
       {"b.example", " a.example "}},
      {"first of two hosted tools counts",
       R"([{"type":"web_search","filters":{"allowed_domains":["one.example"]}},
           {"type":"web_search","filters":{"allowed_domains":["two.example"]}}])",
       true,
       {"one.example"}},
      {"domains not a list", R"([{"type":"web_search","filters":{"allowed_domains":"a.example"}}])", true, {}},
      {"client function web_search keeps the name",
       R"([{"type":"function","name":"web_search"},{"type":"web_search"}])", false, {}},
      {"client web_search inside namespace functions takes the flat name",
       R"([{"type":"namespace","name":"functions","tools":[{"type":"function","name":"web_search"}]},{"type":"web_search"}])",
       false,
       {}},
      {"namespaced web_search has another flat name",
       R"([{"type":"namespace","name":"tools","tools":[{"type":"function","name":"web_search"}]},{"type":"web_search"}])",
       true,
       {}},
  };
  for (const TestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The parsed list is a temporary that lives until the end of this statement, so array() may be
    // dereferenced here but not kept for later.
    TranslatedTools t = translateTools(*J(c.clientTools).array());
    std::optional<hooks::SearchLimits> tool = findSearchTool(t.untranslated, t.reg);
    ASSERT_EQ(tool.has_value(), c.found);
    if (!tool) continue;
    // findSearchTool writes only AllowedDomains, so the 5 and the empty BlockedDomains are the
    // values a fresh SearchLimits starts with.
    EXPECT_EQ(tool->MaxUses, 5);
    EXPECT_EQ(tool->AllowedDomains, c.allowed);
    EXPECT_TRUE(tool->BlockedDomains.empty());
  }
}

}  // namespace
}  // namespace mirefold::responses
