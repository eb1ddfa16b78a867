#include "host/window/main_window.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "bridge/call_registry.h"
#include "bridge/view_bridge.h"
#include "host/desktop_open.h"
#include "host/host_calls.h"
#include "host/host_context.h"
#include "host/identity.h"
#include "host/window/file_dialogs.h"
#include "host/window/navigation_policy.h"
#include "host/window/script_bridge.h"
#include "host/window/ui_scheme.h"
#include "host/window/window_geometry.h"

namespace kivotra::host {

namespace {

constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 800;
constexpr int kMinimumWidth = 900;
constexpr int kMinimumHeight = 600;
constexpr guint kSmokeTimeoutSeconds = 30;
constexpr guint kGeometrySaveDelayMs = 500;
// The dark theme's page colour: what shows before the page has painted, instead of a white
// flash.
constexpr GdkRGBA kBackground = {14 / 255.0, 14 / 255.0, 19 / 255.0, 1.0};

struct MainWindow {
  WindowOptions options;
  std::string uiOrigin;
  bridge::CallRegistry ownCalls;  // without a ViewBridge
  bridge::CallRegistry* calls = &ownCalls;
  std::unique_ptr<ScriptBridge> scriptBridge;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  int exitStatus = 0;
  bool finished = false;
  bool snapshotStarted = false;
  guint smokeTimeout = 0;
  std::vector<guint> signalSources;
  gulong activateHandler = 0;
  // window.json in the data folder (none without a data folder), and the geometry to write
  // there: tracked while the window lives, since it is gone once the user closed it.
  std::optional<std::filesystem::path> geometryFile;
  WindowGeometry geometry;
  bool geometryKnown = false;
  guint geometrySave = 0;  // a save waiting for the moves and resizes to settle
};

void finish(MainWindow& w, int status) {
  if (w.finished) return;
  w.finished = true;
  w.exitStatus = status;
  gtk_main_quit();
}

void openExternally(const std::string& uri) {
  if (auto failure = startDesktopOpener(uri))
    std::cerr << "kivotra: cannot open " << uri << ": " << *failure << "\n";
}

NavigationRequest describe(WebKitNavigationAction* action, bool newWindow) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  return NavigationRequest{
      uri ? uri : "",
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED,
      newWindow,
      webkit_navigation_action_is_user_gesture(action) != FALSE,
  };
}

// Applies the verdict; true when the view may go ahead.
bool follow(const NavigationRequest& request, const MainWindow& w) {
  switch (decideNavigation(request, w.uiOrigin)) {
    case NavigationVerdict::Load:
      return true;
    case NavigationVerdict::OpenExternally:
      openExternally(request.uri);
      return false;
    case NavigationVerdict::Drop:
      return false;
  }
  return false;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: WebKit's own handling
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(navigation);
  bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  if (follow(describe(action, newWindow), *static_cast<MainWindow*>(data)))
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

// window.open() arrives here only, never as a new-window policy decision.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  follow(describe(action, true), *static_cast<MainWindow*>(data));
  return nullptr;
}

void onLoadFailed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error, gpointer) {
  // Our own policy cancels loads it drops: not worth a line.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      g_error_matches(error, WEBKIT_POLICY_ERROR,
                      WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
    return;
  std::cerr << "kivotra: cannot load " << (uri ? uri : "") << ": " << error->message << "\n";
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
  auto& w = *static_cast<MainWindow*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                         : "ended by the program";
  std::cerr << "kivotra: the web view's process ended: " << why << "\n";
  // A smoke run waits for an announcement that can no longer come.
  if (w.options.smokeSnapshot) finish(w, 1);
}

void onSnapshot(GObject* view, GAsyncResult* result, gpointer data) {
  auto& w = *static_cast<MainWindow*>(data);
  GError* error = nullptr;
  cairo_surface_t* surface =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!surface) {
    std::cerr << "kivotra: smoke test: no snapshot: " << error->message << "\n";
    g_error_free(error);
    finish(w, 1);
    return;
  }
  std::string file = w.options.smokeSnapshot->string();
  cairo_status_t written = cairo_surface_write_to_png(surface, file.c_str());
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) {
    std::cerr << "kivotra: smoke test: cannot write " << file << ": "
              << cairo_status_to_string(written) << "\n";
    finish(w, 1);
    return;
  }
  finish(w, 0);
}

void onUiReady(MainWindow& w) {
  if (!w.options.smokeSnapshot || w.snapshotStarted || !w.view) return;
  w.snapshotStarted = true;
  webkit_web_view_get_snapshot(w.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               nullptr, onSnapshot, &w);
}

