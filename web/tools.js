// Copy, clear, the two text exports, the transcript folder button and the about panel's version.
import { errorText, hasBridge, invokeNative } from "./bridge.js";
import { $, isPausedState, showToast } from "./page.js";
import { appSettings } from "./settings.js";
import {
  audioListenerInitialized,
  clearStreams,
  collectSessionTexts,
  isRecordEmpty,
  recordLengths,
} from "./streams.js";
import { APP_VERSION } from "./version.js";

const RULE_66_EQ = "=".repeat(66);
const RULE_66_DASH = "-".repeat(66);

let lastSelectedText = "";

function currentSelectionText() {
  const sel = window.getSelection ? window.getSelection() : null;
  if (!sel || sel.isCollapsed) return "";
  return sel.toString().trim();
}

function rememberSelection() {
  const text = currentSelectionText();
  if (text) lastSelectedText = text;
}

document.addEventListener("selectionchange", rememberSelection);

document.querySelector(".about-version").textContent = APP_VERSION;

let copyBusy = false;
let clearBusy = false;

function checkMark() {
  const mark = document.createElement("span");
  mark.className = "btn-feedback-check";
  mark.textContent = "✓";
  mark.style.fontWeight = "bold";
  mark.style.fontSize = "12px";
  mark.style.color = "#38bdf8";
  return mark;
}

// Swaps a button's content for the check mark; returns a function restoring it.
function showButtonCheck(button) {
  const saved = Array.from(button.childNodes);
  button.replaceChildren(checkMark());
  return () => button.replaceChildren(...saved);
}

async function copyTextToClipboard(text) {
  if (!text) return false;
  if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (err) {
      console.warn("[velamor] clipboard.writeText failed:", err);
    }
  }
  if (hasBridge()) {
    try {
      await invokeNative("copy_to_clipboard", { text });
      return true;
    } catch (err) {
      console.warn("[velamor] copy_to_clipboard failed:", err);
    }
  }
  try {
    const area = document.createElement("textarea");
    area.value = text;
    area.readOnly = true;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.top = "0";
    area.style.left = "-9999px";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.focus();
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } finally {
      area.remove();
    }
    if (ok) return true;
    console.warn("[velamor] document copy command reported failure");
  } catch (err) {
    console.warn("[velamor] document copy command failed:", err);
  }
  return false;
}

async function onCopyClick() {
  if (copyBusy) return;
  const button = $("btn-copy");
  let text = currentSelectionText() || lastSelectedText;
  const selectionMode = Boolean(text);
  if (!selectionMode) {
    const { original, translated } = collectSessionTexts();
    if (!original && !translated) {
      showToast("暂无文本记录可复制", "info");
      return;
    }
    text = `【听到的外语】\n${original}\n\n【翻译的中文】\n${translated}\n`;
  }
  copyBusy = true;
  const ok = await copyTextToClipboard(text);
  if (!ok) {
    showToast("复制失败，请重试", "error");
    copyBusy = false;
    return;
  }
  const restore = showButtonCheck(button);
  if (selectionMode) {
    showToast("✓ 已复制选中文字到剪贴板", "success");
    lastSelectedText = "";
  } else {
    showToast("✓ 全部双语记录已复制到剪贴板", "success");
  }
  setTimeout(() => {
    restore();
    copyBusy = false;
  }, 1200);
}

function onClearClick() {
  if (clearBusy) return;
  if (isRecordEmpty()) {
    showToast("记录当前已为空", "info");
    return;
  }
  clearStreams();
  clearBusy = true;
  const restore = showButtonCheck($("btn-clear"));
  setTimeout(() => {
    restore();
    clearBusy = false;
  }, 1000);
  showToast("✓ 对话与翻译记录已清空", "success");
}

function downloadFile(fileName, content, type = "text/plain;charset=utf-8") {
  const blob = new Blob([content], { type });
  const url = URL.createObjectURL(blob);
  const anchor = document.createElement("a");
  anchor.href = url;
  anchor.download = fileName;
  anchor.style.display = "none";
  document.body.appendChild(anchor);
  anchor.click();
  setTimeout(() => {
    anchor.remove();
    URL.revokeObjectURL(url);
  }, 200);
}

function currentModelText() {
  const el = $("val-current-model");
  return el ? el.textContent : "";
}

function pad2(n) {
  return String(n).padStart(2, "0");
}

