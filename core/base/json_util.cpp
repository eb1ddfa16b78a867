#include "core/base/json_util.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kivotra::base {

std::optional<Json> parseJson(std::string_view text) {
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string dumpJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dumpJsonPretty(const Json& value, int indent) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Json objectWithRoom(std::size_t members) {
  Json object = Json::object();
  object.get_ref<Json::object_t&>().reserve(members);
  return object;
}

const Json* findMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string stringOr(const Json& object, std::string_view key, std::string_view fallback) {
  const Json* member = findMember(object, key);
  if (member == nullptr || !member->is_string()) return std::string(fallback);
  return member->get<std::string>();
}

bool boolOr(const Json& object, std::string_view key, bool fallback) {
  const Json* member = findMember(object, key);
  if (member == nullptr || !member->is_boolean()) return fallback;
  return member->get<bool>();
}

double numberOr(const Json& object, std::string_view key, double fallback) {
  const Json* member = findMember(object, key);
  if (member == nullptr || !member->is_number()) return fallback;
  double value = member->get<double>();
  return std::isfinite(value) ? value : fallback;
}

std::int64_t integerOr(const Json& object, std::string_view key, std::int64_t fallback) {
  const Json* member = findMember(object, key);
  if (member == nullptr || !member->is_number()) return fallback;
  if (member->is_number_integer()) {
    if (member->is_number_unsigned()) {
      auto u = member->get<std::uint64_t>();
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      return static_cast<std::int64_t>(std::min(u, kMax));
    }
    return member->get<std::int64_t>();
  }
  double value = member->get<double>();
  if (!std::isfinite(value)) return fallback;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(value));
}

Json jsonNumber(double value) {
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9007199254740992.0)
    return Json(static_cast<std::int64_t>(value));
  return Json(value);
}

Json unknownMembers(const Json& object, std::initializer_list<std::string_view> known) {
  Json rest = Json::object();
  if (!object.is_object()) return rest;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::find(known.begin(), known.end(), it.key()) == known.end()) rest[it.key()] = it.value();
  }
  return rest;
}

}  // namespace kivotra::base
