/*
 * Builds the single context the shell starts with: the program's identity, one borderless,
 * transparent, resizable window labelled "main" that shows index.html, and access rules for that
 * window's page. The rules let the page call program commands, receive events, drag the window and
 * run five window operations. Building fails only when the embedded asset table lacks the page the
 * window loads.
 */
#include "app/application_context.h"

#include "core/identity.h"
#include "shell/web_assets.h"

namespace velamor {

Result<ApplicationContext> build_application_context() {
  ApplicationContext context;
  context.identity = {APP_DISPLAY_NAME, APP_IDENTIFIER, APP_VERSION};

  WindowDefinition main;
  main.label = "main";
  main.title = APP_DISPLAY_NAME;
  main.page = "index.html";
  main.width = 560;
  main.height = 460;
  main.min_width = 460;
  main.min_height = 130;
  main.centred = true;
  main.decorations = false;
  main.transparent = true;
  main.resizable = true;
  main.visible = true;
  main.focus = true;
  main.always_on_top = false;
  context.windows.push_back(main);

  AccessRules rules;
  // The label must match the window's label "main" for these rules to apply to that window.
  rules.window_label = "main";
  rules.program_commands = true;
  rules.events = true;
  rules.drag_region = true;
  rules.window_operations = {WindowOperation::Close, WindowOperation::Minimize,
                             WindowOperation::SetAlwaysOnTop, WindowOperation::SetSize,
                             WindowOperation::StartDrag};
  context.access.push_back(rules);

  context.assets = &velamor_web_assets();
  if (context.assets->find(main.page) == nullptr) {
    return Err{"the embedded assets hold no " + main.page};
  }
  return context;
}

}  // namespace velamor