gboolean onSmokeTimeout(gpointer data) {
  auto& w = *static_cast<MainWindow*>(data);
  w.smokeTimeout = 0;
  std::cerr << "kivotra: smoke test: the UI did not announce that it was ready (\"app.ready\") "
               "within "
            << kSmokeTimeoutSeconds << " s\n";
  finish(w, 1);
  return G_SOURCE_REMOVE;
}

void onDestroy(GtkWidget*, gpointer data) {
  auto& w = *static_cast<MainWindow*>(data);
  w.window = nullptr;
  w.view = nullptr;
  // Closed by the user: the normal end, except for a smoke run that has no snapshot yet.
  finish(w, w.options.smokeSnapshot ? 1 : 0);
}

// Hands the events of one loop turn (one event's JSON or an array of several) to the page as one
// script: each evaluation is a round trip to the web process. A page that has not loaded yet (or
// has no handler) drops them and takes a snapshot instead.
void deliverEvents(MainWindow& w, const std::string& events) {
  if (!w.view) return;
  std::string script = "window.__kivotraEvent?.(" + events + ");";
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

WebKitWebView* createView(MainWindow& w) {
  WebKitWebContext* context = webkit_web_context_get_default();
  registerUiScheme(context);

  WebKitSettings* settings = webkit_settings_new();
  // Compositing costs about 80 MiB of memory for nothing this UI needs.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const char* devtools = g_getenv("KIVOTRA_DEVTOOLS");
  webkit_settings_set_enable_developer_extras(settings,
                                              devtools && std::strcmp(devtools, "1") == 0);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (w.options.benchScript) {
    // Once the document is parsed: the benchmark watches the page build itself from there.
    WebKitUserScript* script =
        webkit_user_script_new(w.options.benchScript->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  w.scriptBridge = std::make_unique<ScriptBridge>(content, *w.calls, [&w] { onUiReady(w); });

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                   settings, "user-content-manager", content, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  webkit_web_view_set_background_color(view, &kBackground);

  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), &w);
  g_signal_connect(view, "create", G_CALLBACK(onCreate), &w);
  g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), &w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), &w);
  return view;
}

void restoreGeometry(MainWindow& w, GtkWindow* window) {
  if (!w.geometryFile) return;
  std::ifstream file(*w.geometryFile, std::ios::binary);
  if (!file) return;
  std::stringstream text;
  text << file.rdbuf();
  // A file that is not a geometry (cut short, edited by hand) is as good as none.
  std::optional<WindowGeometry> saved = parseWindowGeometry(text.str());
  if (!saved) return;
  std::vector<ScreenRect> workAreas;
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    workAreas.push_back({area.x, area.y, area.width, area.height});
  }
  RestoredGeometry restored =
      fitToScreens(*saved, workAreas, {0, 0, kMinimumWidth, kMinimumHeight});
  if (restored.size)
    gtk_window_set_default_size(window, restored.size->width, restored.size->height);
  if (restored.position) gtk_window_move(window, restored.position->x, restored.position->y);
  if (restored.maximized) gtk_window_maximize(window);
}

void saveGeometry(const MainWindow& w);

gboolean onGeometrySettled(gpointer data) {
  auto& w = *static_cast<MainWindow*>(data);
  w.geometrySave = 0;
  saveGeometry(w);
  return G_SOURCE_REMOVE;
}

// Written when the window has kept still for a moment, not only at the end: a window that is
// killed or crashes still comes back as it was.
void geometryChanged(MainWindow& w) {
  w.geometryKnown = true;
  if (!w.geometrySave) w.geometrySave = g_timeout_add(kGeometrySaveDelayMs, onGeometrySettled, &w);
}

gboolean onConfigure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto& w = *static_cast<MainWindow*>(data);
  // The frame to come back to after a maximised run is the one from before it.
  if (gtk_window_is_maximized(GTK_WINDOW(widget))) return FALSE;
  ScreenRect& frame = w.geometry.frame;
  gtk_window_get_position(GTK_WINDOW(widget), &frame.x, &frame.y);
  gtk_window_get_size(GTK_WINDOW(widget), &frame.width, &frame.height);
  geometryChanged(w);
  return FALSE;
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto& w = *static_cast<MainWindow*>(data);
  bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (maximized == w.geometry.maximized) return FALSE;
  w.geometry.maximized = maximized;
  geometryChanged(w);
  return FALSE;
}

// Written whole or not at all: a temporary file renamed over the old one.
void saveGeometry(const MainWindow& w) {
  if (!w.geometryFile || !w.geometryKnown) return;
  std::filesystem::path temporary = w.geometryFile->string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << windowGeometryText(w.geometry);
    if (!file.flush()) {
      std::cerr << "kivotra: cannot write " << temporary.string() << "\n";
      return;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, *w.geometryFile, ec);
  if (ec)
    std::cerr << "kivotra: cannot write " << w.geometryFile->string() << ": " << ec.message()
              << "\n";
}

