#pragma once
// The URI scheme "kivotra" that serves the UI files built into the program to the web view:
// kivotra://app/ is the UI's root. Paths the UI does not have answer with index.html.
#include <webkit2/webkit2.h>

#include "host/assets/ui_files.h"  // uiFileForPath, contentTypeFor

namespace kivotra::host {

inline constexpr const char* kUiScheme = "kivotra";
// The origin of the embedded UI, and its start page.
inline constexpr const char* kUiOrigin = "kivotra://app";
inline constexpr const char* kUiStartUri = "kivotra://app/";

// Registers the scheme on `context` and marks it secure (the page is a secure context) and
// local (no remote page may load from it). Main thread, once per context, before any load.
void registerUiScheme(WebKitWebContext* context);

}  // namespace kivotra::host
