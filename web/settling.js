// Settled text.
//
// Every sentence is an inline span, so the text runs on like one paragraph; but a paragraph is
// laid out as a whole, and thousands of sentences made every preview re-lay out the whole run.
// Older sentences are therefore moved into blocks ("settled"), which layout does not visit again
// while they do not change. A block ends only where the flowing text starts a new line anyway (the
// next sentence begins at the left edge below the last one), so its lines are the lines the one
// paragraph had and the text looks the same. A change inside a block (a late translation), a new
// width or a new font size can move those line ends; then the blocks from there on are opened
// again and the text settles anew.
//
// A box's sentences are told by its `text`: `count()` sentences, the span of sentence i as
// `span(i)`, and, where a sentence can still wait for its text, `pending(i)`.

const SETTLE_KEEP = 8; // the newest sentences stay in the paragraph: their classes still change
const SETTLE_MIN = 40; // sentences a new block takes at least
const SETTLE_RETRY = 8; // new sentences before another look for a line start
// A sentence whose text is still pending is not settled unless it is this far back.
const SETTLE_PENDING_AGE = 64;

const settledBoxes = new Map(); // box -> { blocks: [{ el, end, width, height }], tried, text }
let settledObserver = null;

function settledOf(box) {
  let state = settledBoxes.get(box);
  if (!state) {
    state = { blocks: [], tried: 0, text: null };
    settledBoxes.set(box, state);
  }
  return state;
}

function settledCount(state) {
  return state.blocks.length ? state.blocks[state.blocks.length - 1].end : 0;
}

// The boxes were emptied: no block is left in them.
export function forgetSettled() {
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

// Sentence `index` of `box` is about to change: the blocks from its own on are opened first.
export function unsettleAt(box, index) {
  if (index < settledCount(settledOf(box))) unsettleFrom(box, index);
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
            settle(box, state.text);
          }
        }
      }
    });
  }
  settledObserver.observe(block.el);
}

// Whether `span` starts a line of the flowing text below the last line of `prev`.
function startsLine(span, prev, left) {
  const first = span.getClientRects()[0];
  const rects = prev.getClientRects();
  const last = rects[rects.length - 1];
  return Boolean(first && last) && Math.abs(first.left - left) < 0.5 && first.top - last.top > 1;
}

// The sentence index up to which the box may settle: the spans before it no longer change. A
// sentence still pending holds the box back unless it is long overdue.
function settleLimit(state, text) {
  const count = text.count();
  const limit = count - SETTLE_KEEP;
  if (text.pending) {
    const recent = count - SETTLE_PENDING_AGE;
    for (let i = Math.max(settledCount(state), recent); i < limit; i++) {
      if (text.pending(i)) return i;
    }
  }
  return limit;
}

// Moves the older sentences of the box's paragraph into a new block, ending where a line of the
// flowing text starts. Reads layout only when enough sentences wait and at most every few new ones.
export function settle(box, text) {
  const state = settledOf(box);
  state.text = text;
  const from = settledCount(state);
  const limit = settleLimit(state, text);
  if (limit - from < SETTLE_MIN + 1 || limit - state.tried < SETTLE_RETRY) return;
  state.tried = limit;
  const style = getComputedStyle(box);
  const left =
    box.getBoundingClientRect().left + box.clientLeft + (parseFloat(style.paddingLeft) || 0);
  let end = -1;
  for (let i = limit; i >= from + SETTLE_MIN; i--) {
    if (startsLine(text.span(i), text.span(i - 1), left)) {
      end = i;
      break;
    }
  }
  if (end < 0) return;
  const el = document.createElement("div");
  el.className = "stream-settled";
  const stop = text.span(end);
  keepingSelection(box, () => {
    box.insertBefore(el, text.span(from));
    while (el.nextSibling && el.nextSibling !== stop) el.appendChild(el.nextSibling);
  });
  const rect = el.getBoundingClientRect();
  state.blocks.push({ el, end, width: rect.width, height: rect.height });
  observeSettled(state.blocks[state.blocks.length - 1]);
}
