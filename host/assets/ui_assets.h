#pragma once
// The UI files built into the program (the Vite build of ui/, or a stand-in page in builds
// without the UI), looked up by their path relative to the UI's root.
#include <glib.h>

#include <string_view>

namespace kivotra::host {

// The bytes of the UI file `relative` ("index.html", "assets/index-B1x.js"), or nullptr when
// there is no such file. The caller owns the returned reference. Free-threaded.
GBytes* lookupUiFile(std::string_view relative);

}  // namespace kivotra::host
