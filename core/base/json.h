#pragma once
// The one JSON type of the project: member order is kept, because request bodies, exported
// documents and stored records are compared and read by people and peers in that order.
#include <nlohmann/json.hpp>

namespace kivotra {
using Json = nlohmann::ordered_json;
}  // namespace kivotra
