/*
 * Runs native GTK file choosers for two host commands without blocking the caller. A handler
 * checks its arguments, turns the request away if a dialog is already up, and otherwise packs the
 * reply into a heap-allocated Request that travels with the dialog's response signal. onResponse
 * later reads or writes the chosen file and sends the reply. The parent window, the open flag and
 * the last folder are shared through state(), which takes no lock, so all of this belongs on the
 * GTK main thread.
 */
#include "host/window/file_dialogs.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/text.h"
#include "host/file_transfer.h"

namespace kivotra::host {
namespace {

constexpr const char* kOpenCommand = "open_file_dialog";
constexpr const char* kSaveCommand = "save_file_dialog";

struct DialogState {
  GtkWindow* parent = nullptr;
  bool open = false;
  // Where the next dialog starts: the folder of the last file chosen, else the documents folder.
  std::string lastFolder;
};

// One per process: there is one window.
DialogState& state() {
  static DialogState dialogs;
  return dialogs;
}

// Travels as the raw user data of the response signal; onResponse takes it back into a unique_ptr,
// which frees it on each return path.
struct Request {
  CommandReply reply;
  std::string text;  // what a save writes
};

// GLib returns null when no documents folder is configured, and a std::string must not be built
// from null, hence the fallback to the home folder.
std::string startFolder() {
  if (!state().lastFolder.empty()) return state().lastFolder;
  const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  return documents ? documents : g_get_home_dir();
}

// Also moves the start folder: choosing /home/u/a/b.json makes the next dialog start in /home/u/a.
// Without a local path it returns an empty string and leaves the folder alone; onResponse then
// answers as for a cancel.
std::string takeFileName(GtkFileChooser* chooser) {
  std::unique_ptr<char, decltype(&g_free)> path(gtk_file_chooser_get_filename(chooser), g_free);
  if (!path) return {};
  std::unique_ptr<char, decltype(&g_free)> folder(g_path_get_dirname(path.get()), g_free);
  state().lastFolder = folder.get();
  return path.get();
}

void onResponse(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<Request> request(static_cast<Request*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  bool saving = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE;
  // The path is copied out before the unref below, which gives up the reference showDialog got
  // when creating the dialog.
  std::string path = response == GTK_RESPONSE_ACCEPT ? takeFileName(chooser) : std::string();
  // Cleared before any reply goes out, so a caller that reacts to the answer by asking for another
  // dialog is not refused.
  state().open = false;
  g_object_unref(dialog);

  if (path.empty()) return request->reply(CommandOutcome::success(nullptr));
  if (saving) {
    std::string failure = writeChosenFile(path, request->text);
    if (!failure.empty()) return request->reply(CommandOutcome::failure(std::move(failure)));
    return request->reply(CommandOutcome::success(Json{{"path", path}}));
  }
  auto read = readChosenFile(path);
  if (auto* failure = std::get_if<std::string>(&read))
    return request->reply(CommandOutcome::failure(std::move(*failure)));
  auto& file = std::get<ChosenFile>(read);
  request->reply(CommandOutcome::success(Json{{"name", file.name}, {"text", file.text}}));
}

// The extensions (".json") as a filter of the dialog, with an "all files" filter after it.
void addFilters(GtkFileChooser* chooser, const std::vector<std::string>& extensions) {
  // Without extensions no filter is added, and the chooser shows files of every kind.
  if (extensions.empty()) return;
  GtkFileFilter* matching = gtk_file_filter_new();
  std::string label;
  for (const std::string& extension : extensions) {
    gtk_file_filter_add_pattern(matching, ("*" + extension).c_str());
    // The label mirrors the patterns: {".json", ".txt"} gives "*.json, *.txt".
    label += (label.empty() ? "*" : ", *") + extension;
  }
  gtk_file_filter_set_name(matching, label.c_str());
  gtk_file_chooser_add_filter(chooser, matching);
  GtkFileFilter* all = gtk_file_filter_new();
  gtk_file_filter_add_pattern(all, "*");
  gtk_file_filter_set_name(all, "所有文件");
  gtk_file_chooser_add_filter(chooser, all);
}

// The `extensions` argument: a list of texts, or the generic failure text.
std::optional<std::string> readExtensions(const Json& args, std::vector<std::string>& out) {
  // A missing or null argument means no restriction. As in the callers, nullopt stands for success
  // here, and a text for what went wrong.
  auto found = args.find("extensions");
  if (found == args.end() || found->is_null()) return std::nullopt;
  bool texts = found->is_array();
  // A value that is not an array is replaced by an empty one, so the loop does nothing and `texts`
  // stays false.
  for (const Json& item : texts ? *found : Json::array()) {
    if (!item.is_string())
      texts = false;
    else
      out.push_back(item.get<std::string>());
  }
  if (texts) return std::nullopt;
  return std::string("invalid args `extensions` for command `") + kOpenCommand +
         "`: expected a list of texts";
}

// Takes ownership of `request`. `prepare` runs before this returns, which is why the callers'
// lambdas may capture their locals by reference; the response handler runs later and must not.
void showDialog(GtkFileChooserAction action, const std::string& title, Request* request,
                const std::function<void(GtkFileChooser*)>& prepare) {
  bool saving = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), state().parent, action,
                                                             saving ? "保存" : "打开", "取消");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_current_folder(chooser, startFolder().c_str());
  prepare(chooser);
  g_signal_connect(dialog, "response", G_CALLBACK(onResponse), request);
  state().open = true;
  // Returns without waiting for the user; the outcome arrives in onResponse.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// Borrows the reply instead of taking it, because the caller still moves it into a Request when
// nothing is open.
bool refuseWhileOpen(const CommandReply& reply) {
  if (!state().open) return false;
  reply(CommandOutcome::failure("已有一个文件对话框打开"));
  return true;
}

void openFileDialog(const Json& args, CommandReply reply) {
  ArgReader reader(kOpenCommand, args);
  std::string title = reader.text("title");
  std::vector<std::string> extensions;
  std::optional<std::string> failure = reader.failure();
  // Runs only if the reader found nothing wrong, so the first failure is the one reported.
  if (!failure) failure = readExtensions(args, extensions);
  if (failure) return reply(CommandOutcome::failure(*failure));
  if (refuseWhileOpen(reply)) return;
  showDialog(GTK_FILE_CHOOSER_ACTION_OPEN, title, new Request{std::move(reply), {}},
             [&](GtkFileChooser* chooser) { addFilters(chooser, extensions); });
}

void saveFileDialog(const Json& args, CommandReply reply) {
  ArgReader reader(kSaveCommand, args);
  std::string suggested = reader.text("suggestedName");
  std::string text = reader.text("text");
  std::string title = reader.text("title");
  if (reader.failure()) return reply(CommandOutcome::failure(*reader.failure()));
  if (refuseWhileOpen(reply)) return;
  // The page makes the name safe already; the host does not rely on that.
  std::string name = base::safeFileName(suggested, "download");
  showDialog(GTK_FILE_CHOOSER_ACTION_SAVE, title, new Request{std::move(reply), std::move(text)},
             [&](GtkFileChooser* chooser) {
               // The chooser has to ask about replacing an existing file, since onResponse writes
               // to the accepted path without a question of its own.
               gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
               gtk_file_chooser_set_current_name(chooser, name.c_str());
             });
}

}  // namespace

void registerFileDialogCommands(CommandRegistry& registry, GtkWindow* parent) {
  state().parent = parent;
  registry.add(kOpenCommand, CommandRuns::Runtime, openFileDialog);
  registry.add(kSaveCommand, CommandRuns::Runtime, saveFileDialog);
}

void unregisterFileDialogCommands(CommandRegistry& registry) {
  registry.remove(kOpenCommand);
  registry.remove(kSaveCommand);
  state().parent = nullptr;
}

}  // namespace kivotra::host