gboolean onCloseSignal(gpointer data) {
  // As the user closing the window: the stores are written before the process ends.
  finish(*static_cast<MainWindow*>(data), 0);
  return G_SOURCE_CONTINUE;
}

void onActivate(GApplication*, gpointer data) {
  auto& w = *static_cast<MainWindow*>(data);
  if (w.window) gtk_window_present(GTK_WINDOW(w.window));
}

GtkWidget* createWindow(MainWindow& w) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), kDisplayName);
  gtk_window_set_default_size(GTK_WINDOW(window), kDefaultWidth, kDefaultHeight);
  GdkGeometry geometry{};
  geometry.min_width = kMinimumWidth;
  geometry.min_height = kMinimumHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // Without a remembered position that fits, the window manager places the window.
  restoreGeometry(w, GTK_WINDOW(window));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w.view));
  g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), &w);
  g_signal_connect(window, "configure-event", G_CALLBACK(onConfigure), &w);
  g_signal_connect(window, "window-state-event", G_CALLBACK(onWindowState), &w);
  // Tells the desktop which application the window is (its Wayland app id, GNOME's matching).
  if (w.options.app) gtk_window_set_application(GTK_WINDOW(window), GTK_APPLICATION(w.options.app));
  return window;
}

}  // namespace

bool openDisplay(std::string& failure) {
  static bool opened = false;
  if (opened) return true;
  // WM_CLASS is the program name and its class: "kivotra", "Kivotra" (StartupWMClass of the
  // desktop entry).
  g_set_prgname("kivotra");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    failure = std::string("cannot open display: ") + (display ? display : "");
    return false;
  }
  gdk_set_program_class(kDisplayName);
  // From the icon theme (hicolor, installed by the package).
  gtk_window_set_default_icon_name(kIdentifier);
  opened = true;
  return true;
}

int runMainWindow(HostContext& host, const WindowOptions& options, std::string& startupFailure) {
  if (!openDisplay(startupFailure)) return 1;

  MainWindow w;
  w.options = options;
  if (auto dataDir = host.paths.dataDir()) w.geometryFile = *dataDir / kWindowGeometryName;
  std::string startUri = kUiStartUri;
  w.uiOrigin = kUiOrigin;
  if (const char* devUrl = g_getenv("KIVOTRA_DEV_URL"); devUrl && *devUrl) {
    auto origin = originOf(devUrl);
    if (!origin) {
      startupFailure = std::string("KIVOTRA_DEV_URL is not a web address: ") + devUrl;
      return 1;
    }
    startUri = devUrl;
    w.uiOrigin = *origin;
  }
  if (options.views) w.calls = &options.views->calls();
  bridge::registerAppCalls(*w.calls, {kDisplayName, kVersion});
  registerHostCalls(*w.calls, host.registry, windowPermissions());
  if (options.benchScript) {
    // Figures go to stdout as they come, so the harness can sample the processes at that moment.
    w.calls->addSync("bench.report", [&w](const bridge::CallArgs& args) {
      std::string line = args.json().dump(-1, ' ', false, Json::error_handler_t::replace);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      auto done = args.json().find("done");
      if (done != args.json().end() && *done == true) finish(w, 0);
      return bridge::CallOutcome::success();
    });
  }

  w.view = createView(w);
  if (options.views)
    options.views->setEventDelivery([&w](const std::string& events) { deliverEvents(w, events); });
  w.window = createWindow(w);
  registerFileDialogCommands(host.registry, GTK_WINDOW(w.window));
  if (options.smokeSnapshot)
    w.smokeTimeout = g_timeout_add_seconds(kSmokeTimeoutSeconds, onSmokeTimeout, &w);

  for (int signal : {SIGTERM, SIGINT})
    w.signalSources.push_back(g_unix_signal_add(signal, onCloseSignal, &w));
  if (options.app)
    w.activateHandler = g_signal_connect(options.app, "activate", G_CALLBACK(onActivate), &w);

  webkit_web_view_load_uri(w.view, startUri.c_str());
  gtk_widget_show_all(w.window);
  gtk_widget_grab_focus(GTK_WIDGET(w.view));
  gtk_main();

  if (w.geometrySave) g_source_remove(w.geometrySave);
  saveGeometry(w);
  for (guint source : w.signalSources)
    g_source_remove(source);
  if (w.activateHandler) g_signal_handler_disconnect(options.app, w.activateHandler);

  if (options.views) options.views->setEventDelivery({});
  unregisterFileDialogCommands(host.registry);
  if (w.smokeTimeout) g_source_remove(w.smokeTimeout);
  if (w.window) gtk_widget_destroy(w.window);  // finished already: no second quit
  return w.exitStatus;
}

}  // namespace kivotra::host
