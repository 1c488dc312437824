// The stored appearance settings, the settings panel, the window size and the pin state.
import { hasBridge, invokeLogged, invokeNative } from "./bridge.js";
import { ensureModelSelectorInitialized } from "./models.js";
import { $, showToast, storageGet } from "./page.js";

const SETTINGS_KEY = "vela_orlanthe_settings";
const LEGACY_SETTINGS_KEY = "sonterra_settings";

const DEFAULT_SETTINGS = Object.freeze({
  opacity: 90,
  blur: 32,
  theme: "dark",
  fontScale: "normal",
  alwaysOnTop: false,
});

const THEMES = Object.freeze({
  dark: { rgb: "14, 16, 22", light: false, accent: "#38bdf8" },
  light: { rgb: "248, 250, 252", light: true, accent: "#2563eb" },
  cyber_blue: { rgb: "10, 20, 38", light: false, accent: "#00f0ff" },
  fresh_green: { rgb: "13, 29, 23", light: false, accent: "#10b981" },
  soft_pink: { rgb: "34, 18, 28", light: false, accent: "#f472b6" },
});

export let appSettings;
export let isSettingsOpen = false;
let currentAlwaysOnTop = false;
let currentWinWidth = 560;
let currentWinHeight = 460;

function loadStoredSettings() {
  let text = storageGet(SETTINGS_KEY);
  if (!text) text = storageGet(LEGACY_SETTINGS_KEY);
  if (!text) return { ...DEFAULT_SETTINGS };
  try {
    const stored = JSON.parse(text);
    if (stored === null || typeof stored !== "object" || Array.isArray(stored)) {
      throw new Error("stored settings are not an object");
    }
    const settings = { ...DEFAULT_SETTINGS, ...stored };
    if (typeof settings.theme !== "string" || !Object.hasOwn(THEMES, settings.theme)) {
      settings.theme = "dark";
    }
    // Edited or damaged storage: each value is one its control could have written, else the
    // default (a transparent panel or a pinned window would be hard to recover from).
    settings.opacity = sliderValue(settings.opacity, 20, 100, DEFAULT_SETTINGS.opacity);
    settings.blur = sliderValue(settings.blur, 0, 50, DEFAULT_SETTINGS.blur);
    if (settings.fontScale !== "normal" && settings.fontScale !== "large") {
      settings.fontScale = DEFAULT_SETTINGS.fontScale;
    }
    settings.alwaysOnTop = [true, 1, "true"].includes(settings.alwaysOnTop);
    return settings;
  } catch (err) {
    console.warn("[velamor] stored settings unreadable, using defaults:", err);
    return { ...DEFAULT_SETTINGS };
  }
}

function sliderValue(value, min, max, fallback) {
  return typeof value === "number" && value >= min && value <= max ? Math.round(value) : fallback;
}

function saveStoredSettings() {
  try {
    window.localStorage.setItem(SETTINGS_KEY, JSON.stringify(appSettings));
  } catch (err) {
    console.warn("[velamor] saving settings failed:", err);
  }
}

appSettings = loadStoredSettings();

export function setWindowSize(width, height) {
  if (width === currentWinWidth && height === currentWinHeight) return;
  currentWinWidth = width;
  currentWinHeight = height;
  setTimeout(() => invokeLogged("resize_window", { width, height }), 40);
}

export function isAlwaysOnTop() {
  return currentAlwaysOnTop;
}

export function setAlwaysOnTopState(target, notify = false) {
  const value = Boolean(target);
  const changed = value !== currentAlwaysOnTop;
  currentAlwaysOnTop = value;
  appSettings.alwaysOnTop = value;
  saveStoredSettings();
  showPinState();
  if (!changed) return;
  setTimeout(() => {
    if (!hasBridge()) return;
    const sent = currentAlwaysOnTop;
    invokeNative("set_always_on_top", { alwaysOnTop: sent }).then(
      () => {
        if (notify) showToast(sent ? "✓ 窗口已开启始终置顶" : "已取消窗口置顶", "info");
      },
      (err) => console.warn("[velamor] set_always_on_top failed:", err),
    );
  }, 40);
}

function showPinState() {
  const toggle = $("toggle-always-on-top");
  if (toggle) toggle.checked = currentAlwaysOnTop;
  const label = $("val-always-on-top");
  if (label) label.textContent = currentAlwaysOnTop ? "已开启" : "已关闭";
  const pin = $("btn-pin-trans");
  if (pin) {
    pin.title = currentAlwaysOnTop ? "窗口已置顶（点击取消置顶）" : "窗口未置顶（点击开启置顶）";
    pin.classList.toggle("active", currentAlwaysOnTop);
  }
}