// File names use the local clock for both date and time, so they match the user's clock.
function localStamp(now) {
  const date = `${now.getFullYear()}${pad2(now.getMonth() + 1)}${pad2(now.getDate())}`;
  const time = `${pad2(now.getHours())}${pad2(now.getMinutes())}${pad2(now.getSeconds())}`;
  return `${date}_${time}`;
}

function exportMeetingTranscript() {
  const { original, translated } = collectSessionTexts();
  if (!original && !translated) {
    showToast("当前会话暂无文本记录可导出", "info");
    return;
  }
  const now = new Date();
  const lines = [
    RULE_66_EQ,
    "Velamor · 离线端侧实时同传会议纪要",
    `记录生成时间: ${now.toISOString().replace("T", " ").slice(0, 19)}`,
    `识别模型: ${currentModelText() || "Whisper"}`,
    RULE_66_EQ,
    "",
    "【听到的外语实录全文】",
    RULE_66_DASH,
    original || "(无语音输入记录)",
    "",
    RULE_66_DASH,
    "【中文翻译实时对照全文】",
    RULE_66_DASH,
    translated || "(无翻译输出记录)",
    "",
    RULE_66_EQ,
    "—— 100% 离线端侧神经网络驱动 · 保护商业隐私与数据安全 ——",
  ];
  downloadFile(
    `Vela_Meeting_Transcript_${localStamp(now)}.txt`,
    lines.join("\n"),
    "text/plain;charset=utf-8",
  );
  showToast("✓ 双语会议纪要 (.txt) 已成功导出", "success");
}

function exportDiagnostics() {
  let timeZone = "";
  try {
    timeZone = Intl.DateTimeFormat().resolvedOptions().timeZone || "";
  } catch {
    timeZone = "";
  }
  const lengths = recordLengths();
  const lines = [
    RULE_66_EQ,
    "Velamor · 商业技术诊断与环境报告",
    `生成时间: ${new Date().toISOString()}`,
    RULE_66_EQ,
    `产品版本: ${APP_VERSION}`,
    `当前 ASR 模型: ${currentModelText() || "Unknown"}`,
    `屏幕尺寸与 DPR: ${window.innerWidth}x${window.innerHeight} @ ${window.devicePixelRatio}x`,
    `User Agent: ${navigator.userAgent}`,
    `系统时区: ${timeZone}`,
    "",
    "【用户配置项 (LocalStorage Settings)】",
    JSON.stringify(appSettings, null, 2),
    "",
    "【音视频与网络运行状态】",
    `- Audio Listener Init: ${audioListenerInitialized}`,
    `- Is Paused: ${isPausedState}`,
    `- Source Text Length: ${lengths.source} chars`,
    `- Translated Text Length: ${lengths.translated} chars`,
    RULE_66_EQ,
    "请将此报告随附发送至技术支持邮箱或工单系统，以便技术人员快速排查。",
  ];
  downloadFile("Vela_Diagnostic_Report.txt", lines.join("\n"), "text/plain;charset=utf-8");
  showToast("✓ 技术诊断日志报告已导出", "success");
}

function openTranscriptsFolder() {
  if (!hasBridge()) return;
  invokeNative("open_transcripts_folder").then(
    () => showToast("✓ 已打开记录文件夹", "success"),
    (err) => showToast(`打开失败: ${errorText(err)}`, "error"),
  );
}

export function setupStreamTools() {
  const copy = $("btn-copy");
  copy?.addEventListener("mousedown", (event) => {
    event.preventDefault();
    rememberSelection();
  });
  copy?.addEventListener("click", onCopyClick);
  $("btn-clear")?.addEventListener("click", onClearClick);
  $("btn-export-txt")?.addEventListener("click", exportMeetingTranscript);
  $("btn-export-diagnostics")?.addEventListener("click", exportDiagnostics);
  $("btn-open-transcripts")?.addEventListener("click", openTranscriptsFolder);
}

// Cmd/Ctrl+C: the selection (or the remembered one) also goes through our own clipboard path.
export function copySelectionByKey() {
  const text = currentSelectionText() || lastSelectedText;
  if (!text) return;
  copyTextToClipboard(text).then((ok) => {
    if (!ok) return;
    showToast("✓ 已复制选中文字", "success");
    lastSelectedText = "";
  });
}
