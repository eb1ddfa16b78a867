#pragma once
// The window's open and save dialogs as host commands: `open_file_dialog` {title, extensions}
// answers {name, text} of the file the user picked, `save_file_dialog` {suggestedName, text,
// title} writes the text where the user chose and answers {path}; both answer null when the
// user cancels. Only the window registers them, and only the window's permission set holds
// them: a browser of serve mode must not make dialogs pop up on the desktop, nor read or
// write the user's files.
#include <gtk/gtk.h>

#include "host/commands/command_registry.h"

namespace kivotra::host {

// Registers both commands with dialogs transient for `parent`. One dialog is open at a time:
// a second request while one is up fails. `parent` must outlive the registration; call
// unregisterFileDialogCommands before it goes. Main thread.
void registerFileDialogCommands(CommandRegistry& registry, GtkWindow* parent);
void unregisterFileDialogCommands(CommandRegistry& registry);

}  // namespace kivotra::host
