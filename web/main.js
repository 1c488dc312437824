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
import { downloadChanged, pauseChanged, restoreListeningStatus } from "./status.js";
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
  const icon = $("pause-svg");
  if (btn) {
    btn.classList.toggle("paused", paused);
    btn.title = paused ? "已暂停（点击恢复聆听）" : "暂停聆听";
  }
  if (dot) dot.classList.toggle("paused", paused);
  pauseChanged();
  if (icon) icon.innerHTML = paused ? PLAY_ICON : PAUSE_ICON;
  if (paused) {
    targetVolume = 0;
    currentVolume = 0;
  }
  wakeVisualizer();
}

// ---------------------------------------------------------------------------
// Level meter
// ---------------------------------------------------------------------------

const BAR_WEIGHTS = [0.45, 0.8, 1.0, 0.8, 0.45];
const FRAME_MS = 40;
let visualizerStarted = false;
let wakeVisualizer = () => {};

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

// The pulse ring: it grows to 6 px while it fades, over the first 70 % of every 1.8 s, along the
// ease-out curve; then nothing shows until the next ring.
const PULSE_PERIOD_MS = 1800;
const PULSE_RING_MS = 1260;

// CSS ease-out, cubic-bezier(0, 0, 0.58, 1): the curve's progress at the fraction x of its time.
function easeOut(x) {
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 24; i++) {
    const u = (lo + hi) / 2;
    if (u * u * (1.74 - 0.74 * u) < x) lo = u;
    else hi = u;
  }
  const u = (lo + hi) / 2;
  return u * u * (3 - 2 * u);
}

function pulseShadow(t) {
  const into = t % PULSE_PERIOD_MS;
  if (into >= PULSE_RING_MS) return "0 0 0 0 rgba(52, 211, 153, 0)";
  const eased = easeOut(into / PULSE_RING_MS);
  const spread = (6 * eased).toFixed(2);
  const alpha = (0.55 * (1 - eased)).toFixed(3);
  return `0 0 0 ${spread}px rgba(52, 211, 153, ${alpha})`;
}

// Everything that moves at rest moves on one clock, a timer every 40 ms: the bars and the pulse
// ring change in the same frame, so the window is drawn again at most 25 times a second (each
// drawing costs a few milliseconds of processor in the web view however small the change), and
// animation frames are not used, because every request keeps the web view's display-refresh
// clock ticking at the screen's rate for a while. A hidden page has no timer; nor has a paused
// one, whose bars keep their heights and whose dot shows no ring.
function startVisualizerAnimation() {
  const bars = BAR_WEIGHTS.map((_, i) => $(`bar-${i + 1}`));
  const dot = $("pulse-dot");
  const shown = BAR_WEIGHTS.map(() => "");
  let shownRing = "";
  let lastFrame = -Infinity;
  let timer = null;
  const schedule = () => {
    if (timer !== null || document.hidden || isPausedState) return;
    const wait = Math.max(0, lastFrame + FRAME_MS - performance.now());
    timer = setTimeout(tick, Math.ceil(wait));
  };
  const tick = () => {
    timer = null;
    const t = performance.now();
    if (document.hidden) return;
    if (isPausedState) {
      targetVolume = 0;
      currentVolume = 0;
      if (dot && shownRing !== "") {
        dot.style.boxShadow = "";
        shownRing = "";
      }
      return;
    }
    if (t - lastFrame < FRAME_MS) {
      schedule();
      return;
    }
    lastFrame = t;
    schedule();
    currentVolume += (targetVolume - currentVolume) * 0.28;
    targetVolume *= 0.86;
    if (targetVolume < 0.001) targetVolume = 0;
    const idle = (Math.sin(t * 0.005) + 1) * 0.05;
    const level = Math.max(currentVolume, idle);
    for (let i = 0; i < bars.length; i++) {
      const height = `${(3 + level * BAR_WEIGHTS[i] * 12).toFixed(1)}px`;
      if (bars[i] && shown[i] !== height) {
        bars[i].style.height = height;
        shown[i] = height;
      }
    }
    const ring = pulseShadow(t);
    if (dot && shownRing !== ring) {
      dot.style.boxShadow = ring;
      shownRing = ring;
    }
  };
  wakeVisualizer = () => {
    if (timer === null) tick();
  };
  document.addEventListener("visibilitychange", wakeVisualizer);
  tick();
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
        // A download event that came first (a failure, say) tells more than this answer.
        if (downloadEventCount() === seen) downloadChanged("starting");
      }
    },
    (err) => console.warn("[velamor] check_and_auto_download_model failed:", err),
  );
}

function listenToStreams() {
  return setupAudioListener(onMicVolume);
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
  // Asked once the page listens, so that nothing told meanwhile falls between the two.
  listenToStreams().then(restoreListeningStatus);
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", startPage, { once: true });
} else {
  startPage();
}
