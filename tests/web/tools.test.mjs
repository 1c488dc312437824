// Copy (selection or the whole record, three ways to the clipboard), keyboard shortcuts, the two
// exports with their exact contents, and the transcript-folder button.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { par, usePages } from "./support/page_test.mjs";

const { withPage } = usePages();
const CLIPBOARD_OK = { writeText: "ok", execCommand: "ok" };

async function fillRecord(v) {
  const events = [
    ["transcription", { id: 1, text: "Good morning.", language: "en", is_final: true }],
    ["transcription", { id: 2, text: "Let us begin.", language: "en", is_final: true }],
    ["translation-result", { id: 2, translated: "我们开始吧。", tgt_lang: "zho_Hans" }],
    ["translation-result", { id: 1, translated: "早上好。", tgt_lang: "zho_Hans" }],
    ["transcription", { id: 3, text: "The first item", language: "en", is_final: false }],
  ];
  for (const [name, payload] of events) await v.emit(name, payload);
}

const WHOLE = "【听到的外语】\nGood morning.\nLet us begin.\nThe first item\n\n【翻译的中文】\n我们开始吧。\n早上好。\n";

const clipboardTrace = async (v) => (await v.trace()).filter((t) => t.kind !== "invoke" || t.name === "copy_to_clipboard");

// Selects a node's text and waits for the page to have seen the selection change.
async function selectIn(v, selector) {
  return v.page.evaluate(
    (s) =>
      new Promise((resolve) => {
        const node = document.querySelector(s);
        const range = document.createRange();
        range.selectNodeContents(node);
        const sel = window.getSelection();
        sel.removeAllRanges();
        document.addEventListener("selectionchange", () => resolve(sel.toString()), { once: true });
        sel.addRange(range);
      }),
    selector,
  );
}

const collapseSelection = (v) =>
  v.page.evaluate(
    () =>
      new Promise((resolve) => {
        document.addEventListener("selectionchange", () => resolve(), { once: true });
        window.getSelection().removeAllRanges();
      }),
  );

