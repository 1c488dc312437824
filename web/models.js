// The speech-model list of the settings panel: cards, the switch and download flows, and the
// two speech-model events.
import { errorText, hasBridge, invokeNative, listenNative } from "./bridge.js";
import { $, showToast } from "./page.js";
import { downloadChanged } from "./status.js";

let modelSelectorInitialized = false;
let isModelSwitching = false;
// Counts the download events handled, so that a later answer does not undo what one showed.
let downloadEventsSeen = 0;

export function downloadEventCount() {
  return downloadEventsSeen;
}

export function ensureModelSelectorInitialized() {
  if (modelSelectorInitialized) return;
  modelSelectorInitialized = true;
  setupModelSelector();
}

async function setupModelSelector() {
  await refreshModels();
  try {
    await listenNative("model-switched", () => refreshModels());
    await listenNative("model-download-progress", (event) =>
      onModelDownloadProgress(event ? event.payload : undefined),
    );
  } catch (err) {
    console.warn("[velamor] model event registration failed:", err);
  }
}

function shortModelName(model) {
  const name = typeof model.name === "string" ? model.name : "";
  const blank = name.indexOf(" ");
  return blank === -1 ? name : name.slice(0, blank);
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function skeletonCard() {
  const card = el("div", "model-card model-skeleton");
  card.appendChild(el("div", "skeleton-line skeleton-title"));
  card.appendChild(el("div", "skeleton-line skeleton-desc"));
  return card;
}

function stateBox(icon, title, text, retryLabel) {
  const box = el("div", "model-state-box");
  box.appendChild(el("div", "model-state-icon", icon));
  box.appendChild(el("div", "model-state-title", title));
  if (text) box.appendChild(el("div", "model-state-text", text));
  const retry = el("button", "model-retry-btn", retryLabel);
  retry.type = "button";
  retry.id = "btn-retry-models";
  retry.addEventListener("click", () => refreshModels());
  box.appendChild(retry);
  return box;
}

function setBadgeLoading(badge, text) {
  if (!badge) return;
  badge.className = "model-badge loading";
  badge.replaceChildren(el("span", "model-spinner"), document.createTextNode(text));
}

function modelCard(model) {
  const id = String(model.id ?? "");
  const name = typeof model.name === "string" ? model.name : "";
  const description = typeof model.description === "string" ? model.description : "";
  const card = el("div", "model-card");
  if (model.is_current) card.classList.add("active");
  if (!model.exists) card.classList.add("need-download");
  card.setAttribute("data-model-id", id);

  const head = el("div", "model-card-head");
  const title = el("div", "model-name", name);
  title.title = name;
  head.appendChild(title);
  let badgeText;
  if (model.is_current && model.exists) badgeText = "使用中";
  else if (model.exists) badgeText = `${model.size_mb}MB · 就绪`;
  else badgeText = `⬇️ 点击下载 (${model.size_mb}MB)`;
  const badge = el("span", "model-badge", badgeText);
  badge.id = `badge-model-${id}`;
  head.appendChild(badge);
  card.appendChild(head);

  const desc = el("div", "model-desc", description);
  desc.title = description;
  card.appendChild(desc);

  const track = el("div", "model-progress-bar hidden");
  track.id = `prog-bar-${id}`;
  const fill = el("div", "model-progress-fill");
  fill.id = `prog-fill-${id}`;
  fill.style.width = "0%";
  track.appendChild(fill);
  card.appendChild(track);

  card.addEventListener("click", () => {
    if (model.exists) switchModel(model, card);
    else downloadModel(model, card);
  });
  return card;
}

async function refreshModels() {
  const list = $("model-options-list");
  const current = $("val-current-model");
  if (!list || !hasBridge()) return;
  list.replaceChildren(skeletonCard(), skeletonCard());
  let models;
  try {
    models = await invokeNative("get_available_models");
  } catch (err) {
    list.replaceChildren(stateBox("⚠️", "获取模型列表失败", errorText(err), "↻ 重新重试"));
    if (current) current.textContent = "获取失败";
    return;
  }
  if (!Array.isArray(models) || models.length === 0) {
    list.replaceChildren(
      stateBox("📂", "未检测到语音模型", "请将 Whisper 模型文件放置在 models/ 目录", "↻ 重新扫描"),
    );
    if (current) current.textContent = "无可用模型";
    return;
  }
  const entries = models.filter((m) => m && typeof m === "object");
  list.replaceChildren(...entries.map(modelCard));
  const active = entries.find((m) => m.is_current && m.exists);
  if (active && current) current.textContent = shortModelName(active);
}

async function switchModel(model, card) {
  if (isModelSwitching) {
    showToast("模型正在初始化中，请稍候...", "warning");
    return;
  }
  if (model.is_current) {
    showToast("当前正在使用该模型", "info");
    return;
  }
  if (!hasBridge()) return;
  isModelSwitching = true;
  const short = shortModelName(model);
  card.classList.add("switching-target");
  setBadgeLoading(card.querySelector(".model-badge"), "载入中...");
  for (const other of document.querySelectorAll("#model-options-list .model-card")) {
    if (other !== card) other.classList.add("switching-other");
  }
  showToast(`正在切换至 ${short} 并初始化权重...`, "info", 3000);
  try {
    await invokeNative("set_asr_model", { modelName: String(model.id) });
    showToast(`✓ 已成功切换至 ${short}`, "success");
  } catch (err) {
    console.warn("[velamor] set_asr_model failed:", err);
    showToast(`切换失败: ${errorText(err)}`, "error");
  }
  try {
    await refreshModels();
  } finally {
    isModelSwitching = false;
  }
}

async function downloadModel(model, card) {
  if (isModelSwitching) {
    showToast("正在下载或切换模型中，请稍候...", "warning");
    return;
  }
  if (!hasBridge()) return;
  isModelSwitching = true;
  const short = shortModelName(model);
  card.classList.add("downloading");
  setBadgeLoading(card.querySelector(".model-badge"), "准备下载...");
  card.querySelector(".model-progress-bar")?.classList.remove("hidden");
  showToast(`正在从国内高速镜像源下载 ${short} (${model.size_mb}MB)...`, "info", 4000);
  try {
    const text = await invokeNative("download_model", { modelId: String(model.id) });
    showToast(`✓ ${text}`, "success");
  } catch (err) {
    console.warn("[velamor] download_model failed:", err);
    showToast(`下载失败: ${errorText(err)}`, "error", 4000);
  }
  try {
    await refreshModels();
  } finally {
    isModelSwitching = false;
  }
}

function onModelDownloadProgress(payload) {
  if (
    !payload ||
    typeof payload !== "object" ||
    payload.model_id === undefined ||
    payload.model_id === null
  )
    return;
  downloadEventsSeen += 1;
  const id = String(payload.model_id);
  const badge = $(`badge-model-${id}`);
  const track = $(`prog-bar-${id}`);
  const fill = $(`prog-fill-${id}`);
  const percent = Number.isFinite(Number(payload.percent)) ? Number(payload.percent) : 0;
  if (track) track.classList.remove("hidden");
  if (fill) fill.style.width = `${Math.min(100, Math.max(0, percent))}%`;
  if (payload.status === "downloading") {
    const rounded = Math.round(percent);
    const mb = (Number(payload.downloaded_bytes) || 0) / 1048576;
    setBadgeLoading(badge, ` ${rounded}% (${mb.toFixed(1)}MB)`);
    downloadChanged(percent);
  } else if (payload.status === "completed") {
    if (badge) {
      badge.className = "model-badge";
      badge.textContent = "已就绪";
    }
    if (track) track.classList.add("hidden");
    downloadChanged("done");
  } else if (payload.status === "error" || payload.status === "damaged") {
    // A failed download, or a model file that was set aside: the card offers the download
    // again, and the status line no longer counts a download that has ended.
    const failed = payload.status === "error";
    if (track) track.classList.add("hidden");
    downloadChanged(payload.status);
    const message = typeof payload.message === "string" ? payload.message : "";
    if (message) showToast(failed ? `下载失败: ${message}` : message, "error", 4500);
    refreshModels();
  }
}
