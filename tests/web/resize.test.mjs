// The streams across window size changes: opening the settings panel makes the window taller and
// closing it shorter again, under text the reader may be following or reading back in.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { usePages } from "./support/page_test.mjs";
import { reachesBottom as reachesBottomWithin, scrollUpBy } from "./support/scrolling.mjs";
import { scaled } from "./support/time_scale.mjs";

const h = usePages();

const reachesBottom = (v, id) => reachesBottomWithin(v, id, { timeout: scaled(5000) });

const BOXES = ["orig-stream-text", "trans-stream-text"];

async function fill(v, from, to) {
  await v.page.evaluate(
    ([a, b]) => {
      for (let i = a; i <= b; i++) {
        window.__stub.emit("transcription", {
          id: i,
          text: `Sentence number ${i} with enough words to wrap across the line at this width.`,
          language: "en",
          is_final: true,
        });
        window.__stub.emit("translation-result", {
          id: i,
          translated: `第 ${i} 句译文，足够长以便换行显示在这个宽度的窗口中。`,
          tgt_lang: "zho_Hans",
        });
      }
    },
    [from, to],
  );
}

// Distance of the view from the end of the box's content, once smooth scrolling has come to rest.
const restingDistance = async (v, id) => {
  await v.page.waitForFunction((i) => {
    const b = document.getElementById(i);
    const top = b.scrollTop;
    return new Promise((resolve) => setTimeout(() => resolve(b.scrollTop === top), 120));
  }, id);
  return v.page.evaluate((i) => {
    const b = document.getElementById(i);
    return b.scrollHeight - b.scrollTop - b.clientHeight;
  }, id);
};

// The native side answers the panel's size requests by resizing the window.
async function openAndCloseSettings(v) {
  await v.page.locator("#btn-settings").click();
  await v.page.setViewportSize({ width: 780, height: 480 });
  for (const id of BOXES) await restingDistance(v, id);
  await v.page.locator("#btn-close-settings").click();
  await v.page.setViewportSize({ width: 780, height: 300 });
}

describe("streams across window resizes", { concurrency: true }, () => {
  // WebKit keeps a scroll position when the box around it changes size (no scroll anchoring);
  // Chromium is made to do the same.
  const webkitScrolling = (v) => v.page.addStyleTag({ content: ".stream-content { overflow-anchor: none; }" });

  test("a reader at the bottom is back there after the panel closed, and follows new text", async () => {
    const v = await h.open({ realTime: true });
    try {
      await webkitScrolling(v);
      await fill(v, 1, 20);
      for (const id of BOXES) await reachesBottom(v, id);
      await openAndCloseSettings(v);
      for (const id of BOXES) await reachesBottom(v, id);
      await fill(v, 21, 22);
      for (const id of BOXES) await reachesBottom(v, id);
      assert.deepEqual(v.errors.map(String), []);
    } finally {
      await v.close();
    }
  });

  test("a reader 150 px up stays where they were", async () => {
    const v = await h.open({ realTime: true });
    try {
      await webkitScrolling(v);
      await fill(v, 1, 20);
      for (const id of BOXES) await reachesBottom(v, id);
      for (const id of BOXES) await scrollUpBy(v, id, 150);
      await openAndCloseSettings(v);
      await fill(v, 21, 21);
      for (const id of BOXES) {
        const d = await restingDistance(v, id);
        assert.ok(d > 150, `${id} is not moved (${d} px from the end)`);
      }
      assert.deepEqual(v.errors.map(String), []);
    } finally {
      await v.close();
    }
  });
});
