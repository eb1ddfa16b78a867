#pragma once
// The --help texts of the program and of each of its commands, in the style of the GNU tools:
// a usage line, a one-line summary, the options in aligned columns. The manual page
// (packaging/kivotra.1) says the same at more length; tests/cli/help_test.sh holds the two to
// each other.
#include <span>
#include <string>
#include <string_view>

namespace kivotra::host {

// The help of `command` ("" for the program itself), or nullptr when there is no such command.
const char* commandHelp(std::string_view command);

// The commands that have a help text, in the order the program's help lists them.
std::span<const std::string_view> helpCommands();

// The second line of a usage error: "Try 'kivotra[ COMMAND] --help' for more information."
std::string helpHint(std::string_view command);

}  // namespace kivotra::host
