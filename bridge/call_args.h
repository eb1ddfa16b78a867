#pragma once
// The arguments of one view call, read by name. A missing or mistyped argument throws, and the
// call registry answers the call with the exception's text:
//   "{call}: argument \"{name}\" must be a text" (… an object, … a list of texts, … a text or null)
//   "{call}: no {what} with id {id}"
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"

namespace kivotra::bridge {

class CallArgs {
 public:
  // `args` (a JSON object) must outlive this reader.
  CallArgs(std::string_view call, const Json& args) : call_(call), args_(args) {}

  // A required text.
  std::string text(const char* name) const;
  // An optional text: missing or null reads as nullopt.
  std::optional<std::string> optionalText(const char* name) const;
  // An optional finite number: missing or null reads as nullopt.
  std::optional<double> optionalNumber(const char* name) const;
  // A required object.
  const Json& object(const char* name) const;
  // A required list of texts.
  std::vector<std::string> textList(const char* name) const;

  // Throws "{call}: no {what} with id {id}" unless `exists`.
  void require(bool exists, const char* what, const std::string& id) const;

  // The required id argument "id", which must name an item `find` finds ("{call}: no {what}
  // with id {id}" otherwise).
  template <typename Find>
  std::string existingId(const char* what, Find find) const {
    std::string id = text("id");
    require(find(id) != nullptr, what, id);
    return id;
  }

  // The optional id argument "id" that, when given, must name an item `find` finds: a selection
  // (null selects nothing).
  template <typename Find>
  std::optional<std::string> selection(const char* what, Find find) const {
    std::optional<std::string> id = optionalText("id");
    if (id) require(find(*id) != nullptr, what, *id);
    return id;
  }

  std::string_view call() const { return call_; }
  const Json& json() const { return args_; }
  // Handlers that read the object themselves take it as it is.
  operator const Json&() const { return args_; }

 private:
  const Json* find(const char* name) const;
  [[noreturn]] void fail(const char* name, const char* what) const;

  std::string_view call_;
  const Json& args_;
};

}  // namespace kivotra::bridge
