#include "core/base/json_util.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace kivotra::base {

namespace {

// Deeper values are refused: the library copies, compares and writes values recursively, and a
// record, file or message nested a hundred thousand levels deep would overflow the stack there
// long after it was read. No record or message of this program comes near this.
constexpr std::size_t kMaxJsonDepth = 1000;

// Builds the value the library's own parser would, without its cost on large records: that
// parser adds each member to its object as soon as the name is read, so every time the object
// grows, the members already in are copied (see objectWithRoom) — a record whose large members
// come first was copied whole several times while it was read. Here an object's members are
// gathered first and put into an object with room for them all when it closes.
class ValueBuilder {
 public:
  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return add(Json(value)); }
  bool string(Json::string_t& value) { return add(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))); }

  bool start_object(std::size_t) {
    if (open_.size() >= kMaxJsonDepth) return false;
    open_.emplace_back(/*isObject=*/true);
    return true;
  }

  bool key(Json::string_t& name) {
    open_.back().name = std::move(name);
    return true;
  }

  bool end_object() {
    Open done = std::move(open_.back());
    open_.pop_back();
    Json object = objectWithRoom(done.members.size());
    auto& members = object.get_ref<Json::object_t&>();
    for (auto& [name, value] : done.members) {
      // A name given twice keeps its first place and its last value, as with the library.
      auto [at, added] = members.emplace(std::move(name), std::move(value));
      if (!added) at->second = std::move(value);
    }
    return add(std::move(object));
  }

  bool start_array(std::size_t) {
    if (open_.size() >= kMaxJsonDepth) return false;
    open_.emplace_back(/*isObject=*/false);
    return true;
  }

  bool end_array() {
    Open done = std::move(open_.back());
    open_.pop_back();
    Json array = Json::array();
    array.get_ref<Json::array_t&>() = std::move(done.items);
    return add(std::move(array));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  Json take() { return std::move(root_); }

 private:
  // An object or array whose end has not been read yet.
  struct Open {
    explicit Open(bool isObject) : object(isObject) {}
    bool object;
    std::string name;
    std::vector<std::pair<std::string, Json>> members;
    std::vector<Json> items;
  };

  bool add(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
    } else if (Open& into = open_.back(); into.object) {
      into.members.emplace_back(std::move(into.name), std::move(value));
    } else {
      into.items.push_back(std::move(value));
    }
    return true;
  }

  std::vector<Open> open_;
  Json root_;
};

}  // namespace

std::optional<Json> parseJson(std::string_view text) {
  // The library's reader stops at a NUL byte as at the end of the text, so "{}\0anything" would
  // read as a whole "{}". JSON text never holds one (inside strings it must be escaped).
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  ValueBuilder builder;
  if (!Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true)) {
    return std::nullopt;
  }
  return builder.take();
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
