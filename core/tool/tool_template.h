#pragma once
// Filling a tool's URL and body templates from the arguments of a call.
#include <string>
#include <string_view>

#include "core/base/json.h"

namespace kivotra::tool {

// `tmpl` with every placeholder replaced: "{{", optional white space, a name of ASCII letters,
// digits, "_", "." or "-", optional white space, "}}". The name is looked up whole as a member
// of the flat object `arguments` (a dotted name is not walked into nested objects): an absent
// or null member gives "", a text itself, a number its shortest decimal form, a boolean "true"
// or "false", an object or list its compact JSON text. Everything else is kept as it is.
// Free-threaded.
std::string fillTemplate(std::string_view tmpl, const Json& arguments);

}  // namespace kivotra::tool
