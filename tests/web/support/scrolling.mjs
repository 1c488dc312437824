// Scroll helpers for the stream boxes, shared by the tests that follow or read back.

// Waits until the view reaches the end of the box's content (smooth scrolling takes a while).
export const reachesBottom = (v, id, options = {}) =>
  v.page.waitForFunction(
    (i) => {
      const b = document.getElementById(i);
      return b.scrollHeight - b.scrollTop - b.clientHeight < 1;
    },
    id,
    options,
  );

// Moves the box to px above its end at once, as a reader's scroll would, and waits for the event.
export const scrollUpBy = (v, id, px) =>
  v.page.evaluate(
    ([i, d]) =>
      new Promise((resolve) => {
        const b = document.getElementById(i);
        b.addEventListener("scroll", () => resolve(), { once: true });
        b.scrollTo({ top: b.scrollHeight - b.clientHeight - d, behavior: "instant" });
      }),
    [id, px],
  );
