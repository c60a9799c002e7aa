// Finding the client's hosted web-search tool on the Responses route. The searches themselves,
// their outcomes and what the model reads back are shared with the other front ends
// (hooks/websearch.h, completions/completions.h).
#pragma once

#include <optional>

#include "internal/hooks/websearch.h"
#include "internal/jsonx/jsonx.h"
#include "internal/responses/tools.h"

namespace mirefold::responses {

// The hosted tool among the tools translateTools left untranslated: the first whose "type"
// begins with "web_search", with its "filters"."allowed_domains" strings in order and the
// route's fixed limit of searches. None when there is no such tool, or when the client declared
// its own tool under the flat name "web_search" (its calls then go to the client as usual).
std::optional<hooks::SearchLimits> findSearchTool(const jsonx::Array& untranslated, const Registry& reg);

}  // namespace mirefold::responses
