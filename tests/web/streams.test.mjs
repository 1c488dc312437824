// The two text streams: previews, finals, translations joined by id, failure markers, clear,
// scrolling, pause, the level meter, and outside text that must stay text.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { par, usePages } from "./support/page_test.mjs";
import { reachesBottom, scrollUpBy } from "./support/scrolling.mjs";

const { withPage } = usePages();

const final = (id, text, language = "en") => ["transcription", { id, text, language, is_final: true }];
const preview = (id, text, language = "en") => ["transcription", { id, text, language, is_final: false }];
const translation = (id, translated, tgt = "zho_Hans") => [
  "translation-result",
  { id, original: "", translated, src_lang: "en", tgt_lang: tgt, is_final: true, same_lang: false },
];
const failure = (id, error) => ["translation-error", error === undefined ? { id } : { error, id }];

async function emitAll(v, events) {
  for (const [name, payload] of events) await v.emit(name, payload);
}

describe("streams", { concurrency: true }, () => {
  describe("previews and finals", par, () => {
    test("a first preview removes both placeholders and shows only the interim line", async () => {
      await withPage({}, async (v) => {
        await emitAll(v, [preview(1, "  hello wor  ")]);
        assert.deepEqual(await v.spans("orig-stream-text"), [["sub-sentence live interim-stream", "hello wor"]]);
        assert.deepEqual(await v.spans("trans-stream-text"), []);
        assert.equal(await v.text("#original-tag"), "听·英");
      });
    });

    test("a final commits under its id with a pending translation, and the preview goes", async () => {
      await withPage({}, async (v) => {
        await emitAll(v, [preview(1, "hello wor"), final(1, " Hello world. ")]);
        assert.deepEqual(await v.spans("orig-stream-text"), [["sub-sentence latest", "Hello world."]]);
        assert.deepEqual(await v.spans("trans-stream-text"), [["sub-sentence live trans stream-pending-span", "…"]]);
        assert.equal(await v.text("#orig-stream-text"), "Hello world. ", "each span is followed by one blank");
        await emitAll(v, [preview(2, "and then")]);
        assert.deepEqual(await v.spans("orig-stream-text"), [
          ["sub-sentence history", "Hello world."],
          ["sub-sentence live interim-stream", "and then"],
        ]);
        assert.deepEqual(await v.spans("trans-stream-text"), [["sub-sentence live trans stream-pending-span", "…"]]);
      });
    });

    test("a final without is_final counts as final; a preview with empty text is ignored", async () => {
      await withPage({}, async (v) => {
        await v.emit("transcription", { id: 4, text: "no flag", language: "en" });
        await emitAll(v, [preview(5, "   ")]);
        assert.deepEqual(await v.spans("orig-stream-text"), [["sub-sentence latest", "no flag"]]);
        await v.emit("transcription", null);
        await v.emit("transcription", undefined);
        assert.deepEqual(await v.spans("orig-stream-text"), [["sub-sentence latest", "no flag"]]);
      });
    });

    test("an empty final clears the interim line without committing", async () => {
      await withPage({}, async (v) => {
        await emitAll(v, [final(1, "First."), preview(2, "noise"), final(2, "")]);
        assert.deepEqual(await v.spans("orig-stream-text"), [["sub-sentence latest", "First."]]);
        assert.equal(await v.text("#original-tag"), "听·英");
        // With nothing committed the placeholders come back.
        await v.page.locator("#btn-clear").click();
        await emitAll(v, [preview(3, "cough"), final(3, "  ")]);
        assert.equal(await v.text("#orig-placeholder"), "等待语音输入，将在此显示。。。");
        assert.equal(await v.text("#trans-placeholder"), "实时翻译将在此显示。。。");
      });
    });

    test("a second final with an id already committed changes nothing", async () => {
      await withPage({}, async (v) => {
        await emitAll(v, [final(7, "Once."), final(7, "Twice.")]);
        assert.deepEqual(await v.spans("orig-stream-text"), [["sub-sentence latest", "Once."]]);
        assert.deepEqual((await v.spans("trans-stream-text")).length, 1);
      });
    });

    test("tags follow the language codes of the events", async () => {
      await withPage({}, async (v) => {
        const cases = [
          ["ja", "听·日"],
          ["yue", "听·粤"],
          ["xx", "听·xx"],
          ["fil", "听·菲"],
          ["", "听·自"],
          ["zh-TW", "听·zh-TW"],
        ];
        let id = 1;
        for (const [code, tag] of cases) {
          await emitAll(v, [final(id++, "text", code)]);
          assert.equal(await v.text("#original-tag"), tag, code);
        }
        await v.emit("transcription", { id: id++, text: "no language", is_final: true });
        assert.equal(await v.text("#original-tag"), "听·自");
        await emitAll(v, [final(id++, "x", "de"), final(id++, "", "ja")]);
        assert.equal(await v.text("#original-tag"), "听·德", "an empty text leaves the tag");

        const targets = [
          ["zho_Hans", "译·中"],
          ["eng_Latn", "译·英"],
          ["por_Latn", "译·por_Latn"],
          ["ind", "译·印尼"],
        ];
        for (const [code, tag] of targets) {
          await emitAll(v, [translation(1, "t", code)]);
          assert.equal(await v.text("#translated-tag"), tag, code);
        }
        await emitAll(v, [translation(1, "t", "")]);
        assert.equal(await v.text("#translated-tag"), "译·印尼", "an empty target leaves the tag");
      });
    });
  });

  describe("translations", par, () => {
    test("out-of-order translations land on their own sentences", async () => {
      await withPage({}, async (v) => {
        await emitAll(v, [final(1, "One."), final(2, "Two."), final(3, "Three.")]);
        await emitAll(v, [translation(3, "三。"), translation(1, " 一。 ")]);
        assert.deepEqual(await v.spans("trans-stream-text"), [
          ["sub-sentence trans history", "一。"],
          ["sub-sentence live trans stream-pending-span", "…"],
          ["sub-sentence trans latest", "三。"],
        ]);
        assert.deepEqual(await v.spans("orig-stream-text"), [
          ["sub-sentence history", "One."],
          ["sub-sentence history", "Two."],
          ["sub-sentence latest", "Three."],
        ]);
      });
    });

    test("unknown ids and empty translations are ignored", async () => {
      await withPage({}, async (v) => {
        await emitAll(v, [final(1, "One."), translation(99, "nobody"), translation(1, "   ")]);
        await v.emit("translation-result", { id: 1 });
        await v.emit("translation-result", null);
        assert.deepEqual(await v.spans("trans-stream-text"), [["sub-sentence live trans stream-pending-span", "…"]]);
      });
    });

    test("a failure marks the pending sentence and a later translation replaces the marker", async () => {
      await withPage({}, async (v) => {
        await emitAll(v, [final(1, "One."), final(2, "Two."), failure(1, "Translation model opus-mt-en-zh is downloading")]);
        assert.deepEqual((await v.spans("trans-stream-text"))[0], ["sub-sentence trans history", "（翻译暂不可用）"]);
        assert.equal(await v.toastText(), "Translation model opus-mt-en-zh is downloading");
        assert.equal(await v.toastType(), "error");
        await emitAll(v, [translation(1, "一。")]);
        assert.deepEqual((await v.spans("trans-stream-text"))[0], ["sub-sentence trans history", "一。"]);
        await emitAll(v, [failure(1, "late failure")]);
        assert.deepEqual((await v.spans("trans-stream-text"))[0], ["sub-sentence trans history", "一。"], "a translated sentence keeps its text");
      });
    });

    test("a failure without a text uses the generic toast for 3.5 s", async () => {
      await withPage({}, async (v) => {
        await emitAll(v, [final(1, "One."), failure(1)]);
        assert.deepEqual(await v.spans("trans-stream-text"), [["sub-sentence trans latest", "（翻译暂不可用）"]]);
        assert.equal(await v.toastText(), "翻译网络服务暂不可达");
        await v.page.clock.runFor(3499);
        assert.equal(await v.toastText(), "翻译网络服务暂不可达");
        await v.page.clock.runFor(1);
        assert.equal(await v.toastText(), null);
      });
    });

    test("rendering reuses spans and writes only what changed", async () => {
      await withPage({}, async (v) => {
        await emitAll(v, [final(1, "One."), translation(1, "一。"), final(2, "Two.")]);
        const writes = await v.page.evaluate(() => {
          const o = document.getElementById("orig-stream-text");
          const t = document.getElementById("trans-stream-text");
          const first = [o.children[0], t.children[0]];
          const second = [o.children[1], t.children[1]];
          const observer = new MutationObserver(() => {});
          for (const el of [...first, ...second]) {
            observer.observe(el, { attributes: true, childList: true, characterData: true, subtree: true });
          }
          window.__stub.emit("transcription", { id: 3, text: "Three.", language: "en", is_final: true });
          window.__stub.emit("translation-result", { id: 3, translated: "三。", tgt_lang: "zho_Hans" });
          const records = observer.takeRecords();
          observer.disconnect();
          const owner = (r) => (r.target.nodeType === Node.TEXT_NODE ? r.target.parentNode : r.target);
          const count = (els) => records.filter((r) => els.includes(owner(r))).length;
          return {
            firstWrites: count(first),
            secondWrites: count(second),
            stillSame: o.children[0] === first[0] && t.children[0] === first[1],
          };
        });
        assert.equal(writes.stillSame, true, "existing spans are reused");
        assert.equal(writes.firstWrites, 0, "an unchanged row is not touched");
        assert.ok(writes.secondWrites >= 1, "the row that stops being latest is rewritten");
      });
    });
  });

  describe("clear", par, () => {
    test("empties both streams, shows the check mark for 1 s and ignores late translations", async () => {
      await withPage({}, async (v) => {
        await emitAll(v, [final(1, "One."), final(2, "Two."), preview(3, "thr")]);
        const before = await v.page.locator("#btn-clear").innerHTML();
        await v.page.locator("#btn-clear").click();
        assert.equal(await v.text("#orig-placeholder"), "等待语音输入，将在此显示。。。");
        assert.equal(await v.text("#trans-placeholder"), "实时翻译将在此显示。。。");
        assert.equal(await v.toastText(), "✓ 对话与翻译记录已清空");
        assert.equal(await v.toastType(), "success");
        const mark = v.page.locator("#btn-clear span");
        assert.equal(await mark.textContent(), "✓");
        assert.deepEqual(
          await mark.evaluate((e) => [getComputedStyle(e).fontWeight, getComputedStyle(e).fontSize, getComputedStyle(e).color]),
          ["700", "12px", "rgb(56, 189, 248)"],
        );

        await v.page.clock.runFor(500);
        await v.page.locator("#btn-clear").click();
        assert.equal(await v.toastText(), "✓ 对话与翻译记录已清空", "ignored while the feedback shows");
        await v.page.clock.runFor(500);
        assert.equal(await v.page.locator("#btn-clear").innerHTML(), before);

        await emitAll(v, [translation(1, "一。")]);
        assert.equal(await v.text("#trans-placeholder"), "实时翻译将在此显示。。。");
        await v.page.locator("#btn-clear").click();
        assert.equal(await v.toastText(), "记录当前已为空");
        assert.equal(await v.toastType(), "info");

        await emitAll(v, [final(4, "Four.")]);
        assert.deepEqual(await v.spans("orig-stream-text"), [["sub-sentence latest", "Four."]]);
        assert.equal((await v.callNames()).filter((n) => n.includes("clear")).length, 0, "the native side is not told");
      });
    });
  });

  describe("scrolling", par, () => {
    async function fill(v, count) {
      for (let i = 1; i <= count; i++) {
        await emitAll(v, [final(i, `Sentence number ${i} with enough words to wrap across the line at this width.`), translation(i, `第 ${i} 句译文，足够长以便换行显示在这个宽度的窗口中。`)]);
      }
    }
    const box = (v, id) =>
      v.page.evaluate((i) => {
        const b = document.getElementById(i);
        return { top: b.scrollTop, max: b.scrollHeight - b.clientHeight };
      }, id);
    const settled = (v, id) =>
      v.page.waitForFunction((i) => {
        const b = document.getElementById(i);
        const top = b.scrollTop;
        return new Promise((resolve) => setTimeout(() => resolve(b.scrollTop === top), 120));
      }, id);

    test("follows the bottom, leaves a reader 100 px up alone, and follows again at 30 px", async () => {
      await withPage({ realTime: true }, async (v) => {
        await fill(v, 20);
        for (const id of ["orig-stream-text", "trans-stream-text"]) {
          await reachesBottom(v, id);
          assert.ok((await box(v, id)).max > 150, `${id} overflows`);
        }
        await scrollUpBy(v, "trans-stream-text", 100);
        await scrollUpBy(v, "orig-stream-text", 100);
        const held = await box(v, "trans-stream-text");
        await emitAll(v, [final(21, "Another sentence arrives."), translation(21, "又一句。")]);
        await settled(v, "trans-stream-text");
        await settled(v, "orig-stream-text");
        assert.equal((await box(v, "trans-stream-text")).top, held.top, "the reader is not moved");
        const orig = await box(v, "orig-stream-text");
        assert.ok(orig.max - orig.top > 90, "the original box is not moved either");

        await scrollUpBy(v, "trans-stream-text", 30);
        await emitAll(v, [final(22, "And one more."), translation(22, "再一句。")]);
        await reachesBottom(v, "trans-stream-text");
      });
    });

    test("a burst of long translations still ends at the bottom", async () => {
      await withPage({ realTime: true }, async (v) => {
        await fill(v, 6);
        await reachesBottom(v, "trans-stream-text");
        await v.page.evaluate(() => {
          for (let i = 7; i <= 12; i++) {
            window.__stub.emit("transcription", { id: i, text: `Burst ${i}`, language: "en", is_final: true });
          }
          for (let i = 7; i <= 12; i++) {
            window.__stub.emit("translation-result", {
              id: i,
              translated: `突发的第 ${i} 句很长的译文，它会在窗口中占据不止一行的高度，从而让内容一次增长很多。`,
              tgt_lang: "zho_Hans",
            });
          }
        });
        await settled(v, "trans-stream-text");
        await reachesBottom(v, "trans-stream-text");
      });
    });
  });

  describe("pause", par, () => {
    test("pausing drops stream and level events, keeps model-translation toasts, and resumes", async () => {
      await withPage({}, async (v) => {
        await emitAll(v, [final(1, "One.", "en")]);
        await v.page.locator("#btn-pause").click();
        await v.flush();
        assert.equal(await v.hasClass("#btn-pause", "paused"), true);
        assert.equal(await v.hasClass("#pulse-dot", "paused"), true);
        assert.equal(await v.page.locator("#btn-pause").getAttribute("title"), "已暂停（点击恢复聆听）");
        assert.equal(await v.text("#status-tip"), "已暂停");
        assert.equal(await v.page.locator("#pause-svg polygon").getAttribute("points"), "4.5,3 12.5,8 4.5,13");
        assert.equal(await v.toastText(), "已暂停语音捕获");
        assert.equal(await v.toastType(), "warning");
        assert.equal(await v.text("#toast-icon"), "⚠️");

        const beforeOrig = await v.spans("orig-stream-text");
        const beforeTrans = await v.spans("trans-stream-text");
        await emitAll(v, [preview(2, "while paused", "ja"), final(2, "paused final", "ja"), translation(1, "一。", "eng_Latn"), failure(1, "fails")]);
        assert.deepEqual(await v.spans("orig-stream-text"), beforeOrig);
        assert.deepEqual(await v.spans("trans-stream-text"), beforeTrans);
        assert.equal(await v.text("#original-tag"), "听·英", "not even the tag changes");
        assert.equal(await v.text("#translated-tag"), "译·中");
        assert.equal(await v.toastText(), "已暂停语音捕获");

        await v.emit("translation-models", { message: "正在下载离线翻译模型 en→zh（约 110MB，仅首次）", pair: "opus-mt-en-zh", status: "downloading" });
        assert.equal(await v.toastText(), "⬇ 正在下载离线翻译模型 en→zh（约 110MB，仅首次）");

        await v.page.clock.runFor(250);
        await v.page.locator("#btn-pause").click();
        await v.flush();
        assert.equal(await v.hasClass("#btn-pause", "paused"), false);
        assert.equal(await v.page.locator("#btn-pause").getAttribute("title"), "暂停聆听");
        assert.equal(await v.text("#status-tip"), "实时聆听");
        assert.equal(await v.page.locator("#pause-svg line").count(), 2);
        assert.equal(await v.toastText(), "已恢复实时同传");
        assert.equal(await v.toastType(), "success");
        await emitAll(v, [translation(1, "一。")]);
        assert.deepEqual((await v.spans("trans-stream-text"))[0], ["sub-sentence trans latest", "一。"]);
      });
    });

    test("pausing drops the preview of the utterance it cuts off, also from the record", async () => {
      await withPage({ clipboard: { writeText: "ok", execCommand: "ok" } }, async (v) => {
        await emitAll(v, [final(1, "Said."), translation(1, "说了。"), preview(2, "cut off by the pau")]);
        await v.page.locator("#btn-pause").click();
        await v.flush();
        assert.deepEqual(await v.spans("orig-stream-text"), [["sub-sentence latest", "Said."]]);
        await v.page.locator("#btn-copy").click();
        await v.flush();
        const copied = (await v.trace()).filter((t) => t.kind === "clipboard").map((t) => t.text);
        assert.deepEqual(copied, ["【听到的外语】\nSaid.\n\n【翻译的中文】\n说了。\n"]);

        await v.page.clock.runFor(1250);
        await v.page.locator("#btn-pause").click();
        await v.flush();
        await emitAll(v, [preview(3, "after the pause")]);
        assert.deepEqual((await v.spans("orig-stream-text")).at(-1), ["sub-sentence live interim-stream", "after the pause"]);
      });
    });

    test("a pause that fails keeps the preview", async () => {
      await withPage({ responses: { toggle_pause: { error: "pause lock poisoned" } } }, async (v) => {
        await emitAll(v, [preview(1, "still speaking")]);
        await v.page.locator("#btn-pause").click();
        await v.flush();
        assert.deepEqual(await v.spans("orig-stream-text"), [["sub-sentence live interim-stream", "still speaking"]]);
      });
    });

    test("a page loaded while the native side is paused starts paused", async () => {
      await withPage({ paused: true }, async (v) => {
        await v.flush();
        assert.equal(await v.text("#status-tip"), "已暂停");
        assert.equal(await v.hasClass("#btn-pause", "paused"), true);
        assert.equal(await v.page.locator("#pause-svg polygon").count(), 1);
        assert.equal(await v.toastText(), null, "a restored state shows no toast");
        await emitAll(v, [preview(1, "not heard"), final(1, "not heard")]);
        assert.equal(await v.text("#orig-placeholder"), "等待语音输入，将在此显示。。。");

        await v.page.locator("#btn-pause").click();
        await v.flush();
        assert.deepEqual((await v.calls("toggle_pause")).length, 1);
        assert.equal(await v.text("#status-tip"), "实时聆听", "the first press resumes");
        assert.equal(await v.toastText(), "已恢复实时同传");
      });
    });

    test("a pause state that arrives after a press does not undo it", async () => {
      await withPage({ paused: true, responses: { get_pause_state: { manual: true } } }, async (v) => {
        await v.page.locator("#btn-pause").click();
        await v.flush();
        assert.equal(await v.text("#status-tip"), "实时聆听");
        await v.settle("get_pause_state", true, true);
        await v.flush();
        assert.equal(await v.text("#status-tip"), "实时聆听");
        assert.equal(await v.hasClass("#btn-pause", "paused"), false);
      });
    });

    test("a transcript that cannot be saved is told in an error toast, also while paused", async () => {
      await withPage({}, async (v) => {
        const notice = "无法保存记录: transcript-2026-03-07.txt 是一个文件夹";
        await v.emit("transcript-error", { message: notice });
        assert.equal(await v.toastText(), notice);
        assert.equal(await v.classes("#toast-notice"), "toast-notice toast-error");
        assert.equal(await v.text("#toast-icon"), "✕");
        await v.page.clock.runFor(4499);
        assert.equal(await v.toastText(), notice);
        await v.page.clock.runFor(1);
        assert.equal(await v.toastText(), null);

        await v.page.locator("#btn-pause").click();
        await v.flush();
        assert.equal(await v.toastText(), "已暂停语音捕获");
        await v.emit("transcript-error", { message: "无法保存记录: 记录目录没有写入权限" });
        assert.equal(await v.toastText(), "无法保存记录: 记录目录没有写入权限");

        // A payload without a text leaves the shown toast alone.
        await v.page.clock.runFor(4500);
        for (const payload of [{}, { message: "" }, { message: 3 }, null, "text"]) {
          await v.emit("transcript-error", payload);
          assert.equal(await v.toastText(), null, JSON.stringify(payload));
        }
        // The streams stay as they were.
        assert.equal(await v.text("#orig-placeholder"), "等待语音输入，将在此显示。。。");
      });
    });

    test("a lost microphone shows on the status line until it is back, also while paused", async () => {
      await withPage({}, async (v) => {
        await v.emit("microphone-status", { status: "lost", message: "麦克风连接已断开，正在重新连接…" });
        assert.equal(await v.text("#status-tip"), "麦克风已断开，重连中");
        assert.equal(await v.toastText(), "麦克风连接已断开，正在重新连接…");
        assert.equal(await v.toastType(), "warning");
        await v.emit("microphone-status", { status: "restored", message: "麦克风已重新连接" });
        assert.equal(await v.text("#status-tip"), "实时聆听");
        assert.equal(await v.toastText(), "麦克风已重新连接");
        assert.equal(await v.toastType(), "success");

        await v.page.locator("#btn-pause").click();
        await v.flush();
        await v.emit("microphone-status", { status: "lost", message: "麦克风连接已断开，正在重新连接…" });
        assert.equal(await v.text("#status-tip"), "麦克风已断开，重连中");
        await v.emit("microphone-status", { status: "restored", message: "麦克风已重新连接" });
        assert.equal(await v.text("#status-tip"), "已暂停", "back to the paused state");

        // Another status, or none, changes nothing.
        await v.page.clock.runFor(4500);
        for (const payload of [{ status: "gone" }, {}, null, "lost"]) {
          await v.emit("microphone-status", payload);
          assert.equal(await v.text("#status-tip"), "已暂停", JSON.stringify(payload));
          assert.equal(await v.toastText(), null, JSON.stringify(payload));
        }
      });
    });

    test("a recognition that starts again is told in an error toast", async () => {
      await withPage({}, async (v) => {
        const notice = "语音识别出错，正在重新启动识别（map::at）";
        await v.emit("recognition-error", { message: notice });
        assert.equal(await v.toastText(), notice);
        assert.equal(await v.toastType(), "error");
        assert.equal(await v.text("#status-tip"), "实时聆听");
        await v.page.clock.runFor(4500);
        for (const payload of [{}, { message: 7 }, null]) {
          await v.emit("recognition-error", payload);
          assert.equal(await v.toastText(), null, JSON.stringify(payload));
        }
      });
    });

    test("clicks are ignored until 250 ms after toggle_pause settled", async () => {
      await withPage({ responses: { toggle_pause: { manual: true } } }, async (v) => {
        const pause = v.page.locator("#btn-pause");
        await pause.click();
        await pause.click();
        assert.equal((await v.calls("toggle_pause")).length, 1, "a second click while pending is ignored");
        await v.page.clock.runFor(1000);
        await pause.click();
        assert.equal((await v.calls("toggle_pause")).length, 1);
        await v.settle("toggle_pause", true, true);
        await v.flush();
        assert.equal(await v.text("#status-tip"), "已暂停");
        await v.page.clock.runFor(249);
        await pause.click();
        assert.equal((await v.calls("toggle_pause")).length, 1, "still inside the guard");
        await v.page.clock.runFor(1);
        await pause.click();
        assert.equal((await v.calls("toggle_pause")).length, 2);
        await v.settle("toggle_pause", false, "pause lock poisoned");
        await v.flush();
        assert.equal(await v.toastText(), "操作失败: pause lock poisoned");
        assert.equal(await v.toastType(), "error");
        assert.equal(await v.text("#status-tip"), "已暂停", "a failed toggle keeps the state");
      });
    });
  });

  describe("level meter", par, () => {
    const bar = (v, n) => v.page.evaluate((i) => parseFloat(document.getElementById(`bar-${i}`).style.height), n);
    const barWrites = (v, ms) =>
      v.page.evaluate(() => {
        const el = document.getElementById("bar-3");
        window.__writes = 0;
        window.__observer = new MutationObserver((r) => {
          window.__writes += r.length;
        });
        window.__observer.observe(el, { attributes: true, attributeFilter: ["style"] });
      }).then(async () => {
        await v.page.clock.runFor(ms);
        return v.page.evaluate(() => {
          window.__observer.disconnect();
          return window.__writes;
        });
      });

    test("a steady low level settles near 0.21 and falls back to the idle wave within 0.3 s", async () => {
      await withPage({}, async (v) => {
        for (let i = 0; i < 25; i++) {
          await v.emit("mic-volume", 0.02);
          await v.page.clock.runFor(80);
        }
        const samples = [];
        for (let i = 0; i < 4; i++) {
          await v.emit("mic-volume", 0.02);
          await v.page.clock.runFor(40);
          samples.push((await bar(v, 3)) - 3);
          await v.page.clock.runFor(40);
          samples.push((await bar(v, 3)) - 3);
        }
        for (const s of samples) assert.ok(s / 12 > 0.15 && s / 12 < 0.25, `level ${s / 12}`);
        const outer = (await bar(v, 1)) - 3;
        assert.ok(outer / 12 > 0.15 * 0.45 && outer / 12 < 0.25 * 0.45, `outer bar ${outer}`);

        // About 0.3 s at 25 processed frames per second; animation frames here come every 16 ms, so
        // a processed frame comes every 48 ms and the fall takes a little longer.
        await v.page.clock.runFor(450);
        assert.ok((await bar(v, 3)) <= 3 + 0.1 * 12 + 0.05, "back within the idle wave");
      });
    });

    test("at most 25 processed frames per second, and full levels reach the bar limits", async () => {
      await withPage({}, async (v) => {
        const writes = await barWrites(v, 1000);
        assert.ok(writes <= 25 && writes >= 10, `${writes} writes`);
        for (let i = 0; i < 30; i++) {
          await v.emit("mic-volume", 0.9);
          await v.page.clock.runFor(40);
        }
        assert.ok((await bar(v, 3)) > 14 && (await bar(v, 3)) <= 15, `centre ${await bar(v, 3)}`);
        assert.ok((await bar(v, 1)) > 7.8 && (await bar(v, 1)) <= 8.4, `outer ${await bar(v, 1)}`);
        await v.emit("mic-volume", { volume: 0.9 });
        await v.emit("mic-volume", "loud");
        await v.emit("mic-volume", null);
        await v.emit("mic-volume", -3);
      });
    });

    test("pausing freezes the bars at their height until resumed", async () => {
      await withPage({}, async (v) => {
        for (let i = 0; i < 10; i++) {
          await v.emit("mic-volume", 1);
          await v.page.clock.runFor(40);
        }
        await v.page.locator("#btn-pause").click();
        await v.flush();
        const heights = [await bar(v, 1), await bar(v, 3), await bar(v, 5)];
        assert.ok(heights[1] > 10);
        for (let i = 0; i < 10; i++) {
          await v.emit("mic-volume", 1);
          await v.page.clock.runFor(100);
        }
        assert.deepEqual([await bar(v, 1), await bar(v, 3), await bar(v, 5)], heights);
        await v.page.clock.runFor(300);
        await v.page.locator("#btn-pause").click();
        await v.flush();
        await v.page.clock.runFor(200);
        assert.ok((await bar(v, 3)) <= 3 + 0.1 * 12 + 0.05, "resumed at the idle wave, the old level forgotten");
      });
    });

    test("the pulse ring grows and fades in the meter's own frames; a hidden page changes nothing", async () => {
      await withPage({}, async (v) => {
        await v.page.evaluate(() => {
          const dot = document.getElementById("pulse-dot");
          window.__frames = [];
          window.__rings = [];
          window.__observer = new MutationObserver((records) => {
            const t = performance.now();
            window.__frames.push(t);
            if (records.some((r) => r.target === dot)) window.__rings.push([t, dot.style.boxShadow]);
          });
          for (const el of [dot, ...document.querySelectorAll(".visualizer .bar")]) {
            window.__observer.observe(el, { attributes: true, attributeFilter: ["style"] });
          }
        });
        await v.page.clock.runFor(3600);
        const { frames, rings } = await v.page.evaluate(() => ({ frames: window.__frames, rings: window.__rings }));
        assert.ok(frames.length <= 3600 / 40 + 1 && frames.length >= 60, `${frames.length} frames`);
        for (let i = 1; i < frames.length; i++) assert.ok(frames[i] - frames[i - 1] >= 40, `frames ${frames[i - 1]} ${frames[i]}`);
        // Each ring: spread up from 0 to 6 px while its green fades out, then nothing until the next.
        const parsed = rings.map(([t, shadow]) => {
          // The colour comes first or last, as the engine writes it.
          const colour = /rgba\(52, 211, 153, ([\d.]+)\)/.exec(shadow);
          const lengths = shadow.replace(/rgba\([^)]*\)/, "").trim().split(/\s+/);
          assert.ok(colour && lengths.length === 4 && lengths.slice(0, 3).every((l) => l === "0px"), shadow);
          return { phase: t % 1800, spread: parseFloat(lengths[3]), alpha: Number(colour[1]) };
        });
        const growing = parsed.filter((r) => r.phase < 1260);
        assert.ok(growing.length >= 40, `${growing.length} ring frames`);
        for (const r of growing) {
          const x = r.phase / 1260;
          assert.ok(r.spread >= 6 * x - 0.01 && r.spread <= 6 * Math.min(1, 1.8 * x) + 0.01, `ease-out at ${r.phase}: ${r.spread}`);
          // Engines keep a colour's alpha in 8 bits.
          assert.ok(Math.abs(r.alpha - 0.55 * (1 - r.spread / 6)) < 0.01, `alpha ${r.alpha} at ${r.spread}`);
        }
        assert.ok(growing.some((r) => r.spread > 5.5) && growing.some((r) => r.spread < 0.5));
        for (const r of parsed.filter((r) => r.phase >= 1260)) assert.equal(r.alpha, 0);
        assert.ok(parsed.filter((r) => r.phase >= 1260).length <= 2, "one write when a ring ends");

        await v.page.evaluate(() => {
          Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
          document.dispatchEvent(new Event("visibilitychange"));
        });
        await v.page.clock.runFor(100);
        const before = await v.page.evaluate(() => window.__frames.length);
        await v.page.clock.runFor(2000);
        assert.equal(await v.page.evaluate(() => window.__frames.length), before, "nothing moves while hidden");
        await v.page.evaluate(() => {
          delete document.hidden;
          document.dispatchEvent(new Event("visibilitychange"));
        });
        await v.page.clock.runFor(200);
        assert.ok((await v.page.evaluate(() => window.__frames.length)) > before, "moving again once shown");
      });
    });
  });

  describe("outside text stays text", par, () => {
    test("markup in sentences, translations, tags and toasts is shown literally", async () => {
      await withPage({}, async (v) => {
        let dialogs = 0;
        v.page.on("dialog", (d) => {
          dialogs++;
          d.dismiss();
        });
        const evil = "<img src=x onerror=alert(1)>";
        await emitAll(v, [
          preview(1, `<b>bold</b> ${evil}`),
          final(1, evil, "<svg onload=alert(2)>"),
          translation(1, "<script>alert(3)</script>", "<i>x</i>"),
          final(2, "&lt;amp&gt;", "<svg onload=alert(2)>"),
          failure(2, "<u>error</u>"),
        ]);
        await v.emit("translation-models", { status: "error", message: "<img src=y onerror=alert(4)>" });
        const orig = await v.spans("orig-stream-text");
        assert.deepEqual(orig.map((s) => s[1]), [evil, "&lt;amp&gt;"]);
        assert.equal(await v.text("#original-tag"), "听·<svg onload=alert(2)>");
        assert.equal(await v.text("#translated-tag"), "译·<i>x</i>");
        assert.deepEqual((await v.spans("trans-stream-text")).map((s) => s[1]), ["<script>alert(3)</script>", "（翻译暂不可用）"]);
        assert.equal(await v.toastText(), "<img src=y onerror=alert(4)>");
        const injected = await v.page.evaluate(
          () => document.querySelectorAll("#view-translator img, #view-translator svg:not(.tool-btn svg):not(.win-btn svg):not(#pause-svg), #view-translator b, #view-translator i, #view-translator u, #toast-notice img, #view-translator script").length,
        );
        assert.equal(injected, 0);
        await v.page.waitForTimeout(100);
        assert.equal(dialogs, 0);
      });
    });
  });
});
