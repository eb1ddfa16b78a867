#pragma once
// The run variables and the values nodes read from them: paths, templates, and the text and
// number forms of values. Every node kind reads its config through these, so a placeholder
// means the same in a prompt, a condition, a URL and a tool's arguments.
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/base/json.h"

namespace kivotra::workflow {

// A template may not produce a value larger than this (about its JSON text's size in bytes): a
// template that doubles a variable in a loop, or one that copies the whole variables map into
// itself, would otherwise grow without bound. Producing one throws TemplateTooLarge.
inline constexpr std::size_t kMaxTemplateValueBytes = std::size_t{16} << 20;

// "模板生成的值过大（超过 {limit in MB} MB）".
class TemplateTooLarge : public std::runtime_error {
 public:
  explicit TemplateTooLarge(std::size_t limit);
};

// The variables of one run: one map from name to value that every node reads and writes. Names
// keep the order they were first set in (the views show them so). An index by name keeps every
// lookup constant-time however many variables a long run sets.
class RunVariables {
 public:
  RunVariables() = default;
  // The members of `object` (an object; anything else gives none), in their order.
  explicit RunVariables(const Json& object);

  // The value of `name`, or nullptr.
  const Json* find(std::string_view name) const;
  // Sets `name` to `value`: a new name goes last, a known one keeps its place.
  void set(std::string_view name, Json value);
  // Sets `name`, or, for nullopt, makes it missing: what a binding to a path that leads nowhere
  // does (its lookups then lead nowhere too).
  void setOrUnset(std::string_view name, std::optional<Json> value);
  // The whole map as a JSON object.
  const Json& json() const { return map_; }
  std::size_t size() const { return map_.size(); }

  // The largest value a template may produce from these variables.
  std::size_t valueLimit() const { return valueLimit_; }
  void setValueLimit(std::size_t bytes) { valueLimit_ = bytes; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };
  Json map_ = Json::object();
  std::size_t valueLimit_ = kMaxTemplateValueBytes;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

// The value at `path` in `variables`: the path is split at "." with empty segments dropped, and
// each segment takes the member of that name of an object, or the element at that decimal index
// of a list; anything else leads nowhere (nullptr). A path of no segment at all (only dots)
// denotes the whole variables map (throwing TemplateTooLarge when it has grown too large to be
// copied). The pointer refers into `variables`. Free-threaded.
const Json* lookupPath(const RunVariables& variables, std::string_view path);
// The same walk from any JSON value.
const Json* lookupPath(const Json& root, std::string_view path);

// The value `tmpl` stands for: a template that is not text is itself; a text that is exactly one
// placeholder is the value at its path (of whatever type; nullopt when the path leads nowhere);
// any other text is the text with every placeholder replaced by the text form of its value.
// Free-threaded; throws TemplateTooLarge.
std::optional<Json> resolveTemplate(const Json& tmpl, const RunVariables& variables);

// The text form (base::textForm) of resolveTemplate(tmpl).
std::string resolveText(const Json& tmpl, const RunVariables& variables);

// resolveText for templates of JSON texts (tool arguments, request headers): a placeholder that
// stands inside a string literal of a template that is JSON once filled gets its value escaped
// for that string, so a value holding a quote stays one string instead of closing it and adding
// members. Placeholders outside string literals, and templates that are not JSON, are filled as
// resolveText fills them. Free-threaded; throws TemplateTooLarge.
std::string resolveJsonTemplate(std::string_view tmpl, const RunVariables& variables);

// The number a value reads as: a number itself; a text, trimmed, as a decimal number (the empty
// text 0, other non-numbers NaN); true 1; false and null 0; absent (nullptr), objects and lists
// NaN. Free-threaded.
double numberForm(const Json* value);

// The JSON value a text holds: `fallback` for a value that is not text, a text that is blank, or
// one that does not parse. Free-threaded.
Json parseJsonOr(const Json* value, Json fallback);
Json parseJsonOr(std::string_view text, Json fallback);

// Whether a value is truthy the way the condition node's fallback test reads it: false for
// absent, null, false, 0, NaN and the empty text; true otherwise. Free-threaded.
bool isTruthy(const Json* value);

}  // namespace kivotra::workflow
