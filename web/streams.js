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

// ---------------------------------------------------------------------------
// Settled text
//
// Every sentence is an inline span, so the text runs on like one paragraph; but a paragraph is
// laid out as a whole, and thousands of sentences made every preview re-lay out the whole run.
// Older sentences are therefore moved into blocks ("settled"), which layout does not visit again
// while they do not change. A block ends only where the flowing text starts a new line anyway (the
// next sentence begins at the left edge below the last one), so its lines are the lines the one
// paragraph had and the text looks the same. A change inside a block (a late translation), a new
// width or a new font size can move those line ends; then the blocks from there on are opened
// again and the text settles anew.

const SETTLE_KEEP = 8; // the newest sentences stay in the paragraph: their classes still change
const SETTLE_MIN = 40; // sentences a new block takes at least
const SETTLE_RETRY = 8; // new sentences before another look for a line start
// A sentence whose translation is still pending is not settled unless it is this far back.
const SETTLE_PENDING_AGE = 64;

const settledBoxes = new Map(); // box -> { blocks: [{ el, end, width, height }], tried }
let settledObserver = null;

function settledOf(box) {
  let state = settledBoxes.get(box);
  if (!state) {
    state = { blocks: [], tried: 0 };
    settledBoxes.set(box, state);
  }
  return state;
}

function settledCount(state) {
  return state.blocks.length ? state.blocks[state.blocks.length - 1].end : 0;
}

function forgetSettled() {
  for (const state of settledBoxes.values()) {
    for (const block of state.blocks) settledObserver?.unobserve(block.el);
    state.blocks = [];
    state.tried = 0;
  }
}

// Keeps the reader's selection across moves of the nodes it is in.
function keepingSelection(box, move) {
  const sel = typeof document.getSelection === "function" ? document.getSelection() : null;
  const inBox =
    sel && sel.rangeCount > 0 && box.contains(sel.anchorNode) && box.contains(sel.focusNode);
  const saved = inBox ? [sel.anchorNode, sel.anchorOffset, sel.focusNode, sel.focusOffset] : null;
  move();
  if (!saved) return;
  try {
    sel.setBaseAndExtent(...saved);
  } catch {
    // An end point was a block that is gone; the selection stays as the move left it.
  }
}

// Opens the blocks of `box` from the one holding sentence `index` on; their nodes go back into
// the paragraph in their order.
function unsettleFrom(box, index) {
  const state = settledOf(box);
  const at = state.blocks.findIndex((b) => b.end > index);
  if (at < 0) return;
  const opened = state.blocks.splice(at);
  keepingSelection(box, () => {
    for (const block of opened) {
      settledObserver?.unobserve(block.el);
      block.el.replaceWith(...block.el.childNodes);
    }
  });
  state.tried = 0;
}

function observeSettled(block) {
  if (typeof ResizeObserver !== "function") return;
  if (!settledObserver) {
    settledObserver = new ResizeObserver((entries) => {
      for (const entry of entries) {
        for (const [box, state] of settledBoxes) {
          const block = state.blocks.find((b) => b.el === entry.target);
          if (!block) continue;
          const { width, height } = entry.contentRect;
          if (Math.abs(width - block.width) > 0.5 || Math.abs(height - block.height) > 0.5) {
            unsettleFrom(box, 0);
            settle(box);
          }
        }
      }
    });
  }
  settledObserver.observe(block.el);
}

// Whether `span` starts a line of the flowing text below the last line of `prev`.
function startsLine(box, span, prev, left) {
  const first = span.getClientRects()[0];
  const rects = prev.getClientRects();
  const last = rects[rects.length - 1];
  return Boolean(first && last) && Math.abs(first.left - left) < 0.5 && first.top - last.top > 1;
}

// The sentence index up to which the box may settle: the spans before it no longer change. A
// translation still pending holds the translated box back unless it is long overdue.
function settleLimit(box) {
  const limit = sentences.length - SETTLE_KEEP;
  if (box.id === "trans-stream-text") {
    const recent = sentences.length - SETTLE_PENDING_AGE;
    for (let i = Math.max(settledCount(settledOf(box)), recent); i < limit; i++) {
      if (!sentences[i].trans) return i;
    }
  }
  return limit;
}

function spanOf(box, i) {
  const row = streamDom.rows.get(sentences[i].id);
  return box.id === "trans-stream-text" ? row.t : row.o;
}

// Moves the older sentences of the box's paragraph into a new block, ending where a line of the
// flowing text starts. Reads layout only when enough sentences wait and at most every few new ones.
function settle(box) {
  const state = settledOf(box);
  const from = settledCount(state);
  const limit = settleLimit(box);
  if (limit - from < SETTLE_MIN + 1 || limit - state.tried < SETTLE_RETRY) return;
  state.tried = limit;
  const style = getComputedStyle(box);
  const left =
    box.getBoundingClientRect().left + box.clientLeft + (parseFloat(style.paddingLeft) || 0);
  let end = -1;
  for (let i = limit; i >= from + SETTLE_MIN; i--) {
    if (startsLine(box, spanOf(box, i), spanOf(box, i - 1), left)) {
      end = i;
      break;
    }
  }
  if (end < 0) return;
  const el = document.createElement("div");
  el.className = "stream-settled";
  const stop = spanOf(box, end);
  keepingSelection(box, () => {
    box.insertBefore(el, spanOf(box, from));
    while (el.nextSibling && el.nextSibling !== stop) el.appendChild(el.nextSibling);
  });
  const rect = el.getBoundingClientRect();
  state.blocks.push({ el, end, width: rect.width, height: rect.height });
  observeSettled(state.blocks[state.blocks.length - 1]);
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

// A box being followed needs no look at its layout to know it.
function wantsFollow(box) {
  return followOf(box).following || isNearBottom(box);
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
  const latestId =
    interimShown || sentences.length === 0 ? null : sentences[sentences.length - 1].id;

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
  if (streamDom.latestId !== latestId) {
    if (streamDom.latestId !== null) streamDom.changed.add(streamDom.latestId);
    if (latestId !== null) streamDom.changed.add(latestId);
    streamDom.latestId = latestId;
  }

  for (const id of streamDom.changed) {
    const row = streamDom.rows.get(id);
    const s = sentenceIndex.get(id);
    if (!row || !s) continue;
    const state = id === latestId ? "latest" : "history";
    const oCls = `sub-sentence ${state}`;
    const hasTrans = Boolean(s.trans);
    const tCls = hasTrans
      ? `sub-sentence trans ${state}`
      : "sub-sentence live trans stream-pending-span";
    const tText = hasTrans ? s.trans : "…";
    if (row.oCls !== oCls) {
      if (row.index < settledCount(settledOf(origBox))) unsettleFrom(origBox, row.index);
      row.o.className = oCls;
      row.oCls = oCls;
    }
    if (row.tCls !== tCls || row.trans !== tText) {
      if (row.index < settledCount(settledOf(transBox))) unsettleFrom(transBox, row.index);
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
  streamDom.changed.clear();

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
  settle(origBox);
  settle(transBox);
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
