// The settings panel: opening and window sizes, tabs, sliders, themes, font size, reset, the pin
// state with its deferred request, stored settings and their fallback, toasts, window controls.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { par, usePages } from "./support/page_test.mjs";

const { withPage } = usePages();

const resizes = async (v) => (await v.calls("resize_window")).map((c) => [c.args.width, c.args.height]);
const stored = async (v) => JSON.parse((await v.storage()).vela_orlanthe_settings);
const rootVar = (v, name) => v.page.evaluate((n) => document.documentElement.style.getPropertyValue(n), name);
const panelBackground = (v) => v.page.evaluate(() => getComputedStyle(document.getElementById("floating-bar")).backgroundColor);

async function slide(v, id, value) {
  await v.page.evaluate(
    ([i, val]) => {
      const el = document.getElementById(i);
      el.value = String(val);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    },
    [id, value],
  );
}

describe("settings", { concurrency: true }, () => {
  describe("panel", par, () => {
    test("opening requests 780 × 480 and closing 780 × 300, by button, done and Esc", async () => {
      await withPage({}, async (v) => {
        await v.page.clock.runFor(40);
        assert.deepEqual(await resizes(v), [[780, 300]]);
        const modelCalls = (await v.calls("get_available_models")).length;

        await v.page.locator("#btn-settings").click();
        assert.equal(await v.page.locator("#settings-panel").isVisible(), true);
        await v.page.clock.runFor(39);
        assert.deepEqual(await resizes(v), [[780, 300]]);
        await v.page.clock.runFor(1);
        assert.deepEqual(await resizes(v), [[780, 300], [780, 480]]);
        assert.equal((await v.calls("get_available_models")).length, modelCalls, "the model list is set up once");

        await v.page.locator("#btn-close-settings").click();
        assert.equal(await v.page.locator("#settings-panel").isVisible(), false);
        await v.page.clock.runFor(40);
        assert.deepEqual((await resizes(v)).slice(2), [[780, 300]]);

        await v.page.locator("#btn-settings").click();
        await v.page.keyboard.press("Escape");
        assert.equal(await v.page.locator("#settings-panel").isVisible(), false);
        await v.page.keyboard.press("Escape");
        await v.page.clock.runFor(40);
        assert.deepEqual((await resizes(v)).slice(3), [[780, 480], [780, 300]], "Esc on a closed panel sends nothing");

        // Quick toggles: each change of size is sent once, in order, with the size it was made with.
        for (let i = 0; i < 2; i++) {
          await v.page.locator("#btn-settings").click();
          await v.page.locator("#btn-close-settings").click();
        }
        await v.page.clock.runFor(40);
        assert.deepEqual((await resizes(v)).slice(5), [[780, 480], [780, 300], [780, 480], [780, 300]]);
      });
    });

    test("a tab click shows only its content; the active tab survives closing", async () => {
      await withPage({}, async (v) => {
        await v.page.locator("#btn-settings").click();
        for (const tab of ["tab-engine", "tab-hotkeys", "tab-data-about", "tab-appearance"]) {
          await v.page.locator(`.settings-tab-btn[data-tab=${tab}]`).click();
          const state = await v.page.evaluate(() => ({
            buttons: Array.from(document.querySelectorAll(".settings-tab-btn")).map((b) => [b.dataset.tab, b.classList.contains("active"), b.getAttribute("aria-selected")]),
            contents: Array.from(document.querySelectorAll(".settings-tab-content")).map((c) => [c.id, c.classList.contains("active"), c.classList.contains("hidden")]),
          }));
          for (const [id, active, selected] of state.buttons) {
            assert.equal(active, id === tab, `${id} button while ${tab}`);
            assert.equal(selected, id === tab ? "true" : "false");
          }
          for (const [id, active, hidden] of state.contents) {
            assert.equal(active, id === tab);
            assert.equal(hidden, id !== tab);
          }
          assert.equal(await v.page.locator(`#${tab}`).isVisible(), true);
        }
        await v.page.locator(".settings-tab-btn[data-tab=tab-hotkeys]").click();
        await v.page.locator("#btn-close-settings").click();
        await v.page.locator("#btn-settings").click();
        assert.equal(await v.page.locator("#tab-hotkeys").isVisible(), true);
        assert.equal(await v.text("#tab-hotkeys .hotkey-row:nth-child(2) kbd"), "⌘ + ⇧ + C");
      });
    });

    test("the panel's texts", async () => {
      await withPage({}, async (v) => {
        await v.page.locator("#btn-settings").click();
        assert.equal(await v.text(".settings-title"), "Velamor 设置中心");
        assert.equal(await v.text("#btn-close-settings"), "完成");
        assert.deepEqual(
          await v.page.locator(".settings-tab-btn").allTextContents(),
          ["🎨外观视效", "🎙️引擎与模型", "⌨️快捷热键", "💾存储与关于"],
        );
        assert.equal(await v.text("#btn-reset-settings"), "恢复默认外观");
        assert.equal(await v.text("#settings-stats"), "配置已实时保存");
        assert.deepEqual(
          await v.page.locator(".theme-chip").evaluateAll((els) => els.map((e) => [e.dataset.theme, e.textContent, e.title])),
          [
            ["dark", "极夜黑", "深邃极夜"],
            ["light", "霜白", "霜白亮色"],
            ["cyber_blue", "赛博蓝", "赛博霓虹"],
            ["fresh_green", "小清新", "清新薄荷绿"],
            ["soft_pink", "粉嫩", "柔美樱花粉"],
          ],
        );
      });
    });
  });

  describe("appearance", par, () => {
    test("sliders write labels, CSS variables and storage on every input", async () => {
      await withPage({ fullStyles: true }, async (v) => {
        assert.equal(await v.text("#val-opacity"), "90%");
        assert.equal(await v.text("#val-blur"), "32px");
        assert.equal(await rootVar(v, "--bg-opacity"), "0.90");
        await slide(v, "slider-opacity", 55);
        assert.equal(await v.text("#val-opacity"), "55%");
        assert.equal(await rootVar(v, "--bg-opacity"), "0.55");
        assert.equal(await panelBackground(v), "rgba(14, 16, 22, 0.55)");
        await slide(v, "slider-blur", 7);
        assert.equal(await v.text("#val-blur"), "7px");
        assert.equal(await rootVar(v, "--bg-blur"), "7px");
        assert.equal(
          await v.page.evaluate(() => getComputedStyle(document.getElementById("floating-bar")).backdropFilter),
          "blur(7px)",
        );
        assert.deepEqual(await stored(v), { opacity: 55, blur: 7, theme: "dark", fontScale: "normal", alwaysOnTop: false });
        await slide(v, "slider-opacity", 20);
        assert.equal(await rootVar(v, "--bg-opacity"), "0.20");
        assert.equal((await stored(v)).opacity, 20);
      });
    });

    test("theme chips set the colours, the light class and one active chip", async () => {
      await withPage({}, async (v) => {
        await v.page.locator("#btn-settings").click();
        const themes = [
          ["light", "248, 250, 252", "#2563eb", true, "rgba(245, 247, 250, 0.9)"],
          ["cyber_blue", "10, 20, 38", "#00f0ff", false, "rgba(10, 20, 38, 0.9)"],
          ["fresh_green", "13, 29, 23", "#10b981", false, "rgba(13, 29, 23, 0.9)"],
          ["soft_pink", "34, 18, 28", "#f472b6", false, "rgba(34, 18, 28, 0.9)"],
          ["dark", "14, 16, 22", "#38bdf8", false, "rgba(14, 16, 22, 0.9)"],
        ];
        for (const [id, rgb, accent, light, background] of themes) {
          await v.page.locator(`.theme-chip[data-theme=${id}]`).click();
          assert.equal(await rootVar(v, "--bg-rgb"), rgb);
          assert.equal(await rootVar(v, "--accent-color"), accent);
          assert.equal(await v.hasClass("body", "theme-light"), light);
          assert.deepEqual(
            await v.page.locator(".theme-chip.active").evaluateAll((els) => els.map((e) => e.dataset.theme)),
            [id],
          );
          assert.equal((await stored(v)).theme, id);
          await v.page.locator("#btn-close-settings").click();
          assert.equal(await panelBackground(v), background, id);
          await v.page.locator("#btn-settings").click();
        }
      });
    });

    test("font size buttons switch the stream sizes", async () => {
      await withPage({}, async (v) => {
        const sizes = () =>
          v.page.evaluate(() => [
            getComputedStyle(document.getElementById("orig-stream-text")).fontSize,
            getComputedStyle(document.getElementById("trans-stream-text")).fontSize,
          ]);
        assert.deepEqual(await sizes(), ["15px", "19px"]);
        await v.page.locator("#btn-settings").click();
        await v.page.locator(".font-btn[data-scale=large]").click();
        assert.equal(await v.hasClass("body", "font-large"), true);
        assert.deepEqual(await v.page.locator(".font-btn.active").evaluateAll((e) => e.map((x) => x.dataset.scale)), ["large"]);
        assert.deepEqual(await sizes(), ["17px", "22px"]);
        assert.equal((await stored(v)).fontScale, "large");
        await v.page.locator(".font-btn[data-scale=normal]").click();
        assert.equal(await v.hasClass("body", "font-large"), false);
        assert.deepEqual(await sizes(), ["15px", "19px"]);
      });
    });

    test("reset restores the defaults and unpins; the unpin toast replaces the reset toast", async () => {
      await withPage({}, async (v) => {
        await v.page.locator("#btn-settings").click();
        await slide(v, "slider-opacity", 33);
        await slide(v, "slider-blur", 3);
        await v.page.locator(".theme-chip[data-theme=soft_pink]").click();
        await v.page.locator(".font-btn[data-scale=large]").click();
        await v.page.locator(".toggle-switch").click();
        await v.page.clock.runFor(40);
        await v.flush();
        assert.equal(await v.toastText(), "✓ 窗口已开启始终置顶");

        await v.page.locator("#btn-reset-settings").click();
        assert.equal(await v.toastText(), "✓ 已恢复默认外观设置");
        assert.equal(await v.toastType(), "success");
        assert.deepEqual(await stored(v), { opacity: 90, blur: 32, theme: "dark", fontScale: "normal", alwaysOnTop: false });
        assert.equal(await v.page.locator("#slider-opacity").inputValue(), "90");
        assert.equal(await v.page.locator("#slider-blur").inputValue(), "32");
        assert.equal(await v.text("#val-opacity"), "90%");
        assert.equal(await v.hasClass("body", "font-large"), false);
        assert.equal(await rootVar(v, "--bg-rgb"), "14, 16, 22");
        assert.equal(await v.page.locator("#toggle-always-on-top").isChecked(), false);
        await v.page.clock.runFor(40);
        await v.flush();
        assert.deepEqual((await v.calls("set_always_on_top")).map((c) => c.args.alwaysOnTop), [true, false]);
        assert.equal(await v.toastText(), "已取消窗口置顶");
        assert.equal(await v.toastType(), "info");
      });
    });
  });

  describe("pin state", par, () => {
    test("the pin button toggles with a notice, sent 40 ms later", async () => {
      await withPage({}, async (v) => {
        await v.page.clock.runFor(100);
        await v.page.locator("#btn-pin-trans").click();
        assert.equal(await v.hasClass("#btn-pin-trans", "active"), true);
        assert.equal(await v.page.locator("#btn-pin-trans").getAttribute("title"), "窗口已置顶（点击取消置顶）");
        assert.equal(await v.page.locator("#toggle-always-on-top").isChecked(), true);
        assert.equal(await v.text("#val-always-on-top"), "已开启");
        assert.equal((await stored(v)).alwaysOnTop, true);
        await v.page.clock.runFor(39);
        assert.equal((await v.calls("set_always_on_top")).length, 0);
        await v.page.clock.runFor(1);
        await v.flush();
        assert.deepEqual((await v.calls("set_always_on_top")).map((c) => c.args), [{ alwaysOnTop: true }]);
        assert.equal(await v.toastText(), "✓ 窗口已开启始终置顶");
        assert.equal(await v.toastType(), "info");

        await v.page.locator("#btn-pin-trans").click();
        await v.page.clock.runFor(40);
        await v.flush();
        assert.equal(await v.toastText(), "已取消窗口置顶");
        assert.equal(await v.hasClass("#btn-pin-trans", "active"), false);
        assert.equal(await v.page.locator("#btn-pin-trans").getAttribute("title"), "窗口未置顶（点击开启置顶）");
      });
    });

    test("a request sends the state current when its timer fires", async () => {
      await withPage({}, async (v) => {
        await v.page.clock.runFor(100);
        await v.page.locator("#btn-pin-trans").click();
        await v.page.clock.runFor(10);
        await v.page.locator("#btn-pin-trans").click();
        await v.page.clock.runFor(40);
        await v.flush();
        assert.deepEqual((await v.calls("set_always_on_top")).map((c) => c.args.alwaysOnTop), [false, false]);
      });
    });

    test("the switch pins with a notice; a failed request keeps the shown state and says nothing", async () => {
      await withPage({ responses: { set_always_on_top: { error: "no window" } } }, async (v) => {
        await v.page.locator("#btn-settings").click();
        await v.page.locator(".toggle-switch").click();
        await v.page.clock.runFor(40);
        await v.flush();
        assert.deepEqual((await v.calls("set_always_on_top")).map((c) => c.args), [{ alwaysOnTop: true }]);
        assert.equal(await v.toastText(), null);
        assert.equal(await v.hasClass("#btn-pin-trans", "active"), true);
        assert.equal(await v.text("#val-always-on-top"), "已开启");
        assert.equal((await stored(v)).alwaysOnTop, true);
      });
    });
  });

  describe("stored settings", par, () => {
    test("only the older key present: its values are used and the next change writes the new key", async () => {
      const old = JSON.stringify({ opacity: 40, blur: 12, theme: "light", fontScale: "large", extra: "kept" });
      await withPage({ storage: { sonterra_settings: old } }, async (v) => {
        assert.equal(await v.text("#val-opacity"), "40%");
        assert.equal(await v.text("#val-blur"), "12px");
        assert.equal(await v.hasClass("body", "theme-light"), true);
        assert.equal(await v.hasClass("body", "font-large"), true);
        await slide(v, "slider-opacity", 41);
        const s = await v.storage();
        assert.deepEqual(JSON.parse(s.vela_orlanthe_settings), {
          opacity: 41,
          blur: 12,
          theme: "light",
          fontScale: "large",
          alwaysOnTop: false,
          extra: "kept",
        });
        assert.equal(s.sonterra_settings, old, "the old key stays untouched");
      });
    });

    test("an empty new key falls back to the older one", async () => {
      const storage = { vela_orlanthe_settings: "", sonterra_settings: JSON.stringify({ blur: 5 }) };
      await withPage({ storage }, async (v) => {
        assert.equal(await v.text("#val-blur"), "5px");
      });
    });

    test("the new key wins over the older one", async () => {
      const storage = {
        vela_orlanthe_settings: JSON.stringify({ blur: 9 }),
        sonterra_settings: JSON.stringify({ blur: 5 }),
      };
      await withPage({ storage }, async (v) => {
        assert.equal(await v.text("#val-blur"), "9px");
      });
    });

    test("an unknown theme becomes dark, other keys stay, the pin becomes a boolean", async () => {
      const storage = { vela_orlanthe_settings: JSON.stringify({ theme: "neon", opacity: 70, mystery: [1, 2], alwaysOnTop: 1 }) };
      await withPage({ storage }, async (v) => {
        assert.equal(await rootVar(v, "--bg-rgb"), "14, 16, 22");
        assert.equal(await v.text("#val-opacity"), "70%");
        await v.page.locator("#btn-settings").click();
        await v.page.locator(".font-btn[data-scale=large]").click();
        assert.deepEqual(await stored(v), {
          opacity: 70,
          blur: 32,
          theme: "dark",
          fontScale: "large",
          alwaysOnTop: true,
          mystery: [1, 2],
        });
      });
    });

    test("storage that throws: defaults at start, and every control keeps working in memory", async () => {
      await withPage({ storageThrows: true, firstRun: true }, async (v) => {
        assert.equal(await v.text("#val-opacity"), "90%");
        assert.equal(await v.page.locator("#onboarding-modal").isVisible(), true);
        await v.page.locator("#btn-onboarding-close").click();
        assert.equal(await v.page.locator("#onboarding-modal").isVisible(), false);
        await v.page.clock.runFor(100);
        await v.page.locator("#btn-settings").click();
        await slide(v, "slider-blur", 11);
        assert.equal(await v.text("#val-blur"), "11px");
        assert.equal(await rootVar(v, "--bg-blur"), "11px");
        await v.page.locator(".theme-chip[data-theme=light]").click();
        assert.equal(await v.hasClass("body", "theme-light"), true);
        await v.page.locator(".toggle-switch").click();
        await v.page.clock.runFor(40);
        await v.flush();
        assert.deepEqual((await v.calls("set_always_on_top")).map((c) => c.args), [{ alwaysOnTop: true }]);
        await v.page.locator("#btn-close-settings").click();
        await v.page.locator("#tgt-lang-pill").click();
        await v.page.locator("#custom-select-menu .custom-select-item", { hasText: "英语" }).click();
        assert.equal(await v.text("#translated-tag"), "译·英");
        assert.deepEqual((await v.calls("set_target_language")).map((c) => c.args), [{ language: "zh-CN" }, { language: "en" }]);
      });
    });

    // Damaged or hand-edited values: each falls back to its default, and the default is what
    // is written back with the next change.
    for (const [field, value, shown] of [
      ["opacity", null, 90],
      ["opacity", "abc", 90],
      ["opacity", -5, 90],
      ["opacity", 19, 90],
      ["opacity", 101, 90],
      ["opacity", "55", 90],
      ["opacity", 20, 20],
      ["opacity", 100, 100],
      ["opacity", 55.4, 55],
      ["blur", "x", 32],
      ["blur", -1, 32],
      ["blur", 51, 32],
      ["blur", true, 32],
      ["blur", 0, 0],
      ["fontScale", "huge", "normal"],
      ["fontScale", "large", "large"],
      ["alwaysOnTop", "false", false],
      ["alwaysOnTop", 0, false],
      ["alwaysOnTop", null, false],
      ["alwaysOnTop", "true", true],
      ["alwaysOnTop", 1, true],
      ["alwaysOnTop", true, true],
    ]) {
      test(`a stored ${field} of ${JSON.stringify(value)} reads as ${JSON.stringify(shown)}`, async () => {
        const storage = { vela_orlanthe_settings: JSON.stringify({ [field]: value, theme: "light" }) };
        await withPage({ storage, fullStyles: field === "blur" }, async (v) => {
          if (field === "opacity") {
            assert.equal(await v.text("#val-opacity"), `${shown}%`);
            assert.equal(await v.page.locator("#slider-opacity").inputValue(), String(shown));
            assert.equal(await rootVar(v, "--bg-opacity"), (shown / 100).toFixed(2));
            const parts = (await panelBackground(v)).match(/\((.*)\)/)[1].split(",").map(Number);
            assert.equal(parts.length === 4 ? parts[3] : 1, Number((shown / 100).toFixed(2)), "the panel's own alpha");
          } else if (field === "blur") {
            assert.equal(await v.text("#val-blur"), `${shown}px`);
            assert.equal(
              await v.page.evaluate(() => getComputedStyle(document.getElementById("floating-bar")).backdropFilter),
              `blur(${shown}px)`,
            );
          } else if (field === "fontScale") {
            assert.equal(await v.hasClass("body", "font-large"), shown === "large");
            assert.equal(await v.page.locator(".font-btn.active").getAttribute("data-scale"), shown);
          } else {
            await v.page.clock.runFor(40);
            await v.flush();
            assert.deepEqual((await v.calls("set_always_on_top")).map((c) => c.args.alwaysOnTop), shown ? [true] : []);
            assert.equal(await v.hasClass("#btn-pin-trans", "active"), shown);
          }
          await v.page.locator("#btn-settings").click();
          await v.page.locator(".theme-chip[data-theme=dark]").click();
          assert.deepEqual((await stored(v))[field], shown, "written back as read");
        });
      });
    }

    for (const [name, text] of [
      ["broken JSON", "{opacity:"],
      ["a JSON array", "[1,2,3]"],
      ["JSON null", "null"],
      ["an inherited theme name", JSON.stringify({ theme: "constructor" })],
    ]) {
      test(`${name} gives the defaults`, async () => {
        await withPage({ storage: { vela_orlanthe_settings: text } }, async (v) => {
          assert.equal(await v.text("#val-opacity"), "90%");
          assert.equal(await rootVar(v, "--bg-rgb"), "14, 16, 22");
          assert.equal(await v.page.locator(".theme-chip.active").getAttribute("data-theme"), "dark");
        });
      });
    }
  });

  describe("toast", par, () => {
    test("a new toast replaces the shown one and gets its full duration", async () => {
      await withPage({}, async (v) => {
        await v.emit("translation-models", { status: "downloading", message: "下载中", pair: "p" });
        assert.equal(await v.toastText(), "⬇ 下载中");
        assert.equal(await v.toastType(), "info");
        assert.equal(await v.text("#toast-icon"), "✦");
        await v.page.clock.runFor(1000);
        await v.emit("translation-models", { status: "ready", message: "离线翻译模型已就绪", pair: "p" });
        assert.equal(await v.toastText(), "✓ 离线翻译模型已就绪");
        assert.equal(await v.classes("#toast-notice"), "toast-notice toast-success");
        assert.equal(await v.classes("#toast-icon"), "toast-icon toast-icon-success");
        assert.equal(await v.text("#toast-icon"), "✓");
        await v.page.clock.runFor(2499);
        assert.equal(await v.toastText(), "✓ 离线翻译模型已就绪", "the first toast's timer no longer hides it");
        await v.page.clock.runFor(1);
        assert.equal(await v.toastText(), null);

        await v.emit("translation-models", { status: "error", message: "网络错误", pair: "p" });
        assert.equal(await v.toastText(), "网络错误");
        assert.equal(await v.text("#toast-icon"), "✕");
        await v.page.clock.runFor(4499);
        assert.notEqual(await v.toastText(), null);
        await v.page.clock.runFor(1);
        assert.equal(await v.toastText(), null);
        await v.emit("translation-models", { status: "other", message: "ignored", pair: "p" });
        assert.equal(await v.toastText(), null);
      });
    });

    test("the toast never takes pointer events", async () => {
      await withPage({}, async (v) => {
        await v.emit("translation-models", { status: "ready", message: "x", pair: "p" });
        assert.equal(await v.page.locator("#toast-notice").evaluate((e) => getComputedStyle(e).pointerEvents), "none");
      });
    });
  });

  describe("window controls", par, () => {
    test("close and minimise invoke their commands", async () => {
      await withPage({}, async (v) => {
        await v.page.locator("#btn-close").click();
        await v.page.locator("#btn-min").click();
        const names = await v.callNames();
        assert.ok(names.includes("close_app"));
        assert.ok(names.includes("minimize_window"));
      });
    });

    test("presses on controls never reach the document; presses on the header do", async () => {
      await withPage({ firstRun: true }, async (v) => {
        await v.page.evaluate(() => {
          window.__docPresses = [];
          document.addEventListener("mousedown", (e) => window.__docPresses.push(e.target.id || e.target.className));
        });
        const press = (selector) =>
          v.page.evaluate((s) => {
            const el = document.querySelector(s);
            el.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true, button: 0 }));
          }, selector);
        const controls = [
          "#btn-close", "#btn-min", "#btn-pin-trans", "#btn-pause", "#btn-copy", "#btn-clear", "#btn-settings",
          "#src-lang-pill", "#src-lang-pill .lang-label", "#tgt-lang-pill .custom-select-btn", "#toggle-always-on-top",
          "#slider-opacity", "#tab-hotkeys kbd", ".settings-tab-btn", "#settings-panel .settings-title",
          "#btn-onboarding-next", "#btn-onboarding-close", ".onboarding-actions", "#custom-select-menu",
        ];
        for (const selector of controls) await press(selector);
        assert.deepEqual(await v.page.evaluate(() => window.__docPresses), []);
        for (const selector of [".header-row", "#status-tip", ".onboarding-header"]) await press(selector);
        assert.equal((await v.page.evaluate(() => window.__docPresses)).length, 3);
        const regions = await v.page.evaluate(() =>
          Array.from(document.querySelectorAll("[data-drag-region]")).map((e) => e.id || e.className),
        );
        assert.deepEqual(regions, [
          "header-row", "header-left", "divider-v", "status-group", "visualizer", "status-tip",
          "onboarding-header", "onboarding-brand", "onboarding-mark", "onboarding-title",
        ]);
      });
    });
  });
});
