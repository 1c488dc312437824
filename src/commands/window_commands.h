// Bodies of the window and clipboard commands. The window operations are carried out by the
// shell on the GTK main thread while the caller waits, so these must never run on the main
// thread; the dispatcher runs them in tasks of the runtime. No state, no events.
#pragma once

#include <string>

#include "core/app_handle.h"
#include "core/result.h"
#include "shell/command_call.h"

namespace velamor::commands {

// Each acts on the window of the calling page and answers the shell's error text on failure.
Result<> close_app(WindowHandle& window);
Result<> minimize_window(WindowHandle& window);
// Logical pixels, passed on unchecked.
Result<> resize_window(WindowHandle& window, double width, double height);
// Moves the window with the pointer while a mouse button is held.
Result<> start_drag(WindowHandle& window);
Result<> set_always_on_top(WindowHandle& window, bool always_on_top);

// Puts the text on the system clipboard as one job of the blocking pool and waits for it. On
// success the text is on the clipboard and stays there while the program runs; otherwise the
// clipboard's error text.
Result<> copy_to_clipboard(const AppHandlePtr& app, const std::string& text);

}  // namespace velamor::commands
