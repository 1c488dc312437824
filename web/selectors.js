// The audio-source and language selectors, the stream tags' short badges, and the one HTML
// drop-down list that stands in for the native pop-up menus of the three selects.
import { hasBridge, invokeLogged, invokeNative } from "./bridge.js";
import { $, isMacUserAgent, showToast, stopPress, storageGet, storageSet } from "./page.js";

const AUDIO_SOURCE_KEY = "vela_audio_source";
const SRC_LANG_KEY = "vela_src_lang";
const TGT_LANG_KEY = "vela_tgt_lang";

const LANG_SHORT = Object.freeze(
  Object.assign(Object.create(null), {
    auto: "自",
    en: "英",
    eng: "英",
    eng_Latn: "英",
    zh: "中",
    cmn: "中",
    zho: "中",
    "zh-CN": "中",
    zho_Hans: "中",
    es: "西",
    spa: "西",
    spa_Latn: "西",
    ja: "日",
    jpn: "日",
    jpn_Jpan: "日",
    ko: "韩",
    kor: "韩",
    kor_Hang: "韩",
    fr: "法",
    fra: "法",
    fra_Latn: "法",
    de: "德",
    deu: "德",
    deu_Latn: "德",
    ru: "俄",
    rus: "俄",
    rus_Cyrl: "俄",
    ar: "阿",
    arb: "阿",
    pt: "葡",
    por: "葡",
    it: "意",
    ita: "意",
    th: "泰",
    tha: "泰",
    vi: "越",
    vie: "越",
    yue: "粤",
    id: "印尼",
    ind: "印尼",
    ms: "马",
    hi: "印",
    tr: "土",
    nl: "荷",
    pl: "波",
    uk: "乌",
    sv: "瑞",
    el: "希",
    cs: "捷",
    ro: "罗",
    hu: "匈",
    da: "丹",
    fi: "芬",
    no: "挪",
    he: "犹",
    tl: "菲",
    fil: "菲",
  }),
);

export function langShort(code) {
  return typeof code === "string" && Object.prototype.hasOwnProperty.call(LANG_SHORT, code)
    ? LANG_SHORT[code]
    : undefined;
}

function selectHasOption(select, value) {
  return typeof value === "string" && Array.from(select.options).some((o) => o.value === value);
}

function srcTagText(value) {
  if (value === "auto") return "听·自";
  return `听·${langShort(value) ?? String(value).toUpperCase()}`;
}

function tgtTagText(value) {
  return `译·${langShort(value) ?? "中"}`;
}

function sourceToast(value) {
  if (value === "auto") {
    showToast("已切换至自动模式（同时捕获麦克风人声与电脑声音）", "info", 2000);
  } else if (value === "system") {
    if (isMacUserAgent()) {
      showToast(
        "macOS 暂不支持直接内录电脑声音（需配合虚拟声卡），建议切回自动或麦克风",
        "warning",
        4000,
      );
    } else {
      showToast("已切换至仅电脑声音截取（视频/网课/会议）", "info", 2500);
    }
  } else {
    showToast("已切换至仅麦克风说话输入", "info", 2000);
  }
}

export function setupLanguageSelectors() {
  const source = $("audio-source-select");
  const src = $("src-lang-select");
  const tgt = $("tgt-lang-select");
  const origTag = $("original-tag");
  const transTag = $("translated-tag");

  // A stored value that is no option (edited storage) falls back to the default.
  let sourceValue = storageGet(AUDIO_SOURCE_KEY) || "auto";
  if (!selectHasOption(source, sourceValue)) sourceValue = "auto";
  source.value = sourceValue;
  source.addEventListener("change", () => {
    const value = source.value;
    storageSet(AUDIO_SOURCE_KEY, value);
    if (!hasBridge()) return;
    invokeNative("set_audio_source_cmd", { source: value }).then(
      () => sourceToast(value),
      (err) => console.warn("[velamor] set_audio_source_cmd failed:", err),
    );
  });

  let srcValue = storageGet(SRC_LANG_KEY) || "auto";
  if (srcValue === "ja") {
    srcValue = "auto";
    storageSet(SRC_LANG_KEY, srcValue);
  }
  if (!selectHasOption(src, srcValue)) srcValue = "auto";
  src.value = srcValue;
  origTag.textContent = srcTagText(srcValue);
  src.addEventListener("change", () => {
    const value = src.value;
    storageSet(SRC_LANG_KEY, value);
    origTag.textContent = srcTagText(value);
    invokeLogged("set_asr_language", { language: value === "auto" ? null : value });
  });

  let tgtValue = storageGet(TGT_LANG_KEY) || "zh-CN";
  if (!selectHasOption(tgt, tgtValue)) tgtValue = "zh-CN";
  tgt.value = tgtValue;
  transTag.textContent = tgtTagText(tgtValue);
  tgt.addEventListener("change", () => {
    const value = tgt.value;
    storageSet(TGT_LANG_KEY, value);
    transTag.textContent = tgtTagText(value);
    invokeLogged("set_target_language", { language: value });
  });

  invokeLogged("set_asr_language", { language: srcValue === "auto" ? null : srcValue });
  invokeLogged("set_target_language", { language: tgtValue });
  invokeLogged("set_audio_source_cmd", { source: sourceValue });

  setupCustomDropdowns();
}

