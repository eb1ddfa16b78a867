#pragma once
// Who the application is: shown in the window title, named in the data folder.

namespace kivotra::host {
inline constexpr const char* kDisplayName = "Kivotra";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kIdentifier = "com.kivotra.app";
}  // namespace kivotra::host
