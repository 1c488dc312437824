// Start-up of the page: command order, deferred window requests, stored choices, the first-run guide,
// the error reporters and a page opened without the bridge.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { par, usePages } from "./support/page_test.mjs";

const h = usePages();
const { withPage } = h;

describe("start-up", { concurrency: true }, () => {
  describe("first start with empty storage", par, () => {
    test("sends the choices, starts listening, and resizes 40 ms later", async () => {
      await withPage({ firstRun: true }, async (v) => {
        await v.flush();
        const calls = await v.calls();
        assert.deepEqual(
          calls.map((c) => [c.name, c.args]),
          [
            ["set_asr_language", { language: null }],
            ["set_target_language", { language: "zh-CN" }],
            ["set_audio_source_cmd", { source: "auto" }],
            ["get_pause_state", undefined],
            ["get_available_models", undefined],
            ["start_audio_capture", undefined],
            ["check_and_auto_download_model", undefined],
            // Once the page listens: what it missed before.
            ["get_listening_status", undefined],
          ],
        );
        for (const c of calls.filter((c) => c.args === undefined)) assert.equal(c.hasArgs, false, c.name);

        await v.page.clock.runFor(39);
        assert.equal((await v.calls("resize_window")).length, 0, "no resize before 40 ms");
        await v.page.clock.runFor(1);
        const resize = await v.calls("resize_window");
        assert.deepEqual(resize.map((c) => c.args), [{ width: 780, height: 300 }]);
        assert.equal(resize[0].t - calls[0].t, 40);

        await v.page.clock.runFor(500);
        assert.equal((await v.calls("set_always_on_top")).length, 0, "the page starts unpinned: nothing to send");
        assert.equal((await v.calls("frontend_log")).length, 0);

        const listened = await v.page.evaluate(() => window.__stub.listened);
        assert.deepEqual(
          listened.filter((n) => !n.startsWith("model-")),
          [
            "mic-volume",
            "transcription",
            "translation-models",
            "translation-result",
            "translation-error",
            "transcript-error",
            "microphone-status",
            "speech-model-status",
            "recognition-error",
          ],
        );
        assert.deepEqual(
          listened.filter((n) => n.startsWith("model-")),
          ["model-switched", "model-download-progress"],
        );
      });
    });

    test("shows the view, default tags, the guide on step 1, and stores the default settings", async () => {
      await withPage({ firstRun: true }, async (v) => {
        assert.equal(await v.hasClass("#view-translator", "hidden"), false);
        assert.equal(await v.text("#original-tag"), "听·自");
        assert.equal(await v.text("#translated-tag"), "译·中");
        assert.equal(await v.text("#status-tip"), "实时聆听");
        assert.equal(await v.page.locator("#onboarding-modal").isVisible(), true);
        assert.equal(await v.page.locator("#onboarding-step-1").isVisible(), true);
        assert.equal(await v.page.locator("#onboarding-step-2").isVisible(), false);
        assert.equal(await v.page.locator("#btn-onboarding-prev").isVisible(), false);
        assert.equal(await v.page.locator("#btn-onboarding-next").isVisible(), true);
        assert.equal(await v.page.locator("#btn-onboarding-finish").isVisible(), false);
        assert.equal(await v.text("#onboarding-hw-accel"), "硬件加速已唤醒（AVX2 / SIMD 多核并行推理引擎）");
        assert.equal(await v.text("#val-always-on-top"), "已关闭");
        assert.equal(await v.page.locator("#btn-pin-trans").getAttribute("title"), "窗口未置顶（点击开启置顶）");
        const stored = await v.storage();
        assert.deepEqual(JSON.parse(stored.vela_orlanthe_settings), {
          opacity: 90,
          blur: 32,
          theme: "dark",
          fontScale: "normal",
          alwaysOnTop: false,
        });
        assert.equal(stored.vela_onboarding_completed, undefined);
        assert.equal(await v.text("#orig-placeholder"), "等待语音输入，将在此显示。。。");
        assert.equal(await v.text("#trans-placeholder"), "实时翻译将在此显示。。。");
      });
    });

    test("a stored pin is dropped while the guide is due", async () => {
      const storage = { vela_orlanthe_settings: JSON.stringify({ alwaysOnTop: true }) };
      await withPage({ firstRun: true, storage }, async (v) => {
        await v.page.clock.runFor(100);
        assert.equal((await v.calls("set_always_on_top")).length, 0);
        assert.equal(await v.hasClass("#btn-pin-trans", "active"), false);
        assert.equal(JSON.parse((await v.storage()).vela_orlanthe_settings).alwaysOnTop, false);
      });
    });
  });

  describe("first-run guide", par, () => {
    test("steps move within 1..3 and finishing runs the translator state again without repeats", async () => {
      await withPage({ firstRun: true }, async (v) => {
        await v.page.clock.runFor(100);
        const next = v.page.locator("#btn-onboarding-next");
        const prev = v.page.locator("#btn-onboarding-prev");
        const finish = v.page.locator("#btn-onboarding-finish");
        const dotActive = () =>
          v.page.evaluate(() => Array.from(document.querySelectorAll(".onboarding-dot.active")).map((d) => d.dataset.step));

        await next.click();
        assert.equal(await v.page.locator("#onboarding-step-2").isVisible(), true);
        assert.equal(await prev.isVisible(), true);
        assert.equal(await next.isVisible(), true);
        assert.deepEqual(await dotActive(), ["2"]);
        await next.click();
        assert.equal(await v.page.locator("#onboarding-step-3").isVisible(), true);
        assert.equal(await next.isVisible(), false);
        assert.equal(await finish.isVisible(), true);
        assert.deepEqual(await dotActive(), ["3"]);
        await prev.click();
        await prev.click();
        assert.equal(await v.page.locator("#onboarding-step-1").isVisible(), true);
        assert.equal(await prev.isVisible(), false);
        await next.click();
        await next.click();

        const before = (await v.calls()).length;
        const listenedBefore = (await v.page.evaluate(() => window.__stub.listened)).length;
        await finish.click();
        assert.equal((await v.storage()).vela_onboarding_completed, "true");
        assert.equal(await v.page.locator("#onboarding-modal").isVisible(), false);
        await v.page.clock.runFor(24);
        assert.equal((await v.calls()).length, before, "nothing before 25 ms");
        await v.page.clock.runFor(1);
        await v.flush();
        await v.page.clock.runFor(100);
        const added = (await v.calls()).slice(before).map((c) => c.name);
        assert.deepEqual(added, ["start_audio_capture", "check_and_auto_download_model"]);
        assert.equal((await v.page.evaluate(() => window.__stub.listened)).length, listenedBefore);
      });
    });

    test("the close button finishes the guide too, and the guide stays away on the next start", async () => {
      await withPage({ firstRun: true }, async (v) => {
        await v.page.locator("#btn-onboarding-close").click();
        assert.equal(await v.page.locator("#onboarding-modal").isVisible(), false);
        await v.page.reload();
        await v.waitForListeners();
        assert.equal(await v.page.locator("#onboarding-modal").isVisible(), false);
      });
    });

    test("Space toggles the pause while the guide is shown", async () => {
      await withPage({ firstRun: true }, async (v) => {
        await v.page.keyboard.press("Space");
        await v.flush();
        assert.equal((await v.calls("toggle_pause")).length, 1);
        assert.equal(await v.text("#status-tip"), "已暂停");
      });
    });
  });

  describe("stored choices", par, () => {
    test("a stored recognition language ja becomes automatic, also in storage", async () => {
      await withPage({ storage: { vela_src_lang: "ja" } }, async (v) => {
        assert.equal(await v.page.locator("#src-lang-select").inputValue(), "auto");
        assert.equal((await v.storage()).vela_src_lang, "auto");
        assert.deepEqual((await v.calls("set_asr_language")).map((c) => c.args), [{ language: null }]);
        assert.equal(await v.text("#original-tag"), "听·自");
      });
    });

    test("stored values are restored, tagged and sent", async () => {
      const storage = { vela_src_lang: "ko", vela_tgt_lang: "pt", vela_audio_source: "mic" };
      await withPage({ storage }, async (v) => {
        assert.equal(await v.text("#original-tag"), "听·韩");
        assert.equal(await v.text("#translated-tag"), "译·葡");
        assert.equal(await v.page.locator("#audio-source-select").inputValue(), "mic");
        const sent = (await v.calls()).slice(0, 3).map((c) => [c.name, c.args]);
        assert.deepEqual(sent, [
          ["set_asr_language", { language: "ko" }],
          ["set_target_language", { language: "pt" }],
          ["set_audio_source_cmd", { source: "mic" }],
        ]);
        assert.equal(await v.toastText(), null, "restoring shows no toast");
      });
    });

    test("a stored target zh-TW has no badge of its own and reads 译·中", async () => {
      await withPage({ storage: { vela_tgt_lang: "zh-TW" } }, async (v) => {
        assert.equal(await v.text("#translated-tag"), "译·中");
        assert.deepEqual((await v.calls("set_target_language")).map((c) => c.args), [{ language: "zh-TW" }]);
      });
    });

    test("a stored pin is applied without a notice", async () => {
      const storage = { vela_orlanthe_settings: JSON.stringify({ alwaysOnTop: true }) };
      await withPage({ storage }, async (v) => {
        assert.equal(await v.hasClass("#btn-pin-trans", "active"), true);
        assert.equal(await v.page.locator("#toggle-always-on-top").isChecked(), true);
        await v.page.clock.runFor(40);
        await v.flush();
        assert.deepEqual((await v.calls("set_always_on_top")).map((c) => c.args), [{ alwaysOnTop: true }]);
        assert.equal(await v.toastText(), null);
      });
    });
  });

  describe("automatic first download", par, () => {
    test("announces the download in a toast for 6 s and in the status text", async () => {
      const responses = {
        check_and_auto_download_model: {
          result: { has_model: false, current_model_id: "base", auto_downloading: true },
        },
      };
      await withPage({ responses }, async (v) => {
        await v.flush();
        assert.equal(await v.toastText(), "✦ 首次使用：正在为您自动下载端侧离线语音模型...");
        assert.equal(await v.toastType(), "info");
        assert.equal(await v.text("#status-tip"), "下载模型中...");
        await v.page.clock.runFor(5999);
        assert.notEqual(await v.toastText(), null);
        await v.page.clock.runFor(1);
        assert.equal(await v.toastText(), null);
        assert.equal(await v.text("#status-tip"), "下载模型中...", "no event: the text stays");
      });
    });

    test("a download event that came before the check's answer is not covered by it", async () => {
      const responses = { check_and_auto_download_model: { manual: true } };
      await withPage({ responses }, async (v) => {
        await v.flush();
        const message = "下载模型 ggml-base.bin 失败，请检查网络连接或稍后重试";
        await v.emit("model-download-progress", { model_id: "base", downloaded_bytes: 0, total_bytes: 0, percent: 0, status: "error", message });
        await v.settle("check_and_auto_download_model", true, { has_model: false, current_model_id: "base", auto_downloading: true });
        await v.flush();
        assert.equal(await v.text("#status-tip"), "下载模型失败");
      });
    });

    test("a rejected start or check only reaches the console", async () => {
      const responses = {
        start_audio_capture: { error: "Resource temporarily unavailable" },
        check_and_auto_download_model: { error: "boom" },
      };
      await withPage({ responses }, async (v) => {
        await v.flush();
        assert.equal(await v.toastText(), null);
        assert.equal(await v.text("#status-tip"), "实时聆听");
      });
    });
  });

  describe("error reporting", par, () => {
    test("uncaught errors and rejections go to frontend_log", async () => {
      await withPage({ realTime: true }, async (v) => {
        await v.page.addScriptTag({ content: "setTimeout(() => { throw new Error('boom-17'); }, 0);" });
        await v.page.evaluate(() => {
          Promise.reject("nope-5");
          Promise.reject(Object.create(null));
        });
        await v.page.waitForFunction(() => window.__stub.callsOf("frontend_log").length >= 3);
        const msgs = (await v.calls("frontend_log")).map((c) => c.args.msg);
        const err = msgs.find((m) => m.startsWith("JS error: "));
        assert.match(err, /^JS error: .*boom-17 @.*:\d+$/);
        assert.ok(msgs.includes("JS rejection: nope-5"), msgs.join(" | "));
        assert.ok(msgs.includes("JS rejection: [object Object]"), msgs.join(" | "));
        v.errors.length = 0; // the thrown error is the point of this test
      });
    });

    test("a failing frontend_log produces no further log call", async () => {
      await withPage({ responses: { frontend_log: { error: "log refused" } } }, async (v) => {
        await v.page.evaluate(() => {
          Promise.reject("first");
        });
        await v.page.waitForFunction(() => window.__stub.callsOf("frontend_log").length >= 1);
        await new Promise((r) => setTimeout(r, 200));
        assert.equal((await v.calls("frontend_log")).length, 1);
        v.errors.length = 0; // the rejection is the point of this test
      });
    });

    test("a refused listener registration stops the remaining ones", async () => {
      const v = await h.open({ refuseListen: ["transcription"], noWait: true });
      try {
        await v.flush();
        const listened = await v.page.evaluate(() => window.__stub.listened.filter((n) => !n.startsWith("model-")));
        assert.deepEqual(listened, ["mic-volume", "transcription"]);
        assert.deepEqual(v.errors.map(String), []);
      } finally {
        await v.close();
      }
    });
  });

  describe("without the bridge", par, () => {
    test("the page runs, shows the guide and its controls do nothing native", async () => {
      await withPage({ noBridge: true, firstRun: true }, async (v) => {
        assert.equal(await v.hasClass("#view-translator", "hidden"), false);
        await v.page.locator("#btn-onboarding-close").click();
        await v.page.waitForTimeout(60);
        await v.page.locator("#btn-pause").click();
        await v.page.locator("#btn-settings").click();
        await v.page.locator("[data-tab=tab-engine]").click();
        await v.page.locator("#btn-close-settings").click();
        await v.page.locator("#btn-pin-trans").click();
        await v.page.waitForTimeout(60);
        assert.equal(await v.text("#status-tip"), "实时聆听");
        assert.equal(await v.page.evaluate(() => typeof window.__VELAMOR__), "undefined");
      });
    });
  });
});