let dropdownMenu = null;
let dropdownOwner = null; // { button, select, pill }

export function isDropdownShown() {
  return dropdownMenu !== null && !dropdownMenu.classList.contains("hidden");
}

export function closeCustomDropdown() {
  if (!dropdownMenu) return;
  dropdownMenu.classList.add("hidden");
  if (dropdownOwner) dropdownOwner.button.setAttribute("aria-expanded", "false");
  dropdownOwner = null;
}

function selectedOptionText(select) {
  const option = select.options[select.selectedIndex];
  return option ? option.textContent : "";
}

function openCustomDropdown(owner) {
  if (isDropdownShown() && dropdownOwner && dropdownOwner.button === owner.button) {
    closeCustomDropdown();
    return;
  }
  closeCustomDropdown();
  dropdownOwner = owner;
  owner.button.setAttribute("aria-expanded", "true");

  const { select } = owner;
  const items = [];
  let selectedItem = null;
  for (const option of select.options) {
    const item = document.createElement("button");
    item.type = "button";
    item.className = "custom-select-item";
    item.setAttribute("role", "option");
    const label = document.createElement("span");
    label.className = "custom-select-label";
    label.textContent = option.textContent;
    item.appendChild(label);
    if (option.value === select.value) {
      item.classList.add("selected");
      item.setAttribute("aria-selected", "true");
      const check = document.createElement("span");
      check.className = "custom-select-check";
      check.textContent = "✓";
      item.appendChild(check);
      selectedItem = item;
    }
    item.addEventListener("click", (event) => {
      event.stopPropagation();
      chooseDropdownValue(owner, option.value);
    });
    items.push(item);
  }
  dropdownMenu.replaceChildren(...items);
  dropdownMenu.classList.remove("hidden");

  const rect = owner.pill.getBoundingClientRect();
  const w = dropdownMenu.offsetWidth || 168;
  const h = dropdownMenu.offsetHeight || 200;
  const left = Math.max(8, Math.min(rect.left, window.innerWidth - w - 8));
  const top = Math.max(8, Math.min(rect.bottom + 4, window.innerHeight - h - 8));
  dropdownMenu.style.left = `${left}px`;
  dropdownMenu.style.top = `${top}px`;
  if (selectedItem) selectedItem.scrollIntoView({ block: "nearest" });
}

function chooseDropdownValue(owner, value) {
  const { select, button } = owner;
  const changed = select.value !== value;
  select.value = value;
  button.textContent = selectedOptionText(select);
  closeCustomDropdown();
  if (changed) select.dispatchEvent(new Event("change", { bubbles: true }));
}

function setupCustomDropdowns() {
  if (!dropdownMenu) {
    dropdownMenu = document.createElement("div");
    dropdownMenu.id = "custom-select-menu";
    dropdownMenu.className = "custom-select-menu hidden";
    dropdownMenu.setAttribute("role", "listbox");
    dropdownMenu.addEventListener("mousedown", stopPress);
    document.body.appendChild(dropdownMenu);

    document.addEventListener(
      "pointerdown",
      (event) => {
        if (!isDropdownShown()) return;
        const target = event.target;
        if (dropdownMenu.contains(target)) return;
        if (dropdownOwner && dropdownOwner.pill.contains(target)) return;
        closeCustomDropdown();
      },
      true,
    );
    window.addEventListener("blur", () => {
      if (isDropdownShown()) closeCustomDropdown();
    });
    window.addEventListener("resize", () => {
      if (isDropdownShown()) closeCustomDropdown();
    });
  }

  for (const pill of document.querySelectorAll(".lang-pill")) {
    const select = pill.querySelector("select");
    if (!select || pill.querySelector(".custom-select-btn")) continue;
    select.classList.add("native-select-hidden");
    select.tabIndex = -1;
    select.setAttribute("aria-hidden", "true");

    const button = document.createElement("button");
    button.type = "button";
    button.className = "lang-dropdown custom-select-btn";
    if (select.title) button.title = select.title;
    button.setAttribute("aria-haspopup", "listbox");
    button.setAttribute("aria-expanded", "false");
    button.textContent = selectedOptionText(select);
    pill.appendChild(button);

    const owner = { button, select, pill };
    select.addEventListener("change", () => {
      button.textContent = selectedOptionText(select);
    });
    pill.addEventListener("mousedown", stopPress);
    pill.addEventListener("click", () => openCustomDropdown(owner));
  }
}