function setPanelVisible(visible) {
  const panel = $("settings-panel");
  if (!panel) return;
  if (visible) {
    isSettingsOpen = true;
    panel.classList.remove("hidden");
    ensureModelSelectorInitialized();
    setWindowSize(780, 480);
  } else {
    isSettingsOpen = false;
    panel.classList.add("hidden");
    setWindowSize(780, 300);
  }
}

function selectTab(button) {
  for (const b of document.querySelectorAll(".settings-tab-btn")) {
    const on = b === button;
    b.classList.toggle("active", on);
    b.setAttribute("aria-selected", on ? "true" : "false");
  }
  const wanted = button.dataset.tab;
  for (const content of document.querySelectorAll(".settings-tab-content")) {
    const on = content.id === wanted;
    content.classList.toggle("hidden", !on);
    content.classList.toggle("active", on);
  }
}

export function setupSettingsPanel() {
  $("btn-settings")?.addEventListener("click", () => setPanelVisible(!isSettingsOpen));
  $("btn-close-settings")?.addEventListener("click", () => setPanelVisible(false));

  for (const button of document.querySelectorAll(".settings-tab-btn")) {
    button.addEventListener("click", () => selectTab(button));
  }

  const toggle = $("toggle-always-on-top");
  toggle?.addEventListener("change", () => setAlwaysOnTopState(toggle.checked, true));

  const opacity = $("slider-opacity");
  opacity?.addEventListener("input", () => {
    const n = parseInt(opacity.value, 10);
    appSettings.opacity = n;
    $("val-opacity").textContent = `${n}%`;
    document.documentElement.style.setProperty("--bg-opacity", (n / 100).toFixed(2));
    saveStoredSettings();
  });

  const blur = $("slider-blur");
  blur?.addEventListener("input", () => {
    const n = parseInt(blur.value, 10);
    appSettings.blur = n;
    $("val-blur").textContent = `${n}px`;
    document.documentElement.style.setProperty("--bg-blur", `${n}px`);
    saveStoredSettings();
  });

  for (const chip of document.querySelectorAll(".theme-chip")) {
    chip.addEventListener("click", () => {
      appSettings.theme = chip.dataset.theme;
      applySettings();
      saveStoredSettings();
    });
  }
  for (const button of document.querySelectorAll(".font-btn")) {
    button.addEventListener("click", () => {
      appSettings.fontScale = button.dataset.scale;
      applySettings();
      saveStoredSettings();
    });
  }

  $("btn-reset-settings")?.addEventListener("click", () => {
    appSettings = { ...DEFAULT_SETTINGS };
    applySettings();
    saveStoredSettings();
    setAlwaysOnTopState(false, true);
    showToast("✓ 已恢复默认外观设置", "success");
  });

  applySettings();
}

function applySettings() {
  const root = document.documentElement.style;
  const opacity = appSettings.opacity;
  const blur = appSettings.blur;

  root.setProperty("--bg-opacity", (Number(opacity) / 100).toFixed(2));
  const opacitySlider = $("slider-opacity");
  if (opacitySlider) opacitySlider.value = String(opacity);
  const opacityLabel = $("val-opacity");
  if (opacityLabel) opacityLabel.textContent = `${opacity}%`;

  root.setProperty("--bg-blur", `${blur}px`);
  const blurSlider = $("slider-blur");
  if (blurSlider) blurSlider.value = String(blur);
  const blurLabel = $("val-blur");
  if (blurLabel) blurLabel.textContent = `${blur}px`;

  const themeId = Object.hasOwn(THEMES, appSettings.theme) ? appSettings.theme : "dark";
  const theme = THEMES[themeId];
  root.setProperty("--bg-rgb", theme.rgb);
  root.setProperty("--accent-color", theme.accent);
  document.body.classList.toggle("theme-light", theme.light);
  for (const chip of document.querySelectorAll(".theme-chip")) {
    chip.classList.toggle("active", chip.dataset.theme === appSettings.theme);
  }

  document.body.classList.toggle("font-large", appSettings.fontScale === "large");
  for (const button of document.querySelectorAll(".font-btn")) {
    button.classList.toggle("active", button.dataset.scale === appSettings.fontScale);
  }

  const toggle = $("toggle-always-on-top");
  if (toggle) toggle.checked = currentAlwaysOnTop;
  const pinLabel = $("val-always-on-top");
  if (pinLabel) pinLabel.textContent = currentAlwaysOnTop ? "已开启" : "已关闭";
}
