// What every part of the page shares: element lookup, storage, the toast and the pause state.

export const $ = (id) => document.getElementById(id);

export function isMacUserAgent() {
  return /mac/i.test(navigator.userAgent || "");
}

export function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (err) {
    console.warn(`[velamor] storage read of ${key} failed:`, err);
    return null;
  }
}

export function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (err) {
    console.warn(`[velamor] storage write of ${key} failed:`, err);
  }
}

// A press on a control must not reach the document (where it could start a window drag).
export function stopPress(event) {
  event.stopPropagation();
}

// The interface's paused state; only the pause button's result changes it.
export let isPausedState = false;

export function setPausedState(paused) {
  isPausedState = paused;
}

const TOAST_ICONS = { success: "✓", error: "✕", warning: "⚠️", info: "✦" };
let toastTimer = null;

export function showToast(text, type = "info", duration = 2000) {
  const toast = $("toast-notice");
  const icon = $("toast-icon");
  const label = $("toast-text");
  if (!toast || !icon || !label) return;
  if (toastTimer !== null) {
    clearTimeout(toastTimer);
    toastTimer = null;
  }
  icon.textContent = Object.hasOwn(TOAST_ICONS, type) ? TOAST_ICONS[type] : TOAST_ICONS.info;
  icon.className = `toast-icon toast-icon-${type}`;
  label.textContent = String(text);
  toast.className = `toast-notice toast-${type}`;
  toastTimer = setTimeout(() => {
    toastTimer = null;
    toast.classList.add("hidden");
  }, duration);
}
