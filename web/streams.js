// The two text streams: the sentence list joined by id with its translations, the interim
// line, incremental rendering, and the events that feed them. Older sentences settle into blocks
// (settling.js); a box follows new text while its reader is at the bottom (following.js).
import { listenNative } from "./bridge.js";
import { scrollToBottom, stopFollowing, wantsFollow } from "./following.js";
import { $, isPausedState, showToast } from "./page.js";
import { langShort } from "./selectors.js";
import { forgetSettled, settle, unsettleAt } from "./settling.js";
import { onMicrophoneStatus, onSpeechModelStatus, onTranscriptStatus } from "./status.js";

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
// What is rendered: a row of two spans per sentence, the interim span, the id of the sentence
// shown as latest, and the ids whose translation changed since the last render. Only rows that
// can have changed are written, so an event costs the same at any length of the run.
const streamDom = {
  rows: new Map(),
  interimEl: null,
  empty: true,
  rendered: 0,
  latestId: null,
  changed: new Set(),
};
export let audioListenerInitialized = false;

function resetStreamDom() {
  streamDom.rows.clear();
  streamDom.interimEl = null;
  streamDom.rendered = 0;
  streamDom.latestId = null;
  streamDom.changed.clear();
  forgetSettled();
}

// The sentences of each box as settling reads them; a translation still pending holds the
// translated box back.
const originalText = {
  count: () => sentences.length,
  span: (i) => streamDom.rows.get(sentences[i].id).o,
};
const translatedText = {
  count: () => sentences.length,
  span: (i) => streamDom.rows.get(sentences[i].id).t,
  pending: (i) => !sentences[i].trans,
};

function placeholderSpan(id, text) {
  const span = document.createElement("span");
  span.className = "stream-placeholder";
  span.id = id;
  span.textContent = text;
  return span;
}

function showPlaceholders(origBox, transBox) {
  origBox.replaceChildren(placeholderSpan("orig-placeholder", "等待语音输入，将在此显示。。。"));
  transBox.replaceChildren(placeholderSpan("trans-placeholder", "实时翻译将在此显示。。。"));
  resetStreamDom();
  streamDom.empty = true;
  stopFollowing(origBox);
  stopFollowing(transBox);
}

// The placeholders go, or the record shrank (a clear): the boxes start empty.
function emptyBoxes(origBox, transBox) {
  origBox.replaceChildren();
  transBox.replaceChildren();
  resetStreamDom();
  streamDom.empty = false;
}

// A row for every sentence not rendered yet: its original before the interim span, its
// translation at the end.
function appendNewRows(origBox, transBox) {
  for (let i = streamDom.rendered; i < sentences.length; i++) {
    const o = document.createElement("span");
    o.textContent = sentences[i].orig;
    const before = streamDom.interimEl;
    origBox.insertBefore(o, before);
    origBox.insertBefore(document.createTextNode(" "), before);
    const t = document.createElement("span");
    transBox.appendChild(t);
    transBox.appendChild(document.createTextNode(" "));
    streamDom.rows.set(sentences[i].id, { index: i, o, t, oCls: "", tCls: "", trans: null });
    streamDom.changed.add(sentences[i].id);
  }
  streamDom.rendered = sentences.length;
}

// The sentence that loses and the one that gains the latest look are rewritten.
function markLatest(latestId) {
  if (streamDom.latestId === latestId) return;
  if (streamDom.latestId !== null) streamDom.changed.add(streamDom.latestId);
  if (latestId !== null) streamDom.changed.add(latestId);
  streamDom.latestId = latestId;
}

// Writes the classes and texts of one row that differ from what it last recorded; a settled
// span is unsettled before it changes.
function writeRow(row, sentence, look, origBox, transBox) {
  const oCls = `sub-sentence ${look}`;
  const hasTrans = Boolean(sentence.trans);
  const tCls = hasTrans
    ? `sub-sentence trans ${look}`
    : "sub-sentence live trans stream-pending-span";
  const tText = hasTrans ? sentence.trans : "…";
  if (row.oCls !== oCls) {
    unsettleAt(origBox, row.index);
    row.o.className = oCls;
    row.oCls = oCls;
  }
  if (row.tCls !== tCls || row.trans !== tText) unsettleAt(transBox, row.index);
  if (row.tCls !== tCls) {
    row.t.className = tCls;
    row.tCls = tCls;
  }
  if (row.trans !== tText) {
    row.t.textContent = tText;
    row.trans = tText;
  }
}

function writeChangedRows(origBox, transBox, latestId) {
  for (const id of streamDom.changed) {
    const row = streamDom.rows.get(id);
    const sentence = sentenceIndex.get(id);
    if (!row || !sentence) continue;
    writeRow(row, sentence, id === latestId ? "latest" : "history", origBox, transBox);
  }
  streamDom.changed.clear();
}

function renderInterim(origBox) {
  if (currentInterimOriginalText !== "") {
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
}

function renderStreams() {
  const origBox = $("orig-stream-text");
  const transBox = $("trans-stream-text");
  if (!origBox || !transBox) return;

  if (sentences.length === 0 && !currentInterimOriginalText) {
    showPlaceholders(origBox, transBox);
    return;
  }

  // Whether the reader is at the bottom is seen before anything changes.
  const followOrig = wantsFollow(origBox);
  const followTrans = wantsFollow(transBox);

  if (streamDom.empty || streamDom.rows.size > sentences.length) emptyBoxes(origBox, transBox);

  const interimShown = currentInterimOriginalText !== "";
  const latestId =
    interimShown || sentences.length === 0 ? null : sentences[sentences.length - 1].id;
  appendNewRows(origBox, transBox);
  markLatest(latestId);
  writeChangedRows(origBox, transBox, latestId);
  renderInterim(origBox);

  if (followOrig) scrollToBottom(origBox);
  if (followTrans) scrollToBottom(transBox);
  settle(origBox, originalText);
  settle(transBox, translatedText);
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
  streamDom.changed.add(id);
  fullTranslatedHistory.push(text);
  recordVersion++;
  renderStreams();
}

function markTranslationFailed(id) {
  const sentence = sentenceIndex.get(id);
  if (sentence && !sentence.trans) {
    sentence.trans = FAILED_TRANSLATION_MARK;
    sentence.markedAt = recordVersion;
    streamDom.changed.add(id);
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
    const lang =
      typeof payload.language === "string" && payload.language ? payload.language : "auto";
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
  const message =
    typeof payload.message === "string" ? payload.message : String(payload.message ?? "");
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

// Recognition failed and starts again by itself.
function onRecognitionError(payload) {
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
    ["transcript-error", onTranscriptStatus],
    ["microphone-status", onMicrophoneStatus],
    ["speech-model-status", onSpeechModelStatus],
    ["recognition-error", onRecognitionError],
  ];
  try {
    for (const [name, handler] of table) {
      await listenNative(name, (event) => handler(event ? event.payload : undefined));
    }
  } catch (err) {
    console.warn("[velamor] event listener registration failed:", err);
  }
}
