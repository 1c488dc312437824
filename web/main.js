// Velamor page script. Everything native goes through the shell's bridge object
// window.__VELAMOR__ = { invoke(name, args) -> Promise, listen(name, handler) -> Promise<unlisten> }.
// Opened without the bridge (a plain browser), native calls are skipped.

// ---------------------------------------------------------------------------
// Bridge
// ---------------------------------------------------------------------------

function bridge() {
  const b = window.__VELAMOR__;
  return b && typeof b.invoke === "function" ? b : null;
}

function hasBridge() {
  return bridge() !== null;
}

// Returns the command's promise; callers check hasBridge() first.
function invokeNative(name, args) {
  const b = bridge();
  if (!b) return Promise.reject("bridge unavailable");
  try {
    return Promise.resolve(args === undefined ? b.invoke(name) : b.invoke(name, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

// Fire-and-forget call whose failure only goes to the console.
function invokeLogged(name, args) {
  if (!hasBridge()) return;
  invokeNative(name, args).catch((err) => console.warn(`[velamor] ${name} failed:`, err));
}

async function listenNative(name, handler) {
  const b = window.__VELAMOR__;
  if (!b || typeof b.listen !== "function") throw new Error("event bridge unavailable");
  return b.listen(name, handler);
}

function errorText(err) {
  if (typeof err === "string") return err;
  if (err && typeof err.message === "string") return err.message;
  return String(err);
}

function uiLog(msg) {
  if (!hasBridge()) return;
  try {
    invokeNative("frontend_log", { msg: String(msg) }).catch(() => {});
  } catch {
    // A failing log call must never produce another log call.
  }
}

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

const SETTINGS_KEY = "vela_orlanthe_settings";
const LEGACY_SETTINGS_KEY = "sonterra_settings";
const AUDIO_SOURCE_KEY = "vela_audio_source";
const SRC_LANG_KEY = "vela_src_lang";
const TGT_LANG_KEY = "vela_tgt_lang";
const ONBOARDING_KEY = "vela_onboarding_completed";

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

const LANG_SHORT = Object.freeze(
  Object.assign(Object.create(null), {
    auto: "自",
    en: "英", eng: "英", eng_Latn: "英",
    zh: "中", cmn: "中", zho: "中", "zh-CN": "中", zho_Hans: "中",
    es: "西", spa: "西", spa_Latn: "西",
    ja: "日", jpn: "日", jpn_Jpan: "日",
    ko: "韩", kor: "韩", kor_Hang: "韩",
    fr: "法", fra: "法", fra_Latn: "法",
    de: "德", deu: "德", deu_Latn: "德",
    ru: "俄", rus: "俄", rus_Cyrl: "俄",
    ar: "阿", arb: "阿",
    pt: "葡", por: "葡",
    it: "意", ita: "意",
    th: "泰", tha: "泰",
    vi: "越", vie: "越",
    yue: "粤",
    id: "印尼", ind: "印尼",
    ms: "马",
    hi: "印",
    tr: "土",
    nl: "荷",
    pl: "波",
    uk: "乌",
    sv: "瑞",
    el: "希",
    cs: "捷",
    ro: "罗",
    hu: "匈",
    da: "丹",
    fi: "芬",
    no: "挪",
    he: "犹",
    tl: "菲", fil: "菲",
  }),
);

function langShort(code) {
  return typeof code === "string" && Object.prototype.hasOwnProperty.call(LANG_SHORT, code)
    ? LANG_SHORT[code]
    : undefined;
}

const RULE_66_EQ = "=".repeat(66);
const RULE_66_DASH = "-".repeat(66);
const FAILED_TRANSLATION_MARK = "（翻译暂不可用）";
const APP_VERSION = "v0.5.1";

const PAUSE_ICON =
  '<line x1="4.5" y1="3.5" x2="4.5" y2="12.5" stroke="currentColor" stroke-width="2.2" stroke-linecap="round"/>' +
  '<line x1="11.5" y1="3.5" x2="11.5" y2="12.5" stroke="currentColor" stroke-width="2.2" stroke-linecap="round"/>';
const PLAY_ICON = '<polygon points="4.5,3 12.5,8 4.5,13" fill="currentColor"/>';

const $ = (id) => document.getElementById(id);

function isMacUserAgent() {
  return /mac/i.test(navigator.userAgent || "");
}

function storageGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch (err) {
    console.warn(`[velamor] storage read of ${key} failed:`, err);
    return null;
  }
}

function storageSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch (err) {
    console.warn(`[velamor] storage write of ${key} failed:`, err);
  }
}

// ---------------------------------------------------------------------------
// Page state
// ---------------------------------------------------------------------------

let appSettings;
let currentAlwaysOnTop = false;
let currentWinWidth = 560;
let currentWinHeight = 460;
let isSettingsOpen = false;
let isPausedState = false;
let targetVolume = 0;
let currentVolume = 0;

// ---------------------------------------------------------------------------
// Script load
// ---------------------------------------------------------------------------

window.addEventListener("error", (event) => {
  uiLog(`JS error: ${event.message} @${event.filename}:${event.lineno}`);
});
window.addEventListener("unhandledrejection", (event) => {
  let reason;
  try {
    reason = String(event.reason);
  } catch {
    reason = Object.prototype.toString.call(event.reason);
  }
  uiLog(`JS rejection: ${reason}`);
});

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
    settings.alwaysOnTop = Boolean(settings.alwaysOnTop);
    return settings;
  } catch (err) {
    console.warn("[velamor] stored settings unreadable, using defaults:", err);
    return { ...DEFAULT_SETTINGS };
  }
}

function saveStoredSettings() {
  try {
    window.localStorage.setItem(SETTINGS_KEY, JSON.stringify(appSettings));
  } catch (err) {
    console.warn("[velamor] saving settings failed:", err);
  }
}

appSettings = loadStoredSettings();

