#pragma once
// Hands a folder or a web address to the desktop ("xdg-open"), which shows it outside the app.
#include <optional>
#include <string>

namespace kivotra::host {

// Starts "xdg-open target" directly (no shell) and does not wait for it. nullopt once the
// program has started, else the system's description ("No such file or directory").
std::optional<std::string> startDesktopOpener(const std::string& target);

// True for the link targets the window may hand to the desktop browser: http, https, mailto.
bool isExternallyOpenable(const std::string& uri);

}  // namespace kivotra::host
