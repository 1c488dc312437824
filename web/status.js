// The status line and the transcript mark: what the program waits for (a microphone, a speech
// model, its download or its load) comes before whether it listens, so that "实时聆听" shows only
// while nothing is missing. Each part of the page tells its own condition here; the line is
// drawn again from all of them.
import { hasBridge, invokeNative } from "./bridge.js";
import { $, isPausedState, showToast } from "./page.js";

const MICROPHONE_TEXTS = {
  missing: "未找到麦克风",
  lost: "麦克风已断开，重连中",
  unavailable: "无法采集电脑声音",
};
const MODEL_TEXTS = {
  missing: "缺少语音模型",
  damaged: "模型文件已损坏",
  loading: "正在加载语音模型",
};
const DOWNLOAD_NOTICES = {
  starting: "下载模型中...",
  error: "下载模型失败",
  damaged: "模型文件已损坏",
};

const state = {
  microphone: "", // "missing", "lost" or "unavailable" while there is no stream, else ""
  model: "", // the recogniser's: "missing", "damaged", "loading", "ready", or "" (not told)
  download: null, // a running download's percent (a number), or a notice of DOWNLOAD_NOTICES
  transcriptLost: "", // the text of why transcript lines are lost, "" while they are saved
};
// The text of `key` in `table`, or "" (never one of an object's own properties).
function textOf(table, key) {
  return typeof key === "string" && Object.hasOwn(table, key) ? table[key] : "";
}

// Conditions told by an event since the record was asked for: its answer is older for them.
const toldSince = new Set();

export function statusLineText() {
  const microphone = textOf(MICROPHONE_TEXTS, state.microphone);
  if (microphone) return microphone;
  if (typeof state.download === "number") return `下载模型 ${Math.round(state.download)}%`;
  if (state.download) return textOf(DOWNLOAD_NOTICES, state.download) || "下载模型中...";
  const model = textOf(MODEL_TEXTS, state.model);
  if (model) return model;
  return isPausedState ? "已暂停" : "实时聆听";
}

function render() {
  const tip = $("status-tip");
  if (tip) tip.textContent = statusLineText();
  const mark = $("transcript-alert");
  if (mark) {
    mark.classList.toggle("hidden", !state.transcriptLost);
    mark.title = state.transcriptLost;
  }
}

// The pause state changed: a download's failure notice has been seen by then.
export function pauseChanged() {
  if (state.download !== null && typeof state.download !== "number") state.download = null;
  render();
}

// A speech-model download: its percent while it runs, "starting" before its first event, "done"
// once completed, "error" or "damaged" when it failed.
export function downloadChanged(what) {
  if (what === "done") {
    state.download = null;
    // The pipeline restarts on the new file: it loads before it listens.
    if (state.model === "missing" || state.model === "damaged") state.model = "loading";
  } else {
    state.download = what;
  }
  render();
}

export function hasModelProblemNotice() {
  return state.download === "error" || state.download === "damaged";
}

function text(value) {
  return typeof value === "string" ? value : "";
}

// "microphone-status": the status line says what is missing; a toast says it once.
export function onMicrophoneStatus(payload) {
  const data = payload && typeof payload === "object" ? payload : {};
  const message = text(data.message);
  if (textOf(MICROPHONE_TEXTS, data.status)) {
    toldSince.add("microphone");
    state.microphone = data.status;
    render();
    if (message) showToast(message, "warning", 4500);
  } else if (data.status === "restored") {
    toldSince.add("microphone");
    state.microphone = "";
    render();
    if (message) showToast(message, "success", 2500);
  }
}

// "speech-model-status": the recogniser waits for a model file, loads one, or has one in use.
export function onSpeechModelStatus(payload) {
  const data = payload && typeof payload === "object" ? payload : {};
  if (!["missing", "damaged", "loading", "ready"].includes(data.status)) return;
  toldSince.add("model");
  const waiting = data.status === "missing" || data.status === "damaged";
  // A download's failure already told what is wrong; this would only cover its toast.
  const toast = waiting && !hasModelProblemNotice() ? text(data.message) : "";
  state.model = data.status;
  // A model in use ends what any download had to say.
  if (data.status === "ready" && typeof state.download !== "number") state.download = null;
  render();
  if (toast) showToast(toast, "error", 4500);
}

// "transcript-error": lines are lost ("lost", or no status from an older program) until one is
// saved again ("restored"). The mark stays meanwhile; a later toast does not take it away.
export function onTranscriptStatus(payload) {
  const data = payload && typeof payload === "object" ? payload : {};
  const message = text(data.message);
  if (data.status === "restored") {
    toldSince.add("transcript");
    state.transcriptLost = "";
    render();
    if (message) showToast(message, "success", 2500);
    return;
  }
  if (data.status !== undefined && data.status !== "lost") return;
  if (!message) return;
  toldSince.add("transcript");
  state.transcriptLost = message;
  render();
  showToast(message, "error", 4500);
}

// A page that loads while the program runs (at start, or again after the web view's process
// ended) asks what the events told before it listened.
export function restoreListeningStatus() {
  if (!hasBridge()) return;
  toldSince.clear();
  invokeNative("get_listening_status").then(
    (record) => {
      if (!record || typeof record !== "object") return;
      const status = (part) => (part && typeof part === "object" ? text(part.status) : "");
      if (!toldSince.has("microphone")) {
        const mic = status(record.microphone);
        state.microphone = textOf(MICROPHONE_TEXTS, mic) ? mic : "";
      }
      if (!toldSince.has("model")) {
        const model = status(record.speech_model);
        if (textOf(MODEL_TEXTS, model) || model === "ready") state.model = model;
      }
      if (!toldSince.has("transcript") && status(record.transcript) === "lost") {
        state.transcriptLost = text(record.transcript.message);
      }
      render();
    },
    (err) => console.warn("[velamor] get_listening_status failed:", err),
  );
}
