// Velamor page script: start-up, the window controls and the level meter. The other parts of
// the page are modules of their own; native calls go through bridge.js.
import { errorText, hasBridge, invokeLogged, invokeNative, uiLog } from "./bridge.js";
import { setupOnboarding } from "./guide.js";
import { downloadEventCount, ensureModelSelectorInitialized } from "./models.js";
import { $, isPausedState, setPausedState, showToast, stopPress } from "./page.js";
import { setupLanguageSelectors } from "./selectors.js";
import {
  appSettings,
  isAlwaysOnTop,
  setAlwaysOnTopState,
  setupSettingsPanel,
  setWindowSize,
} from "./settings.js";
import { setupKeyboardShortcuts } from "./shortcuts.js";
import { dropInterimLine, setupAudioListener } from "./streams.js";
import { setupStreamTools } from "./tools.js";

const PAUSE_ICON =
  '<line x1="4.5" y1="3.5" x2="4.5" y2="12.5" stroke="currentColor" stroke-width="2.2" stroke-linecap="round"/>' +
  '<line x1="11.5" y1="3.5" x2="11.5" y2="12.5" stroke="currentColor" stroke-width="2.2" stroke-linecap="round"/>';
const PLAY_ICON = '<polygon points="4.5,3 12.5,8 4.5,13" fill="currentColor"/>';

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

// ---------------------------------------------------------------------------
// Window controls, dragging, pause
// ---------------------------------------------------------------------------

const NO_DRAG_SELECTOR = [
  "button",
  "input",
  "select",
  "option",
  "a",
  "kbd",
  "textarea",
  ".lang-pill",
  ".lang-dropdown",
  ".tool-btn",
  ".win-btn",
  ".status-pause-btn",
  ".onboarding-close-btn",
  ".onboarding-actions",
  ".onboarding-actions *",
  ".onboarding-btn-primary",
  ".onboarding-btn-secondary",
  ".toggle-switch",
  ".toggle-slider",
  "#settings-panel",
].join(", ");

function setupWindowDragging() {
  // Moving itself is the shell's data-drag-region; controls only must never start it.
  for (const el of document.querySelectorAll(NO_DRAG_SELECTOR)) {
    el.addEventListener("mousedown", stopPress);
  }
}

let pauseBusy = false;
let pauseAnswers = 0; // toggle results shown so far

function setupWindowControls() {
  $("btn-close")?.addEventListener("click", () => invokeLogged("close_app"));
  $("btn-min")?.addEventListener("click", () => invokeLogged("minimize_window"));
  $("btn-pin-trans")?.addEventListener("click", (event) => {
    event.stopPropagation();
    setAlwaysOnTopState(!isAlwaysOnTop(), true);
  });
  $("btn-pause")?.addEventListener("click", onPauseClick);
}

function onPauseClick() {
  if (pauseBusy || !hasBridge()) return;
  pauseBusy = true;
  invokeNative("toggle_pause")
    .then(
      (result) => {
        pauseAnswers++;
        showPauseState(Boolean(result));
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

function showPauseState(paused) {
  setPausedState(paused);
  updatePauseUI(paused);
  if (paused) dropInterimLine();
}

// The native side keeps its pause across a reload of the page (the shell reloads it after a
// crash of the web process), so the page starts from the native state.
function restorePauseState() {
  if (!hasBridge()) return;
  const seen = pauseAnswers;
  invokeNative("get_pause_state").then(
    (paused) => {
      if (paused === true && pauseAnswers === seen) showPauseState(true);
    },
    (err) => console.warn("[velamor] get_pause_state failed:", err),
  );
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
// Level meter
// ---------------------------------------------------------------------------

const BAR_WEIGHTS = [0.45, 0.8, 1.0, 0.8, 0.45];
let visualizerStarted = false;

function onMicVolume(payload) {
  if (isPausedState) {
    targetVolume = 0;
    return;
  }
  let v = 0;
  if (typeof payload === "number") v = payload;
  else if (payload && typeof payload === "object" && typeof payload.volume === "number")
    v = payload.volume;
  if (!Number.isFinite(v) || v < 0) v = 0;
  targetVolume = Math.max(targetVolume, Math.min(1, Math.pow(5 * v, 0.65)));
}

function ensureVisualizerStarted() {
  if (visualizerStarted) return;
  visualizerStarted = true;
  startVisualizerAnimation();
}

// Frames are asked for only when one is due: an idle page then wakes 25 times a second, not at
// every display refresh. The bars glide (their height transition) only while a voice drives them;
// the idle wave moves them by a tenth of a pixel per frame, where a transition would only keep the
// page repainting between frames.
function startVisualizerAnimation() {
  const bars = BAR_WEIGHTS.map((_, i) => $(`bar-${i + 1}`));
  const meter = bars[0]?.parentElement ?? null;
  const shown = BAR_WEIGHTS.map(() => "");
  let lastFrame = -Infinity;
  let live = false; // a voice lifts the bars above the idle wave
  const next = (t) => {
    const wait = lastFrame + 40 - t;
    if (wait > 1) setTimeout(() => requestAnimationFrame(frame), wait - 1);
    else requestAnimationFrame(frame);
  };
  const frame = (t) => {
    if (document.hidden || t - lastFrame < 40) {
      next(t);
      return;
    }
    lastFrame = t;
    next(t);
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
    if (meter && live !== currentVolume > idle) {
      live = currentVolume > idle;
      meter.classList.toggle("voiced", live);
    }
    for (let i = 0; i < bars.length; i++) {
      const height = `${(3 + level * BAR_WEIGHTS[i] * 12).toFixed(1)}px`;
      if (bars[i] && shown[i] !== height) {
        bars[i].style.height = height;
        shown[i] = height;
      }
    }
  };
  requestAnimationFrame(frame);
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
  const seen = downloadEventCount();
  invokeNative("check_and_auto_download_model").then(
    (result) => {
      if (result && result.auto_downloading === true) {
        showToast("✦ 首次使用：正在为您自动下载端侧离线语音模型...", "info", 6000);
        const tip = $("status-tip");
        // A download event that came first (a failure, say) tells more than this answer.
        if (tip && downloadEventCount() === seen) tip.textContent = "下载模型中...";
      }
    },
    (err) => console.warn("[velamor] check_and_auto_download_model failed:", err),
  );
}

function listenToStreams() {
  setupAudioListener(onMicVolume);
}

function startPage() {
  setupWindowDragging();
  setupWindowControls();
  setupLanguageSelectors();
  setupStreamTools();
  setupSettingsPanel();
  setupKeyboardShortcuts();
  setupOnboarding(() => {
    applyTranslatorState();
    listenToStreams();
  });
  restorePauseState();
  applyTranslatorState();
  listenToStreams();
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", startPage, { once: true });
} else {
  startPage();
}
