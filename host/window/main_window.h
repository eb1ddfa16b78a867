#pragma once
// The window "main": a GTK window whose whole surface is a WebKitGTK view showing the UI.
#include <gio/gio.h>

#include <filesystem>
#include <optional>
#include <string>

namespace kivotra::bridge {
class ViewBridge;
}

namespace kivotra::host {

struct HostContext;

struct WindowOptions {
  std::optional<std::filesystem::path> smokeSnapshot;  // --smoke-test PNG
  // What the page drives: its calls reach `views->calls()`, and the events of each loop turn are
  // pushed to the page as `window.__kivotraEvent?.(event or [events…])`. Null: the window
  // answers `app.*` calls only.
  bridge::ViewBridge* views = nullptr;
  // --bench-script: a script run in the page's main frame once its document is parsed, and the
  // call `bench.report` through which it hands figures out (see runMainWindow).
  std::optional<std::string> benchScript;
  // The registered application of this data folder (see single_instance.h): its "activate", sent
  // by a second start on the same folder, brings the window to the front. Null: none.
  GApplication* app = nullptr;
};

// Names the program for the desktop (WM_CLASS "kivotra", "Kivotra"; the icon
// com.kivotra.app of the icon theme) and opens the display; false and `failure` when there is
// none. Main thread; a second call does nothing.
bool openDisplay(std::string& failure);

// Opens the window "main" and runs the GTK loop until it closes. Returns the exit status,
// or sets `startupFailure` (and returns 1) when no display can be opened.
//
// With `smokeSnapshot`, the window writes a PNG of what it shows once the UI announces that it
// is ready, and closes with status 0; without an announcement within 30 s it closes with 1.
// With `benchScript`, the page gets the script and the call `bench.report` (only then): its
// argument object is written to stdout as one line of compact JSON, and an object with
// "done": true then closes the window with status 0, as a user closing it would.
// The window takes the size, position and maximised state of the data folder's window.json when
// they fit the screens, and writes them there when it closes (window_geometry.h). SIGTERM and
// SIGINT close it as the user would.
// The environment may ask for KIVOTRA_DEVTOOLS=1 (the web inspector) and KIVOTRA_DEV_URL (load
// the UI from a development server instead of the files built into the program).
// Main thread, once per process.
int runMainWindow(HostContext& host, const WindowOptions& options, std::string& startupFailure);

}  // namespace kivotra::host
