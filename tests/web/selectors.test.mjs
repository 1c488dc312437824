// The audio-source and language selectors behind their shared HTML drop-down list.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { par, usePages } from "./support/page_test.mjs";

const { withPage } = usePages();

const menu = (v) => v.page.locator("#custom-select-menu");
const items = (v) =>
  v.page.evaluate(() =>
    Array.from(document.querySelectorAll("#custom-select-menu .custom-select-item")).map((e) => [
      e.querySelector(".custom-select-label").textContent,
      e.classList.contains("selected"),
      e.querySelector(".custom-select-check")?.textContent ?? null,
    ]),
  );
const choose = (v, text) => v.page.locator("#custom-select-menu .custom-select-item", { hasText: text }).first().click();
const startupCalls = 3;
const laterCalls = async (v, name) =>
  (await v.calls()).slice(startupCalls).filter((c) => c.name === name).map((c) => c.args);

describe("selectors", { concurrency: true }, () => {
  describe("triggers", par, () => {
    test("each select is hidden behind a trigger that shows its option", async () => {
      await withPage({}, async (v) => {
        const state = await v.page.evaluate(() =>
          ["audio-source-select", "src-lang-select", "tgt-lang-select"].map((id) => {
            const select = document.getElementById(id);
            const pill = select.closest(".lang-pill");
            const buttons = pill.querySelectorAll(".custom-select-btn");
            return {
              selectCls: select.className,
              tabIndex: select.tabIndex,
              ariaHidden: select.getAttribute("aria-hidden"),
              count: buttons.length,
              cls: buttons[0].className,
              text: buttons[0].textContent,
              title: buttons[0].title,
              popup: buttons[0].getAttribute("aria-haspopup"),
              options: select.options.length,
            };
          }),
        );
        assert.deepEqual(state.map((s) => s.selectCls), Array(3).fill("native-select-hidden"));
        assert.deepEqual(state.map((s) => s.tabIndex), [-1, -1, -1]);
        assert.deepEqual(state.map((s) => s.ariaHidden), ["true", "true", "true"]);
        assert.deepEqual(state.map((s) => s.count), [1, 1, 1]);
        assert.deepEqual(state.map((s) => s.cls), Array(3).fill("lang-dropdown custom-select-btn"));
        assert.deepEqual(state.map((s) => s.text), ["🎙️ 自动 (双声源混合)", "🌐 自动识别", "🇨🇳 中文"]);
        assert.deepEqual(state.map((s) => s.title), ["", "听到的语言（支持自动识别或手动指定）", "翻译的目标语言"]);
        assert.deepEqual(state.map((s) => s.popup), ["listbox", "listbox", "listbox"]);
        assert.deepEqual(state.map((s) => s.options), [3, 32, 18]);
        assert.equal(
          await v.page.locator("#source-device-pill").getAttribute("title"),
          "切换声音来源：自动混合双声源，或单独指定麦克风/电脑声音",
        );
        assert.equal(await menu(v).isVisible(), false);
        assert.equal(await menu(v).getAttribute("role"), "listbox");
      });
    });
  });

  describe("list", par, () => {
    test("opens with every option, marks the chosen one, and toggles on a second click", async () => {
      await withPage({}, async (v) => {
        await v.page.locator("#src-lang-pill").click();
        assert.equal(await menu(v).isVisible(), true);
        const list = await items(v);
        assert.equal(list.length, 32);
        assert.deepEqual(list[0], ["🌐 自动识别", true, "✓"]);
        assert.deepEqual(list[31], ["🇵🇭 菲律宾语", false, null]);
        assert.equal(list.filter((i) => i[1]).length, 1);
        assert.equal(await v.page.locator("#src-lang-pill .custom-select-btn").getAttribute("aria-expanded"), "true");
        await v.page.locator("#src-lang-pill").click();
        assert.equal(await menu(v).isVisible(), false);
        assert.equal(await v.page.locator("#src-lang-pill .custom-select-btn").getAttribute("aria-expanded"), "false");
      });
    });

    test("choosing a recognition language stores, tags and sends it; automatic sends null", async () => {
      await withPage({}, async (v) => {
        await v.page.locator("#src-lang-pill").click();
        await choose(v, "🇯🇵 日语");
        assert.equal(await menu(v).isVisible(), false);
        assert.equal(await v.page.locator("#src-lang-select").inputValue(), "ja");
        assert.equal(await v.text("#src-lang-pill .custom-select-btn"), "🇯🇵 日语");
        assert.equal((await v.storage()).vela_src_lang, "ja");
        assert.equal(await v.text("#original-tag"), "听·日");
        await v.page.locator("#src-lang-pill").click();
        assert.deepEqual((await items(v)).find((i) => i[1]), ["🇯🇵 日语", true, "✓"]);
        await choose(v, "🇭🇰 粤语");
        assert.equal(await v.text("#original-tag"), "听·粤");
        await v.page.locator("#src-lang-pill").click();
        await choose(v, "🌐 自动识别");
        assert.equal(await v.text("#original-tag"), "听·自");
        assert.deepEqual(await laterCalls(v, "set_asr_language"), [{ language: "ja" }, { language: "yue" }, { language: null }]);
      });
    });

    test("choosing a target stores, tags and sends it", async () => {
      await withPage({}, async (v) => {
        await v.page.locator("#tgt-lang-pill").click();
        await choose(v, "🇬🇧 英语");
        assert.equal(await v.text("#translated-tag"), "译·英");
        await v.page.locator("#tgt-lang-pill").click();
        await choose(v, "🇭🇰 繁体中文");
        assert.equal(await v.text("#translated-tag"), "译·中");
        assert.equal((await v.storage()).vela_tgt_lang, "zh-TW");
        assert.deepEqual(await laterCalls(v, "set_target_language"), [{ language: "en" }, { language: "zh-TW" }]);
      });
    });

    test("choosing the value already selected sends nothing and shows no toast", async () => {
      await withPage({}, async (v) => {
        for (const [pill, text] of [["#source-device-pill", "🎙️ 自动"], ["#src-lang-pill", "🌐 自动识别"], ["#tgt-lang-pill", "🇨🇳 中文"]]) {
          await v.page.locator(pill).click();
          await choose(v, text);
          assert.equal(await menu(v).isVisible(), false);
        }
        await v.flush();
        assert.equal((await v.calls()).slice(startupCalls).filter((c) => c.name.startsWith("set_")).length, 0);
        assert.equal(await v.toastText(), null);
      });
    });
  });

  describe("audio source", par, () => {
    test("each source is stored, sent and confirmed by its toast", async () => {
      await withPage({}, async (v) => {
        const cases = [
          ["🔊 仅电脑声音", "system", "已切换至仅电脑声音截取（视频/网课/会议）", "info", 2500],
          ["🎤 仅麦克风", "mic", "已切换至仅麦克风说话输入", "info", 2000],
          ["🎙️ 自动", "auto", "已切换至自动模式（同时捕获麦克风人声与电脑声音）", "info", 2000],
        ];
        for (const [label, value, toast, type, duration] of cases) {
          await v.page.locator("#source-device-pill").click();
          await choose(v, label);
          await v.flush();
          assert.equal((await v.storage()).vela_audio_source, value);
          assert.equal(await v.toastText(), toast);
          assert.equal(await v.toastType(), type);
          await v.page.clock.runFor(duration - 1);
          assert.equal(await v.toastText(), toast);
          await v.page.clock.runFor(1);
          assert.equal(await v.toastText(), null);
        }
        assert.deepEqual(await laterCalls(v, "set_audio_source_cmd"), [{ source: "system" }, { source: "mic" }, { source: "auto" }]);
      });
    });

    test("on a Mac the computer-sound source warns instead", async () => {
      const userAgent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko)";
      await withPage({ userAgent, firstRun: true }, async (v) => {
        assert.equal(await v.text("#onboarding-hw-accel"), "硬件加速已唤醒（Apple Silicon Metal / NEON 并行计算）");
        await v.page.locator("#btn-onboarding-close").click();
        await v.page.clock.runFor(100);
        await v.page.locator("#source-device-pill").click();
        await choose(v, "🔊 仅电脑声音");
        await v.flush();
        assert.equal(await v.toastText(), "macOS 暂不支持直接内录电脑声音（需配合虚拟声卡），建议切回自动或麦克风");
        assert.equal(await v.toastType(), "warning");
        await v.page.clock.runFor(3999);
        assert.notEqual(await v.toastText(), null);
        await v.page.clock.runFor(1);
        assert.equal(await v.toastText(), null);
      });
    });

    test("a rejected change keeps the new choice and shows no toast", async () => {
      await withPage({ responses: { set_audio_source_cmd: [{ result: null }, { error: "restart failed" }] } }, async (v) => {
        await v.page.locator("#source-device-pill").click();
        await choose(v, "🎤 仅麦克风");
        await v.flush();
        assert.equal(await v.toastText(), null);
        assert.equal((await v.storage()).vela_audio_source, "mic");
        assert.equal(await v.text("#source-device-pill .custom-select-btn"), "🎤 仅麦克风 (自己说话)");
      });
    });

    test("a stored value that is no option falls back to automatic", async () => {
      await withPage({ storage: { vela_audio_source: "bluetooth", vela_src_lang: "klingon", vela_tgt_lang: "xx" } }, async (v) => {
        const sent = (await v.calls()).slice(0, 3).map((c) => c.args);
        assert.deepEqual(sent, [{ language: null }, { language: "zh-CN" }, { source: "auto" }]);
        assert.equal(await v.text("#source-device-pill .custom-select-btn"), "🎙️ 自动 (双声源混合)");
        assert.equal(await v.text("#original-tag"), "听·自");
      });
    });
  });

  describe("closing and placement", par, () => {
    test("closes on a press outside, on another pill, on blur, on resize and on Esc", async () => {
      await withPage({}, async (v) => {
        await v.page.locator("#src-lang-pill").click();
        await v.page.locator("#trans-stream-text").click();
        assert.equal(await menu(v).isVisible(), false, "press outside");

        await v.page.locator("#src-lang-pill").click();
        await v.page.locator("#tgt-lang-pill").click();
        assert.equal(await menu(v).isVisible(), true, "another pill takes the list over");
        assert.equal((await items(v)).length, 18);
        assert.equal(await v.page.locator("#src-lang-pill .custom-select-btn").getAttribute("aria-expanded"), "false");

        await v.page.evaluate(() => window.dispatchEvent(new Event("blur")));
        assert.equal(await menu(v).isVisible(), false, "blur");

        await v.page.locator("#tgt-lang-pill").click();
        await v.page.setViewportSize({ width: 760, height: 300 });
        await v.page.waitForFunction(() => document.getElementById("custom-select-menu").classList.contains("hidden"));

        await v.page.locator("#src-lang-pill").click();
        await v.page.keyboard.press("Escape");
        assert.equal(await menu(v).isVisible(), false, "Esc");
        assert.equal(await v.page.locator("#settings-panel").isVisible(), false);

        // A press inside the list does not close it.
        await v.page.locator("#src-lang-pill").click();
        await v.page.locator("#custom-select-menu").dispatchEvent("pointerdown");
        assert.equal(await menu(v).isVisible(), true);
      });
    });

    test("the list stays 8 px inside the window", async () => {
      await withPage({ viewport: { width: 700, height: 240 } }, async (v) => {
        // The widest list the stylesheet allows, so the right edge matters.
        await v.page.addStyleTag({ content: ".custom-select-menu { width: 224px; }" });
        for (const pill of ["#tgt-lang-pill", "#src-lang-pill", "#source-device-pill"]) {
          await v.page.locator(pill).click();
          const r = await v.page.evaluate((p) => {
            const m = document.getElementById("custom-select-menu").getBoundingClientRect();
            const pr = document.querySelector(p).getBoundingClientRect();
            return { left: m.left, right: m.right, top: m.top, bottom: m.bottom, w: m.width, h: m.height, pillLeft: pr.left, pillBottom: pr.bottom, iw: innerWidth, ih: innerHeight };
          }, pill);
          assert.equal(r.left, Math.max(8, Math.min(r.pillLeft, r.iw - r.w - 8)), pill);
          assert.equal(r.top, Math.max(8, Math.min(r.pillBottom + 4, r.ih - r.h - 8)), pill);
          assert.ok(r.right <= r.iw - 8 && r.bottom <= r.ih - 8 && r.left >= 8 && r.top >= 8, JSON.stringify(r));
          assert.ok(r.h <= 212);
          await v.page.keyboard.press("Escape");
        }
        await v.page.locator("#tgt-lang-pill").click();
        const r = await v.page.evaluate(() => document.getElementById("custom-select-menu").getBoundingClientRect().right);
        assert.equal(r, 700 - 8, "the rightmost pill's list is pushed in from the edge");
      });
    });

    test("the chosen item is scrolled into view", async () => {
      await withPage({ storage: { vela_src_lang: "tl" } }, async (v) => {
        await v.page.locator("#src-lang-pill").click();
        const visible = await v.page.evaluate(() => {
          const m = document.getElementById("custom-select-menu");
          const s = m.querySelector(".custom-select-item.selected").getBoundingClientRect();
          const b = m.getBoundingClientRect();
          return s.top >= b.top - 1 && s.bottom <= b.bottom + 1 && m.scrollTop > 0;
        });
        assert.equal(visible, true);
      });
    });
  });
});
