// Screenshots of the page in the browser: both streams filled, the settings panel on each tab, the
// first-run guide and the light theme. Written to $VELAMOR_SCREENSHOT_DIR or <build dir>/screenshots.
import { before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { screenshotDir } from "./support/harness.mjs";
import { usePages } from "./support/page_test.mjs";

const h = usePages();
let dir;
before(() => {
  dir = screenshotDir();
});

const STREAM_EVENTS = [
  ["transcription", { id: 1, text: "Thanks everyone for joining the quarterly review.", language: "en", is_final: true }],
  ["translation-result", { id: 1, translated: "感谢大家参加季度回顾会议。", tgt_lang: "zho_Hans" }],
  ["transcription", { id: 2, text: "Revenue grew twelve percent compared with last year.", language: "en", is_final: true }],
  ["translation-result", { id: 2, translated: "与去年相比，收入增长了百分之十二。", tgt_lang: "zho_Hans" }],
  ["transcription", { id: 3, text: "Most of that came from the new subscription plans.", language: "en", is_final: true }],
  ["transcription", { id: 4, text: "Next we will look at the", language: "en", is_final: false }],
];

async function fillStreams(v) {
  for (const [name, payload] of STREAM_EVENTS) await v.emit(name, payload);
  await v.emit("mic-volume", 0.08);
}

// A settled frame: smooth scrolling and the toast's fade have ended.
async function shoot(v, name) {
  await v.page.waitForTimeout(450);
  const file = path.join(dir, `${name}.png`);
  await v.page.screenshot({ path: file, animations: "disabled" });
  const size = fs.statSync(file).size;
  assert.ok(size > 5000, `${name}.png is ${size} bytes`);
  const png = fs.readFileSync(file);
  assert.equal(png.readUInt32BE(16), v.page.viewportSize().width);
  assert.equal(png.readUInt32BE(20), v.page.viewportSize().height);
  return file;
}

describe("screenshots", { concurrency: true }, () => {
  describe("views", { concurrency: true }, () => {
    test("both streams filled", async () => {
      const v = await h.open({ fullStyles: true, realTime: true });
      try {
        await fillStreams(v);
        await shoot(v, "streams");
        assert.deepEqual(v.errors.map(String), []);
      } finally {
        await v.close();
      }
    });

    test("the settings panel on each tab", async () => {
      const v = await h.open({ fullStyles: true, realTime: true, viewport: { width: 780, height: 480 } });
      try {
        await fillStreams(v);
        await v.page.locator("#btn-settings").click();
        for (const tab of ["tab-appearance", "tab-engine", "tab-hotkeys", "tab-data-about"]) {
          await v.page.locator(`.settings-tab-btn[data-tab=${tab}]`).click();
          await shoot(v, `settings-${tab}`);
        }
        assert.deepEqual(v.errors.map(String), []);
      } finally {
        await v.close();
      }
    });

    test("the first-run guide on each step", async () => {
      const v = await h.open({ fullStyles: true, realTime: true, firstRun: true });
      try {
        for (let step = 1; step <= 3; step++) {
          await shoot(v, `guide-step-${step}`);
          if (step < 3) await v.page.locator("#btn-onboarding-next").click();
        }
        assert.deepEqual(v.errors.map(String), []);
      } finally {
        await v.close();
      }
    });

    test("light theme with large font, and the drop-down list", async () => {
      const storage = { vela_orlanthe_settings: JSON.stringify({ theme: "light", fontScale: "large" }) };
      const v = await h.open({ fullStyles: true, realTime: true, storage });
      try {
        await fillStreams(v);
        await shoot(v, "streams-light-large");
        await v.page.locator("#src-lang-pill").click();
        await shoot(v, "dropdown-light");
        assert.deepEqual(v.errors.map(String), []);
      } finally {
        await v.close();
      }
    });

    test("the help page", async () => {
      const v = await h.open({ page: "guide.html", realTime: true, viewport: { width: 780, height: 560 } });
      try {
        assert.equal(await v.page.locator("script").count(), 0);
        assert.equal(await v.text("h1"), "Velamor");
        assert.equal(await v.text(".badge"), "✦ 端侧完全离线神经网络同传");
        assert.equal(
          await v.page.evaluate(() => getComputedStyle(document.body).backgroundColor),
          "rgb(13, 17, 23)",
        );
        assert.equal(await v.text("strong"), "绝不上载云端，100% 保护商业隐私");
        await shoot(v, "help-page");
      } finally {
        await v.close();
      }
    });
  });
});