let lastSelectedText = "";

function currentSelectionText() {
  const sel = window.getSelection ? window.getSelection() : null;
  if (!sel || sel.isCollapsed) return "";
  return sel.toString().trim();
}

function rememberSelection() {
  const text = currentSelectionText();
  if (text) lastSelectedText = text;
}

document.addEventListener("selectionchange", rememberSelection);

// ---------------------------------------------------------------------------
// Toast
// ---------------------------------------------------------------------------

const TOAST_ICONS = { success: "✓", error: "✕", warning: "⚠️", info: "✦" };
let toastTimer = null;

function showToast(text, type = "info", duration = 2000) {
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

// ---------------------------------------------------------------------------
// Window size and pin state
// ---------------------------------------------------------------------------

function setWindowSize(width, height) {
  if (width === currentWinWidth && height === currentWinHeight) return;
  currentWinWidth = width;
  currentWinHeight = height;
  setTimeout(() => invokeLogged("resize_window", { width, height }), 40);
}

function setAlwaysOnTopState(target, notify = false) {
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

// ---------------------------------------------------------------------------
// Window controls, dragging, pause
// ---------------------------------------------------------------------------

const NO_DRAG_SELECTOR = [
  "button", "input", "select", "option", "a", "kbd", "textarea",
  ".lang-pill", ".lang-dropdown", ".tool-btn", ".win-btn", ".status-pause-btn",
  ".onboarding-close-btn", ".onboarding-actions", ".onboarding-actions *",
  ".onboarding-btn-primary", ".onboarding-btn-secondary", ".toggle-switch", ".toggle-slider",
  "#settings-panel",
].join(", ");

function stopPress(event) {
  event.stopPropagation();
}

function setupWindowDragging() {
  // Moving itself is the shell's data-drag-region; controls only must never start it.
  for (const el of document.querySelectorAll(NO_DRAG_SELECTOR)) {
    el.addEventListener("mousedown", stopPress);
  }
}

let pauseBusy = false;

function setupWindowControls() {
  $("btn-close")?.addEventListener("click", () => invokeLogged("close_app"));
  $("btn-min")?.addEventListener("click", () => invokeLogged("minimize_window"));
  $("btn-pin-trans")?.addEventListener("click", (event) => {
    event.stopPropagation();
    setAlwaysOnTopState(!currentAlwaysOnTop, true);
  });
  $("btn-pause")?.addEventListener("click", onPauseClick);
}

function onPauseClick() {
  if (pauseBusy || !hasBridge()) return;
  pauseBusy = true;
  invokeNative("toggle_pause")
    .then(
      (result) => {
        isPausedState = Boolean(result);
        updatePauseUI(isPausedState);
        if (isPausedState) showToast("已暂停语音捕获", "warning");
        else showToast("已恢复实时同传", "success");
      },
      (err) => showToast(`操作失败: ${errorText(err)}`, "error"),
    )
    .finally(() => {
      setTimeout(() => {
        pauseBusy = false;
      }, 250);
    });
}

function pauseStatusText() {
  return isPausedState ? "已暂停" : "实时聆听";
}

function updatePauseUI(paused) {
  const btn = $("btn-pause");
  const dot = $("pulse-dot");
  const tip = $("status-tip");
  const icon = $("pause-svg");
  if (btn) {
    btn.classList.toggle("paused", paused);
    btn.title = paused ? "已暂停（点击恢复聆听）" : "暂停聆听";
  }
  if (dot) dot.classList.toggle("paused", paused);
  if (tip) tip.textContent = paused ? "已暂停" : "实时聆听";
  if (icon) icon.innerHTML = paused ? PLAY_ICON : PAUSE_ICON;
  if (paused) {
    targetVolume = 0;
    currentVolume = 0;
  }
}

// ---------------------------------------------------------------------------
// Settings panel
// ---------------------------------------------------------------------------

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

function setupSettingsPanel() {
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

// ---------------------------------------------------------------------------
// Language and source selectors, shared drop-down list
// ---------------------------------------------------------------------------

function selectHasOption(select, value) {
  return typeof value === "string" && Array.from(select.options).some((o) => o.value === value);
}

function srcTagText(value) {
  if (value === "auto") return "听·自";
  return `听·${langShort(value) ?? String(value).toUpperCase()}`;
}

function tgtTagText(value) {
  return `译·${langShort(value) ?? "中"}`;
}

function sourceToast(value) {
  if (value === "auto") {
    showToast("已切换至自动模式（同时捕获麦克风人声与电脑声音）", "info", 2000);
  } else if (value === "system") {
    if (isMacUserAgent()) {
      showToast("macOS 暂不支持直接内录电脑声音（需配合虚拟声卡），建议切回自动或麦克风", "warning", 4000);
    } else {
      showToast("已切换至仅电脑声音截取（视频/网课/会议）", "info", 2500);
    }
  } else {
    showToast("已切换至仅麦克风说话输入", "info", 2000);
  }
}

function setupLanguageSelectors() {
  const source = $("audio-source-select");
  const src = $("src-lang-select");
  const tgt = $("tgt-lang-select");
  const origTag = $("original-tag");
  const transTag = $("translated-tag");

  // A stored value that is no option (edited storage) falls back to the default.
  let sourceValue = storageGet(AUDIO_SOURCE_KEY) || "auto";
  if (!selectHasOption(source, sourceValue)) sourceValue = "auto";
  source.value = sourceValue;
  source.addEventListener("change", () => {
    const value = source.value;
    storageSet(AUDIO_SOURCE_KEY, value);
    if (!hasBridge()) return;
    invokeNative("set_audio_source_cmd", { source: value }).then(
      () => sourceToast(value),
      (err) => console.warn("[velamor] set_audio_source_cmd failed:", err),
    );
  });

  let srcValue = storageGet(SRC_LANG_KEY) || "auto";
  if (srcValue === "ja") {
    srcValue = "auto";
    storageSet(SRC_LANG_KEY, srcValue);
  }
  if (!selectHasOption(src, srcValue)) srcValue = "auto";
  src.value = srcValue;
  origTag.textContent = srcTagText(srcValue);
  src.addEventListener("change", () => {
    const value = src.value;
    storageSet(SRC_LANG_KEY, value);
    origTag.textContent = srcTagText(value);
    invokeLogged("set_asr_language", { language: value === "auto" ? null : value });
  });

  let tgtValue = storageGet(TGT_LANG_KEY) || "zh-CN";
  if (!selectHasOption(tgt, tgtValue)) tgtValue = "zh-CN";
  tgt.value = tgtValue;
  transTag.textContent = tgtTagText(tgtValue);
  tgt.addEventListener("change", () => {
    const value = tgt.value;
    storageSet(TGT_LANG_KEY, value);
    transTag.textContent = tgtTagText(value);
    invokeLogged("set_target_language", { language: value });
  });

  invokeLogged("set_asr_language", { language: srcValue === "auto" ? null : srcValue });
  invokeLogged("set_target_language", { language: tgtValue });
  invokeLogged("set_audio_source_cmd", { source: sourceValue });

  setupCustomDropdowns();
}

let dropdownMenu = null;
let dropdownOwner = null; // { button, select, pill }

function isDropdownShown() {
  return dropdownMenu !== null && !dropdownMenu.classList.contains("hidden");
}

function closeCustomDropdown() {
  if (!dropdownMenu) return;
  dropdownMenu.classList.add("hidden");
  if (dropdownOwner) dropdownOwner.button.setAttribute("aria-expanded", "false");
  dropdownOwner = null;
}

function selectedOptionText(select) {
  const option = select.options[select.selectedIndex];
  return option ? option.textContent : "";
}

function openCustomDropdown(owner) {
  if (isDropdownShown() && dropdownOwner && dropdownOwner.button === owner.button) {
    closeCustomDropdown();
    return;
  }
  closeCustomDropdown();
  dropdownOwner = owner;
  owner.button.setAttribute("aria-expanded", "true");

  const { select } = owner;
  const items = [];
  let selectedItem = null;
  for (const option of select.options) {
    const item = document.createElement("button");
    item.type = "button";
    item.className = "custom-select-item";
    item.setAttribute("role", "option");
    const label = document.createElement("span");
    label.className = "custom-select-label";
    label.textContent = option.textContent;
    item.appendChild(label);
    if (option.value === select.value) {
      item.classList.add("selected");
      item.setAttribute("aria-selected", "true");
      const check = document.createElement("span");
      check.className = "custom-select-check";
      check.textContent = "✓";
      item.appendChild(check);
      selectedItem = item;
    }
    item.addEventListener("click", (event) => {
      event.stopPropagation();
      chooseDropdownValue(owner, option.value);
    });
    items.push(item);
  }
  dropdownMenu.replaceChildren(...items);
  dropdownMenu.classList.remove("hidden");

  const rect = owner.pill.getBoundingClientRect();
  const w = dropdownMenu.offsetWidth || 168;
  const h = dropdownMenu.offsetHeight || 200;
  const left = Math.max(8, Math.min(rect.left, window.innerWidth - w - 8));
  const top = Math.max(8, Math.min(rect.bottom + 4, window.innerHeight - h - 8));
  dropdownMenu.style.left = `${left}px`;
  dropdownMenu.style.top = `${top}px`;
  if (selectedItem) selectedItem.scrollIntoView({ block: "nearest" });
}

function chooseDropdownValue(owner, value) {
  const { select, button } = owner;
  const changed = select.value !== value;
  select.value = value;
  button.textContent = selectedOptionText(select);
  closeCustomDropdown();
  if (changed) select.dispatchEvent(new Event("change", { bubbles: true }));
}

function setupCustomDropdowns() {
  if (!dropdownMenu) {
    dropdownMenu = document.createElement("div");
    dropdownMenu.id = "custom-select-menu";
    dropdownMenu.className = "custom-select-menu hidden";
    dropdownMenu.setAttribute("role", "listbox");
    dropdownMenu.addEventListener("mousedown", stopPress);
    document.body.appendChild(dropdownMenu);

    document.addEventListener(
      "pointerdown",
      (event) => {
        if (!isDropdownShown()) return;
        const target = event.target;
        if (dropdownMenu.contains(target)) return;
        if (dropdownOwner && dropdownOwner.pill.contains(target)) return;
        closeCustomDropdown();
      },
      true,
    );
    window.addEventListener("blur", () => {
      if (isDropdownShown()) closeCustomDropdown();
    });
    window.addEventListener("resize", () => {
      if (isDropdownShown()) closeCustomDropdown();
    });
  }

  for (const pill of document.querySelectorAll(".lang-pill")) {
    const select = pill.querySelector("select");
    if (!select || pill.querySelector(".custom-select-btn")) continue;
    select.classList.add("native-select-hidden");
    select.tabIndex = -1;
    select.setAttribute("aria-hidden", "true");

    const button = document.createElement("button");
    button.type = "button";
    button.className = "lang-dropdown custom-select-btn";
    if (select.title) button.title = select.title;
    button.setAttribute("aria-haspopup", "listbox");
    button.setAttribute("aria-expanded", "false");
    button.textContent = selectedOptionText(select);
    pill.appendChild(button);

    const owner = { button, select, pill };
    select.addEventListener("change", () => {
      button.textContent = selectedOptionText(select);
    });
    pill.addEventListener("mousedown", stopPress);
    pill.addEventListener("click", () => openCustomDropdown(owner));
  }
}

// ---------------------------------------------------------------------------
// Text streams
// ---------------------------------------------------------------------------

const sentences = [];
const sentenceIndex = new Map(); // id -> StreamSentence
let currentInterimOriginalText = "";
let fullOriginalHistory = [];
let fullTranslatedHistory = [];
let originalSentences = [];
let translatedSentences = [];
const streamDom = { rows: new Map(), interimEl: null, empty: true };
let audioListenerInitialized = false;

function syncLegacyArrays() {
  originalSentences = sentences.map((s) => s.orig);
  translatedSentences = sentences.filter((s) => s.trans).map((s) => s.trans);
}

function resetStreamDom() {
  streamDom.rows.clear();
  streamDom.interimEl = null;
}

function isNearBottom(box) {
  return box.scrollHeight - box.scrollTop - box.clientHeight < 40;
}

function isAtEnd(box) {
  return box.scrollHeight - box.scrollTop - box.clientHeight < 1;
}

// Programmatic scrolling is smooth, so the position lags behind a scroll we asked for;
// a box we are following keeps following until the reader scrolls up.
const followState = new WeakMap();

function followOf(box) {
  let state = followState.get(box);
  if (!state) {
    state = { following: false, lastTop: box.scrollTop };
    followState.set(box, state);
    box.addEventListener(
      "scroll",
      () => {
        // A box that grows (the window does while the settings are open) is pulled up to
        // its new end; that is not the reader scrolling away.
        if (box.scrollTop < state.lastTop - 1 && !isAtEnd(box)) state.following = false;
        state.lastTop = box.scrollTop;
      },
      { passive: true },
    );
    // When it shrinks again its end moves below the view; a followed box goes back there.
    if (typeof ResizeObserver === "function") {
      new ResizeObserver(() => {
        if (state.following && !isAtEnd(box)) scrollToBottom(box);
      }).observe(box);
    }
  }
  return state;
}

function wantsFollow(box) {
  return isNearBottom(box) || followOf(box).following;
}

function scrollToBottom(box) {
  const state = followOf(box);
  state.following = true;
  state.lastTop = box.scrollTop;
  box.scrollTop = box.scrollHeight;
}

function placeholderSpan(id, text) {
  const span = document.createElement("span");
  span.className = "stream-placeholder";
  span.id = id;
  span.textContent = text;
  return span;
}

function renderStreams() {
  const origBox = $("orig-stream-text");
  const transBox = $("trans-stream-text");
  if (!origBox || !transBox) return;

  if (sentences.length === 0 && !currentInterimOriginalText) {
    origBox.replaceChildren(placeholderSpan("orig-placeholder", "等待语音输入，将在此显示。。。"));
    transBox.replaceChildren(placeholderSpan("trans-placeholder", "实时翻译将在此显示。。。"));
    resetStreamDom();
    streamDom.empty = true;
    followOf(origBox).following = false;
    followOf(transBox).following = false;
    return;
  }

  const followOrig = wantsFollow(origBox);
  const followTrans = wantsFollow(transBox);

  if (streamDom.empty || streamDom.rows.size > sentences.length) {
    origBox.replaceChildren();
    transBox.replaceChildren();
    resetStreamDom();
    streamDom.empty = false;
  }

  const interimShown = currentInterimOriginalText !== "";
  const latestIndex = interimShown ? -1 : sentences.length - 1;

  for (let i = 0; i < sentences.length; i++) {
    const s = sentences[i];
    let row = streamDom.rows.get(s.id);
    if (!row) {
      const o = document.createElement("span");
      o.textContent = s.orig;
      const before = streamDom.interimEl;
      origBox.insertBefore(o, before);
      origBox.insertBefore(document.createTextNode(" "), before);
      const t = document.createElement("span");
      transBox.appendChild(t);
      transBox.appendChild(document.createTextNode(" "));
      row = { o, t, oCls: "", tCls: "", trans: null };
      streamDom.rows.set(s.id, row);
    }
    const state = i === latestIndex ? "latest" : "history";
    const oCls = `sub-sentence ${state}`;
    const hasTrans = Boolean(s.trans);
    const tCls = hasTrans ? `sub-sentence trans ${state}` : "sub-sentence live trans stream-pending-span";
    const tText = hasTrans ? s.trans : "…";
    if (row.oCls !== oCls) {
      row.o.className = oCls;
      row.oCls = oCls;
    }
    if (row.tCls !== tCls) {
      row.t.className = tCls;
      row.tCls = tCls;
    }
    if (row.trans !== tText) {
      row.t.textContent = tText;
      row.trans = tText;
    }
  }

  if (interimShown) {
    if (!streamDom.interimEl) {
      const span = document.createElement("span");
      span.className = "sub-sentence live interim-stream";
      origBox.appendChild(span);
      streamDom.interimEl = span;
    }
    if (streamDom.interimEl.textContent !== currentInterimOriginalText) {
      streamDom.interimEl.textContent = currentInterimOriginalText;
    }
  } else if (streamDom.interimEl) {
    streamDom.interimEl.remove();
    streamDom.interimEl = null;
  }

  if (followOrig) scrollToBottom(origBox);
  if (followTrans) scrollToBottom(transBox);
}

function setInterimLine(text) {
  currentInterimOriginalText = text;
  renderStreams();
}

function commitSentence(id, text) {
  const orig = typeof text === "string" ? text.trim() : "";
  currentInterimOriginalText = "";
  if (!orig) {
    renderStreams();
    return;
  }
  if (sentenceIndex.has(id)) return;
  const sentence = { id, orig, trans: null };
  sentences.push(sentence);
  sentenceIndex.set(id, sentence);
  fullOriginalHistory.push(orig);
  syncLegacyArrays();
  renderStreams();
}

function applyTranslation(id, translated) {
  const text = typeof translated === "string" ? translated.trim() : "";
  const sentence = sentenceIndex.get(id);
  if (!sentence || !text) return;
  sentence.trans = text;
  fullTranslatedHistory.push(text);
  syncLegacyArrays();
  renderStreams();
}

function markTranslationFailed(id) {
  const sentence = sentenceIndex.get(id);
  if (sentence && !sentence.trans) sentence.trans = FAILED_TRANSLATION_MARK;
  renderStreams();
}

function clearStreams() {
  sentences.length = 0;
  sentenceIndex.clear();
  currentInterimOriginalText = "";
  fullOriginalHistory = [];
  fullTranslatedHistory = [];
  originalSentences = [];
  translatedSentences = [];
  renderStreams();
}

function collectSessionTexts() {
  const origList = fullOriginalHistory.length ? fullOriginalHistory : originalSentences;
  let original = origList.join("\n");
  if (currentInterimOriginalText) original += `\n${currentInterimOriginalText}`;
  const transList = fullTranslatedHistory.length ? fullTranslatedHistory : translatedSentences;
  return { original: original.trim(), translated: transList.join("\n").trim() };
}

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

function onMicVolume(payload) {
  if (isPausedState) {
    targetVolume = 0;
    return;
  }
  let v = 0;
  if (typeof payload === "number") v = payload;
  else if (payload && typeof payload === "object" && typeof payload.volume === "number") v = payload.volume;
  if (!Number.isFinite(v) || v < 0) v = 0;
  targetVolume = Math.max(targetVolume, Math.min(1, Math.pow(5 * v, 0.65)));
}

function onTranscription(payload) {
  if (isPausedState) return;
  if (!payload || typeof payload !== "object") return;
  const text = typeof payload.text === "string" ? payload.text.trim() : "";
  if (text) {
    const lang = typeof payload.language === "string" && payload.language ? payload.language : "auto";
    $("original-tag").textContent = `听·${langShort(lang) ?? lang}`;
  }
  if (payload.is_final === false) {
    if (text) setInterimLine(text);
    return;
  }
  commitSentence(payload.id, text);
}

function onTranslationResult(payload) {
  if (isPausedState) return;
  if (!payload || typeof payload !== "object") return;
  const tgt = payload.tgt_lang;
  if (typeof tgt === "string" && tgt) {
    $("translated-tag").textContent = `译·${langShort(tgt) ?? tgt}`;
  }
  applyTranslation(payload.id, payload.translated);
}

function onTranslationError(payload) {
  if (isPausedState) return;
  const data = payload && typeof payload === "object" ? payload : {};
  console.warn("[velamor] translation failed:", data.id, data.error);
  markTranslationFailed(data.id);
  const text = typeof data.error === "string" && data.error ? data.error : "翻译网络服务暂不可达";
  showToast(text, "error", 3500);
}

function onTranslationModels(payload) {
  if (!payload || typeof payload !== "object") return;
  const message = typeof payload.message === "string" ? payload.message : String(payload.message ?? "");
  switch (payload.status) {
    case "downloading":
      showToast(`⬇ ${message}`, "info", 6000);
      break;
    case "ready":
      showToast(`✓ ${message}`, "success", 2500);
      break;
    case "error":
      showToast(message, "error", 4500);
      break;
    default:
      break;
  }
}

async function setupAudioListener() {
  if (audioListenerInitialized) return;
  audioListenerInitialized = true;
  const table = [
    ["mic-volume", onMicVolume],
    ["transcription", onTranscription],
    ["translation-models", onTranslationModels],
    ["translation-result", onTranslationResult],
    ["translation-error", onTranslationError],
  ];
  try {
    for (const [name, handler] of table) {
      await listenNative(name, (event) => handler(event ? event.payload : undefined));
    }
  } catch (err) {
    console.warn("[velamor] event listener registration failed:", err);
  }
}

// ---------------------------------------------------------------------------
// Copy, clear, exports
// ---------------------------------------------------------------------------

let copyBusy = false;
let clearBusy = false;

function checkMark() {
  const mark = document.createElement("span");
  mark.className = "btn-feedback-check";
  mark.textContent = "✓";
  mark.style.fontWeight = "bold";
  mark.style.fontSize = "12px";
  mark.style.color = "#38bdf8";
  return mark;
}

// Swaps a button's content for the check mark; returns a function restoring it.
function showButtonCheck(button) {
  const saved = Array.from(button.childNodes);
  button.replaceChildren(checkMark());
  return () => button.replaceChildren(...saved);
}

async function copyTextToClipboard(text) {
  if (!text) return false;
  if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (err) {
      console.warn("[velamor] clipboard.writeText failed:", err);
    }
  }
  if (hasBridge()) {
    try {
      await invokeNative("copy_to_clipboard", { text });
      return true;
    } catch (err) {
      console.warn("[velamor] copy_to_clipboard failed:", err);
    }
  }
  try {
    const area = document.createElement("textarea");
    area.value = text;
    area.readOnly = true;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.top = "0";
    area.style.left = "-9999px";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.focus();
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } finally {
      area.remove();
    }
    if (ok) return true;
    console.warn("[velamor] document copy command reported failure");
  } catch (err) {
    console.warn("[velamor] document copy command failed:", err);
  }
  return false;
}

async function onCopyClick() {
  if (copyBusy) return;
  const button = $("btn-copy");
  let text = currentSelectionText() || lastSelectedText;
  const selectionMode = Boolean(text);
  if (!selectionMode) {
    const { original, translated } = collectSessionTexts();
    if (!original && !translated) {
      showToast("暂无文本记录可复制", "info");
      return;
    }
    text = `【听到的外语】\n${original}\n\n【翻译的中文】\n${translated}\n`;
  }
  copyBusy = true;
  const ok = await copyTextToClipboard(text);
  if (!ok) {
    showToast("复制失败，请重试", "error");
    copyBusy = false;
    return;
  }
  const restore = showButtonCheck(button);
  if (selectionMode) {
    showToast("✓ 已复制选中文字到剪贴板", "success");
    lastSelectedText = "";
  } else {
    showToast("✓ 全部双语记录已复制到剪贴板", "success");
  }
  setTimeout(() => {
    restore();
    copyBusy = false;
  }, 1200);
}

function onClearClick() {
  if (clearBusy) return;
  if (sentences.length === 0 && !currentInterimOriginalText) {
    showToast("记录当前已为空", "info");
    return;
  }
  clearStreams();
  clearBusy = true;
  const restore = showButtonCheck($("btn-clear"));
  setTimeout(() => {
    restore();
    clearBusy = false;
  }, 1000);
  showToast("✓ 对话与翻译记录已清空", "success");
}

function downloadFile(fileName, content, type = "text/plain;charset=utf-8") {
  const blob = new Blob([content], { type });
  const url = URL.createObjectURL(blob);
  const anchor = document.createElement("a");
  anchor.href = url;
  anchor.download = fileName;
  anchor.style.display = "none";
  document.body.appendChild(anchor);
  anchor.click();
  setTimeout(() => {
    anchor.remove();
    URL.revokeObjectURL(url);
  }, 200);
}

function currentModelText() {
  const el = $("val-current-model");
  return el ? el.textContent : "";
}

function pad2(n) {
  return String(n).padStart(2, "0");
}

// File names use the local clock for both date and time, so they match the user's clock.
function localStamp(now) {
  const date = `${now.getFullYear()}${pad2(now.getMonth() + 1)}${pad2(now.getDate())}`;
  const time = `${pad2(now.getHours())}${pad2(now.getMinutes())}${pad2(now.getSeconds())}`;
  return `${date}_${time}`;
}

function exportMeetingTranscript() {
  const { original, translated } = collectSessionTexts();
  if (!original && !translated) {
    showToast("当前会话暂无文本记录可导出", "info");
    return;
  }
  const now = new Date();
  const lines = [
    RULE_66_EQ,
    "Velamor · 离线端侧实时同传会议纪要",
    `记录生成时间: ${now.toISOString().replace("T", " ").slice(0, 19)}`,
    `识别模型: ${currentModelText() || "Whisper"}`,
    RULE_66_EQ,
    "",
    "【听到的外语实录全文】",
    RULE_66_DASH,
    original || "(无语音输入记录)",
    "",
    RULE_66_DASH,
    "【中文翻译实时对照全文】",
    RULE_66_DASH,
    translated || "(无翻译输出记录)",
    "",
    RULE_66_EQ,
    "—— 100% 离线端侧神经网络驱动 · 保护商业隐私与数据安全 ——",
  ];
  downloadFile(`Vela_Meeting_Transcript_${localStamp(now)}.txt`, lines.join("\n"), "text/plain;charset=utf-8");
  showToast("✓ 双语会议纪要 (.txt) 已成功导出", "success");
}

function exportDiagnostics() {
  let timeZone = "";
  try {
    timeZone = Intl.DateTimeFormat().resolvedOptions().timeZone || "";
  } catch {
    timeZone = "";
  }
  const lines = [
    RULE_66_EQ,
    "Velamor · 商业技术诊断与环境报告",
    `生成时间: ${new Date().toISOString()}`,
    RULE_66_EQ,
    `产品版本: ${APP_VERSION}`,
    `当前 ASR 模型: ${currentModelText() || "Unknown"}`,
    `屏幕尺寸与 DPR: ${window.innerWidth}x${window.innerHeight} @ ${window.devicePixelRatio}x`,
    `User Agent: ${navigator.userAgent}`,
    `系统时区: ${timeZone}`,
    "",
    "【用户配置项 (LocalStorage Settings)】",
    JSON.stringify(appSettings, null, 2),
    "",
    "【音视频与网络运行状态】",
    `- Audio Listener Init: ${audioListenerInitialized}`,
    `- Is Paused: ${isPausedState}`,
    `- Source Text Length: ${fullOriginalHistory.join("").length} chars`,
    `- Translated Text Length: ${fullTranslatedHistory.join("").length} chars`,
    RULE_66_EQ,
    "请将此报告随附发送至技术支持邮箱或工单系统，以便技术人员快速排查。",
  ];
  downloadFile("Vela_Diagnostic_Report.txt", lines.join("\n"), "text/plain;charset=utf-8");
  showToast("✓ 技术诊断日志报告已导出", "success");
}

function openTranscriptsFolder() {
  if (!hasBridge()) return;
  invokeNative("open_transcripts_folder").then(
    () => showToast("✓ 已打开记录文件夹", "success"),
    (err) => showToast(`打开失败: ${errorText(err)}`, "error"),
  );
}

function setupStreamTools() {
  const copy = $("btn-copy");
  copy?.addEventListener("mousedown", (event) => {
    event.preventDefault();
    rememberSelection();
  });
  copy?.addEventListener("click", onCopyClick);
  $("btn-clear")?.addEventListener("click", onClearClick);
  $("btn-export-txt")?.addEventListener("click", exportMeetingTranscript);
  $("btn-export-diagnostics")?.addEventListener("click", exportDiagnostics);
  $("btn-open-transcripts")?.addEventListener("click", openTranscriptsFolder);
}

// ---------------------------------------------------------------------------
// Level meter
// ---------------------------------------------------------------------------

const BAR_WEIGHTS = [0.45, 0.8, 1.0, 0.8, 0.45];
let visualizerStarted = false;

function ensureVisualizerStarted() {
  if (visualizerStarted) return;
  visualizerStarted = true;
  startVisualizerAnimation();
}

function startVisualizerAnimation() {
  const bars = BAR_WEIGHTS.map((_, i) => $(`bar-${i + 1}`));
  let lastFrame = -Infinity;
  const frame = (t) => {
    requestAnimationFrame(frame);
    if (document.hidden || t - lastFrame < 40) return;
    lastFrame = t;
    if (isPausedState) {
      targetVolume = 0;
      currentVolume = 0;
      return;
    }
    currentVolume += (targetVolume - currentVolume) * 0.28;
    targetVolume *= 0.86;
    if (targetVolume < 0.001) targetVolume = 0;
    const idle = (Math.sin(t * 0.005) + 1) * 0.05;
    const level = Math.max(currentVolume, idle);
    for (let i = 0; i < bars.length; i++) {
      if (bars[i]) bars[i].style.height = `${(3 + level * BAR_WEIGHTS[i] * 12).toFixed(1)}px`;
    }
  };
  requestAnimationFrame(frame);
}

// ---------------------------------------------------------------------------
// Speech-model list
// ---------------------------------------------------------------------------

let modelSelectorInitialized = false;
let isModelSwitching = false;

function ensureModelSelectorInitialized() {
  if (modelSelectorInitialized) return;
  modelSelectorInitialized = true;
  setupModelSelector();
}

async function setupModelSelector() {
  await refreshModels();
  try {
    await listenNative("model-switched", () => refreshModels());
    await listenNative("model-download-progress", (event) => onModelDownloadProgress(event ? event.payload : undefined));
  } catch (err) {
    console.warn("[velamor] model event registration failed:", err);
  }
}

function shortModelName(model) {
  const name = typeof model.name === "string" ? model.name : "";
  const blank = name.indexOf(" ");
  return blank === -1 ? name : name.slice(0, blank);
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function skeletonCard() {
  const card = el("div", "model-card model-skeleton");
  card.appendChild(el("div", "skeleton-line skeleton-title"));
  card.appendChild(el("div", "skeleton-line skeleton-desc"));
  return card;
}

function stateBox(icon, title, text, retryLabel) {
  const box = el("div", "model-state-box");
  box.appendChild(el("div", "model-state-icon", icon));
  box.appendChild(el("div", "model-state-title", title));
  if (text) box.appendChild(el("div", "model-state-text", text));
  const retry = el("button", "model-retry-btn", retryLabel);
  retry.type = "button";
  retry.id = "btn-retry-models";
  retry.addEventListener("click", () => refreshModels());
  box.appendChild(retry);
  return box;
}

function setBadgeLoading(badge, text) {
  if (!badge) return;
  badge.className = "model-badge loading";
  badge.replaceChildren(el("span", "model-spinner"), document.createTextNode(text));
}

function modelCard(model) {
  const id = String(model.id ?? "");
  const name = typeof model.name === "string" ? model.name : "";
  const description = typeof model.description === "string" ? model.description : "";
  const card = el("div", "model-card");
  if (model.is_current) card.classList.add("active");
  if (!model.exists) card.classList.add("need-download");
  card.setAttribute("data-model-id", id);

  const head = el("div", "model-card-head");
  const title = el("div", "model-name", name);
  title.title = name;
  head.appendChild(title);
  let badgeText;
  if (model.is_current && model.exists) badgeText = "使用中";
  else if (model.exists) badgeText = `${model.size_mb}MB · 就绪`;
  else badgeText = `⬇️ 点击下载 (${model.size_mb}MB)`;
  const badge = el("span", "model-badge", badgeText);
  badge.id = `badge-model-${id}`;
  head.appendChild(badge);
  card.appendChild(head);

  const desc = el("div", "model-desc", description);
  desc.title = description;
  card.appendChild(desc);

  const track = el("div", "model-progress-bar hidden");
  track.id = `prog-bar-${id}`;
  const fill = el("div", "model-progress-fill");
  fill.id = `prog-fill-${id}`;
  fill.style.width = "0%";
  track.appendChild(fill);
  card.appendChild(track);

  card.addEventListener("click", () => {
    if (model.exists) switchModel(model, card);
    else downloadModel(model, card);
  });
  return card;
}

async function refreshModels() {
  const list = $("model-options-list");
  const current = $("val-current-model");
  if (!list || !hasBridge()) return;
  list.replaceChildren(skeletonCard(), skeletonCard());
  let models;
  try {
    models = await invokeNative("get_available_models");
  } catch (err) {
    list.replaceChildren(stateBox("⚠️", "获取模型列表失败", errorText(err), "↻ 重新重试"));
    if (current) current.textContent = "获取失败";
    return;
  }
  if (!Array.isArray(models) || models.length === 0) {
    list.replaceChildren(stateBox("📂", "未检测到语音模型", "请将 Whisper 模型文件放置在 models/ 目录", "↻ 重新扫描"));
    if (current) current.textContent = "无可用模型";
    return;
  }
  const entries = models.filter((m) => m && typeof m === "object");
  list.replaceChildren(...entries.map(modelCard));
  const active = entries.find((m) => m.is_current && m.exists);
  if (active && current) current.textContent = shortModelName(active);
}

async function switchModel(model, card) {
  if (isModelSwitching) {
    showToast("模型正在初始化中，请稍候...", "warning");
    return;
  }
  if (model.is_current) {
    showToast("当前正在使用该模型", "info");
    return;
  }
  if (!hasBridge()) return;
  isModelSwitching = true;
  const short = shortModelName(model);
  card.classList.add("switching-target");
  setBadgeLoading(card.querySelector(".model-badge"), "载入中...");
  for (const other of document.querySelectorAll("#model-options-list .model-card")) {
    if (other !== card) other.classList.add("switching-other");
  }
  showToast(`正在切换至 ${short} 并初始化权重...`, "info", 3000);
  try {
    await invokeNative("set_asr_model", { modelName: String(model.id) });
    showToast(`✓ 已成功切换至 ${short}`, "success");
  } catch (err) {
    console.warn("[velamor] set_asr_model failed:", err);
    showToast(`切换失败: ${errorText(err)}`, "error");
  }
  try {
    await refreshModels();
  } finally {
    isModelSwitching = false;
  }
}

async function downloadModel(model, card) {
  if (isModelSwitching) {
    showToast("正在下载或切换模型中，请稍候...", "warning");
    return;
  }
  if (!hasBridge()) return;
  isModelSwitching = true;
  const short = shortModelName(model);
  card.classList.add("downloading");
  setBadgeLoading(card.querySelector(".model-badge"), "准备下载...");
  card.querySelector(".model-progress-bar")?.classList.remove("hidden");
  showToast(`正在从国内高速镜像源下载 ${short} (${model.size_mb}MB)...`, "info", 4000);
  try {
    const text = await invokeNative("download_model", { modelId: String(model.id) });
    showToast(`✓ ${text}`, "success");
  } catch (err) {
    console.warn("[velamor] download_model failed:", err);
    showToast(`下载失败: ${errorText(err)}`, "error", 4000);
  }
  try {
    await refreshModels();
  } finally {
    isModelSwitching = false;
  }
}

function onModelDownloadProgress(payload) {
  if (!payload || typeof payload !== "object" || payload.model_id === undefined || payload.model_id === null) return;
  const id = String(payload.model_id);
  const badge = $(`badge-model-${id}`);
  const track = $(`prog-bar-${id}`);
  const fill = $(`prog-fill-${id}`);
  const percent = Number.isFinite(Number(payload.percent)) ? Number(payload.percent) : 0;
  if (track) track.classList.remove("hidden");
  if (fill) fill.style.width = `${Math.min(100, Math.max(0, percent))}%`;
  const tip = $("status-tip");
  if (payload.status === "downloading") {
    const rounded = Math.round(percent);
    const mb = (Number(payload.downloaded_bytes) || 0) / 1048576;
    setBadgeLoading(badge, ` ${rounded}% (${mb.toFixed(1)}MB)`);
    if (tip) tip.textContent = `下载模型 ${rounded}%`;
  } else if (payload.status === "completed") {
    if (badge) {
      badge.className = "model-badge";
      badge.textContent = "已就绪";
    }
    if (track) track.classList.add("hidden");
    if (tip) tip.textContent = pauseStatusText();
  }
}

// ---------------------------------------------------------------------------
// Keyboard shortcuts
// ---------------------------------------------------------------------------

function isEditableTarget(target) {
  if (!target || !(target instanceof Element)) return false;
  const tag = target.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || target.isContentEditable;
}

function setupKeyboardShortcuts() {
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
      const text = currentSelectionText() || lastSelectedText;
      if (text) {
        copyTextToClipboard(text).then((ok) => {
          if (!ok) return;
          showToast("✓ 已复制选中文字", "success");
          lastSelectedText = "";
        });
      }
      return;
    }
    if (key === " " || key === "Spacebar" || event.code === "Space") {
      if (isEditableTarget(event.target)) return;
      event.preventDefault();
      $("btn-pause")?.click();
    }
  });
}

