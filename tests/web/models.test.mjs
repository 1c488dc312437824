// The speech-model list: cards, empty and error states, the switch and download flows with their
// shared lock, the progress and switch events, and model texts that must stay text.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { CATALOGUE } from "./support/harness.mjs";
import { par, usePages } from "./support/page_test.mjs";

const h = usePages();

// Each test starts on the settings panel's engine tab.
const withPage = (options, body) =>
  h.withPage(options, async (v) => {
    await v.page.locator("#btn-settings").click();
    await v.page.locator(".settings-tab-btn[data-tab=tab-engine]").click();
    await body(v);
  });

const cards = (v) =>
  v.page.evaluate(() =>
    Array.from(document.querySelectorAll("#model-options-list .model-card")).map((c) => ({
      id: c.getAttribute("data-model-id"),
      cls: c.className,
      name: c.querySelector(".model-name")?.textContent,
      nameTitle: c.querySelector(".model-name")?.title,
      desc: c.querySelector(".model-desc")?.textContent,
      badge: c.querySelector(".model-badge")?.textContent,
      badgeCls: c.querySelector(".model-badge")?.className,
      badgeId: c.querySelector(".model-badge")?.id,
      track: c.querySelector(".model-progress-bar")?.className,
      trackId: c.querySelector(".model-progress-bar")?.id,
      fillId: c.querySelector(".model-progress-fill")?.id,
      fill: c.querySelector(".model-progress-fill")?.style.width,
    })),
  );
const card = async (v, id) => (await cards(v)).find((c) => c.id === id);
// A DOM click, so cards that take no pointer events during a switch can still be tried.
const clickCard = (v, id) => v.page.evaluate((i) => document.querySelector(`.model-card[data-model-id="${i}"]`).click(), id);
const withCurrent = (id, present = {}) =>
  CATALOGUE.map((m) => ({ ...m, is_current: m.id === id, exists: present[m.id] ?? m.exists }));

