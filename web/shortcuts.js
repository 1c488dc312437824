// The keyboard shortcuts.
import { $ } from "./page.js";
import { closeCustomDropdown, isDropdownShown } from "./selectors.js";
import { isSettingsOpen } from "./settings.js";
import { copySelectionByKey } from "./tools.js";

function isEditableTarget(target) {
  if (!target || !(target instanceof Element)) return false;
  const tag = target.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || target.isContentEditable;
}

export function setupKeyboardShortcuts() {
  window.addEventListener("keydown", (event) => {
    const key = event.key;
    if (key === "Escape" || key === "Esc") {
      if (isDropdownShown()) {
        closeCustomDropdown();
        event.preventDefault();
        return;
      }
      if (isSettingsOpen) {
        $("btn-close-settings")?.click();
        event.preventDefault();
        return;
      }
    }
    const command = event.metaKey || event.ctrlKey;
    if (command && (key === "c" || key === "C")) {
      if (event.shiftKey) {
        event.preventDefault();
        $("btn-copy")?.click();
        return;
      }
      copySelectionByKey();
      return;
    }
    if (key === " " || key === "Spacebar" || event.code === "Space") {
      if (isEditableTarget(event.target)) return;
      event.preventDefault();
      // A held key repeats; one press is one toggle.
      if (event.repeat) return;
      $("btn-pause")?.click();
    }
  });
}