// ---------------------------------------------------------------------------
// First-run guide
// ---------------------------------------------------------------------------

let onboardingStep = 1;

function updateStepUI(step) {
  onboardingStep = step;
  for (const content of document.querySelectorAll(".onboarding-step")) {
    content.classList.toggle("hidden", content.dataset.step !== String(step));
  }
  for (const dot of document.querySelectorAll(".onboarding-dot")) {
    dot.classList.toggle("active", dot.dataset.step === String(step));
  }
  $("btn-onboarding-prev")?.classList.toggle("hidden", step < 2);
  $("btn-onboarding-next")?.classList.toggle("hidden", step > 2);
  $("btn-onboarding-finish")?.classList.toggle("hidden", step !== 3);
}

function finishOnboarding() {
  storageSet(ONBOARDING_KEY, "true");
  $("onboarding-modal")?.classList.add("hidden");
  setTimeout(() => {
    applyTranslatorState();
    setupAudioListener();
  }, 25);
}

function guideButton(id, action) {
  const button = $(id);
  if (!button) return;
  button.addEventListener("mousedown", (event) => {
    event.stopPropagation();
    event.preventDefault();
  });
  button.addEventListener("click", (event) => {
    event.stopPropagation();
    event.preventDefault();
    action();
  });
}

function setupOnboarding() {
  const hw = $("onboarding-hw-accel");
  if (hw) {
    hw.textContent = isMacUserAgent()
      ? "硬件加速已唤醒（Apple Silicon Metal / NEON 并行计算）"
      : "硬件加速已唤醒（AVX2 / SIMD 多核并行推理引擎）";
  }
  guideButton("btn-onboarding-next", () => updateStepUI(Math.min(3, onboardingStep + 1)));
  guideButton("btn-onboarding-prev", () => updateStepUI(Math.max(1, onboardingStep - 1)));
  guideButton("btn-onboarding-close", finishOnboarding);
  guideButton("btn-onboarding-finish", finishOnboarding);
  updateStepUI(1);
  if (storageGet(ONBOARDING_KEY) !== "true") {
    $("onboarding-modal")?.classList.remove("hidden");
    setAlwaysOnTopState(false, false);
  }
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

function applyTranslatorState() {
  $("view-translator")?.classList.remove("hidden");
  setWindowSize(780, 300);
  setAlwaysOnTopState(appSettings.alwaysOnTop, false);
  ensureVisualizerStarted();
  ensureModelSelectorInitialized();
  if (!hasBridge()) return;
  invokeLogged("start_audio_capture");
  invokeNative("check_and_auto_download_model").then(
    (result) => {
      if (result && result.auto_downloading === true) {
        showToast("✦ 首次使用：正在为您自动下载端侧离线语音模型...", "info", 6000);
        const tip = $("status-tip");
        if (tip) tip.textContent = "下载模型中...";
      }
    },
    (err) => console.warn("[velamor] check_and_auto_download_model failed:", err),
  );
}

function startPage() {
  setupWindowDragging();
  setupWindowControls();
  setupLanguageSelectors();
  setupStreamTools();
  setupSettingsPanel();
  setupKeyboardShortcuts();
  setupOnboarding();
  applyTranslatorState();
  setupAudioListener();
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", startPage, { once: true });
} else {
  startPage();
}