describe("model list", { concurrency: true }, () => {
  describe("list", par, () => {
    test("one card per model in the returned order, with badges, tooltips and hidden tracks", async () => {
      await withPage({}, async (v) => {
        const list = await cards(v);
        assert.deepEqual(list.map((c) => c.id), ["base", "tiny", "small", "turbo"]);
        assert.deepEqual(list.map((c) => c.cls), ["model-card active", "model-card", "model-card need-download", "model-card need-download"]);
        assert.deepEqual(list.map((c) => c.badge), ["使用中", "75MB · 就绪", "⬇️ 点击下载 (466MB)", "⬇️ 点击下载 (547MB)"]);
        assert.deepEqual(list.map((c) => c.badgeId), ["badge-model-base", "badge-model-tiny", "badge-model-small", "badge-model-turbo"]);
        assert.deepEqual(list.map((c) => c.trackId), ["prog-bar-base", "prog-bar-tiny", "prog-bar-small", "prog-bar-turbo"]);
        assert.deepEqual(list.map((c) => c.fillId), ["prog-fill-base", "prog-fill-tiny", "prog-fill-small", "prog-fill-turbo"]);
        for (const c of list) {
          assert.equal(c.track, "model-progress-bar hidden");
          assert.equal(c.fill, "0%");
        }
        assert.equal(list[2].name, "Whisper Small (高精度 · 需较强CPU)");
        assert.equal(list[2].nameTitle, list[2].name);
        assert.equal(list[2].desc, "466MB · 准确率更高，建议 12 代酷睿 i5 及以上");
        assert.equal(await v.text("#val-current-model"), "Whisper");
        assert.equal(await v.page.locator("#prog-bar-base").isVisible(), false);
      });
    });

    test("a current model that is missing shows its download badge and leaves the current text", async () => {
      await withPage({ catalogue: withCurrent("small") }, async (v) => {
        const small = await card(v, "small");
        assert.equal(small.cls, "model-card active need-download");
        assert.equal(small.badge, "⬇️ 点击下载 (466MB)");
        assert.equal(await v.text("#val-current-model"), "检测中...");
      });
    });

    test("while the list loads it shows two skeleton cards", async () => {
      const v = await h.open({ responses: { get_available_models: { manual: true } } });
      try {
        await v.page.locator("#btn-settings").click();
        await v.page.locator(".settings-tab-btn[data-tab=tab-engine]").click();
        assert.equal(await v.page.locator("#model-options-list .model-skeleton").count(), 2);
        assert.equal(await v.page.locator("#model-options-list .skeleton-title").count(), 2);
        assert.equal(await v.page.locator("#model-options-list .skeleton-desc").count(), 2);
        await v.settle("get_available_models", true, CATALOGUE);
        await v.flush();
        assert.equal(await v.page.locator("#model-options-list .model-card:not(.model-skeleton)").count(), 4);
        assert.equal(await v.page.evaluate(() => window.__stub.listened.filter((n) => n.startsWith("model-")).join()), "model-switched,model-download-progress");
      } finally {
        await v.close();
      }
    });

    test("an empty list shows the empty state with a rescan button", async () => {
      await withPage({ responses: { get_available_models: { result: [] } } }, async (v) => {
        assert.equal(await v.text(".model-state-icon"), "📂");
        assert.equal(await v.text(".model-state-title"), "未检测到语音模型");
        assert.equal(await v.text(".model-state-text"), "请将 Whisper 模型文件放置在 models/ 目录");
        assert.equal(await v.text("#btn-retry-models"), "↻ 重新扫描");
        assert.equal(await v.text("#val-current-model"), "无可用模型");
        await v.respond("get_available_models", { result: CATALOGUE });
        await v.page.locator("#btn-retry-models").click();
        await v.flush();
        assert.equal((await cards(v)).length, 4);
        assert.equal(await v.text("#val-current-model"), "Whisper");
      });
    });

    test("a failed list shows the error text literally with a retry button", async () => {
      await withPage({ responses: { get_available_models: { error: "<img src=x onerror=alert(1)> lock poisoned" } } }, async (v) => {
        assert.equal(await v.text(".model-state-icon"), "⚠️");
        assert.equal(await v.text(".model-state-title"), "获取模型列表失败");
        assert.equal(await v.text(".model-state-text"), "<img src=x onerror=alert(1)> lock poisoned");
        assert.equal(await v.page.locator("#model-options-list img").count(), 0);
        assert.equal(await v.text("#btn-retry-models"), "↻ 重新重试");
        assert.equal(await v.text("#val-current-model"), "获取失败");
        const before = (await v.calls("get_available_models")).length;
        await v.page.locator("#btn-retry-models").click();
        await v.flush();
        assert.equal((await v.calls("get_available_models")).length, before + 1);
      });
    });

    test("names and descriptions with markup stay text", async () => {
      const catalogue = [
        { ...CATALOGUE[0], id: "x\"><b>", name: "<img src=x onerror=alert(1)> Evil", description: "<b>bold</b> & 'quoted'" },
      ];
      await withPage({ catalogue }, async (v) => {
        const [c] = await cards(v);
        assert.equal(c.name, "<img src=x onerror=alert(1)> Evil");
        assert.equal(c.nameTitle, "<img src=x onerror=alert(1)> Evil");
        assert.equal(c.desc, "<b>bold</b> & 'quoted'");
        assert.equal(c.id, "x\"><b>");
        assert.equal(await v.page.locator("#model-options-list img, #model-options-list b").count(), 0);
        assert.equal(await v.text("#val-current-model"), "<img");
      });
    });
  });

  describe("switch flow", par, () => {
    test("switches with the lock held, then refreshes and releases it", async () => {
      await withPage({ responses: { set_asr_model: { manual: true } } }, async (v) => {
        await clickCard(v, "base");
        assert.equal(await v.toastText(), "当前正在使用该模型");
        assert.equal((await v.calls("set_asr_model")).length, 0);

        await clickCard(v, "tiny");
        const tiny = await card(v, "tiny");
        assert.equal(tiny.cls, "model-card switching-target");
        assert.equal(tiny.badgeCls, "model-badge loading");
        assert.equal(tiny.badge, "载入中...");
        assert.equal(await v.page.locator("#badge-model-tiny .model-spinner").count(), 1);
        for (const id of ["base", "small", "turbo"]) assert.match((await card(v, id)).cls, /switching-other/);
        assert.equal(await v.toastText(), "正在切换至 Whisper 并初始化权重...");
        assert.deepEqual((await v.calls("set_asr_model")).map((c) => c.args), [{ modelName: "tiny" }]);

        await clickCard(v, "base");
        assert.equal(await v.toastText(), "模型正在初始化中，请稍候...");
        assert.equal(await v.toastType(), "warning");
        await clickCard(v, "small");
        assert.equal(await v.toastText(), "正在下载或切换模型中，请稍候...");
        assert.equal((await v.calls("set_asr_model")).length, 1);
        assert.equal((await v.calls("download_model")).length, 0);

        await v.respond("get_available_models", { result: withCurrent("tiny") });
        const listCalls = (await v.calls("get_available_models")).length;
        await v.settle("set_asr_model", true, null);
        await v.flush();
        assert.equal(await v.toastText(), "✓ 已成功切换至 Whisper");
        assert.equal(await v.toastType(), "success");
        assert.equal((await v.calls("get_available_models")).length, listCalls + 1);
        assert.equal((await card(v, "tiny")).badge, "使用中");
        assert.equal((await card(v, "base")).badge, "142MB · 就绪");

        await clickCard(v, "base");
        assert.equal((await v.calls("set_asr_model")).length, 2, "the lock is free again");
      });
    });

    test("a rejected switch shows its error and refreshes", async () => {
      await withPage({ responses: { set_asr_model: { error: "missing key modelName" } } }, async (v) => {
        const listCalls = (await v.calls("get_available_models")).length;
        await clickCard(v, "tiny");
        await v.flush();
        assert.equal(await v.toastText(), "切换失败: missing key modelName");
        assert.equal(await v.toastType(), "error");
        assert.equal((await v.calls("get_available_models")).length, listCalls + 1);
        assert.equal((await card(v, "tiny")).cls, "model-card");
      });
    });

    test("a model-switched event refreshes the list", async () => {
      await withPage({}, async (v) => {
        const listCalls = (await v.calls("get_available_models")).length;
        await v.respond("get_available_models", { result: withCurrent("small", { small: true }) });
        await v.emit("model-switched", { model_id: "small", success: true });
        await v.flush();
        assert.equal((await v.calls("get_available_models")).length, listCalls + 1);
        assert.equal((await card(v, "small")).badge, "使用中");
      });
    });
  });

  describe("download flow", par, () => {
    test("downloads with progress events, holds the lock, and refreshes at the end", async () => {
      await withPage({ responses: { download_model: { manual: true } } }, async (v) => {
        await clickCard(v, "small");
        let small = await card(v, "small");
        assert.equal(small.cls, "model-card need-download downloading");
        assert.equal(small.badgeCls, "model-badge loading");
        assert.equal(small.badge, "准备下载...");
        assert.equal(small.track, "model-progress-bar");
        assert.equal(await v.toastText(), "正在从国内高速镜像源下载 Whisper (466MB)...");
        assert.deepEqual((await v.calls("download_model")).map((c) => c.args), [{ modelId: "small" }]);

        await clickCard(v, "turbo");
        assert.equal(await v.toastText(), "正在下载或切换模型中，请稍候...");
        await clickCard(v, "tiny");
        assert.equal(await v.toastText(), "模型正在初始化中，请稍候...");
        assert.equal((await v.calls("download_model")).length, 1);
        assert.equal((await v.calls("set_asr_model")).length, 0);

        await v.emit("model-download-progress", { model_id: "small", downloaded_bytes: 52428800, total_bytes: 487878827, percent: 37.46, status: "downloading" });
        small = await card(v, "small");
        assert.equal(small.badge, " 37% (50.0MB)");
        assert.equal(small.badgeCls, "model-badge loading");
        assert.equal(await v.page.locator("#badge-model-small .model-spinner").count(), 1);
        assert.equal(small.fill, "37.46%");
        assert.equal(await v.text("#status-tip"), "下载模型 37%");

        await v.emit("model-download-progress", { model_id: "small", downloaded_bytes: 1, total_bytes: 0, percent: 150, status: "downloading" });
        assert.equal((await card(v, "small")).fill, "100%");
        await v.emit("model-download-progress", { model_id: "small", downloaded_bytes: 0, total_bytes: 0, percent: null, status: "downloading" });
        assert.equal((await card(v, "small")).fill, "0%");

        await v.emit("model-download-progress", { model_id: "small", downloaded_bytes: 487587840, total_bytes: 487587840, percent: 100, status: "completed" });
        small = await card(v, "small");
        assert.equal(small.badge, "已就绪");
        assert.equal(small.badgeCls, "model-badge");
        assert.equal(small.track, "model-progress-bar hidden");
        assert.equal(await v.text("#status-tip"), "实时聆听");

        await v.respond("get_available_models", { result: withCurrent("small", { small: true }) });
        await v.settle("download_model", true, "模型 ggml-small.bin 下载成功并已就绪（465 MB）");
        await v.flush();
        assert.equal(await v.toastText(), "✓ 模型 ggml-small.bin 下载成功并已就绪（465 MB）");
        assert.equal((await card(v, "small")).badge, "使用中");
        await clickCard(v, "turbo");
        assert.equal((await v.calls("download_model")).length, 2, "the lock is free again");
      });
    });

    test("a failed download shows its error for 4 s and refreshes", async () => {
      await withPage({ responses: { download_model: { error: "下载模型 ggml-turbo.bin 失败，请检查网络连接或稍后重试" } } }, async (v) => {
        await v.page.clock.runFor(100);
        const listCalls = (await v.calls("get_available_models")).length;
        await clickCard(v, "turbo");
        await v.flush();
        assert.equal(await v.toastText(), "下载失败: 下载模型 ggml-turbo.bin 失败，请检查网络连接或稍后重试");
        assert.equal(await v.toastType(), "error");
        assert.equal((await v.calls("get_available_models")).length, listCalls + 1);
        assert.equal((await card(v, "turbo")).track, "model-progress-bar hidden");
        await v.page.clock.runFor(3999);
        assert.notEqual(await v.toastText(), null);
        await v.page.clock.runFor(1);
        assert.equal(await v.toastText(), null);
      });
    });

    test("a failed download resets the status line, tells why, and offers the download again", async () => {
      await withPage({}, async (v) => {
        await v.emit("model-download-progress", { model_id: "small", downloaded_bytes: 52428800, total_bytes: 487878827, percent: 37.46, status: "downloading" });
        assert.equal(await v.text("#status-tip"), "下载模型 37%");
        assert.equal((await card(v, "small")).track, "model-progress-bar");
        const listCalls = (await v.calls("get_available_models")).length;
        const message = "下载模型 ggml-small.bin 失败，请检查网络连接或稍后重试";
        await v.emit("model-download-progress", { model_id: "small", downloaded_bytes: 0, total_bytes: 0, percent: 0, status: "error", message });
        await v.flush();
        assert.equal(await v.text("#status-tip"), "下载模型失败");
        assert.equal(await v.toastText(), `下载失败: ${message}`);
        assert.equal(await v.toastType(), "error");
        assert.equal((await v.calls("get_available_models")).length, listCalls + 1);
        const small = await card(v, "small");
        assert.equal(small.badge, "⬇️ 点击下载 (466MB)");
        assert.equal(small.track, "model-progress-bar hidden");
        await v.page.clock.runFor(4499);
        assert.notEqual(await v.toastText(), null);
        await v.page.clock.runFor(1);
        assert.equal(await v.toastText(), null);
        assert.equal(await v.text("#status-tip"), "下载模型失败", "the failure stays until something else happens");
        // The automatic download holds no lock: the card starts the download again.
        await clickCard(v, "small");
        assert.deepEqual((await v.calls("download_model")).map((c) => c.args), [{ modelId: "small" }]);
      });
    });

    test("a model file set aside as damaged is told and the list refreshed", async () => {
      await withPage({}, async (v) => {
        const listCalls = (await v.calls("get_available_models")).length;
        const message = "模型 ggml-base.bin 已损坏，已移至 ggml-base.bin.damaged";
        await v.emit("model-download-progress", { model_id: "base", downloaded_bytes: 0, total_bytes: 0, percent: 0, status: "damaged", message });
        await v.flush();
        assert.equal(await v.text("#status-tip"), "模型文件已损坏");
        assert.equal(await v.toastText(), message);
        assert.equal(await v.toastType(), "error");
        assert.equal((await v.calls("get_available_models")).length, listCalls + 1);
        // The download that follows counts in the status line again.
        await v.emit("model-download-progress", { model_id: "base", downloaded_bytes: 1048576, total_bytes: 147964211, percent: 0.7, status: "downloading" });
        assert.equal(await v.text("#status-tip"), "下载模型 1%");
      });
    });

    test("progress events: while paused, for a model without a card, and without an id", async () => {
      await withPage({}, async (v) => {
        await v.emit("model-download-progress", { model_id: "large-v3-turbo", downloaded_bytes: 10485760, total_bytes: 1, percent: 12.5, status: "downloading" });
        assert.equal(await v.text("#status-tip"), "下载模型 13%");
        await v.emit("model-download-progress", { downloaded_bytes: 1, percent: 50, status: "downloading" });
        await v.emit("model-download-progress", null);
        assert.equal(await v.text("#status-tip"), "下载模型 13%");

        await v.page.locator("#btn-close-settings").click();
        await v.page.locator("#btn-pause").click();
        await v.flush();
        await v.emit("model-download-progress", { model_id: "base", downloaded_bytes: 1048576, total_bytes: 2097152, percent: 50, status: "downloading" });
        assert.equal(await v.text("#status-tip"), "下载模型 50%", "handled while paused");
        await v.emit("model-download-progress", { model_id: "base", downloaded_bytes: 2097152, total_bytes: 2097152, percent: 100, status: "completed" });
        assert.equal(await v.text("#badge-model-base"), "已就绪");
        assert.equal(await v.text("#status-tip"), "已暂停");
      });
    });
  });
});
