/*
 * Type-checks a view call's arguments as they are read. The readers share one path: find gives a
 * pointer to the member, or null when it is absent, the reader tests the JSON type, and fail
 * throws. Nothing is converted, so the text "5" is refused where a number is wanted.
 */
#include "bridge/call_args.h"

#include <cmath>
#include <stdexcept>

namespace kivotra::bridge {

std::string CallArgs::text(const char* name) const {
  const Json* value = find(name);
  if (!value || !value->is_string()) fail(name, "must be a text");
  return value->get<std::string>();
}

std::optional<std::string> CallArgs::optionalText(const char* name) const {
  const Json* value = find(name);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) fail(name, "must be a text or null");
  return value->get<std::string>();
}

std::optional<double> CallArgs::optionalNumber(const char* name) const {
  const Json* value = find(name);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_number()) fail(name, "must be a number or null");
  double number = value->get<double>();
  // A Json value built in C++ can hold NaN or infinity, which is_number accepts, so this needs its
  // own test.
  if (!std::isfinite(number)) fail(name, "must be a number or null");
  return number;
}

const Json& CallArgs::object(const char* name) const {
  const Json* value = find(name);
  if (!value || !value->is_object()) fail(name, "must be an object");
  return *value;
}

std::vector<std::string> CallArgs::textList(const char* name) const {
  const Json* value = find(name);
  if (!value || !value->is_array()) fail(name, "must be a list of texts");
  std::vector<std::string> out;
  for (const Json& element : *value) {
    // One wrong element fails the whole list, as in ["a", 1]; an empty list passes.
    if (!element.is_string()) fail(name, "must be a list of texts");
    out.push_back(element.get<std::string>());
  }
  return out;
}

void CallArgs::require(bool exists, const char* what, const std::string& id) const {
  if (!exists) throw std::invalid_argument(std::string(call_) + ": no " + what + " with id " + id);
}

const Json* CallArgs::find(const char* name) const {
  // Without an object no argument exists: required readers throw and optional ones give nullopt.
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(name);
  return it == args_.end() ? nullptr : &*it;
}

void CallArgs::fail(const char* name, const char* what) const {
  throw std::invalid_argument(std::string(call_) + ": argument \"" + name + "\" " + what);
}

}  // namespace kivotra::bridge