describe("copy, shortcuts and exports", { concurrency: true }, () => {
  describe("copy", par, () => {
    test("the whole record, in arrival order, with the interim line; busy for 1.2 s", async () => {
      await withPage({ clipboard: CLIPBOARD_OK }, async (v) => {
        await fillRecord(v);
        const icon = await v.page.locator("#btn-copy").innerHTML();
        await v.page.locator("#btn-copy").click();
        await v.flush();
        assert.deepEqual(await clipboardTrace(v), [{ kind: "clipboard", text: WHOLE }]);
        assert.equal(await v.toastText(), "✓ 全部双语记录已复制到剪贴板");
        assert.equal(await v.toastType(), "success");
        assert.equal(await v.text("#btn-copy"), "✓");
        await v.page.clock.runFor(1000);
        await v.page.locator("#btn-copy").click();
        await v.flush();
        assert.equal((await clipboardTrace(v)).length, 1, "ignored while busy");
        await v.page.clock.runFor(200);
        assert.equal(await v.page.locator("#btn-copy").innerHTML(), icon);
        await v.page.locator("#btn-copy").click();
        await v.flush();
        assert.equal((await clipboardTrace(v)).length, 2);
      });
    });

    test("the three ways are tried in order; the document command gets the text", async () => {
      await withPage({ clipboard: { writeText: "fail", execCommand: "ok" }, responses: { copy_to_clipboard: { error: "no display" } } }, async (v) => {
        await fillRecord(v);
        await v.page.locator("#btn-copy").click();
        await v.flush();
        assert.deepEqual(await clipboardTrace(v), [
          { kind: "clipboard", text: WHOLE },
          { kind: "invoke", name: "copy_to_clipboard", args: { text: WHOLE } },
          { kind: "execCommand", text: WHOLE },
        ]);
        assert.equal(await v.toastText(), "✓ 全部双语记录已复制到剪贴板");
        assert.equal(await v.page.locator("textarea").count(), 0, "the helper text area is removed");
      });
    });

    test("the native command is enough when the web clipboard refuses", async () => {
      await withPage({ clipboard: { writeText: "fail", execCommand: "ok" } }, async (v) => {
        await fillRecord(v);
        await v.page.locator("#btn-copy").click();
        await v.flush();
        assert.deepEqual((await clipboardTrace(v)).map((t) => t.kind), ["clipboard", "invoke"]);
      });
    });

    test("when every way fails: the error toast, and the button is free at once", async () => {
      await withPage({ clipboard: { writeText: "fail", execCommand: "fail" }, responses: { copy_to_clipboard: { error: "x" } } }, async (v) => {
        await fillRecord(v);
        await v.page.locator("#btn-copy").click();
        await v.flush();
        assert.equal(await v.toastText(), "复制失败，请重试");
        assert.equal(await v.toastType(), "error");
        assert.notEqual(await v.text("#btn-copy"), "✓");
        await v.page.locator("#btn-copy").click();
        await v.flush();
        assert.equal((await clipboardTrace(v)).length, 6);
      });
    });

    test("an empty record copies nothing", async () => {
      await withPage({ clipboard: CLIPBOARD_OK }, async (v) => {
        await v.page.locator("#btn-copy").click();
        await v.flush();
        assert.equal(await v.toastText(), "暂无文本记录可复制");
        assert.equal(await v.toastType(), "info");
        assert.deepEqual(await clipboardTrace(v), []);
      });
    });

    test("a selection is copied alone; a collapsed one once more; then the whole record", async () => {
      await withPage({ clipboard: CLIPBOARD_OK }, async (v) => {
        await fillRecord(v);
        const selected = await selectIn(v, "#trans-stream-text span:nth-child(2)");
        assert.equal(selected, "我们开始吧。");
        await v.page.locator("#btn-copy").click(); // a real press: it must keep the selection
        await v.flush();
        assert.deepEqual(await clipboardTrace(v), [{ kind: "clipboard", text: "我们开始吧。" }]);
        assert.equal(await v.toastText(), "✓ 已复制选中文字到剪贴板");
        assert.equal(await v.page.evaluate(() => window.getSelection().toString()), "我们开始吧。");

        await v.page.clock.runFor(1200);
        await selectIn(v, "#orig-stream-text span:first-child");
        await collapseSelection(v);
        await v.page.locator("#btn-copy").click();
        await v.flush();
        assert.equal((await clipboardTrace(v))[1].text, "Good morning.", "the remembered selection");

        await v.page.clock.runFor(1200);
        await v.page.locator("#btn-copy").click();
        await v.flush();
        assert.equal((await clipboardTrace(v))[2].text, WHOLE);
      });
    });
  });

  describe("shortcuts", par, () => {
    for (const mod of ["Control", "Meta"]) {
      test(`${mod}+Shift+C copies like the button`, async () => {
        await withPage({ clipboard: CLIPBOARD_OK }, async (v) => {
          await fillRecord(v);
          await v.page.keyboard.press(`${mod}+Shift+KeyC`);
          await v.flush();
          assert.deepEqual(await clipboardTrace(v), [{ kind: "clipboard", text: WHOLE }]);
          assert.equal(await v.toastText(), "✓ 全部双语记录已复制到剪贴板");
        });
      });

      test(`${mod}+C copies the selection and keeps the web view's own copy`, async () => {
        await withPage({ clipboard: CLIPBOARD_OK }, async (v) => {
          await fillRecord(v);
          await v.page.evaluate(() => {
            window.__prevented = [];
            window.addEventListener("keydown", (e) => {
              if (e.key.toLowerCase() === "c") window.__prevented.push(e.defaultPrevented);
            });
          });
          await v.page.keyboard.press(`${mod}+KeyC`);
          await v.flush();
          assert.deepEqual(await clipboardTrace(v), [], "nothing selected: only the web view's copy");
          assert.equal(await v.toastText(), null);

          await selectIn(v, "#orig-stream-text span:nth-child(2)");
          await v.page.keyboard.press(`${mod}+KeyC`);
          await v.flush();
          assert.deepEqual(await clipboardTrace(v), [{ kind: "clipboard", text: "Let us begin." }]);
          assert.equal(await v.toastText(), "✓ 已复制选中文字");
          assert.deepEqual(await v.page.evaluate(() => window.__prevented), [false, false]);

          await collapseSelection(v);
          await v.page.keyboard.press(`${mod}+KeyC`);
          await v.flush();
          assert.equal((await clipboardTrace(v)).length, 1, "the copied selection was forgotten");
        });
      });
    }

    test("holding Space toggles once: repeated key events are ignored", async () => {
      await withPage({}, async (v) => {
        await v.page.evaluate(() => {
          window.__repeats = [];
          window.addEventListener("keydown", (e) => window.__repeats.push([e.repeat, e.defaultPrevented]));
        });
        for (let i = 0; i < 8; i++) {
          await v.page.keyboard.down("Space");
          await v.page.clock.runFor(300);
          await v.flush();
        }
        await v.page.keyboard.up("Space");
        await v.flush();
        assert.deepEqual(await v.page.evaluate(() => window.__repeats.map((r) => r[0])), [false, true, true, true, true, true, true, true]);
        assert.deepEqual(await v.page.evaluate(() => window.__repeats.map((r) => r[1])), Array(8).fill(true), "no repeat scrolls the page");
        assert.equal((await v.calls("toggle_pause")).length, 1);
        assert.equal(await v.text("#status-tip"), "已暂停");

        await v.page.keyboard.press("Space");
        await v.flush();
        assert.equal((await v.calls("toggle_pause")).length, 2, "the next press toggles again");
      });
    });

    test("Space pauses unless typing into a control; Esc closes the panel", async () => {
      await withPage({}, async (v) => {
        await v.page.keyboard.press("Space");
        await v.flush();
        assert.equal((await v.calls("toggle_pause")).length, 1);
        await v.page.locator("#btn-settings").click();
        await v.page.locator("#slider-opacity").focus();
        await v.page.keyboard.press("Space");
        await v.flush();
        assert.equal((await v.calls("toggle_pause")).length, 1, "Space in an input does nothing");
        await v.page.keyboard.press("Escape");
        assert.equal(await v.page.locator("#settings-panel").isVisible(), false);
      });
    });
  });

  describe("exports", par, () => {
    async function download(v, button) {
      const [dl] = await Promise.all([v.page.waitForEvent("download"), v.page.locator(button).click()]);
      const file = await dl.path();
      return { name: dl.suggestedFilename(), content: fs.readFileSync(file, "utf8") };
    }
    const EQ = "=".repeat(66);
    const DASH = "-".repeat(66);
    const openDataTab = async (v) => {
      await v.page.locator("#btn-settings").click();
      await v.page.locator(".settings-tab-btn[data-tab=tab-data-about]").click();
    };

    test("the meeting transcript: exact content and a local-time file name", async () => {
      await withPage({ timezoneId: "Asia/Shanghai", viewport: { width: 780, height: 480 } }, async (v) => {
        await v.flush();
        await fillRecord(v);
        await v.emit("translation-result", { id: 1, translated: "早安。", tgt_lang: "zho_Hans" });
        await openDataTab(v);
        const { name, content } = await download(v, "#btn-export-txt");
        assert.equal(name, "Vela_Meeting_Transcript_20250304_130607.txt");
        assert.equal(
          content,
          [
            EQ,
            "Velamor · 离线端侧实时同传会议纪要",
            "记录生成时间: 2025-03-04 05:06:07",
            "识别模型: Whisper",
            EQ,
            "",
            "【听到的外语实录全文】",
            DASH,
            "Good morning.\nLet us begin.\nThe first item",
            "",
            DASH,
            "【中文翻译实时对照全文】",
            DASH,
            "我们开始吧。\n早上好。\n早安。",
            "",
            EQ,
            "—— 100% 离线端侧神经网络驱动 · 保护商业隐私与数据安全 ——",
          ].join("\n"),
        );
        assert.equal(await v.toastText(), "✓ 双语会议纪要 (.txt) 已成功导出");
        assert.equal(await v.toastType(), "success");
        await v.page.clock.runFor(200);
        assert.equal(await v.page.locator("a[download]").count(), 0, "the anchor is removed");
      });
    });

    test("an interim line alone; an empty model text; an empty record", async () => {
      await withPage({ viewport: { width: 780, height: 480 } }, async (v) => {
        await v.flush();
        await openDataTab(v);
        await v.page.locator("#btn-export-txt").click();
        assert.equal(await v.toastText(), "当前会话暂无文本记录可导出");
        assert.equal(await v.toastType(), "info");

        await v.emit("transcription", { id: 9, text: "only speaking", language: "en", is_final: false });
        await v.page.evaluate(() => {
          document.getElementById("val-current-model").textContent = "";
        });
        const { content } = await download(v, "#btn-export-txt");
        const lines = content.split("\n");
        assert.equal(lines[3], "识别模型: Whisper");
        assert.equal(lines[8], "only speaking");
        assert.equal(lines[13], "(无翻译输出记录)");
        assert.equal(lines.length, 17);
      });
    });

    test("failure markers count once the sentence lists were rebuilt", async () => {
      await withPage({ viewport: { width: 780, height: 480 } }, async (v) => {
        await v.emit("transcription", { id: 1, text: "x", language: "en", is_final: true });
        await v.emit("translation-error", { error: "e", id: 1 });
        await openDataTab(v);
        let lines = (await download(v, "#btn-export-txt")).content.split("\n");
        assert.equal(lines[8], "x");
        assert.equal(lines[13], "(无翻译输出记录)", "a marker alone is not a translation yet");
        await v.emit("transcription", { id: 2, text: "y", language: "en", is_final: true });
        lines = (await download(v, "#btn-export-txt")).content.split("\n");
        assert.deepEqual(lines.slice(8, 10), ["x", "y"]);
        assert.equal(lines[14], "（翻译暂不可用）", "with no translation applied, the sentences' markers are used");
      });
    });

    test("the diagnostic report: exact content", async () => {
      await withPage({ timezoneId: "Europe/Berlin", viewport: { width: 780, height: 480 } }, async (v) => {
        await v.flush();
        await v.emit("transcription", { id: 1, text: "😀ab", language: "en", is_final: true });
        await v.emit("transcription", { id: 2, text: "cd", language: "en", is_final: true });
        await v.emit("translation-result", { id: 1, translated: "一二", tgt_lang: "zho_Hans" });
        await v.emit("translation-result", { id: 1, translated: "三", tgt_lang: "zho_Hans" });
        await v.page.locator("#btn-pause").click();
        await v.flush();
        await openDataTab(v);
        const ua = await v.page.evaluate(() => navigator.userAgent);
        const { name, content } = await download(v, "#btn-export-diagnostics");
        assert.equal(name, "Vela_Diagnostic_Report.txt");
        assert.equal(
          content,
          [
            EQ,
            "Velamor · 商业技术诊断与环境报告",
            "生成时间: 2025-03-04T05:06:07.089Z",
            EQ,
            "产品版本: v0.5.1",
            "当前 ASR 模型: Whisper",
            "屏幕尺寸与 DPR: 780x480 @ 1x",
            `User Agent: ${ua}`,
            "系统时区: Europe/Berlin",
            "",
            "【用户配置项 (LocalStorage Settings)】",
            '{\n  "opacity": 90,\n  "blur": 32,\n  "theme": "dark",\n  "fontScale": "normal",\n  "alwaysOnTop": false\n}',
            "",
            "【音视频与网络运行状态】",
            "- Audio Listener Init: true",
            "- Is Paused: true",
            "- Source Text Length: 6 chars",
            "- Translated Text Length: 3 chars",
            EQ,
            "请将此报告随附发送至技术支持邮箱或工单系统，以便技术人员快速排查。",
          ].join("\n"),
        );
        assert.equal(await v.toastText(), "✓ 技术诊断日志报告已导出");
      });
    });

    test("the transcript folder button reports success or the error", async () => {
      await withPage({ responses: { open_transcripts_folder: [{ result: "/home/u/.local/share/com.kestrow.sonterra/transcripts" }, { error: "记录目录未初始化" }] } }, async (v) => {
        await v.page.locator("#btn-settings").click();
        await v.page.locator(".settings-tab-btn[data-tab=tab-data-about]").click();
        await v.page.locator("#btn-open-transcripts").click();
        await v.flush();
        assert.equal(await v.toastText(), "✓ 已打开记录文件夹");
        assert.equal(await v.toastType(), "success");
        await v.page.locator("#btn-open-transcripts").click();
        await v.flush();
        assert.equal(await v.toastText(), "打开失败: 记录目录未初始化");
        assert.equal(await v.toastType(), "error");
        assert.deepEqual((await v.calls("open_transcripts_folder")).map((c) => c.hasArgs), [false, false]);
      });
    });
  });
});
