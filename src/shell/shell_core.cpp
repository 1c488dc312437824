/*
 * Builds one entry per window definition from the application context, each with that window's
 * access rules, and holds the two steps that need the finished core: making the application handle
 * and ending the main loop once no window is left.
 */
#include "shell/shell_core.h"

#include "shell/shell_handles.h"

namespace velamor::gtk_shell {

ShellCore::ShellCore(const ApplicationContext& context, bool link_opener, CommandHandler handler)
    : identity_(context.identity),
      assets_(context.assets),
      link_opener_(link_opener),
      handler_(std::move(handler)) {
  for (const auto& window : context.windows) {
    auto entry = std::make_unique<ViewEntry>();
    entry->core = this;
    entry->index = entries_.size();
    entry->definition = window;
    // Every matching rule set is assigned in turn, so with two sets for one label the last one
    // wins.
    for (const auto& rules : context.access) {
      if (rules.window_label == window.label) entry->rules = rules;
    }
    if (entry->rules.window_label != window.label) {
      // A window without rules reaches nothing.
      entry->rules = AccessRules{window.label, false, false, false, {}};
    }
    entries_.push_back(std::move(entry));
  }
}

void ShellCore::init_handle() {
  // weak_from_this needs the core to be owned by a shared_ptr already, which is why this cannot be
  // done in the constructor.
  app_ = std::make_shared<GtkAppHandle>(weak_from_this(), identity_.identifier);
}

void ShellCore::quit_if_no_window() {
  for (const auto& e : entries_) {
    if (e->window != nullptr) return;
  }
  gtk_main_quit();
}

}  // namespace velamor::gtk_shell
