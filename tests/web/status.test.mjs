// The status line tells what the program waits for before it says that it listens, and the
// transcript mark lasts while lines are lost.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { par, usePages } from "./support/page_test.mjs";

const { withPage } = usePages();

const progress = (status, percent = 0, extra = {}) => ({
  model_id: "base",
  downloaded_bytes: 0,
  total_bytes: 147964211,
  percent,
  status,
  ...extra,
});

describe("status line", { concurrency: true }, () => {
  describe("what the program waits for", par, () => {
    // Each step: an event (or a press of the pause button) and what the status line reads then.
    const steps = [
      ["microphone-status", { status: "missing", message: "未找到麦克风，正在等待设备…" }, "未找到麦克风"],
      ["speech-model-status", { status: "missing", message: "缺少语音模型 ggml-base.bin" }, "未找到麦克风"],
      ["microphone-status", { status: "restored", message: "麦克风已重新连接" }, "缺少语音模型"],
      ["model-download-progress", progress("downloading", 37.4), "下载模型 37%"],
      ["microphone-status", { status: "lost", message: "麦克风连接已断开，正在重新连接…" }, "麦克风已断开，重连中"],
      ["microphone-status", { status: "restored", message: "麦克风已重新连接" }, "下载模型 37%"],
      ["model-download-progress", progress("completed", 100), "正在加载语音模型"],
      ["speech-model-status", { status: "loading", message: "正在加载语音模型 ggml-base.bin" }, "正在加载语音模型"],
      ["speech-model-status", { status: "ready", message: "语音模型 ggml-base.bin 已就绪" }, "实时聆听"],
      ["pause", null, "已暂停"],
      ["speech-model-status", { status: "loading", message: "正在加载语音模型 ggml-tiny.bin" }, "正在加载语音模型"],
      ["microphone-status", { status: "missing", message: "未找到麦克风，正在等待设备…" }, "未找到麦克风"],
      ["microphone-status", { status: "restored", message: "麦克风已重新连接" }, "正在加载语音模型"],
      ["speech-model-status", { status: "ready", message: "语音模型 ggml-tiny.bin 已就绪" }, "已暂停"],
      ["pause", null, "实时聆听"],
      ["speech-model-status", { status: "damaged", message: "模型文件 ggml-base.bin 已损坏" }, "模型文件已损坏"],
      ["speech-model-status", { status: "later" }, "模型文件已损坏"],
      ["microphone-status", { status: "unknown" }, "模型文件已损坏"],
      ["microphone-status", { status: "constructor" }, "模型文件已损坏"],
      ["speech-model-status", { status: "ready", message: "语音模型 ggml-base.bin 已就绪" }, "实时聆听"],
      ["microphone-status", { status: "unavailable", message: "此平台无法采集电脑声音，请改用麦克风" }, "无法采集电脑声音"],
      ["microphone-status", { status: "restored", message: "" }, "实时聆听"],
    ];
    test("names the missing microphone first, then the download, then the model, then the pause", async () => {
      await withPage({}, async (v) => {
        await v.flush();
        assert.equal(await v.text("#status-tip"), "实时聆听");
        for (const [name, payload, expected] of steps) {
          if (name === "pause") {
            await v.page.clock.runFor(300); // the button takes a press again 250 ms after one
            await v.page.locator("#btn-pause").click();
            await v.flush();
          } else {
            await v.emit(name, payload);
          }
          assert.equal(await v.text("#status-tip"), expected, `${name} ${JSON.stringify(payload)}`);
        }
      });
    });

    test("a missing microphone and a missing model are toasted, a load is not", async () => {
      await withPage({}, async (v) => {
        await v.flush();
        await v.emit("microphone-status", { status: "missing", message: "未找到麦克风，正在等待设备…" });
        assert.equal(await v.toastText(), "未找到麦克风，正在等待设备…");
        assert.equal(await v.toastType(), "warning");
        await v.emit("speech-model-status", { status: "missing", message: "缺少语音模型 ggml-base.bin" });
        assert.equal(await v.toastText(), "缺少语音模型 ggml-base.bin");
        assert.equal(await v.toastType(), "error");
        await v.page.clock.runFor(4500);
        await v.emit("speech-model-status", { status: "loading", message: "正在加载语音模型 ggml-base.bin" });
        await v.emit("speech-model-status", { status: "ready", message: "语音模型 ggml-base.bin 已就绪" });
        assert.equal(await v.toastText(), null);
      });
    });

    test("a failed download keeps its toast and its notice until a model is in use", async () => {
      await withPage({}, async (v) => {
        await v.flush();
        const message = "模型 ggml-base.bin 已损坏，已移至 ggml-base.bin.damaged";
        await v.emit("model-download-progress", progress("damaged", 0, { message }));
        // The worker then waits for a file: its own notice would only cover the reason.
        await v.emit("speech-model-status", { status: "missing", message: "缺少语音模型 ggml-base.bin" });
        assert.equal(await v.toastText(), message);
        assert.equal(await v.text("#status-tip"), "模型文件已损坏");
        const failure = "下载模型 ggml-base.bin 失败，请检查网络连接或稍后重试";
        await v.emit("model-download-progress", progress("error", 0, { message: failure }));
        assert.equal(await v.text("#status-tip"), "下载模型失败");
        // The user puts a model in place by hand: it loads and is in use.
        await v.emit("speech-model-status", { status: "loading", message: "正在加载语音模型 ggml-base.bin" });
        assert.equal(await v.text("#status-tip"), "下载模型失败");
        await v.emit("speech-model-status", { status: "ready", message: "语音模型 ggml-base.bin 已就绪" });
        assert.equal(await v.text("#status-tip"), "实时聆听");
      });
    });
  });

  describe("a page that loads while the program runs", par, () => {
    test("asks what it missed and shows it", async () => {
      const responses = {
        get_listening_status: {
          result: {
            microphone: { message: "未找到麦克风，正在等待设备…", status: "missing" },
            speech_model: { message: "正在加载语音模型 ggml-base.bin", status: "loading" },
            transcript: { message: "无法保存记录: 记录目录没有写入权限", status: "lost" },
          },
        },
      };
      await withPage({ responses }, async (v) => {
        await v.flush();
        assert.equal(await v.text("#status-tip"), "未找到麦克风");
        assert.equal(await v.hasClass("#transcript-alert", "hidden"), false);
        assert.equal(await v.page.locator("#transcript-alert").getAttribute("title"), "无法保存记录: 记录目录没有写入权限");
        assert.equal(await v.toastText(), null, "what it missed is not toasted again");
        await v.emit("microphone-status", { status: "restored", message: "麦克风已重新连接" });
        assert.equal(await v.text("#status-tip"), "正在加载语音模型");
      });
    });

    test("an event that comes before the answer is newer than the answer", async () => {
      const responses = { get_listening_status: { manual: true } };
      await withPage({ responses }, async (v) => {
        await v.flush();
        await v.emit("microphone-status", { status: "restored", message: "麦克风已重新连接" });
        await v.emit("speech-model-status", { status: "ready", message: "语音模型 ggml-base.bin 已就绪" });
        await v.settle("get_listening_status", true, {
          microphone: { message: "麦克风连接已断开，正在重新连接…", status: "lost" },
          speech_model: { message: "缺少语音模型 ggml-base.bin", status: "missing" },
          transcript: { message: "", status: "" },
        });
        await v.flush();
        assert.equal(await v.text("#status-tip"), "实时聆听");
        assert.equal(await v.hasClass("#transcript-alert", "hidden"), true);
      });
    });

    test("a refused or empty answer changes nothing", async () => {
      for (const spec of [{ error: "unknown command" }, { result: null }, { result: "x" }]) {
        await withPage({ responses: { get_listening_status: spec } }, async (v) => {
          await v.flush();
          assert.equal(await v.text("#status-tip"), "实时聆听", JSON.stringify(spec));
          assert.equal(await v.hasClass("#transcript-alert", "hidden"), true);
        });
      }
    });
  });

  describe("transcript mark", par, () => {
    test("stays while lines are lost, under later toasts, until a line is saved again", async () => {
      await withPage({}, async (v) => {
        await v.flush();
        assert.equal(await v.hasClass("#transcript-alert", "hidden"), true);
        const notice = "无法保存记录: 记录目录所在的磁盘空间不足";
        await v.emit("transcript-error", { message: notice, status: "lost" });
        assert.equal(await v.toastText(), notice);
        assert.equal(await v.hasClass("#transcript-alert", "hidden"), false);
        assert.equal(await v.text("#transcript-alert"), "记录未保存");
        assert.equal(await v.page.locator("#transcript-alert").getAttribute("title"), notice);
        // The translation of the same sentence fails 30 ms later: its toast replaces the notice.
        await v.page.clock.runFor(30);
        await v.emit("translation-error", { error: "翻译模型加载失败", id: 7 });
        assert.equal(await v.toastText(), "翻译模型加载失败");
        await v.page.clock.runFor(60000);
        assert.equal(await v.hasClass("#transcript-alert", "hidden"), false, "the mark lasts");
        assert.equal(await v.text("#status-tip"), "实时聆听");

        await v.emit("transcript-error", { message: "记录已恢复保存", status: "restored" });
        assert.equal(await v.hasClass("#transcript-alert", "hidden"), true);
        assert.equal(await v.toastText(), "记录已恢复保存");
        assert.equal(await v.toastType(), "success");
      });
    });

    test("a failure without a status, from the older payload, marks too", async () => {
      await withPage({}, async (v) => {
        await v.flush();
        await v.emit("transcript-error", { message: "无法保存记录: 记录目录没有写入权限" });
        assert.equal(await v.hasClass("#transcript-alert", "hidden"), false);
        await v.emit("transcript-error", { message: "", status: "lost" });
        await v.emit("transcript-error", { status: "other", message: "x" });
        assert.equal(await v.page.locator("#transcript-alert").getAttribute("title"), "无法保存记录: 记录目录没有写入权限");
      });
    });
  });
});
