// The two text streams: the sentence list joined by id with its translations, the interim
// line, incremental rendering, and the events that feed them.
import { listenNative } from "./bridge.js";
import { $, isPausedState, showToast } from "./page.js";
import { langShort } from "./selectors.js";

const FAILED_TRANSLATION_MARK = "（翻译暂不可用）";

const sentences = [];
const sentenceIndex = new Map(); // id -> StreamSentence
let currentInterimOriginalText = "";
// Translations in arrival order; a sentence translated twice is listed twice, so this one is
// not the sentence list's.
let fullTranslatedHistory = [];
// Counts commits and applied translations. A failure marker joins the record only after the
// next of them, so a sentence remembers when it was marked.
let recordVersion = 0;
const streamDom = { rows: new Map(), interimEl: null, empty: true };
export let audioListenerInitialized = false;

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
  recordVersion++;
  renderStreams();
}

function applyTranslation(id, translated) {
  const text = typeof translated === "string" ? translated.trim() : "";
  const sentence = sentenceIndex.get(id);
  if (!sentence || !text) return;
  sentence.trans = text;
  delete sentence.markedAt;
  fullTranslatedHistory.push(text);
  recordVersion++;
  renderStreams();
}

function markTranslationFailed(id) {
  const sentence = sentenceIndex.get(id);
  if (sentence && !sentence.trans) {
    sentence.trans = FAILED_TRANSLATION_MARK;
    sentence.markedAt = recordVersion;
  }
  renderStreams();
}

// Pausing drops the utterance being spoken: its preview was never said.
export function dropInterimLine() {
  if (!currentInterimOriginalText) return;
  currentInterimOriginalText = "";
  renderStreams();
}

export function isRecordEmpty() {
  return sentences.length === 0 && !currentInterimOriginalText;
}

export function clearStreams() {
  sentences.length = 0;
  sentenceIndex.clear();
  currentInterimOriginalText = "";
  fullTranslatedHistory = [];
  renderStreams();
}

// The translations the sentences held at the last commit or applied translation.
function translatedSentences() {
  return sentences.filter((s) => s.trans && !(s.markedAt >= recordVersion)).map((s) => s.trans);
}

export function collectSessionTexts() {
  let original = sentences.map((s) => s.orig).join("\n");
  if (currentInterimOriginalText) original += `\n${currentInterimOriginalText}`;
  const transList = fullTranslatedHistory.length ? fullTranslatedHistory : translatedSentences();
  return { original: original.trim(), translated: transList.join("\n").trim() };
}

// UTF-16 lengths of the committed originals and of every applied translation.
export function recordLengths() {
  let source = 0;
  for (const s of sentences) source += s.orig.length;
  return { source, translated: fullTranslatedHistory.join("").length };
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

// The native side could not save transcript lines; it says so once per cause, so the notice is
// shown also while paused.
function onTranscriptError(payload) {
  const message = payload && typeof payload === "object" ? payload.message : undefined;
  if (typeof message === "string" && message) showToast(message, "error", 4500);
}

// The meter owns the level; its handler is passed in with the others' registration.
export async function setupAudioListener(onMicVolume) {
  if (audioListenerInitialized) return;
  audioListenerInitialized = true;
  const table = [
    ["mic-volume", onMicVolume],
    ["transcription", onTranscription],
    ["translation-models", onTranslationModels],
    ["translation-result", onTranslationResult],
    ["translation-error", onTranslationError],
    ["transcript-error", onTranscriptError],
  ];
  try {
    for (const [name, handler] of table) {
      await listenNative(name, (event) => handler(event ? event.payload : undefined));
    }
  } catch (err) {
    console.warn("[velamor] event listener registration failed:", err);
  }
}
