// The first-run guide.
import { $, isMacUserAgent, storageGet, storageSet } from "./page.js";
import { setAlwaysOnTopState } from "./settings.js";

const ONBOARDING_KEY = "vela_onboarding_completed";

let onboardingStep = 1;

function updateStepUI(step) {
  onboardingStep = step;
  for (const content of document.querySelectorAll(".onboarding-step")) {
    content.classList.toggle("hidden", content.dataset.step !== String(step));
  }
  for (const dot of document.querySelectorAll(".onboarding-dot")) {
    dot.classList.toggle("active", dot.dataset.step === String(step));
  }
  $("btn-onboarding-prev")?.classList.toggle("hidden", step < 2);
  $("btn-onboarding-next")?.classList.toggle("hidden", step > 2);
  $("btn-onboarding-finish")?.classList.toggle("hidden", step !== 3);
}

// `onFinish` runs 25 ms after the guide is finished or closed.
function finishOnboarding(onFinish) {
  storageSet(ONBOARDING_KEY, "true");
  $("onboarding-modal")?.classList.add("hidden");
  setTimeout(onFinish, 25);
}

function guideButton(id, action) {
  const button = $(id);
  if (!button) return;
  button.addEventListener("mousedown", (event) => {
    event.stopPropagation();
    event.preventDefault();
  });
  button.addEventListener("click", (event) => {
    event.stopPropagation();
    event.preventDefault();
    action();
  });
}

export function setupOnboarding(onFinish) {
  const hw = $("onboarding-hw-accel");
  if (hw) {
    hw.textContent = isMacUserAgent()
      ? "硬件加速已唤醒（Apple Silicon Metal / NEON 并行计算）"
      : "硬件加速已唤醒（AVX2 / SIMD 多核并行推理引擎）";
  }
  guideButton("btn-onboarding-next", () => updateStepUI(Math.min(3, onboardingStep + 1)));
  guideButton("btn-onboarding-prev", () => updateStepUI(Math.max(1, onboardingStep - 1)));
  guideButton("btn-onboarding-close", () => finishOnboarding(onFinish));
  guideButton("btn-onboarding-finish", () => finishOnboarding(onFinish));
  updateStepUI(1);
  if (storageGet(ONBOARDING_KEY) !== "true") {
    $("onboarding-modal")?.classList.remove("hidden");
    setAlwaysOnTopState(false, false);
  }
}
