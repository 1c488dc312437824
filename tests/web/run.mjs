// Runs every web test file in this one process, concurrently, so that they share one browser and
// its pages (the harness caps how many pages are live at once).
import { describe } from "node:test";
import { scaled, timeScale } from "./support/time_scale.mjs";

const FILES = [
  "./startup.test.mjs",
  "./streams.test.mjs",
  "./resize.test.mjs",
  "./settings.test.mjs",
  "./models.test.mjs",
  "./selectors.test.mjs",
  "./tools.test.mjs",
  "./screenshots.test.mjs",
];

// The whole run's budget: five minutes on an idle machine, more on a busy one. CTest's time-out
// (tests/web/CMakeLists.txt) is only the backstop behind it.
const BUDGET_MS = scaled(300_000);
setTimeout(() => {
  console.error(`[web] the page tests ran past their budget of ${BUDGET_MS / 1000} s (time scale ${timeScale()})`);
  process.exit(1);
}, BUDGET_MS).unref();

describe("web page", { concurrency: true }, async () => {
  for (const file of FILES) await import(file);
});
