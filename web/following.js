// Scroll following of the stream boxes: a box whose reader is at its bottom follows new text; one
// the reader scrolled back in stays where it is.

// Programmatic scrolling is smooth, so the position lags behind a scroll we asked for;
// a box we are following keeps following until the reader scrolls up.
const followState = new WeakMap();

function isNearBottom(box) {
  return box.scrollHeight - box.scrollTop - box.clientHeight < 40;
}

function isAtEnd(box) {
  return box.scrollHeight - box.scrollTop - box.clientHeight < 1;
}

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
export function wantsFollow(box) {
  return followOf(box).following || isNearBottom(box);
}

export function scrollToBottom(box) {
  const state = followOf(box);
  state.following = true;
  state.lastTop = box.scrollTop;
  box.scrollTop = box.scrollHeight;
}

// The box holds nothing to follow (its placeholder only).
export function stopFollowing(box) {
  followOf(box).following = false;
}
