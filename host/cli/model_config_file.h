#pragma once
// The --model-config FILE option of the command line: model configurations from a JSON list,
// used for one run and never stored.
#include <string>
#include <variant>
#include <vector>

#include "core/base/json.h"

namespace kivotra::host {

// The configurations in the file at `path` (JSON objects, each with its own non-empty "id"), or
// why they cannot be used.
std::variant<std::vector<Json>, std::string> readModelConfigFile(const std::string& path);

// The ids of the --models ID,… option, empty ones left out.
std::vector<std::string> splitModelIds(const std::string& list);

}  // namespace kivotra::host
