/*
 * Turns two command line values into lists: a JSON file into checked model configurations, and a
 * comma-separated text into ids. Reading the file stops at the first problem and returns a text
 * with the path in it instead of a partial list.
 */
#include "host/cli/model_config_file.h"

#include <fstream>
#include <set>
#include <sstream>

#include "core/base/json_util.h"

namespace kivotra::host {

std::variant<std::vector<Json>, std::string> readModelConfigFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "cannot read " + path;
  std::stringstream text;
  text << file.rdbuf();
  // Text that does not parse becomes a null value and fails the array check below. An empty array
  // passes and gives an empty list.
  Json list = base::parseJson(text.str()).value_or(Json());
  if (!list.is_array()) return path + " is not a JSON list of model configurations";
  std::vector<Json> configs;
  std::set<std::string> ids;
  for (const Json& entry : list) {
    if (!entry.is_object()) return path + ": every entry must be a JSON object";
    // Answers are told apart by their model's id: two models of one id would give one answer
    // under two names.
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
      return path + ": every model needs a non-empty \"id\"";
    // `second` is false when the set already holds the id.
    if (!ids.insert(id->get<std::string>()).second)
      return path + ": the id \"" + id->get<std::string>() + "\" is given to two models";
    configs.push_back(entry);
  }
  return configs;
}

std::vector<std::string> splitModelIds(const std::string& list) {
  std::vector<std::string> ids;
  std::stringstream in(list);
  for (std::string id; std::getline(in, id, ',');)
    if (!id.empty()) ids.push_back(id);
  return ids;
}

}  // namespace kivotra::host
