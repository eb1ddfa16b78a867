#include "core/tool/tool_template.h"

#include "core/base/placeholder.h"

namespace kivotra::tool {

std::string fillTemplate(std::string_view tmpl, const Json& arguments) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t pos = 0;
  while (auto placeholder = base::nextPlaceholder(tmpl, pos)) {
    out.append(tmpl.substr(pos, placeholder->start - pos));
    // The name is looked up whole: a dotted name is one member of the flat argument object.
    const Json* value = nullptr;
    if (arguments.is_object()) {
      auto member = arguments.find(placeholder->path);
      if (member != arguments.end()) value = &*member;
    }
    out += base::textForm(value);
    pos = placeholder->end;
  }
  out.append(tmpl.substr(pos));
  return out;
}

}  // namespace kivotra::tool
